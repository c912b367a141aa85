// SPDX-License-Identifier: MIT
// The promise of the write and read paths: whatever fails, the user's
// recording is byte-identical afterwards, no temporary is left behind, the
// failure line is printed and "Done !" is not.
//
// Faults come from two places: real limits (a file-size limit, a full
// file system, permissions, an address-space limit), in child processes so
// that the limits stay there; and libc calls interposed by this test
// program, which fail on request for the engine's temporary file or source,
// or end the process at a chosen step of a rewrite in place (as a crash or
// SIGKILL would), after which the next run must find a whole file.
//
// Around the write: the file's owner, group, mode, ACL and attributes
// afterwards, a source that changes while the run works, two runs on one
// file, stale temporaries, and descriptors when the standard ones are closed.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <new>
#include <thread>
#include <sys/xattr.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/run.h"
#include "test_support.h"

namespace {

enum Fault {
  kNoFault,
  kShortRead,
  kNoSpaceOnWrite,
  kIoErrorOnFsync,
  kIoErrorOnClose,
  kRenameFails,
  kAttributeFails,         // an extended attribute cannot be set on the temporary
  kRewriteFails,           // the rewrite in place runs out of space after its first chunk
  kTemporaryRemoved,       // a signal handler's RemoveLiveTemporaries runs as the temporary is flushed
  kCrashAfterRollbackCopy, // the process ends at these steps of a rewrite in place
  kCrashMidRewrite,
  kCrashBeforeRollbackRemoved,
};
Fault gFault = kNoFault;
int gFaultCalls = 0;
constexpr int kCrashStatus = 77;
// The lowest descriptor the engine used for the recording or a temporary.
int gLowestDescriptor = 1 << 20;

// What the descriptor refers to, to aim a fault at the engine's own files.
std::string DescriptorPath(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t got = readlink(link, target, sizeof target - 1);
  return got > 0 ? std::string(target, static_cast<std::size_t>(got)) : std::string();
}

bool IsTemporary(int fd) { return DescriptorPath(fd).find(".quobrel-") != std::string::npos; }
bool IsRecording(int fd) { return DescriptorPath(fd).find("/source.wav") != std::string::npos; }

void NoteDescriptor(int fd) {
  if ((IsTemporary(fd) || IsRecording(fd)) && fd < gLowestDescriptor) gLowestDescriptor = fd;
}

template <typename Function>
Function RealFunction(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The interposed calls: the engine, linked into this program, calls these.
extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  static const auto real = RealFunction<ssize_t (*)(int, void*, size_t)>("read");
  NoteDescriptor(fd);
  if (gFault == kShortRead && DescriptorPath(fd).find("source.wav") != std::string::npos) {
    // The file shrinks under the reader: half a block, then end of file.
    if (gFaultCalls++ > 0) return 0;
    return real(fd, buffer, count / 2);
  }
  return real(fd, buffer, count);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  static const auto real = RealFunction<ssize_t (*)(int, const void*, size_t)>("write");
  if (gFault == kNoSpaceOnWrite && IsTemporary(fd)) {
    if (gFaultCalls++ > 0) {
      errno = ENOSPC;
      return -1;
    }
    return real(fd, buffer, count / 2);  // part of the image reaches the disk first
  }
  return real(fd, buffer, count);
}

extern "C" int fsync(int fd) {
  static const auto real = RealFunction<int (*)(int)>("fsync");
  NoteDescriptor(fd);
  if (gFault == kTemporaryRemoved && IsTemporary(fd)) RemoveLiveTemporaries();
  if (gFault == kIoErrorOnFsync && IsTemporary(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

extern "C" int close(int fd) {
  static const auto real = RealFunction<int (*)(int)>("close");
  if (gFault == kIoErrorOnClose && IsTemporary(fd)) {
    real(fd);
    errno = EIO;  // as a network file system reports a failed late write
    return -1;
  }
  return real(fd);
}

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  static const auto real = RealFunction<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  NoteDescriptor(fd);
  const bool aimed = (gFault == kRewriteFails && IsRecording(fd)) || (gFault == kNoSpaceOnWrite && IsTemporary(fd));
  if (aimed) {
    // Part of the bytes reach the disk first, then one call fails; putting
    // old bytes back over their own blocks takes no new space.
    const int call = gFaultCalls++;
    if (call == 0) return real(fd, buffer, count / 2, offset);
    if (call == 1) {
      errno = ENOSPC;
      return -1;
    }
  }
  if (IsRecording(fd)) {
    const int call = gFaultCalls++;
    if ((gFault == kCrashAfterRollbackCopy && call == 0) || (gFault == kCrashMidRewrite && call == 1)) {
      _exit(kCrashStatus);
    }
  }
  return real(fd, buffer, count, offset);
}

extern "C" int unlinkat(int directory, const char* name, int flags) {
  static const auto real = RealFunction<int (*)(int, const char*, int)>("unlinkat");
  if (gFault == kCrashBeforeRollbackRemoved && std::strstr(name, ".rollback") != nullptr &&
      std::strstr(name, ".quobrel-") == nullptr) {
    _exit(kCrashStatus);
  }
  return real(directory, name, flags);
}

extern "C" int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  static const auto real = RealFunction<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
  if (gFault == kAttributeFails) {
    errno = ENOTSUP;
    return -1;
  }
  return real(fd, name, value, size, flags);
}

extern "C" int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
  static const auto real = RealFunction<int (*)(int, const char*, int, const char*)>("renameat");
  if (gFault == kRenameFails) {
    errno = EXDEV;
    return -1;
  }
  return real(fromDirectory, from, toDirectory, to);
}

namespace {

struct ChildResult {
  int outcome = -1;  // the RunOutcome, or -1 when the child did not exit normally
  std::string lines;
};

// Runs body in a child process, so that limits and identities set there stay
// there; returns its outcome and its lines.
ChildResult RunInChild(const std::function<RunOutcome(std::string&)>& body) {
  int channel[2];
  ChildResult result;
  if (pipe(channel) != 0) return result;
  const pid_t child = fork();
  if (child == 0) {
    ::close(channel[0]);
    std::string lines;
    const RunOutcome outcome = body(lines);
    std::size_t done = 0;
    while (done < lines.size()) {
      const ssize_t put = ::write(channel[1], lines.data() + done, lines.size() - done);
      if (put <= 0) break;
      done += static_cast<std::size_t>(put);
    }
    _exit(static_cast<int>(outcome));
  }
  ::close(channel[1]);
  char block[4096];
  ssize_t got;
  while ((got = ::read(channel[0], block, sizeof block)) > 0) result.lines.append(block, static_cast<std::size_t>(got));
  ::close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) result.outcome = WEXITSTATUS(status);
  return result;
}

RunOutcome RunInPlace(const std::string& path, std::string& lines, RunNotes* notes = nullptr,
                      const RunObserver& observer = RunObserver()) {
  RunRequest request;
  request.sourceName = path;
  request.source = path;
  request.destination = path;
  request.printer = CaptureInto(&lines);
  request.notes = notes;
  request.observer = observer;
  return RunCleanup(request);
}

// A file's extended attributes (its POSIX ACLs among them): name to value.
typedef std::map<std::string, std::string> Attributes;

Attributes AttributesOf(const std::string& path) {
  Attributes found;
  char names[4096];
  const ssize_t length = llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < length;) {
    const std::string name(names + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    char value[4096];
    const ssize_t got = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    found[name] = got >= 0 ? std::string(value, static_cast<std::size_t>(got)) : std::string("?");
  }
  return found;
}

class SafeWriteTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    original_ = MakeNoiseRecording(100003, 21, 2500, 200, -90);
  }
  void TearDown() override {
    gFault = kNoFault;
    TempDirTest::TearDown();
  }

  // The recording is unchanged, alone in its folder, and the run said so.
  void ExpectNothingLost(const std::string& folder, const std::string& path, int outcome, const std::string& lines,
                         RunOutcome expected = kRunCouldNotOverwrite) {
    EXPECT_EQ(outcome, expected);
    Bytes now;
    ASSERT_TRUE(ReadFileBytes(path, now));
    EXPECT_TRUE(now == original_) << "the recording changed";
    EXPECT_EQ(ListDirectory(folder).size(), 1u) << "a temporary file was left behind";
    EXPECT_EQ(lines.find("Done !"), std::string::npos);
    if (expected == kRunCouldNotOverwrite) {
      EXPECT_NE(lines.find("Updating file...\nCould not overwrite "), std::string::npos) << lines;
    }
  }
  // Writes the original at path; with hardLinked, gives it a second name
  // (in the state folder, on the same file system), so that it is rewritten
  // in place behind a rollback copy.
  void PutRecording(const std::string& path, bool hardLinked) {
    const std::string otherName = stateDirectory_ + "/other name.wav";
    unlink(otherName.c_str());
    ASSERT_TRUE(WriteFileBytes(path, original_));
    if (hardLinked) {
      ASSERT_EQ(link(path.c_str(), otherName.c_str()), 0);
    }
  }
  Bytes original_;
};

}  // namespace

TEST_F(SafeWriteTest, InjectedFaultsLeaveTheRecordingAsItWas) {
  struct Case {
    const char* name;
    Fault fault;
    RunOutcome outcome;
    bool hardLinked;  // rewritten in place behind a rollback copy
  };
  const Case cases[] = {
      {"no space on write", kNoSpaceOnWrite, kRunCouldNotOverwrite, false},
      {"I/O error on fsync", kIoErrorOnFsync, kRunCouldNotOverwrite, false},
      {"I/O error on close", kIoErrorOnClose, kRunCouldNotOverwrite, false},
      {"rename fails", kRenameFails, kRunCouldNotOverwrite, false},
      {"source shrinks while read", kShortRead, kRunCouldNotOpen, false},
      {"attribute cannot be copied", kAttributeFails, kRunCouldNotOverwrite, false},
      {"temporary removed by a signal handler", kTemporaryRemoved, kRunCouldNotOverwrite, false},
      {"no space midway through a rewrite in place", kRewriteFails, kRunCouldNotOverwrite, true},
      {"no space for the rollback copy", kNoSpaceOnWrite, kRunCouldNotOverwrite, true},
  };
  const std::string path = Path("source.wav");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutRecording(path, c.hardLinked);
    ASSERT_EQ(setxattr(path.c_str(), "user.comment", "kept", 4, 0), 0);
    std::string lines;
    gFault = c.fault;
    gFaultCalls = 0;
    RunNotes notes;
    const RunOutcome outcome = RunInPlace(path, lines, &notes);
    gFault = kNoFault;
    ExpectNothingLost(directory_, path, outcome, lines, c.outcome);
    EXPECT_EQ(AttributesOf(path), (Attributes{{"user.comment", "kept"}}));
    EXPECT_EQ(notes.attributesNotCopied, c.fault == kAttributeFails);
    EXPECT_TRUE(RollbackCopies().empty());
    if (c.fault == kShortRead) {
      const std::string refusal = "Processing...\n\nCould not open " + path + " !\n\n";
      ASSERT_GE(lines.size(), refusal.size());
      EXPECT_EQ(lines.substr(lines.size() - refusal.size()), refusal);
      EXPECT_EQ(lines.find("Analyze"), std::string::npos);
    }
  }
}

// A file-size limit below the recording's size: the write fails with EFBIG
// (the signal it would raise is ignored, as the tool does) and is reported.
TEST_F(SafeWriteTest, FileSizeLimit) {
  const std::string path = Path("memo.wav");
  ASSERT_TRUE(WriteFileBytes(path, original_));
  const ChildResult result = RunInChild([&](std::string& lines) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {40000, 40000};
    setrlimit(RLIMIT_FSIZE, &limit);
    return RunInPlace(path, lines);
  });
  ExpectNothingLost(directory_, path, result.outcome, result.lines);
}

// A real full file system: a small tmpfs, when this test may mount one.
TEST_F(SafeWriteTest, FullFileSystem) {
  const std::string mountPoint = Path("small");
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=160k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); needs root";
  }
  const std::string path = mountPoint + "/memo.wav";
  ASSERT_TRUE(WriteFileBytes(path, original_));
  std::string lines;
  const RunOutcome outcome = RunInPlace(path, lines);
  ExpectNothingLost(mountPoint, path, outcome, lines);
  umount(mountPoint.c_str());
}

// Permissions, as an unprivileged user (root ignores modes): a read-only
// recording in a writable folder is refused, not replaced by a rename; a
// writable recording in a read-only folder cannot get its temporary.
TEST_F(SafeWriteTest, ReadOnlyRecordingOrFolder) {
  const uid_t nobody = 65534;
  struct Case {
    const char* name;
    mode_t fileMode, folderMode;
  };
  const Case cases[] = {{"read-only recording", 0444, 0755}, {"read-only folder", 0644, 0555}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = Path(c.name);
    const std::string path = folder + "/memo.wav";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileBytes(path, original_));
    ASSERT_EQ(chmod(path.c_str(), c.fileMode), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chmod(directory_.c_str(), 0755), 0);
      ASSERT_EQ(chown(folder.c_str(), nobody, nobody), 0);
      ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
    }
    const ChildResult result = RunInChild([&](std::string& lines) {
      if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) return kRunDone;  // reported below
      return RunInPlace(path, lines);
    });
    ExpectNothingLost(folder, path, result.outcome, result.lines);
    chmod(folder.c_str(), 0755);
  }
}

// An image larger than the memory the run may take: the allocation fails,
// its line is printed, nothing is read or written.
TEST_F(SafeWriteTest, NotEnoughMemory) {
#if defined(QUOBREL_UNDER_ASAN)
  GTEST_SKIP() << "the address sanitizer reserves address space of its own";
#else
  const std::string path = Path("huge.wav");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const off_t hugeLength = static_cast<off_t>(1) << 41;  // 2 TiB, sparse
  const bool sparse = ftruncate(fd, hugeLength) == 0;
  ::close(fd);
  if (!sparse) GTEST_SKIP() << "this file system cannot hold a sparse 2 TiB file";
  const ChildResult result = RunInChild([&](std::string& lines) {
    struct rlimit limit = {std::uint64_t{8} << 30, std::uint64_t{8} << 30};
    setrlimit(RLIMIT_AS, &limit);
    RunRequest request;
    request.sourceName = path;
    request.source = path;
    request.destination = Path("out.wav");
    request.printer = CaptureInto(&lines);
    return RunCleanup(request);
  });
  EXPECT_EQ(result.outcome, kRunNoMemory);
  EXPECT_EQ(result.lines, std::string(kBanner) + "\n\nNot enough available memory !\n");
  EXPECT_FALSE(PathExists(Path("out.wav")));
#endif
}

namespace {

// What a plain run makes of recording (on a copy of it in the state folder).
Bytes Cleaned(const Bytes& recording, const std::string& scratch) {
  Bytes cleaned;
  std::string lines;
  if (!WriteFileBytes(scratch, recording) || RunInPlace(scratch, lines) != kRunDone) return cleaned;
  ReadFileBytes(scratch, cleaned);
  unlink(scratch.c_str());
  return cleaned;
}

Bytes ContentsOf(const std::string& path) {
  Bytes bytes;
  ReadFileBytes(path, bytes);
  return bytes;
}

struct stat StatusOf(const std::string& path) {
  struct stat status;
  std::memset(&status, 0, sizeof status);
  stat(path.c_str(), &status);
  return status;
}

bool HaveSetfacl() { return std::system("setfacl --version >/dev/null 2>&1") == 0; }

std::string FaclOf(const std::string& path) {
  const std::string command = "getfacl --omit-header --absolute-names '" + path + "' 2>&1";
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char block[512];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, pipe)) > 0) text.append(block, got);
    pclose(pipe);
  }
  return text;
}

constexpr uid_t kNobody = 65534;
constexpr gid_t kUsersGroup = 100;
constexpr uid_t kSomeoneElse = 1234;

// Takes on an unprivileged identity in a child, with the given extra group.
bool BecomeNobody(gid_t extraGroup) {
  const gid_t groups[] = {extraGroup};
  return setgroups(extraGroup == 0 ? 0 : 1, groups) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

}  // namespace

// The replaced file keeps the old one's identity: owner where permitted, the
// group through a call of its own (so a member of the group keeps it even
// when the owner cannot be kept, and is told), the exact permission bits
// (never widened by an ACL's mask), the ACL and every attribute.
TEST_F(SafeWriteTest, ReplacedFileKeepsItsIdentity) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    const char* acl;  // setfacl -m entries, or null
    bool asNobody;    // runs as nobody, a member of the file's group
    uid_t ownerAfter;
    bool ownerNotKept;
  };
  const Case cases[] = {
      {"an ACL whose mask is wider than the group entry", 0, 0, 0640, "u:65534:rw-,g::r--,m::rw-", false, 0, false},
      {"another user's file, rewritten by root", kSomeoneElse, kSomeoneElse, 0604, nullptr, false, kSomeoneElse, false},
      {"a shared file rewritten by a member of its group", kSomeoneElse, kUsersGroup, 0664, nullptr, true, kNobody, true},
      {"a shared file with an ACL, rewritten by a member of its group", kSomeoneElse, kUsersGroup, 0660,
       "u:65534:rw-,g::rw-,m::rw-", true, kNobody, true},
  };
  ASSERT_EQ(chmod(directory_.c_str(), 0755), 0);
  const std::string folder = Path("shared");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0775), 0);  // writable by its group
  ASSERT_EQ(chown(folder.c_str(), 0, kUsersGroup), 0);
  const std::string path = folder + "/source.wav";
  const Bytes expected = Cleaned(original_, stateDirectory_ + "/scratch.wav");
  ASSERT_FALSE(expected.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path.c_str());
    ASSERT_TRUE(WriteFileBytes(path, original_));
    ASSERT_EQ(chown(path.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    ASSERT_EQ(setxattr(path.c_str(), "user.comment", "take 3", 6, 0), 0);
    if (c.acl != nullptr) {
      if (!HaveSetfacl()) {
        std::printf("row skipped: %s: setfacl is not installed\n", c.name);
        continue;
      }
      ASSERT_EQ(std::system(("setfacl -m " + std::string(c.acl) + " '" + path + "'").c_str()), 0);
    }
    const struct stat before = StatusOf(path);
    const Attributes attributes = AttributesOf(path);
    const std::string acl = c.acl != nullptr ? FaclOf(path) : std::string();
    const ChildResult result = RunInChild([&](std::string& lines) {
      if (c.asNobody && !BecomeNobody(kUsersGroup)) return kRunDone;  // caught below: nothing was written
      RunNotes notes;
      const RunOutcome outcome = RunInPlace(path, lines, &notes);
      if (notes.ownerNotKept) lines += "[owner not kept]";
      return outcome;
    });
    EXPECT_EQ(result.outcome, kRunDone) << result.lines;
    EXPECT_TRUE(ContentsOf(path) == expected);
    const struct stat after = StatusOf(path);
    EXPECT_EQ(after.st_uid, c.ownerAfter);
    EXPECT_EQ(after.st_gid, c.group);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(AttributesOf(path), attributes);
    if (c.acl != nullptr) {
      EXPECT_EQ(FaclOf(path).substr(FaclOf(path).find('\n') + 1), acl.substr(acl.find('\n') + 1));
    }
    EXPECT_EQ(result.lines.find("[owner not kept]") != std::string::npos, c.ownerNotKept);
    EXPECT_EQ(ListDirectory(folder), std::vector<std::string>{"source.wav"});
  }
}

// Where a rename cannot stand in for the file, it is rewritten in place
// behind a rollback copy: same inode, owner, mode, attributes and links.
// The process ends at each step of that route (as a crash or SIGKILL would
// end it); the next run first puts back the whole old file, then cleans it.
TEST_F(SafeWriteTest, InterruptedRewriteInPlaceIsRolledBackByTheNextRun) {
  struct Case {
    const char* name;
    Fault crash;
  };
  const Case cases[] = {
      {"not interrupted", kNoFault},
      {"ended once the rollback copy is synced", kCrashAfterRollbackCopy},
      {"ended midway through the rewrite", kCrashMidRewrite},
      {"ended before the rollback copy is removed", kCrashBeforeRollbackRemoved},
  };
  // Three chunks of the rewrite, so that "midway" is a mix.
  original_ = MakeNoiseRecording(700001, 31, 2500, 150, -60);
  const Bytes expected = Cleaned(original_, stateDirectory_ + "/scratch.wav");
  ASSERT_FALSE(expected.empty());
  const std::string path = Path("source.wav");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutRecording(path, true);
    ASSERT_EQ(chmod(path.c_str(), 0604), 0);
    ASSERT_EQ(setxattr(path.c_str(), "user.comment", "take 3", 6, 0), 0);
    const struct stat before = StatusOf(path);
    const ChildResult result = RunInChild([&](std::string& lines) {
      gFault = c.crash;
      gFaultCalls = 0;
      return RunInPlace(path, lines);
    });
    Bytes now;
    ASSERT_TRUE(ReadFileBytes(path, now));
    if (c.crash == kNoFault) {
      EXPECT_EQ(result.outcome, kRunDone);
    } else {
      ASSERT_EQ(result.outcome, kCrashStatus);
      EXPECT_EQ(RollbackCopies().size(), 1u);
      if (c.crash == kCrashMidRewrite) {
        EXPECT_TRUE(now != original_ && now != expected) << "not a mix";
      }
      EXPECT_TRUE(RecoverInterruptedRewrite(path));
      ASSERT_TRUE(ReadFileBytes(path, now));
      EXPECT_TRUE(now == original_) << "the old file did not come back whole";
      std::string lines;
      EXPECT_EQ(RunInPlace(path, lines), kRunDone);
      ASSERT_TRUE(ReadFileBytes(path, now));
    }
    EXPECT_TRUE(now == expected);
    const struct stat after = StatusOf(path);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(AttributesOf(path), (Attributes{{"user.comment", "take 3"}}));
    EXPECT_TRUE(RollbackCopies().empty());
    EXPECT_EQ(ListDirectory(directory_), std::vector<std::string>{"source.wav"});
  }
}

// A rollback copy made for another file that had the same inode number
// (the file was deleted, the number reused) is never applied.
TEST_F(SafeWriteTest, RollbackCopyOfAnotherFileIsNotApplied) {
  const std::string path = Path("source.wav");
  ASSERT_TRUE(WriteFileBytes(path, original_));
  const struct stat status = StatusOf(path);
  const std::string folder = stateDirectory_ + "/quobrel";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  char name[64];
  std::snprintf(name, sizeof name, "%llx-%llx.rollback", static_cast<unsigned long long>(status.st_dev),
                static_cast<unsigned long long>(status.st_ino));
  Bytes planted(256, 0);  // a head that names nothing
  std::memcpy(planted.data(), "quobrel-rollbk1", 16);
  ASSERT_TRUE(WriteFileBytes(folder + "/" + name, planted));
  EXPECT_TRUE(RecoverInterruptedRewrite(path));
  Bytes now;
  ASSERT_TRUE(ReadFileBytes(path, now));
  EXPECT_TRUE(now == original_);
}

// A source that changes while the run works (a recorder still appending)
// is never replaced: the appended audio stays, by either route.
TEST_F(SafeWriteTest, SourceThatChangesWhileCleanedIsNotReplaced) {
  const Bytes appended(4000, 0x5A);
  const std::string path = Path("source.wav");
  for (const bool hardLinked : {false, true}) {
    SCOPED_TRACE(hardLinked ? "rewritten in place" : "replaced by a rename");
    PutRecording(path, hardLinked);
    RunObserver observer;
    observer.context = const_cast<Bytes*>(&appended);
    observer.stagesDone = [](void* context, const RunState& state) {
      (void)state;
      const Bytes& more = *static_cast<const Bytes*>(context);
      FILE* file = std::fopen("source.wav", "ab");
      if (file == nullptr) return;
      std::fwrite(more.data(), 1, more.size(), file);
      std::fclose(file);
    };
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(directory_.c_str()), 0);
    std::string lines;
    const RunOutcome outcome = RunInPlace(path, lines, nullptr, observer);
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(outcome, kRunSourceChanged);
    EXPECT_NE(lines.find("Updating file...\nCould not overwrite E"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Done !"), std::string::npos);
    Bytes now;
    ASSERT_TRUE(ReadFileBytes(path, now));
    Bytes grown = original_;
    grown.insert(grown.end(), appended.begin(), appended.end());
    EXPECT_TRUE(now == grown);
    EXPECT_EQ(ListDirectory(directory_), std::vector<std::string>{"source.wav"});
    EXPECT_TRUE(RollbackCopies().empty());
  }
}

// Two runs on one file at once, in two threads or two processes: the second
// waits for the first and then reads its result, so the file is cleaned
// twice in turn, never twice from the same original.
TEST_F(SafeWriteTest, SecondRunOnAFileWaitsForTheFirst) {
  const std::string path = Path("source.wav");
  const Bytes once = Cleaned(original_, stateDirectory_ + "/scratch.wav");
  const Bytes twice = Cleaned(once, stateDirectory_ + "/scratch.wav");
  ASSERT_FALSE(once.empty());
  for (const bool processes : {false, true}) {
    SCOPED_TRACE(processes ? "two processes" : "two threads");
    ASSERT_TRUE(WriteFileBytes(path, original_));
    int started[2];
    ASSERT_EQ(pipe(started), 0);
    // The first run tells when it holds its image, then takes its time.
    RunObserver slow;
    slow.context = &started[1];
    slow.imageLoaded = [](void* context, const RunState&) {
      const char byte = 1;
      (void)!::write(*static_cast<int*>(context), &byte, 1);
      usleep(300 * 1000);
    };
    std::thread first;
    pid_t child = -1;
    if (processes) {
      child = fork();
      if (child == 0) {
        std::string lines;
        _exit(RunInPlace(path, lines, nullptr, slow) == kRunDone ? 0 : 1);
      }
    } else {
      first = std::thread([&] {
        std::string lines;
        RunInPlace(path, lines, nullptr, slow);
      });
    }
    char byte = 0;
    ASSERT_EQ(::read(started[0], &byte, 1), 1);
    Bytes seen;
    RunObserver look;
    look.context = &seen;
    look.imageLoaded = [](void* context, const RunState& state) {
      static_cast<Bytes*>(context)->assign(state.image.bytes, state.image.bytes + state.image.length);
    };
    std::string lines;
    EXPECT_EQ(RunInPlace(path, lines, nullptr, look), kRunDone);
    if (processes) {
      int status = 0;
      waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      first.join();
    }
    ::close(started[0]);
    ::close(started[1]);
    EXPECT_TRUE(seen == once) << "the second run did not read the first one's result";
    EXPECT_TRUE(ContentsOf(path) == twice);
  }
}

// A temporary whose creator is provably gone (another boot, a process that
// has ended) is removed by the next run in its folder; one whose creator
// may still run, or that names no creator, is left alone.
TEST_F(SafeWriteTest, StaleTemporariesAreRemovedByTheNextRun) {
  const std::string path = Path("source.wav");
  ASSERT_TRUE(WriteFileBytes(path, original_));
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  std::string boot, space;
  {
    Bytes id;
    ASSERT_TRUE(ReadFileBytes("/proc/sys/kernel/random/boot_id", id));
    for (std::uint8_t c : id) {
      if (std::isxdigit(c) && boot.size() < 12) boot += static_cast<char>(c);
    }
    char link[64] = {};
    ASSERT_GT(readlink("/proc/self/ns/pid", link, sizeof link - 1), 0);
    for (const char* at = link; *at != '\0'; ++at) {
      if (*at >= '0' && *at <= '9') space += *at;
    }
  }
  auto name = [&](const std::string& creatorBoot, long pid) {
    return ".source.wav.quobrel-" + creatorBoot + "-" + space + "-" + std::to_string(pid) + "-0badf00d";
  };
  const std::vector<std::string> stale = {name(boot, gone), name("000000000000", 1)};
  const std::vector<std::string> kept = {name(boot, 1), name(boot, getpid()), ".source.wav.quobrel-0badf00d"};
  for (const std::string& each : stale) ASSERT_TRUE(WriteFileBytes(Path(each), Bytes(100, 1)));
  for (const std::string& each : kept) ASSERT_TRUE(WriteFileBytes(Path(each), Bytes(100, 1)));
  std::string lines;
  EXPECT_EQ(RunInPlace(path, lines), kRunDone);
  for (const std::string& each : stale) EXPECT_FALSE(PathExists(Path(each))) << each;
  for (const std::string& each : kept) EXPECT_TRUE(PathExists(Path(each))) << each;
}

// With the standard descriptors closed (a host that closed them), the
// engine's files all sit at 3 or above, and the result is the usual one.
TEST_F(SafeWriteTest, ClosedStandardDescriptorsReceiveNoFile) {
  const std::string path = Path("source.wav");
  const Bytes expected = Cleaned(original_, stateDirectory_ + "/scratch.wav");
  for (const bool hardLinked : {false, true}) {
    SCOPED_TRACE(hardLinked ? "rewritten in place" : "replaced by a rename");
    PutRecording(path, hardLinked);
    const ChildResult result = RunInChild([&](std::string& lines) {
      for (int fd = 0; fd <= 2; ++fd) ::close(fd);
      gLowestDescriptor = 1 << 20;
      const RunOutcome outcome = RunInPlace(path, lines);
      lines += "[lowest " + std::to_string(gLowestDescriptor) + "]";
      return outcome;
    });
    EXPECT_EQ(result.outcome, kRunDone);
    const std::size_t at = result.lines.find("[lowest ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GE(std::atoi(result.lines.c_str() + at + 8), 3) << result.lines.substr(at);
    EXPECT_TRUE(ContentsOf(path) == expected);
  }
}

// Nothing thrown leaves a run: a failed allocation is the memory line, and
// the recording is as it was.
TEST_F(SafeWriteTest, AllocationFailureIsTheMemoryLine) {
  const std::string path = Path("source.wav");
  ASSERT_TRUE(WriteFileBytes(path, original_));
  RunObserver failing;
  failing.stagesDone = [](void*, const RunState&) { throw std::bad_alloc(); };
  std::string lines;
  EXPECT_EQ(RunInPlace(path, lines, nullptr, failing), kRunNoMemory);
  EXPECT_TRUE(lines.size() > 30 && lines.substr(lines.size() - 30) == "Not enough available memory !\n") << lines;
  ExpectNothingLost(directory_, path, kRunNoMemory, lines, kRunNoMemory);
}
