// Faults in the tool's own reads and writes, injected into the real tool
// binary: system calls made to fail by strace (aimed at the one call on the
// engine's temporary file, the source or the folder), real limits (a
// file-size limit, a full file system), and SIGKILL while the result is being
// written. Whatever fails, the recording is byte-identical afterwards, no
// temporary is left (except after SIGKILL, where one may remain and is never
// taken for output), the failure line is printed, "Done !" is not, and the
// tool exits 1 rather than dying of a signal.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// Counts the traced calls in an strace log up to the first one whose line
// holds mark; 0 when none does.
int CallOrdinal(const std::string& log, const std::string& syscalls, const std::string& mark) {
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
    if (LineHasMark(line, mark)) return ordinal;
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
    ASSERT_TRUE(WriteFileBytes(recording_, original_));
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
    launch.arguments = {recording_};
    launch.environment = {WithoutLeakCheck()};
    launch.inChild = SteadyChild;
    return launch;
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
    ASSERT_TRUE(WriteFileBytes(recording_, original_));
    const ToolResult dry = RunToolAs(Traced(dryLog, row.syscalls, ""));
    ASSERT_EQ(dry.status, 0) << dry.err;
    const int ordinal = CallOrdinal(dryLog, row.syscalls, row.mark);
    ASSERT_GT(ordinal, 0) << "no " << row.syscalls << " call on " << row.mark;
    ASSERT_TRUE(WriteFileBytes(recording_, original_));

    const std::string inject = std::string(row.inject) + ":when=" + std::to_string(ordinal);
    const ToolResult result = RunToolAs(Traced(faultLog, row.syscalls, inject));
    EXPECT_TRUE(LogHasInjection(faultLog, row.mark)) << "the fault missed its call";
    // A failed read of the header comes before the image is allocated.
    const std::string opened = std::string(row.mark) == kSourceMark ? CouldNotReadHeader() : CouldNotOpen();
    ExpectNothingLost(result, row.readFails ? opened : CouldNotOverwrite());
    EXPECT_NE(result.err.find(row.reason), std::string::npos) << result.err;
  }
}

// The folder's fsync comes after the rename: the recording already holds the
// complete new image, so the run has succeeded and must not claim otherwise.
TEST_F(ToolFaultTest, FolderSyncFailureAfterTheRenameIsNoFailedWrite) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  const std::string dryLog = Path("dry.log"), faultLog = Path("fault.log");
  ASSERT_EQ(RunToolAs(Traced(dryLog, "fsync", "")).status, 0);
  Bytes expected;
  ASSERT_TRUE(ReadFileBytes(recording_, expected));
  const int ordinal = CallOrdinal(dryLog, "fsync", kFolderMark);
  ASSERT_GT(ordinal, 0);
  ASSERT_TRUE(WriteFileBytes(recording_, original_));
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
    launch.arguments = {recording_};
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
    ASSERT_TRUE(WriteFileBytes(recording_, original_));
    ExpectNothingLost(RunTool({recording_}), CouldNotOverwrite());
    EXPECT_EQ(umount(folder_.c_str()), 0);
  }
}

// A source that really shrinks after its size was taken: strace holds the
// engine's read of it while the test cuts the file short; the read then
// delivers fewer bytes than measured, and nothing may be written.
TEST_F(ToolFaultTest, SourceThatShrinksAfterItWasMeasured) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  const std::string log = Path("shrink.log");
  ASSERT_EQ(RunToolAs(Traced(log, "read", "")).status, 0);
  const int ordinal = CallOrdinal(log, "read", kSourceAudioMark);
  ASSERT_GT(ordinal, 0);
  ASSERT_TRUE(WriteFileBytes(recording_, original_));
  RunningTool tool = StartTool(Traced(log, "read", "delay_enter=3000000:when=" + std::to_string(ordinal)));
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

// A standard output whose reader has gone: the lines are lost, but the run
// neither dies of SIGPIPE nor stops; the recording is cleaned as usual.
TEST_F(ToolFaultTest, ClosedStandardOutputDoesNotStopTheRun) {
  const std::string copy = Path("copy.wav");
  ASSERT_TRUE(WriteFileBytes(copy, original_));
  ASSERT_EQ(RunTool({copy}).status, 0);
  Bytes expected;
  ASSERT_TRUE(ReadFileBytes(copy, expected));
  ToolLaunch launch;
  launch.arguments = {recording_};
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
// original; a stale temporary may remain, and the next run neither takes it
// for output nor trips over it. The first rows hold the tool at a chosen call
// (strace delays it) so that the kill lands there; the last kills as soon as
// the temporary appears, wherever the tool then is, so the recording may also
// already be the complete new one, never anything else.
TEST_F(ToolFaultTest, KilledWhileWritingLeavesTheRecordingWhole) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  constexpr std::size_t kLargeLength = (std::size_t{24} << 20) + 3;
  original_ = MakeNoiseRecording(kLargeLength, 29, 3000, 100, -100);
  StampWavHeader(original_, 1, 2, 16);
  const std::string copy = Path("copy.wav");
  ASSERT_TRUE(WriteFileBytes(copy, original_));
  ASSERT_EQ(RunTool({copy}).status, 0);
  Bytes expected;
  ASSERT_TRUE(ReadFileBytes(copy, expected));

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
    ASSERT_TRUE(WriteFileBytes(recording_, original_));
    ToolLaunch launch;
    launch.arguments = {recording_};
    if (row.syscalls != nullptr) {
      ASSERT_EQ(RunToolAs(Traced(log, row.syscalls, "")).status, 0);
      const int ordinal = CallOrdinal(log, row.syscalls, kTemporaryMark);
      ASSERT_GT(ordinal, 0);
      ASSERT_TRUE(WriteFileBytes(recording_, original_));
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
    std::vector<std::uint64_t> staleSizes;
    for (const std::string& name : stale) staleSizes.push_back(SizeOf(folder_ + "/" + name));

    const ToolResult again = RunTool({recording_});
    EXPECT_EQ(again.status, 0) << again.err;
    ASSERT_TRUE(ReadFileBytes(recording_, now));
    if (untouched) {
      EXPECT_TRUE(now == expected) << "the next run did not give the complete result";
    }
    EXPECT_EQ(Temporaries(folder_), stale) << "the next run took or removed a stale temporary";
    for (std::size_t i = 0; i < stale.size(); ++i) {
      EXPECT_EQ(SizeOf(folder_ + "/" + stale[i]), staleSizes[i]);
      unlink((folder_ + "/" + stale[i]).c_str());
    }
  }
}
