// SPDX-License-Identifier: MIT
// Faults in the tool's own reads and writes, injected into the real tool
// binary: system calls made to fail by strace (aimed at the one call on the
// engine's temporary file, the source or the folder), real limits (a
// file-size limit, a full file system), and SIGKILL while the result is being
// written. Whatever fails, the recording is byte-identical afterwards, no
// temporary is left (except after SIGKILL, where one may remain until the
// next run removes it, never taken for output), the failure line is printed,
// "Done !" is not, and the tool exits 1 rather than dying of a signal.
// Interrupts (SIGINT, SIGTERM, SIGHUP) of a file, a batch and a run through
// the standard streams end it in order, each stopped file said to be
// interrupted, with no temporary or private folder left.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "test_support.h"
#include "tool_runner.h"

namespace {

const char kTemporaryMark[] = ".memo.wav.quobrel-";
const char kSourceMark[] = "/memo.wav>";  // strace -y shows a descriptor's path in <>
// The read of the recording's audio (its data chunk of 99959 bytes), after
// the reads of its header: every part between tabs must be on the line.
const char kSourceAudioMark[] = "/memo.wav>\t, 99959)";
const char kFolderMark[] = "/rec>";

bool HaveStrace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

// The same run twice must make the same calls: no address randomization,
// and no leak check (it cannot work under a tracer).
void SteadyChild() { personality(ADDR_NO_RANDOMIZE); }

std::string WithoutLeakCheck() {
  const char* options = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") + ":detect_leaks=0";
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) parts.push_back(part);
  return parts;
}

// Whether line holds every tab-separated part of mark.
bool LineHasMark(const std::string& line, const std::string& mark) {
  for (const std::string& part : Split(mark, '\t')) {
    if (line.find(part) == std::string::npos) return false;
  }
  return true;
}

// Counts the traced calls in an strace log up to the nth one whose line
// holds mark; 0 when there is none.
int CallOrdinal(const std::string& log, const std::string& syscalls, const std::string& mark, int nth = 1) {
  const std::vector<std::string> namesList = Split(syscalls, ',');
  const std::set<std::string> names(namesList.begin(), namesList.end());
  std::ifstream in(log);
  std::string line;
  int ordinal = 0;
  while (std::getline(in, line)) {
    const std::size_t start = line.find_first_not_of("0123456789 ");
    const std::size_t paren = line.find('(', start);
    if (start == std::string::npos || paren == std::string::npos) continue;
    if (names.count(line.substr(start, paren - start)) == 0) continue;
    ++ordinal;
    if (LineHasMark(line, mark) && --nth == 0) return ordinal;
  }
  return 0;
}

bool LogHasInjection(const std::string& log, const std::string& mark) {
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("(INJECTED)") != std::string::npos && LineHasMark(line, mark)) return true;
  }
  return false;
}

class ToolFaultTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    folder_ = Path("rec");
    recording_ = folder_ + "/memo.wav";
    ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
    original_ = MakeNoiseRecording(100003, 23, 2500, 200, -90);
    StampWavHeader(original_, 1, 2, 16);
    ASSERT_TRUE(PutOriginal());
  }
  void TearDown() override {
    umount2(folder_.c_str(), MNT_DETACH);  // a tmpfs a failed check left mounted
    TempDirTest::TearDown();
  }

  ToolLaunch Traced(const std::string& log, const std::string& syscalls, const std::string& inject) const {
    ToolLaunch launch;
    launch.wrapper = {"strace", "-f", "-qq", "-y", "-o", log, "-e", "trace=" + syscalls};
    if (!inject.empty()) launch.wrapper.insert(launch.wrapper.end(), {"-e", "inject=" + syscalls + ":" + inject});
    launch.wrapper.push_back("--");
    launch.arguments = {"-v", recording_};
    launch.environment = {WithoutLeakCheck()};
    launch.inChild = SteadyChild;
    return launch;
  }

  // The original recording back in the file, without the mark a run may
  // have put in its attributes (which writing the old bytes would keep).
  bool PutOriginal() const {
    removexattr(recording_.c_str(), "user.quobrel.mark");
    return WriteFileBytes(recording_, original_);
  }

  std::string CouldNotOverwrite() const { return "Updating file...\nCould not overwrite E" + recording_ + " !\n"; }
  std::string CouldNotOpen() const { return "Processing...\n\nCould not open " + recording_ + " !\n\n"; }
  std::string CouldNotReadHeader() const { return "\n\n\nCould not open " + recording_ + " !\n\n"; }

  // The recording is as it was, alone in its folder, and the tool said so.
  void ExpectNothingLost(const ToolResult& result, const std::string& lastLines) {
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.signal, 0) << "the tool died of a signal";
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(EndsWith(result.out, lastLines)) << result.out;
    EXPECT_EQ(result.out.find("Done !"), std::string::npos);
    Bytes now;
    ASSERT_TRUE(ReadFileBytes(recording_, now));
    EXPECT_TRUE(now == original_) << "the recording changed";
    EXPECT_EQ(ListDirectory(folder_), std::vector<std::string>{"memo.wav"}) << "a temporary was left behind";
  }

  // Starts the tool on the recording with strace holding the first of
  // syscall on mark for delay microseconds (found by a dry run of the same
  // command; the recording is then put back as it was).
  RunningTool StartHeld(const std::string& log, const std::string& syscall, const std::string& mark, long delay) {
    RunningTool none;
    if (RunToolAs(Traced(log, syscall, "")).status != 0) return none;
    const int ordinal = CallOrdinal(log, syscall, mark);
    if (ordinal == 0 || !PutOriginal()) return none;
    return StartTool(Traced(log, syscall, "delay_enter=" + std::to_string(delay) + ":when=" + std::to_string(ordinal)));
  }

  // What one run of the tool makes of original_ (on a copy beside the folder).
  Bytes CleanedByTheTool() {
    const std::string copy = Path("copy.wav");
    Bytes cleaned;
    if (WriteFileBytes(copy, original_) && RunTool({copy}).status == 0) ReadFileBytes(copy, cleaned);
    unlink(copy.c_str());
    return cleaned;
  }

  std::string folder_, recording_;
  Bytes original_;
};

}  // namespace

// Each row fails one system call: the first one of the listed calls that
// works on the marked file, found by a dry run of the same command.
TEST_F(ToolFaultTest, InjectedSystemCallFailures) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  struct Row {
    const char* name;
    const char* syscalls;
    const char* mark;
    const char* inject;
    bool readFails;
    const char* reason;  // what the tool names as the cause, on its standard error
  };
  const Row rows[] = {
      {"no space for the temporary", "openat", kTemporaryMark, "error=ENOSPC", false, "(No space left on device)"},
      {"no space on write", "write", kTemporaryMark, "error=ENOSPC", false, "(No space left on device)"},
      {"I/O error on write", "write", kTemporaryMark, "error=EIO", false, "(Input/output error)"},
      {"I/O error on fsync", "fsync", kTemporaryMark, "error=EIO", false, "(Input/output error)"},
      {"I/O error on early writeback", "sync_file_range", kTemporaryMark, "error=EIO", false,
       "(Input/output error)"},
      {"permission bits cannot be set", "fchmod", kTemporaryMark, "error=EPERM", false, "(Operation not permitted)"},
      {"no space on close", "close", kTemporaryMark, "error=ENOSPC", false, "(No space left on device)"},
      {"rename fails", "rename,renameat,renameat2", kTemporaryMark, "error=EXDEV", false,
       "(Invalid cross-device link)"},
      {"source empty once measured", "read", kSourceAudioMark, "retval=0", true, "could not be read\n"},
      {"I/O error on read", "read", kSourceAudioMark, "error=EIO", true, "could not be read (Input/output error)"},
      {"I/O error on reading the header", "read", kSourceMark, "error=EIO", true,
       "could not be read (Input/output error)"},
  };
  const std::string dryLog = Path("dry.log"), faultLog = Path("fault.log");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(PutOriginal());
    const ToolResult dry = RunToolAs(Traced(dryLog, row.syscalls, ""));
    ASSERT_EQ(dry.status, 0) << dry.err;
    const int ordinal = CallOrdinal(dryLog, row.syscalls, row.mark);
    ASSERT_GT(ordinal, 0) << "no " << row.syscalls << " call on " << row.mark;
    ASSERT_TRUE(PutOriginal());

    const std::string inject = std::string(row.inject) + ":when=" + std::to_string(ordinal);
    const ToolResult result = RunToolAs(Traced(faultLog, row.syscalls, inject));
    EXPECT_TRUE(LogHasInjection(faultLog, row.mark)) << "the fault missed its call";
    // A failed read of the header comes before the image is allocated.
    const std::string opened = std::string(row.mark) == kSourceMark ? CouldNotReadHeader() : CouldNotOpen();
    ExpectNothingLost(result, row.readFails ? opened : CouldNotOverwrite());
    EXPECT_NE(result.err.find(row.reason), std::string::npos) << result.err;
  }
}

// --backup where the file system gives no hard links (FAT and exFAT say
// EPERM, a bind mount EXDEV, a file at its most links EMLINK): every link
// the tool makes fails, and the backup is a copy, whether the recording is
// replaced by a rename or rewritten in place (it has another name), and
// with -y over an old backup (replaced, never removed first).
TEST_F(ToolFaultTest, BackupWhereLinksFailIsACopy) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  const Bytes expected = CleanedByTheTool();
  ASSERT_FALSE(expected.empty());
  const std::string backup = recording_ + "~", otherName = Path("other name.wav");
  struct Row {
    const char* name;
    const char* error;
    bool otherLink;
    bool oldBackup;
  };
  const Row rows[] = {
      {"FAT: temporary and rename", "EPERM", false, false},
      {"a bind mount: temporary and rename", "EXDEV", false, false},
      {"the most links: rewritten in place", "EMLINK", true, false},
      {"FAT, -y over an old backup", "EPERM", false, true},
  };
  const std::string log = Path("link.log");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(PutOriginal());
    unlink(backup.c_str());
    unlink(otherName.c_str());
    if (row.otherLink) {
      ASSERT_EQ(link(recording_.c_str(), otherName.c_str()), 0);
    }
    if (row.oldBackup) {
      ASSERT_TRUE(WriteFileBytes(backup, Bytes(1000, 0x33)));
    }
    ToolLaunch launch = Traced(log, "link,linkat", std::string("error=") + row.error);
    launch.arguments = {row.oldBackup ? "-by" : "-b", recording_};
    const ToolResult result = RunToolAs(launch);
    EXPECT_TRUE(LogHasInjection(log, "memo.wav~")) << "no link was refused";
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    Bytes now, kept;
    ASSERT_TRUE(ReadFileBytes(recording_, now));
    EXPECT_TRUE(now == expected) << "the recording is not cleaned";
    ASSERT_TRUE(ReadFileBytes(backup, kept)) << "no backup";
    EXPECT_TRUE(kept == original_) << "the backup is not the original";
    std::vector<std::string> names = ListDirectory(folder_);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"memo.wav", "memo.wav~"})) << "a temporary is left";
  }
}

// The status of the opened source cannot be read: the run says why (the
// file's type is not guessed from a status that was never filled in).
TEST_F(ToolFaultTest, SourceStatusFailureNamesItsCause) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  const char kStatusCalls[] = "fstat,fstat64,newfstatat,statx";
  const std::string dryLog = Path("dry.log"), faultLog = Path("fault.log");
  ASSERT_EQ(RunToolAs(Traced(dryLog, kStatusCalls, "")).status, 0);
  // The first is the lock's own descriptor (a lock that cannot be taken is
  // no failure); the second is the source's, opened for the reads.
  const int ordinal = CallOrdinal(dryLog, kStatusCalls, kSourceMark, 2);
  ASSERT_GT(ordinal, 0) << "no status call on the source";
  ASSERT_TRUE(WriteFileBytes(recording_, original_));
  const ToolResult result = RunToolAs(Traced(faultLog, kStatusCalls, "error=EIO:when=" + std::to_string(ordinal)));
  EXPECT_TRUE(LogHasInjection(faultLog, kSourceMark)) << "the fault missed its call";
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("(Input/output error)"), std::string::npos) << result.err;
  Bytes now;
  ASSERT_TRUE(ReadFileBytes(recording_, now));
  EXPECT_TRUE(now == original_);
}

// The folder's fsync after the rename (its second: the first makes the old
// file's kept name durable before it): the recording already holds the
// complete new image, so the run has succeeded and must not claim otherwise.
TEST_F(ToolFaultTest, FolderSyncFailureAfterTheRenameIsNoFailedWrite) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  const std::string dryLog = Path("dry.log"), faultLog = Path("fault.log");
  ASSERT_EQ(RunToolAs(Traced(dryLog, "fsync", "")).status, 0);
  Bytes expected;
  ASSERT_TRUE(ReadFileBytes(recording_, expected));
  const int ordinal = CallOrdinal(dryLog, "fsync", kFolderMark, 2);
  ASSERT_GT(ordinal, 0);
  ASSERT_TRUE(PutOriginal());
  const ToolResult result = RunToolAs(Traced(faultLog, "fsync", "error=EIO:when=" + std::to_string(ordinal)));
  EXPECT_TRUE(LogHasInjection(faultLog, kFolderMark));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(EndsWith(result.out, "Updating file...\nDone !\n")) << result.out;
  Bytes now;
  ASSERT_TRUE(ReadFileBytes(recording_, now));
  EXPECT_TRUE(now == expected);
  EXPECT_EQ(ListDirectory(folder_), std::vector<std::string>{"memo.wav"});
}

// Real limits: a file-size limit below the recording's size (the write fails
// with EFBIG; SIGXFSZ must not kill the tool), and a small full tmpfs.
TEST_F(ToolFaultTest, FileSizeLimitAndFullFileSystem) {
  {
    SCOPED_TRACE("file-size limit");
    ToolLaunch launch;
    launch.arguments = {"-v", recording_};
    launch.inChild = [] {
      const struct rlimit limit = {40000, 40000};
      setrlimit(RLIMIT_FSIZE, &limit);
    };
    ExpectNothingLost(RunToolAs(launch), CouldNotOverwrite());
  }
  {
    SCOPED_TRACE("full file system");
    // A tmpfs over the recording's folder, holding the recording and room
    // for little more than half a second copy.
    if (mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=160k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); needs root";
    }
    ASSERT_TRUE(PutOriginal());
    ExpectNothingLost(RunTool({"-v", recording_}), CouldNotOverwrite());
    EXPECT_EQ(umount(folder_.c_str()), 0);
  }
}

// A source that really shrinks after its size was taken: strace holds the
// engine's read of it while the test cuts the file short; the read then
// delivers fewer bytes than measured, and nothing may be written.
TEST_F(ToolFaultTest, SourceThatShrinksAfterItWasMeasured) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  RunningTool tool = StartHeld(Path("shrink.log"), "read", kSourceAudioMark, 3000000);
  ASSERT_GT(tool.pid, 0) << "no read of the audio to hold";
  // "Processing..." comes once the length is taken and the image allocated,
  // just before the read that strace holds for three seconds.
  const std::time_t deadline = std::time(nullptr) + 60;
  const timespec pause = {0, 1000 * 1000};
  while (OutputSoFar(tool).find("Processing...") == std::string::npos && !HasEnded(tool) &&
         std::time(nullptr) < deadline) {
    nanosleep(&pause, nullptr);
  }
  constexpr off_t kShrunkLength = 30000;
  ASSERT_EQ(truncate(recording_.c_str(), kShrunkLength), 0);
  original_.resize(kShrunkLength);  // what the file now holds, and must keep
  ExpectNothingLost(FinishTool(tool), CouldNotOpen());
}

// A recording of several read chunks whose read fails after the first
// chunks arrived, while the survey walks them on a thread of its own: the
// walk ends with the read, and the run reports the source as unreadable.
TEST_F(ToolFaultTest, ReadFailureAfterTheFirstChunks) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  original_ = MakeNoiseRecording(3 * 1048576 + 50003, 29, 2500, 200, -90);
  StampWavHeader(original_, 1, 2, 16);
  ASSERT_TRUE(PutOriginal());
  const char kChunkRead[] = "/memo.wav>\t, 1048576)";
  const std::string dryLog = Path("dry.log"), faultLog = Path("fault.log");
  ASSERT_EQ(RunToolAs(Traced(dryLog, "read", "")).status, 0);
  const int ordinal = CallOrdinal(dryLog, "read", kChunkRead, 3);
  ASSERT_GT(ordinal, 0) << "the audio is not read a chunk at a time";
  ASSERT_TRUE(PutOriginal());
  const ToolResult result = RunToolAs(Traced(faultLog, "read", "error=EIO:when=" + std::to_string(ordinal)));
  EXPECT_TRUE(LogHasInjection(faultLog, kChunkRead)) << "the fault missed its call";
  ExpectNothingLost(result, CouldNotOpen());
  EXPECT_NE(result.err.find("could not be read (Input/output error)"), std::string::npos) << result.err;
}

// A standard output whose reader has gone: the lines are lost, but the run
// neither dies of SIGPIPE nor stops; the recording is cleaned as usual.
TEST_F(ToolFaultTest, ClosedStandardOutputDoesNotStopTheRun) {
  const Bytes expected = CleanedByTheTool();
  ASSERT_FALSE(expected.empty());
  ToolLaunch launch;
  launch.arguments = {"-v", recording_};
  launch.inChild = [] {
    int channel[2];
    if (pipe(channel) != 0) _exit(126);
    close(channel[0]);
    dup2(channel[1], 1);
  };
  const ToolResult result = RunToolAs(launch);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 0) << result.err;
  Bytes now;
  ASSERT_TRUE(ReadFileBytes(recording_, now));
  EXPECT_TRUE(now == expected);
}

namespace {

std::vector<std::string> Temporaries(const std::string& folder) {
  std::vector<std::string> found;
  for (const std::string& name : ListDirectory(folder)) {
    if (name.compare(0, std::strlen(kTemporaryMark), kTemporaryMark) == 0) found.push_back(name);
  }
  return found;
}

std::uint64_t SizeOf(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

}  // namespace

// SIGKILL while a large result is being written: the recording is still the
// original; a stale temporary may remain, and the next run removes it (its
// creator is gone) without taking it for output. The first rows hold the tool at a chosen call
// (strace delays it) so that the kill lands there; the last kills as soon as
// the temporary appears, wherever the tool then is, so the recording may also
// already be the complete new one, never anything else.
TEST_F(ToolFaultTest, KilledWhileWritingLeavesTheRecordingWhole) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  constexpr std::size_t kLargeLength = (std::size_t{24} << 20) + 3;
  original_ = MakeNoiseRecording(kLargeLength, 29, 3000, 100, -100);
  StampWavHeader(original_, 1, 2, 16);
  const Bytes expected = CleanedByTheTool();
  ASSERT_FALSE(expected.empty());

  struct Row {
    const char* name;
    const char* syscalls;  // held at the first of these on the temporary; none: not held
    bool waitForWholeImage;
  };
  const Row rows[] = {
      {"killed before the image is written", "write", false},
      {"killed before the flush and the rename", "fsync", true},
      {"killed as soon as the temporary appears", nullptr, false},
  };
  const std::string log = Path("kill.log");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(PutOriginal());
    ToolLaunch launch;
    launch.arguments = {"-v", recording_};
    if (row.syscalls != nullptr) {
      ASSERT_EQ(RunToolAs(Traced(log, row.syscalls, "")).status, 0);
      const int ordinal = CallOrdinal(log, row.syscalls, kTemporaryMark);
      ASSERT_GT(ordinal, 0);
      ASSERT_TRUE(PutOriginal());
      launch = Traced(log, row.syscalls, "delay_enter=600000000:when=" + std::to_string(ordinal));
    }
    RunningTool tool = StartTool(launch);
    const std::time_t deadline = std::time(nullptr) + 120;
    const timespec pause = {0, 1000 * 1000};
    bool seen = false;
    while (!seen && !HasEnded(tool) && std::time(nullptr) < deadline) {
      for (const std::string& name : Temporaries(folder_)) {
        if (!row.waitForWholeImage || SizeOf(folder_ + "/" + name) == kLargeLength) seen = true;
      }
      if (!seen) nanosleep(&pause, nullptr);
    }
    SignalTool(tool, SIGKILL);
    const ToolResult killed = FinishTool(tool);
    if (row.syscalls != nullptr) {
      ASSERT_TRUE(seen) << "the temporary never appeared";
      EXPECT_EQ(killed.signal, SIGKILL);
    }
    Bytes now;
    ASSERT_TRUE(ReadFileBytes(recording_, now));
    const bool untouched = now == original_;
    EXPECT_TRUE(untouched || (row.syscalls == nullptr && now == expected)) << "the recording is a mix";
    EXPECT_EQ(killed.out.find("Done !"), std::string::npos);

    const std::vector<std::string> stale = Temporaries(folder_);
    EXPECT_EQ(ListDirectory(folder_).size(), stale.size() + 1) << "something else appeared";

    const ToolResult again = RunTool({recording_});
    EXPECT_EQ(again.status, 0) << again.err;
    ASSERT_TRUE(ReadFileBytes(recording_, now));
    if (untouched) {
      EXPECT_TRUE(now == expected) << "the next run did not give the complete result";
    }
    // Its creator is gone: the next run removes it, and never takes it for
    // output (the result above is the complete one).
    EXPECT_TRUE(Temporaries(folder_).empty()) << "the next run left a stale temporary";
  }
}

// Root cleans another user's recording and is killed just before the
// temporary's flush: the temporary already belongs to that user (its owner
// is given before the flush). Root's next run still recognises it as its
// own stale temporary, by its name, and removes it.
TEST_F(ToolFaultTest, RootsStaleTemporaryGivenToTheOwnerIsRemoved) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to clean another user's file";
  constexpr uid_t kOwner = 1234;
  const std::string log = Path("kill.log");
  ASSERT_EQ(chown(recording_.c_str(), kOwner, kOwner), 0);
  RunningTool tool = StartHeld(log, "fsync", kTemporaryMark, 600000000);
  ASSERT_GT(tool.pid, 0);
  ASSERT_EQ(chown(recording_.c_str(), kOwner, kOwner), 0);
  const std::time_t deadline = std::time(nullptr) + 60;
  const timespec pause = {0, 1000 * 1000};
  std::vector<std::string> seen;
  while (!HasEnded(tool) && std::time(nullptr) < deadline) {
    seen = Temporaries(folder_);
    struct stat status;
    if (seen.size() == 1 && stat((folder_ + "/" + seen[0]).c_str(), &status) == 0 && status.st_uid == kOwner &&
        static_cast<std::size_t>(status.st_size) == original_.size()) {
      break;
    }
    nanosleep(&pause, nullptr);
  }
  SignalTool(tool, SIGKILL);
  FinishTool(tool);
  ASSERT_EQ(seen.size(), 1u) << "no temporary of the other user's";
  const ToolResult again = RunTool({recording_});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(Temporaries(folder_).empty()) << "root's next run left its stale temporary";
  struct stat status;
  ASSERT_EQ(stat(recording_.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kOwner);
}

// SIGKILL at each step of a rewrite in place (the recording has a second
// name, so a rename cannot replace it): after the rollback copy is synced,
// midway through the rewrite, and before the rollback copy is removed. The
// next run puts the whole old recording back and cleans it: the result is
// exactly one clean of the original, in the same inode, with both names.
TEST_F(ToolFaultTest, KilledDuringARewriteInPlaceIsRolledBackByTheNextRun) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  // Three chunks of the rewrite, so that midway is a mix.
  original_ = MakeNoiseRecording(700003, 37, 3000, 100, -100);
  StampWavHeader(original_, 1, 2, 16);
  const Bytes expected = CleanedByTheTool();
  ASSERT_FALSE(expected.empty());
  const std::string otherName = Path("other name.wav");

  struct Row {
    const char* name;
    const char* syscalls;
    const char* mark;
    int nth;
  };
  const Row rows[] = {
      {"killed once the rollback copy is synced", "pwrite64", kSourceMark, 1},
      {"killed midway through the rewrite", "pwrite64", kSourceMark, 2},
      {"killed before the rollback copy is removed", "unlinkat", ".rollback\"", 1},
  };
  const std::string log = Path("kill.log");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(PutOriginal());
    unlink(otherName.c_str());
    ASSERT_EQ(link(recording_.c_str(), otherName.c_str()), 0);
    struct stat before;
    ASSERT_EQ(stat(recording_.c_str(), &before), 0);
    ASSERT_EQ(RunToolAs(Traced(log, row.syscalls, "")).status, 0);
    const int ordinal = CallOrdinal(log, row.syscalls, row.mark, row.nth);
    ASSERT_GT(ordinal, 0);
    ASSERT_TRUE(PutOriginal());

    const ToolResult killed = RunToolAs(Traced(log, row.syscalls, "signal=KILL:when=" + std::to_string(ordinal)));
    EXPECT_EQ(killed.signal, SIGKILL);
    EXPECT_EQ(RollbackCopies().size(), 1u);

    const ToolResult again = RunTool({recording_});
    EXPECT_EQ(again.status, 0) << again.err;
    Bytes now;
    ASSERT_TRUE(ReadFileBytes(recording_, now));
    EXPECT_TRUE(now == expected) << "the next run did not start from the whole old recording";
    struct stat after;
    ASSERT_EQ(stat(recording_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_TRUE(RollbackCopies().empty());
    EXPECT_EQ(ListDirectory(folder_), std::vector<std::string>{"memo.wav"});
  }
}

namespace {

// The process that a wrapper (strace) started: its first child.
pid_t WrappedProcess(pid_t wrapper) {
  std::ifstream children("/proc/" + std::to_string(wrapper) + "/task/" + std::to_string(wrapper) + "/children");
  long pid = 0;
  children >> pid;
  return static_cast<pid_t>(pid);
}

bool HasTemporary(const std::string& folder, const std::string& mark) {
  for (const std::string& name : ListDirectory(folder)) {
    if (name.find(mark) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// SIGINT, SIGTERM and SIGHUP while a file's result is being written (strace
// holds the first write to its temporary): the tool removes its temporaries,
// prints the block of every file already rewritten, says of the held file
// that it was interrupted, marks the summary "interrupted" and exits 128
// plus the signal. On a single file, and on a
// batch of three whose second is held: the first is reported as rewritten,
// the second and third are as they were.
TEST_F(ToolFaultTest, InterruptedRunsLeaveNoTemporaryAndReportWhatWasWritten) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  const std::vector<std::string> names = {"a.wav", "b.wav", "c.wav"};
  const Bytes expected = CleanedByTheTool();
  ASSERT_FALSE(expected.empty());
  struct Row {
    int signal;
    bool batch;
  };
  const Row rows[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false},
                      {SIGINT, true},  {SIGTERM, true},  {SIGHUP, true}};
  const std::string log = Path("signal.log");
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(strsignal(row.signal)) + (row.batch ? ", batch" : ", single file"));
    std::vector<std::string> paths;
    for (const std::string& name : names) {
      paths.push_back(folder_ + "/" + name);
      ASSERT_TRUE(WriteFileBytes(paths.back(), original_));
    }
    unlink(recording_.c_str());
    const std::string held = row.batch ? paths[1] : paths[0];
    const std::string heldMark = "." + names[row.batch ? 1 : 0] + ".quobrel-";
    ToolLaunch launch = Traced(log, "write", "");
    launch.arguments = row.batch ? std::vector<std::string>{"-v", "-j", "1", "--in-place", paths[0], paths[1], paths[2]}
                                 : std::vector<std::string>{paths[0]};
    ASSERT_EQ(RunToolAs(launch).status, 0);
    const int ordinal = CallOrdinal(log, "write", heldMark);
    ASSERT_GT(ordinal, 0);
    for (const std::string& path : paths) ASSERT_TRUE(WriteFileBytes(path, original_));

    launch.wrapper[launch.wrapper.size() - 1] = "-e";  // the "--" before the tool
    launch.wrapper.push_back("inject=write:delay_enter=1000000:when=" + std::to_string(ordinal));
    launch.wrapper.push_back("--");
    RunningTool tool = StartTool(launch);
    const std::time_t deadline = std::time(nullptr) + 60;
    const timespec pause = {0, 1000 * 1000};
    while (!HasTemporary(folder_, heldMark) && !HasEnded(tool) && std::time(nullptr) < deadline) {
      nanosleep(&pause, nullptr);
    }
    ASSERT_TRUE(HasTemporary(folder_, heldMark)) << "the held file never got its temporary";
    const pid_t quobrel = WrappedProcess(tool.pid);
    ASSERT_GT(quobrel, 0);
    ASSERT_EQ(kill(quobrel, row.signal), 0);
    const ToolResult result = FinishTool(tool);
    EXPECT_EQ(result.signal, 0) << "the tool died of the signal";
    EXPECT_EQ(result.status, 128 + row.signal) << result.err;
    EXPECT_NE(result.err.find("interrupted"), std::string::npos) << result.err;
    for (const std::string& name : ListDirectory(folder_)) {
      EXPECT_EQ(name.find(".quobrel-"), std::string::npos) << "left behind: " << name;
    }
    // The held file's line says it was interrupted, not that it failed
    // (its write finds its temporary gone).
    EXPECT_NE(result.err.find("quobrel: " + held + ": interrupted; nothing was written\n"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("failed:"), std::string::npos) << result.err;
    Bytes now;
    ASSERT_TRUE(ReadFileBytes(held, now));
    EXPECT_TRUE(now == original_) << "the held file changed";
    // "Done !" only for a file that was rewritten: none, or the first.
    const std::size_t done = result.out.find("Done !");
    EXPECT_EQ(done == std::string::npos ? 0 : 1 + (result.out.find("Done !", done + 1) != std::string::npos), row.batch ? 1 : 0)
        << result.out;
    if (row.batch) {
      // The first file was rewritten before the signal and is reported;
      // the third never started.
      ASSERT_TRUE(ReadFileBytes(paths[0], now));
      EXPECT_TRUE(now == expected);
      EXPECT_NE(result.out.find("==> " + paths[0] + " <==\n"), std::string::npos) << result.out;
      ASSERT_TRUE(ReadFileBytes(paths[2], now));
      EXPECT_TRUE(now == original_);
    }
  }
}

namespace {

// Whether a private folder in tmp holds a file whose name holds mark, of
// at least atLeast bytes.
bool PrivateFolderHolds(const std::string& tmp, const std::string& mark, off_t atLeast) {
  for (const std::string& folder : ListDirectory(tmp)) {
    for (const std::string& name : ListDirectory(tmp + "/" + folder)) {
      struct stat status;
      if (name.find(mark) != std::string::npos && stat((tmp + "/" + folder + "/" + name).c_str(), &status) == 0 &&
          status.st_size >= atLeast) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// SIGINT and SIGTERM during a run through the standard streams: while the
// standard input is still coming (the other side of the pipe holds it open
// and sends no more), and while the cleaned copy for the standard output is
// being written (strace holds the first write to its temporary). The tool
// ends at once with 128 plus the signal, says it was interrupted, gives no
// partial recording, and leaves no private folder in $TMPDIR.
TEST_F(ToolFaultTest, InterruptedStreamRunLeavesNoPrivateFolder) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  const std::string tmp = Path("tmp"), log = Path("stream.log"), out = Path("out.wav"), written = Path("stdout.wav");
  const std::string outputMark = "/.standard-output.wav.quobrel-";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  void (*const wasPipe)(int) = signal(SIGPIPE, SIG_IGN);  // the tool ends with the pipe still open
  struct Row {
    int signal;
    bool waitingForInput;
  };
  const Row rows[] = {{SIGINT, true}, {SIGTERM, true}, {SIGINT, false}, {SIGTERM, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(strsignal(row.signal)) +
                 (row.waitingForInput ? ", waiting for the standard input" : ", writing the copy"));
    unlink(out.c_str());
    const int output = open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(output, 0);
    RunningTool tool;
    int feed = -1;
    if (row.waitingForInput) {
      int channel[2];
      ASSERT_EQ(pipe2(channel, O_CLOEXEC), 0);
      ToolLaunch launch;
      launch.arguments = {"-", out};
      launch.environment = {"TMPDIR=" + tmp};
      const int source = channel[0];
      launch.inChild = [source] { dup2(source, STDIN_FILENO); };
      tool = StartTool(launch);
      close(channel[0]);
      feed = channel[1];
      // More than the pipe holds: the tool has taken a first piece once this returns.
      ASSERT_EQ(write(feed, original_.data(), original_.size()), static_cast<ssize_t>(original_.size()));
    } else {
      ToolLaunch launch = Traced(log, "write", "");
      launch.arguments = {"-", "-"};
      launch.environment.push_back("TMPDIR=" + tmp);
      const std::string input = recording_;
      launch.inChild = [input] {
        SteadyChild();
        const int source = open(input.c_str(), O_RDONLY);
        dup2(source, STDIN_FILENO);
      };
      launch.outputTo = output;
      ASSERT_EQ(RunToolAs(launch).status, 0);
      const int ordinal = CallOrdinal(log, "write", outputMark);
      ASSERT_GT(ordinal, 0);
      ASSERT_EQ(ftruncate(output, 0), 0);
      launch.wrapper[launch.wrapper.size() - 1] = "-e";  // the "--" before the tool
      launch.wrapper.push_back("inject=write:delay_enter=1000000:when=" + std::to_string(ordinal));
      launch.wrapper.push_back("--");
      tool = StartTool(launch);
    }
    // The standard input's first piece kept, or the copy's temporary made.
    const std::string mark = row.waitingForInput ? "standard-input.wav" : outputMark.substr(1);
    const std::time_t deadline = std::time(nullptr) + 60;
    const timespec pause = {0, 1000 * 1000};
    while (!PrivateFolderHolds(tmp, mark, row.waitingForInput ? 1 : 0) && !HasEnded(tool) &&
           std::time(nullptr) < deadline) {
      nanosleep(&pause, nullptr);
    }
    ASSERT_TRUE(PrivateFolderHolds(tmp, mark, 0)) << "the run never got there";
    const pid_t quobrel = row.waitingForInput ? tool.pid : WrappedProcess(tool.pid);
    ASSERT_GT(quobrel, 0);
    ASSERT_EQ(kill(quobrel, row.signal), 0);
    const ToolResult result = FinishTool(tool, 60);
    if (feed >= 0) close(feed);
    EXPECT_FALSE(result.timedOut) << "the interrupt did not end the run";
    EXPECT_EQ(result.signal, 0) << "the tool died of the signal";
    EXPECT_EQ(result.status, 128 + row.signal) << result.err;
    EXPECT_NE(result.err.find("quobrel: interrupted\n"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("failed:"), std::string::npos) << result.err;
    EXPECT_EQ(ListDirectory(tmp), std::vector<std::string>()) << "a private folder was left";
    EXPECT_FALSE(PathExists(out));
    struct stat status;
    ASSERT_EQ(fstat(output, &status), 0);
    EXPECT_EQ(status.st_size, 0) << "a partial recording went to the standard output";
    close(output);
  }
  signal(SIGPIPE, wasPipe);
}

// Two SIGINTs 50 ms apart as soon as a batch of two jobs begins to rewrite
// its large files in place (each has a second name, so that it is rewritten
// behind a rollback copy; the other job and the main thread take the
// signals): the second signal ends the run once the rewrites in hand have
// completed, never midway. No rollback copy and no temporary is left, every
// file is its original or its one clean, and the tool exits 130.
TEST_F(ToolFaultTest, SecondInterruptEndsTheRunOnceTheRewriteInHandIsWhole) {
  constexpr std::size_t kLargeLength = (std::size_t{48} << 20) + 4;
  original_ = MakeNoiseRecording(kLargeLength, 41, 3000, 100, -100);
  StampWavHeader(original_, 1, 2, 16);
  const Bytes expected = CleanedByTheTool();
  ASSERT_FALSE(expected.empty());
  unlink(recording_.c_str());
  std::vector<std::string> paths;
  ToolLaunch launch;
  launch.arguments = {"-j", "2", "--in-place"};
  for (int i = 0; i < 4; ++i) {
    paths.push_back(folder_ + "/take" + std::to_string(i) + ".wav");
    ASSERT_TRUE(WriteFileBytes(paths.back(), original_));
    ASSERT_EQ(link(paths.back().c_str(), (paths.back() + ".link").c_str()), 0);
    launch.arguments.push_back(paths.back());
  }
  RunningTool tool = StartTool(launch);
  const std::time_t deadline = std::time(nullptr) + 120;
  const timespec pause = {0, 200 * 1000}, apart = {0, 50 * 1000 * 1000};
  while (RollbackCopies().empty() && !HasEnded(tool) && std::time(nullptr) < deadline) nanosleep(&pause, nullptr);
  ASSERT_FALSE(RollbackCopies().empty()) << "no rewrite began";
  SignalTool(tool, SIGINT);
  nanosleep(&apart, nullptr);
  SignalTool(tool, SIGINT);
  const ToolResult result = FinishTool(tool);
  EXPECT_EQ(result.signal, 0) << "the tool died of the signal";
  EXPECT_EQ(result.status, 130) << result.err;
  EXPECT_TRUE(RollbackCopies().empty()) << "a rewrite was cut behind its rollback copy";
  for (const std::string& name : ListDirectory(folder_)) {
    EXPECT_EQ(name.find(".quobrel-"), std::string::npos) << "left behind: " << name;
  }
  Bytes now;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(ReadFileBytes(path, now));
    EXPECT_TRUE(now == expected || now == original_) << "a mix";
  }
}

// A batch of four files at -j 4 under an address-space limit that holds one
// image at a time besides the tool's libraries (ulimit -v): the tool takes
// no more files at once than fit, retries alone what failed for memory,
// never aborts, and writes every file.
TEST_F(ToolFaultTest, BatchUnderAnAddressSpaceLimitWritesEveryFile) {
#if defined(QUOBREL_UNDER_ASAN)
  GTEST_SKIP() << "the address sanitizer reserves address space of its own";
#else
  constexpr std::size_t kLength = std::size_t{24} << 20;
  original_ = MakeNoiseRecording(kLength, 43, 3000, 50, -50);
  StampWavHeader(original_, 1, 2, 16);
  const Bytes expected = CleanedByTheTool();
  ASSERT_FALSE(expected.empty());
  ToolLaunch launch;
  launch.arguments = {"-j", "4", "--in-place"};
  for (int i = 0; i < 4; ++i) {
    launch.arguments.push_back(folder_ + "/memo" + std::to_string(i) + ".wav");
    ASSERT_TRUE(WriteFileBytes(launch.arguments.back(), original_));
  }
  // The address space the tool needs before any file (its libraries,
  // FFmpeg's among them, mapped), to within 4 MiB: the least limit under
  // which --version runs.
  std::uint64_t low = 0, high = std::uint64_t{2} << 30;  // --version fails under low, runs under high
  while (high - low > (std::uint64_t{4} << 20)) {
    const std::uint64_t middle = low + (high - low) / 2;
    ToolLaunch probe;
    probe.arguments = {"--version"};
    probe.inChild = [middle] {
      const struct rlimit limit = {middle, middle};
      setrlimit(RLIMIT_AS, &limit);
    };
    (RunToolAs(probe).status == 0 ? high : low) = middle;
  }
  const std::uint64_t most = high + (std::uint64_t{48} << 20);
  launch.inChild = [most] {
    const struct rlimit limit = {most, most};
    setrlimit(RLIMIT_AS, &limit);
  };
  const ToolResult result = RunToolAs(launch);
  EXPECT_EQ(result.signal, 0) << "the tool aborted";
  EXPECT_EQ(result.status, 0) << result.err;
  for (std::size_t i = 3; i < launch.arguments.size(); ++i) {
    SCOPED_TRACE(launch.arguments[i]);
    Bytes now;
    ASSERT_TRUE(ReadFileBytes(launch.arguments[i], now));
    EXPECT_TRUE(now == expected);
  }
#endif
}

// Audio appended while the run works (a recorder still writing): strace holds
// the first write of the result while the test appends to the recording.
// Nothing is replaced, the appended audio stays, and the tool says why.
TEST_F(ToolFaultTest, RecordingThatGrowsWhileCleanedIsNotReplaced) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  RunningTool tool = StartHeld(Path("grow.log"), "write", kTemporaryMark, 1000000);
  ASSERT_GT(tool.pid, 0) << "no write of the temporary to hold";
  const std::time_t deadline = std::time(nullptr) + 60;
  const timespec pause = {0, 1000 * 1000};
  while (Temporaries(folder_).empty() && !HasEnded(tool) && std::time(nullptr) < deadline) nanosleep(&pause, nullptr);
  ASSERT_FALSE(Temporaries(folder_).empty()) << "the temporary never appeared";
  const Bytes appended(8000, 0x11);
  std::FILE* file = std::fopen(recording_.c_str(), "ab");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(appended.data(), 1, appended.size(), file), appended.size());
  ASSERT_EQ(std::fclose(file), 0);
  original_.insert(original_.end(), appended.begin(), appended.end());  // what it must now hold
  const ToolResult result = FinishTool(tool);
  ExpectNothingLost(result, CouldNotOverwrite());
  EXPECT_NE(result.err.find("the recording changed while it was being cleaned"), std::string::npos) << result.err;
}

namespace {

// Whether a thread of process pid is stopped in one of the system calls
// (as strace holds it in delay_enter). False when /proc does not tell.
bool StoppedIn(pid_t pid, const std::set<long>& calls) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const std::string& task : ListDirectory(tasks)) {
    std::ifstream in(tasks + "/" + task + "/syscall");
    long number = -1;
    if (in >> number && calls.count(number) != 0) return true;
  }
  return false;
}

bool Appends(int fd, const Bytes& bytes) {
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

}  // namespace

// A recorder (this test's process) holds its own descriptor on the
// recording, opened before the run, and appends through it while strace
// holds the run at a step that comes after the last check of the source,
// then again once the run has ended. The appended audio must be where it
// was written: after the original (or cleaned) audio in the recording, or
// in the old file kept beside it, whole; no line may call a recording
// "unchanged" that is no longer the old file. The rows: the rename route;
// the same with no space for any copy after the rename; a file system
// that refuses hard links (FAT, exFAT: EPERM); a rewrite in place (a file
// with two links).
TEST_F(ToolFaultTest, AudioAppendedAtTheReplaceIsNeverLost) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  struct Row {
    const char* name;
    bool twoLinks;
    const char* held;  // the system call held (its first on mark)
    const char* mark;
    std::set<long> numbers;
    const char* fault;  // another injection for the whole run, or null
  };
  const std::set<long> renames = {SYS_renameat, SYS_renameat2};
  const Row rows[] = {
      {"the rename route", false, "renameat", kTemporaryMark, renames, nullptr},
      {"no space after the rename", false, "renameat", kTemporaryMark, renames, "pwrite64:error=ENOSPC"},
      {"hard links refused", false, "renameat", kTemporaryMark, renames, "linkat:error=EPERM"},
      {"a rewrite in place", true, "pwrite64", kSourceMark, {SYS_pwrite64}, nullptr},
  };
  const Bytes cleaned = CleanedByTheTool();
  ASSERT_FALSE(cleaned.empty());
  const std::string otherName = Path("other name.wav"), log = Path("append.log");
  const Bytes during(6000, 0x3C), after(5000, 0x7E);
  Bytes stream = during;
  stream.insert(stream.end(), after.begin(), after.end());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const std::string& name : ListDirectory(folder_)) unlink((folder_ + "/" + name).c_str());
    unlink(otherName.c_str());
    ASSERT_TRUE(PutOriginal());
    if (row.twoLinks) {
      ASSERT_EQ(link(recording_.c_str(), otherName.c_str()), 0);
    }
    ToolLaunch launch = Traced(log, std::string(row.held) + ",linkat,pwrite64", "");
    launch.wrapper.pop_back();  // the "--" before the tool
    if (row.fault != nullptr) launch.wrapper.insert(launch.wrapper.end(), {"-e", std::string("inject=") + row.fault});
    launch.wrapper.push_back("--");
    ASSERT_EQ(RunToolAs(launch).status, 0);
    const int ordinal = CallOrdinal(log, row.held, row.mark);
    ASSERT_GT(ordinal, 0) << "no " << row.held << " on " << row.mark;
    ASSERT_TRUE(PutOriginal());
    struct stat old;
    ASSERT_EQ(stat(recording_.c_str(), &old), 0);

    const int recorder = open(recording_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(recorder, 0);
    launch.wrapper.pop_back();
    launch.wrapper.insert(launch.wrapper.end(), {"-e", std::string("inject=") + row.held +
                                                           ":delay_enter=1500000:when=" + std::to_string(ordinal),
                                                 "--"});
    RunningTool tool = StartTool(launch);
    const std::time_t deadline = std::time(nullptr) + 60;
    const timespec pause = {0, 1000 * 1000};
    bool held = false;
    while (!held && !HasEnded(tool) && std::time(nullptr) < deadline) {
      const pid_t quobrel = WrappedProcess(tool.pid);
      held = quobrel > 0 && StoppedIn(quobrel, row.numbers);
      if (!held) nanosleep(&pause, nullptr);
    }
    EXPECT_TRUE(held) << "the run was never seen held";
    EXPECT_TRUE(Appends(recorder, during));
    const ToolResult result = FinishTool(tool);
    EXPECT_TRUE(Appends(recorder, after));  // the recorder goes on writing
    ASSERT_EQ(close(recorder), 0);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1) << result.err;
    Bytes now, kept;
    ASSERT_TRUE(ReadFileBytes(recording_, now));
    struct stat named;
    ASSERT_EQ(stat(recording_.c_str(), &named), 0);
    if (result.err.find("unchanged") != std::string::npos) {
      EXPECT_EQ(named.st_ino, old.st_ino) << "called unchanged, but replaced: " << result.err;
    }
    std::vector<std::string> keptNames;
    for (const std::string& name : ListDirectory(folder_)) {
      EXPECT_EQ(name.find(".memo.wav.quobrel-"), std::string::npos) << "left behind: " << name;
      if (name.find("memo.wav.quobrel-appended-") == 0) keptNames.push_back(name);
    }
    Bytes whole = original_;
    whole.insert(whole.end(), stream.begin(), stream.end());
    if (keptNames.empty()) {
      Bytes cleanedWhole = cleaned;
      cleanedWhole.insert(cleanedWhole.end(), stream.begin(), stream.end());
      EXPECT_TRUE(now == whole || now == cleanedWhole) << "the appended audio is not in the recording, and no "
                                                          "kept file holds it: "
                                                       << result.err;
      continue;
    }
    ASSERT_EQ(keptNames.size(), 1u);
    ASSERT_TRUE(ReadFileBytes(folder_ + "/" + keptNames[0], kept));
    EXPECT_TRUE(kept == whole) << "the kept file is not the recording as it was written";
    EXPECT_TRUE(now == cleaned);
    EXPECT_NE(result.err.find("is kept in " + folder_ + "/" + keptNames[0]), std::string::npos) << result.err;
  }
}
