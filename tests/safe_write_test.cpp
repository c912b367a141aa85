// The promise of the write and read paths: whatever fails, the user's
// recording is byte-identical afterwards, no temporary is left behind, the
// failure line is printed and "Done !" is not.
//
// Faults come from two places: real limits (a file-size limit, a full
// file system, permissions, an address-space limit), in child processes so
// that the limits stay there; and libc calls interposed by this test
// program, which fail on request for the engine's temporary file or source.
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
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/run.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUOBREL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUOBREL_UNDER_ASAN 1
#endif
#endif

namespace {

enum Fault { kNoFault, kShortRead, kNoSpaceOnWrite, kIoErrorOnFsync, kIoErrorOnClose, kRenameFails };
Fault gFault = kNoFault;
int gFaultCalls = 0;

// What the descriptor refers to, to aim a fault at the engine's own files.
std::string DescriptorPath(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t got = readlink(link, target, sizeof target - 1);
  return got > 0 ? std::string(target, static_cast<std::size_t>(got)) : std::string();
}

bool IsTemporary(int fd) { return DescriptorPath(fd).find(".quobrel-") != std::string::npos; }

template <typename Function>
Function RealFunction(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The interposed calls: the engine, linked into this program, calls these.
extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  static const auto real = RealFunction<ssize_t (*)(int, void*, size_t)>("read");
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

RunOutcome RunInPlace(const std::string& path, std::string& lines) {
  RunRequest request;
  request.sourceName = path;
  request.source = path;
  request.destination = path;
  request.printer = CaptureInto(&lines);
  return RunCleanup(request);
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
  Bytes original_;
};

}  // namespace

TEST_F(SafeWriteTest, InjectedFaultsLeaveTheRecordingAsItWas) {
  struct Case {
    const char* name;
    Fault fault;
    RunOutcome outcome;
  };
  const Case cases[] = {
      {"no space on write", kNoSpaceOnWrite, kRunCouldNotOverwrite},
      {"I/O error on fsync", kIoErrorOnFsync, kRunCouldNotOverwrite},
      {"I/O error on close", kIoErrorOnClose, kRunCouldNotOverwrite},
      {"rename fails", kRenameFails, kRunCouldNotOverwrite},
      {"source shrinks while read", kShortRead, kRunCouldNotOpen},
  };
  const std::string path = Path("source.wav");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileBytes(path, original_));
    std::string lines;
    gFault = c.fault;
    gFaultCalls = 0;
    const RunOutcome outcome = RunInPlace(path, lines);
    gFault = kNoFault;
    ExpectNothingLost(directory_, path, outcome, lines, c.outcome);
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
