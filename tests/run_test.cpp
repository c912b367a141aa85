// SPDX-License-Identifier: MIT
// Whole runs through the internal entry: the run's lines in order, what the
// written file holds, the refusals (each leaving no destination), the derived
// name, in-place rewrites, the final scaling done as the write goes against
// the chain's whole pass on every route of the write, and the survey's walk
// beside the read.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <sys/mount.h>
#endif

#include "engine/run.h"
#include "test_support.h"

namespace {

const std::string kOpening = std::string(kBanner) + "\n\nProcessing...\n\n";

// Every line of a run over pure silence: nothing to measure, so both
// normalizations warn, and the search keeps its starting levels of 8.
const std::string kSilenceLines = kOpening +
                                  "Analyze - First Step ...\n"
                                  "L amp = 0 - L DC bias = 0 - R amp = 0 - R DC bias = 0\n"
                                  "Monitored Max. Peak: 0 - 0\n"
                                  "Starting normalization. Processing...\n"
                                  "Warning: The result quality is not guaranteed.\n"
                                  "Analyze - Second Step...\n"
                                  "Attempt to improve via equalization (HF strong boost)...\n"
                                  "Post normalization is requested...\n"
                                  "Monitored Max. Peak: 8 - 8\n"
                                  "Starting normalization. Processing...\n"
                                  "Warning: The result quality is not guaranteed.\n"
                                  "Updating file...\n"
                                  "Done !\n";

class RunTest : public TempDirTest {
 protected:
  RunOutcome Run(const std::string& source, const std::string& destination) {
    lines_.clear();
    RunRequest request;
    request.sourceName = source;
    request.source = source;
    request.destination = destination;
    request.printer = CaptureInto(&lines_);
    return RunCleanup(request);
  }
  std::string lines_;
};

// The chain's whole pass on a recording in memory: the image it leaves,
// its lines and its state (the clip counts).
struct WholePass {
  Bytes image;
  std::string lines;
  RunState state;
};

void RunWholePass(const Bytes& recording, WholePass& pass) {
  pass.image = recording;
  pass.state.printer = CaptureInto(&pass.lines);
  AttachImage(pass.state, pass.image);
  RunStages(pass.state);
}

// What a run's observer saw: a look at the finished image, and the clip
// counts once the write was over.
struct WriteSeen {
  bool looked = false;
  int writes = 0;
  std::uint64_t clippedLeft = 0, clippedRight = 0;
};

void NoteLook(void* context, const RunState&) { static_cast<WriteSeen*>(context)->looked = true; }

void NoteWrite(void* context, const RunState& state) {
  WriteSeen& seen = *static_cast<WriteSeen*>(context);
  ++seen.writes;
  seen.clippedLeft = state.clippedLeft;
  seen.clippedRight = state.clippedRight;
}

}  // namespace

TEST_F(RunTest, SilencePrintsEveryLineInOrder) {
  const Bytes silence = MakeRecording(std::vector<Frame>(4936, Frame(0, 0)));
  ASSERT_EQ(silence.size(), 20000u);  // exactly the shortest length processed
  ASSERT_TRUE(WriteFileBytes(Path("in.wav"), silence));
  EXPECT_EQ(Run(Path("in.wav"), Path("out.wav")), kRunDone);
  EXPECT_EQ(lines_, kSilenceLines);
  Bytes written;
  ASSERT_TRUE(ReadFileBytes(Path("out.wav"), written));
  EXPECT_EQ(written, silence);  // silence stays silence, header untouched
}

// A recording with content: the written file keeps its length, its first 256
// bytes and its odd tail; everything between is processed.
TEST_F(RunTest, WritesTheWholeImageKeepingHeaderAndTail) {
  for (std::size_t length : {20003u, 123457u}) {
    SCOPED_TRACE(length);
    const Bytes original = MakeNoiseRecording(length, 11, 2000, 300, -120);
    ASSERT_TRUE(WriteFileBytes(Path("in.wav"), original));
    EXPECT_EQ(Run(Path("in.wav"), Path("out.wav")), kRunDone);
    EXPECT_EQ(lines_.compare(0, kOpening.size(), kOpening), 0);
    EXPECT_NE(lines_.find("Left channel DC bias removal is required... Processing...\n"), std::string::npos);
    EXPECT_NE(lines_.find("Right channel DC bias removal is required... Processing...\n"), std::string::npos);
    EXPECT_EQ(lines_.substr(lines_.size() - 24), "Updating file...\nDone !\n");
    Bytes written;
    ASSERT_TRUE(ReadFileBytes(Path("out.wav"), written));
    ASSERT_EQ(written.size(), original.size());
    const std::size_t tail = (length - kHeaderBytes) % 4;
    EXPECT_TRUE(std::equal(original.begin(), original.begin() + kHeaderBytes, written.begin()));
    EXPECT_TRUE(std::equal(original.end() - static_cast<long>(tail), original.end(), written.end() - static_cast<long>(tail)));
    EXPECT_NE(written, original);
    Bytes source;
    ASSERT_TRUE(ReadFileBytes(Path("in.wav"), source));
    EXPECT_EQ(source, original);  // a separate destination leaves the source alone
  }
}

// Each refusal prints its line after the opening lines and writes nothing.
TEST_F(RunTest, RefusalsPrintTheirLineAndWriteNothing) {
#if defined(__EMSCRIPTEN__)
  GTEST_SKIP() << "WebAssembly sees node's files through emscripten, which gives FIFOs and devices no kinds of their own";
#endif
  ASSERT_TRUE(WriteFileBytes(Path("short.wav"), MakeNoiseRecording(19999, 1, 1000, 0, 0)));
  ASSERT_EQ(mkdir(Path("folder.wav").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(Path("pipe.wav").c_str(), 0600), 0);
  const std::string banner = std::string(kBanner) + "\n\n";
  struct Case {
    std::string source;
    RunOutcome outcome;
    std::string lines;
  };
  const Case cases[] = {
      {Path("missing.wav"), kRunCouldNotOpen, banner + "Could not open " + Path("missing.wav") + " !\n\n"},
      {Path("folder.wav"), kRunCouldNotOpen, banner + "Could not open " + Path("folder.wav") + " !\n\n"},
      {Path("pipe.wav"), kRunCouldNotOpen, banner + "Could not open " + Path("pipe.wav") + " !\n\n"},
      {"/dev/zero", kRunCouldNotOpen, banner + "Could not open /dev/zero !\n\n"},
      {"", kRunCouldNotOpen, banner + "Could not open  !\n\n"},
      {Path("short.wav"), kRunTooShort, banner + "This sample is too short for being processed !\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(Run(c.source, Path("out.wav")), c.outcome);
    EXPECT_EQ(lines_, c.lines);
    EXPECT_FALSE(PathExists(Path("out.wav")));
  }
}

TEST(DeriveName, InsertsAnEAfterTheLastBackslash) {
  struct Case {
    const char* path;
    const char* derived;
  };
  const Case cases[] = {
      {"\\My Documents\\rec1.wav", "\\My Documents\\Erec1.wav"},
      {"\\rec1.wav", "\\Erec1.wav"},
      {"rec1.wav", "Erec1.wav"},
      {"\\Temp\\a.wav", "\\Temp\\Ea.wav"},
      {"dir\\", "dir\\E"},
      {"", "E"},
      {"/home/me/rec1.wav", "E/home/me/rec1.wav"},  // only the backslash separates
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DeriveName(c.path), c.derived);
  }
  const std::string longPath(3000, 'x');
  EXPECT_EQ(DeriveName(longPath + "\\y.wav"), longPath + "\\Ey.wav");
}

// A destination in a missing folder: the run reaches the write and shows
// the derived name of the source; nothing is created.
TEST_F(RunTest, DestinationInAMissingFolderShowsTheDerivedName) {
  const std::string source = Path("Temp\\a.wav");  // a backslash is an ordinary byte here
  ASSERT_TRUE(WriteFileBytes(source, MakeNoiseRecording(30000, 3, 1500, 0, 0)));
  EXPECT_EQ(Run(source, Path("missing/out.wav")), kRunCouldNotOverwrite);
  const std::string tail = "Updating file...\nCould not overwrite " + Path("Temp\\Ea.wav") + " !\n";
  ASSERT_GE(lines_.size(), tail.size());
  EXPECT_EQ(lines_.substr(lines_.size() - tail.size()), tail);
  EXPECT_FALSE(PathExists(Path("missing")));
}

// Source and destination the same file: it is replaced by the processed
// image of the same length, keeps its permission bits, and no temporary is
// left beside it. Through a symbolic link, the link stays and its target is
// replaced.
TEST_F(RunTest, RewritesInPlaceKeepingModeAndLinks) {
  const Bytes original = MakeNoiseRecording(50001, 5, 2500, -80, 60);
  ASSERT_TRUE(WriteFileBytes(Path("memo.wav"), original));
  ASSERT_EQ(chmod(Path("memo.wav").c_str(), 0640), 0);
  ASSERT_EQ(Run(Path("memo.wav"), Path("memo.wav")), kRunDone);
  Bytes once;
  ASSERT_TRUE(ReadFileBytes(Path("memo.wav"), once));
  EXPECT_EQ(once.size(), original.size());
  EXPECT_NE(once, original);
  struct stat status;
  ASSERT_EQ(stat(Path("memo.wav").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(ListDirectory(directory_), std::vector<std::string>{"memo.wav"});

  ASSERT_EQ(mkdir(Path("links").c_str(), 0700), 0);
  ASSERT_EQ(symlink("../memo.wav", Path("links/link.wav").c_str()), 0);
  ASSERT_EQ(Run(Path("links/link.wav"), Path("links/link.wav")), kRunDone);
  struct stat link;
  ASSERT_EQ(lstat(Path("links/link.wav").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  Bytes twice;
  ASSERT_TRUE(ReadFileBytes(Path("memo.wav"), twice));
  EXPECT_EQ(twice.size(), original.size());
  EXPECT_NE(twice, once);
  EXPECT_EQ(ListDirectory(Path("links")), std::vector<std::string>{"link.wav"});
}

// A dangling link is written through, as opening it for writing would do.
TEST_F(RunTest, DanglingLinkCreatesItsTarget) {
  ASSERT_TRUE(WriteFileBytes(Path("in.wav"), MakeNoiseRecording(30000, 9, 1500, 0, 0)));
  ASSERT_EQ(symlink("target.wav", Path("link.wav").c_str()), 0);
  ASSERT_EQ(Run(Path("in.wav"), Path("link.wav")), kRunDone);
  struct stat link;
  ASSERT_EQ(lstat(Path("link.wav").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  Bytes written;
  ASSERT_TRUE(ReadFileBytes(Path("target.wav"), written));
  EXPECT_EQ(written.size(), 30000u);
}

// Destinations that cannot be replaced by a file are refused, not replaced.
TEST_F(RunTest, RefusesDestinationsThatAreNoRegularFile) {
#if defined(__EMSCRIPTEN__)
  GTEST_SKIP() << "WebAssembly sees node's files through emscripten, which gives FIFOs and devices no kinds of their own";
#endif
  ASSERT_TRUE(WriteFileBytes(Path("in.wav"), MakeNoiseRecording(30000, 9, 1500, 0, 0)));
  ASSERT_EQ(mkdir(Path("folder").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
  // A FIFO without a reader, a device that takes no byte, an empty name.
  for (const std::string& destination : {Path("folder"), Path("pipe"), Path("folder/"), std::string("/dev/full"),
                                         std::string()}) {
    SCOPED_TRACE(destination);
    EXPECT_EQ(Run(Path("in.wav"), destination), kRunCouldNotOverwrite);
    EXPECT_EQ(lines_.find("Done !"), std::string::npos);
  }
  struct stat status;
  ASSERT_EQ(stat("/dev/full", &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));
  EXPECT_EQ(ListDirectory(Path("folder")).size(), 0u);
}

// A character device or a FIFO with a reader is written straight through:
// the reader gets exactly the bytes a file would have held.
TEST_F(RunTest, WritesStraightThroughDevicesAndFifos) {
  const Bytes original = MakeNoiseRecording(90001, 9, 1500, 0, 0);
  ASSERT_TRUE(WriteFileBytes(Path("in.wav"), original));
  ASSERT_EQ(Run(Path("in.wav"), Path("file.wav")), kRunDone);
  Bytes expected;
  ASSERT_TRUE(ReadFileBytes(Path("file.wav"), expected));

  EXPECT_EQ(Run(Path("in.wav"), "/dev/null"), kRunDone);
  EXPECT_NE(lines_.find("Updating file...\nDone !\n"), std::string::npos) << lines_;

#if defined(__EMSCRIPTEN__)
  GTEST_SKIP() << "the WebAssembly build has no threads, so no reader can hold a FIFO open while the run writes it";
#endif
  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
  Bytes received;
  std::thread reader([&] { ReadFileBytes(Path("pipe"), received); });
  // The writer's open fails until the reader's open is there.
  RunOutcome outcome = kRunCouldNotOverwrite;
  for (int attempt = 0; attempt < 500 && outcome != kRunDone; ++attempt) {
    outcome = Run(Path("in.wav"), Path("pipe"));
    if (outcome != kRunDone) usleep(10000);
  }
  reader.join();
  EXPECT_EQ(outcome, kRunDone);
  EXPECT_TRUE(received == expected);
  Bytes source;
  ASSERT_TRUE(ReadFileBytes(Path("in.wav"), source));
  EXPECT_TRUE(source == original);
}

// Each run keeps its own state: runs on several files at once give exactly
// what the same runs give one after another.
TEST_F(RunTest, ParallelRunsMatchSequentialOnes) {
#if defined(__EMSCRIPTEN__)
  GTEST_SKIP() << "the WebAssembly build has no threads";
#endif
  constexpr std::size_t kRuns = 4;
  std::vector<Bytes> expected(kRuns);
  std::vector<std::string> expectedLines(kRuns), lines(kRuns);
  auto name = [&](const char* kind, std::size_t i) { return Path(kind + std::to_string(i) + ".wav"); };
  for (std::size_t i = 0; i < kRuns; ++i) {
    const int n = static_cast<int>(i);
    const Bytes recording = MakeNoiseRecording(200000 + 4 * i, static_cast<std::uint32_t>(i), 1000 + 700 * n, 60 * n, -70 * n);
    ASSERT_TRUE(WriteFileBytes(name("seq", i), recording));
    ASSERT_TRUE(WriteFileBytes(name("par", i), recording));
    EXPECT_EQ(Run(name("seq", i), name("seq", i)), kRunDone);
    expectedLines[i] = lines_.substr(lines_.find("Processing"));
    ASSERT_TRUE(ReadFileBytes(name("seq", i), expected[i]));
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      RunRequest request;
      request.sourceName = request.source = request.destination = name("par", i);
      request.printer = CaptureInto(&lines[i]);
      RunCleanup(request);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    Bytes written;
    ASSERT_TRUE(ReadFileBytes(name("par", i), written));
    EXPECT_TRUE(written == expected[i]);
    EXPECT_EQ(lines[i].substr(lines[i].find("Processing")), expectedLines[i]);
  }
}

// The observer sees the loaded image before the stages and the finished one
// before the write, with the last normalization's clip counts.
TEST_F(RunTest, ObserverSeesTheImageBeforeAndAfter) {
  const Bytes original = MakeNoiseRecording(60000, 13, 3000, 0, 0);
  ASSERT_TRUE(WriteFileBytes(Path("in.wav"), original));
  struct Seen {
    Bytes loaded, done;
    std::uint64_t clippedLeft = 0, clippedRight = 0;
  } seen;
  RunRequest request;
  request.sourceName = request.source = Path("in.wav");
  request.destination = Path("out.wav");
  std::string lines;
  request.printer = CaptureInto(&lines);
  request.observer.context = &seen;
  request.observer.imageLoaded = [](void* context, const RunState& state) {
    static_cast<Seen*>(context)->loaded.assign(state.image.bytes, state.image.bytes + state.image.length);
  };
  request.observer.stagesDone = [](void* context, const RunState& state) {
    Seen& s = *static_cast<Seen*>(context);
    s.done.assign(state.image.bytes, state.image.bytes + state.image.length);
    s.clippedLeft = state.clippedLeft;
    s.clippedRight = state.clippedRight;
  };
  ASSERT_EQ(RunCleanup(request), kRunDone);
  EXPECT_TRUE(seen.loaded == original);
  Bytes written;
  ASSERT_TRUE(ReadFileBytes(Path("out.wav"), written));
  EXPECT_TRUE(seen.done == written);
  // The search aims at about one exceedance per 200 bytes: some, not many.
  const std::uint64_t frames = (60000 - 256) / 4;
  EXPECT_GT(seen.clippedLeft + seen.clippedRight, 0u);
  EXPECT_LT(seen.clippedLeft + seen.clippedRight, frames / 10);
}

// The final normalization is applied by the write, a stretch of the file at
// a time just before it is written: the file and the clip counts must be
// those of the chain's whole pass in memory, on a recording of several
// stretches with an odd tail, on every route of the write: a new file, a
// rewrite in place behind a rollback copy (a second name), a file bound
// over another (its rename is refused after the whole file was written, so
// it is written again from the start, in place), and a run whose look at
// the finished image has it scaled whole before the write.
TEST_F(RunTest, ScalingWhileWritingGivesTheWholePassResult) {
  const Bytes original = MakeNoiseRecording((std::size_t{16} << 20) + 4099, 21, 9000, 150, -90);
  WholePass whole;
  RunWholePass(original, whole);
  ASSERT_GT(whole.state.clippedLeft + whole.state.clippedRight, 0u);

  enum Route { kNewFile, kSecondName, kBoundOver, kLookFirst };
  struct Case {
    const char* name;
    Route route;
  };
  const Case cases[] = {
      {"a new file", kNewFile},
      {"rewritten in place behind a rollback copy", kSecondName},
      {"bound over another file", kBoundOver},
      {"looked at before the write", kLookFirst},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = Path("in.wav");
    const std::string destination = c.route == kNewFile || c.route == kLookFirst ? Path("out.wav") : source;
    unlink(destination.c_str());
    ASSERT_TRUE(WriteFileBytes(source, original));
#if !defined(__linux__) || defined(__EMSCRIPTEN__)
    if (c.route == kSecondName || c.route == kBoundOver) continue;  // Linux's mounts only; no links through node's files
#endif
    if (c.route == kSecondName) {
      const std::string other = stateDirectory_ + "/other name.wav";
      unlink(other.c_str());
      ASSERT_EQ(link(source.c_str(), other.c_str()), 0);
    }
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
    const std::string outside = stateDirectory_ + "/outside.wav";
    if (c.route == kBoundOver) {
      ASSERT_TRUE(WriteFileBytes(outside, original));
      if (mount(outside.c_str(), source.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        std::printf("cannot bind-mount here (needs root): the route is skipped\n");
        continue;
      }
    }
#endif
    WriteSeen seen;
    RunRequest request;
    request.sourceName = request.source = source;
    request.destination = destination;
    std::string lines;
    request.printer = CaptureInto(&lines);
    request.observer.context = &seen;
    if (c.route == kLookFirst) request.observer.stagesDone = NoteLook;
    request.observer.writeDone = NoteWrite;
    const RunOutcome outcome = RunCleanup(request);
    Bytes written;
    const bool read = ReadFileBytes(destination, written);
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
    if (c.route == kBoundOver) {
      EXPECT_EQ(umount2(source.c_str(), MNT_DETACH), 0);
    }
#endif
    EXPECT_EQ(outcome, kRunDone) << lines;
    ASSERT_TRUE(read);
    EXPECT_TRUE(written == whole.image) << "the written file is not the whole pass's image";
    EXPECT_EQ(lines.substr(lines.find("Analyze")), whole.lines + "Updating file...\nDone !\n");
    EXPECT_EQ(seen.looked, c.route == kLookFirst);
    EXPECT_EQ(seen.writes, 1);
    EXPECT_EQ(seen.clippedLeft, whole.state.clippedLeft);
    EXPECT_EQ(seen.clippedRight, whole.state.clippedRight);
    EXPECT_TRUE(RollbackCopies().empty());
  }
}

// A write that fails on the way (a device that takes no byte, a file system
// that fills up after the first stretches) is reported as such, leaves
// nothing behind, and the clip counts the run reports once the write is over
// are still those of the whole pass.
TEST_F(RunTest, FailedWriteStillReportsTheWholePassClipCounts) {
#if !defined(__linux__) || defined(__EMSCRIPTEN__)
  GTEST_SKIP() << "needs Linux's devices and mounts";
#else
  const Bytes original = MakeNoiseRecording((std::size_t{16} << 20) + 1030, 23, 8000, -60, 40);
  WholePass whole;
  RunWholePass(original, whole);
  ASSERT_TRUE(WriteFileBytes(Path("in.wav"), original));
  const std::string small = Path("small");
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  const bool mounted = mount("tmpfs", small.c_str(), "tmpfs", 0, "size=12m") == 0;
  if (!mounted) std::printf("cannot mount a tmpfs here (needs root): the full file system is skipped\n");
  for (const std::string& destination : {std::string("/dev/full"), small + "/out.wav"}) {
    SCOPED_TRACE(destination);
    if (destination != "/dev/full" && !mounted) continue;
    WriteSeen seen;
    RunRequest request;
    request.sourceName = request.source = Path("in.wav");
    request.destination = destination;
    std::string lines;
    request.printer = CaptureInto(&lines);
    request.observer.context = &seen;
    request.observer.writeDone = NoteWrite;
    EXPECT_EQ(RunCleanup(request), kRunCouldNotOverwrite);
    EXPECT_EQ(lines.find("Done !"), std::string::npos);
    EXPECT_EQ(seen.writes, 1);
    EXPECT_EQ(seen.clippedLeft, whole.state.clippedLeft);
    EXPECT_EQ(seen.clippedRight, whole.state.clippedRight);
    if (mounted) {
      EXPECT_TRUE(ListDirectory(small).empty()) << "a temporary was left behind";
    }
  }
  if (mounted) {
    EXPECT_EQ(umount(small.c_str()), 0);
  }
#endif
}

namespace {

// A recording of several read chunks with clicks, a bias and a partial last
// frame, so that the survey walks it while the rest is still being read.
Bytes LongRecording() {
  Bytes recording = MakeNoiseRecording(3 * kReadChunkBytes + 777779, 31, 2500, 120, -95);
  for (std::size_t frame = 300000; frame < 300040; ++frame) recording[kHeaderBytes + frame * 4 + 1] = 0x70;
  recording[kHeaderBytes + 700001 * 4 + 3] = 0x80;
  return recording;
}

struct LongRun {
  RunOutcome outcome = kRunNoMemory;
  std::string lines;
  int systemError = 0;
};

LongRun RunLong(const std::string& source, const std::string& destination, unsigned threads,
                const RunMedium* medium = nullptr) {
  LongRun run;
  RunRequest request;
  request.sourceName = request.source = source;
  request.destination = destination;
  request.printer = CaptureInto(&run.lines);
  request.threads = threads;
  request.medium = medium;
  request.systemError = &run.systemError;
  run.outcome = RunCleanup(request);
  return run;
}

}  // namespace

// The survey follows the read on a thread of its own when the run may use
// more than one: one, two, three, sixteen and one per core give the same
// lines and file as the chain run on the image in memory after a whole read.
TEST_F(RunTest, TheSurveyBesideTheReadChangesNothing) {
  const Bytes original = LongRecording();
  ASSERT_TRUE(WriteFileBytes(Path("in.wav"), original));
  Bytes expected = original;
  RunState state;
  std::string chainLines;
  state.printer = CaptureInto(&chainLines);
  AttachImage(state, expected);
  RunStages(state);
  ASSERT_NE(chainLines.find("DC bias removal is required"), std::string::npos) << chainLines;
  for (unsigned threads : {1u, 2u, 3u, 16u, 0u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const LongRun run = RunLong(Path("in.wav"), Path("out.wav"), threads);
    EXPECT_EQ(run.outcome, kRunDone);
    EXPECT_EQ(run.lines, kOpening + chainLines + "Updating file...\nDone !\n");
    Bytes written;
    ASSERT_TRUE(ReadFileBytes(Path("out.wav"), written));
    EXPECT_TRUE(written == expected);
  }
}

namespace {

// A medium over the whole file whose fill tells its arrivals in its own way.
enum FillKind { kOddArrivals, kFailsMidway, kThrowsMidway };
FillKind gFillKind = kOddArrivals;

RunOutcome MeasureWhole(void*, SourceFile&, std::uint64_t fileLength, std::uint64_t& imageLength) {
  imageLength = fileLength;
  return kRunDone;
}

bool FillOwnWay(void*, SourceFile& file, SampleImage& image, const ImageArrival& arrival) {
  if (gFillKind == kOddArrivals) {
    // Inside the header, then each chunk in two parts, the first ending
    // inside a frame.
    TellArrived(arrival, 5);
    return ReadInChunks(file, 0, image.bytes, image.length, [&](std::uint64_t done) {
      TellArrived(arrival, done - 3);
      TellArrived(arrival, done);
    });
  }
  const std::uint64_t half = 2 * kReadChunkBytes;
  if (!ReadInChunks(file, 0, image.bytes, half, [&](std::uint64_t done) { TellArrived(arrival, done); })) return false;
  if (gFillKind == kThrowsMidway) throw std::bad_alloc();
  errno = EIO;  // the rest of the source could not be read
  return false;
}

// The write is not made: the lines before it are the run's figures.
ReplaceResult RefuseWrite(void*, const NativePath&, const SampleImage&, const FrameFinisher&, ReplaceRequest&) {
  errno = 0;
  return kReplaceFailed;
}

const RunMedium kOwnWay = {MeasureWhole, FillOwnWay, RefuseWrite, nullptr};

}  // namespace

// Whatever the fill tells and however it ends, the survey beside it ends
// with it: arrivals that end inside the header or a frame change nothing; a
// read that fails after parts arrived, or a fill that throws, ends the run
// with its line and writes nothing.
TEST_F(RunTest, AFillEndsTheSurveyBesideItHoweverItEnds) {
  const Bytes original = LongRecording();
  ASSERT_TRUE(WriteFileBytes(Path("in.wav"), original));
  const LongRun plain = RunLong(Path("in.wav"), Path("plain.wav"), 1);
  ASSERT_EQ(plain.outcome, kRunDone);
  const std::string figures = plain.lines.substr(0, plain.lines.find("Updating file...\n"));
  struct Case {
    const char* name;
    FillKind kind;
    RunOutcome outcome;
    std::string lines;
    int systemError;
  };
  std::vector<Case> cases = {
      {"odd arrivals", kOddArrivals, kRunCouldNotOverwrite,
       figures + "Updating file...\nCould not overwrite E" + Path("in.wav") + " !\n", 0},
      {"fails midway", kFailsMidway, kRunCouldNotOpen, kOpening + "Could not open " + Path("in.wav") + " !\n\n", EIO},
  };
#if !defined(__EMSCRIPTEN__)  // the WebAssembly build catches no exceptions (nor has it threads)
  cases.push_back({"throws midway", kThrowsMidway, kRunNoMemory, kOpening + "Not enough available memory !\n", 0});
#endif
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 2u, 0u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      gFillKind = c.kind;
      const LongRun run = RunLong(Path("in.wav"), Path("out.wav"), threads, &kOwnWay);
      EXPECT_EQ(run.outcome, c.outcome);
      EXPECT_EQ(run.lines, c.lines);
      EXPECT_EQ(run.systemError, c.systemError);
      EXPECT_FALSE(PathExists(Path("out.wav")));
    }
  }
}
