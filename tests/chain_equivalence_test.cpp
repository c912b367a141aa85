// SPDX-License-Identifier: MIT
// The engine's stages take shortcuts for speed: vector lanes with guessed
// states, a mean proven from the end of the file, an index of levels for the
// search, passes fused. Each must give exactly what the plain frame-by-frame
// chain gives: the same bytes, the same lines, the same figures. These cases
// are long enough to take every shortcut and hostile enough to defeat the
// guesses (full-scale square waves wrap and keep states apart).
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/recording_generator.h"
#include "engine/run.h"
#include "stages/lanes.h"
#include "stages/stages.h"
#include "test_support.h"
#include "tests/reference_chain.h"

namespace {

struct Outcome {
  Bytes image;
  std::string lines;
  RunState state;
};

Outcome RunOn(const Bytes& input, void (*chain)(RunState&), unsigned threads = 1) {
  Outcome outcome;
  outcome.image = input;
  outcome.state.threads = threads;
  outcome.state.printer = CaptureInto(&outcome.lines);
  AttachImage(outcome.state, outcome.image);
  chain(outcome.state);
  return outcome;
}

void ExpectSameFigures(const RunState& a, const RunState& b) {
  EXPECT_EQ(a.levels.upperLeft, b.levels.upperLeft);
  EXPECT_EQ(a.levels.lowerLeft, b.levels.lowerLeft);
  EXPECT_EQ(a.levels.upperRight, b.levels.upperRight);
  EXPECT_EQ(a.levels.lowerRight, b.levels.lowerRight);
  EXPECT_EQ(a.countLeft, b.countLeft);
  EXPECT_EQ(a.countRight, b.countRight);
  EXPECT_EQ(std::memcmp(&a.meanLeft, &b.meanLeft, sizeof(float)), 0) << a.meanLeft << " " << b.meanLeft;
  EXPECT_EQ(std::memcmp(&a.meanRight, &b.meanRight, sizeof(float)), 0) << a.meanRight << " " << b.meanRight;
  EXPECT_EQ(a.peakLeft, b.peakLeft);
  EXPECT_EQ(a.peakRight, b.peakRight);
  EXPECT_EQ(a.gainLeft, b.gainLeft);
  EXPECT_EQ(a.gainRight, b.gainRight);
  EXPECT_EQ(a.smoothLeft, b.smoothLeft);
  EXPECT_EQ(a.smoothRight, b.smoothRight);
  EXPECT_EQ(a.memoLeft, b.memoLeft);
  EXPECT_EQ(a.memoRight, b.memoRight);
  EXPECT_EQ(a.searchCount, b.searchCount);
}

void ExpectSame(const Outcome& fast, const Outcome& plain) {
  EXPECT_EQ(fast.lines, plain.lines);
  ASSERT_EQ(fast.image.size(), plain.image.size());
  std::size_t firstDifference = 0;
  while (firstDifference < fast.image.size() && fast.image[firstDifference] == plain.image[firstDifference]) {
    ++firstDifference;
  }
  EXPECT_EQ(firstDifference, fast.image.size()) << "first differing byte at " << firstDifference;
  ExpectSameFigures(fast.state, plain.state);
}

typedef std::function<std::int16_t(std::size_t frame, int channel)> Signal;

Bytes FromSignal(std::size_t frames, std::size_t tail, const Signal& signal) {
  std::vector<Frame> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) samples[i] = Frame(signal(i, 0), signal(i, 1));
  return MakeRecording(samples, tail);
}

std::uint32_t Mix(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  return x ^ (x >> 16);
}

struct ChainCase {
  const char* name;
  Bytes recording;
};

std::vector<ChainCase> Cases() {
  std::vector<ChainCase> cases;
  const std::size_t chunk = 32768;  // the emphasis' chunk, and a bit over
  cases.push_back({"speech", GenerateRecording({0, 30, 44100, 1})});
  cases.push_back({"quiet start", GenerateRecording({20, 12, 44100, 2})});
  cases.push_back({"random bytes", FromSignal(3 * chunk + 101, 3, [](std::size_t i, int c) {
                     return static_cast<std::int16_t>(Mix(static_cast<std::uint32_t>(2 * i + static_cast<std::size_t>(c))));
                   })});
  cases.push_back({"full-scale alternation", FromSignal(100000, 1, [](std::size_t i, int) {
                     return static_cast<std::int16_t>(i % 2 == 0 ? 32767 : -32768);
                   })});
  cases.push_back({"full-scale square, period 64", FromSignal(3 * chunk + 7000, 2, [](std::size_t i, int c) {
                     return static_cast<std::int16_t>((i + 16 * static_cast<std::size_t>(c)) % 64 < 32 ? 32767 : -32768);
                   })});
  cases.push_back({"clipped loud take", FromSignal(200000, 0, [](std::size_t i, int c) {
                     const int v = static_cast<int>(Mix(static_cast<std::uint32_t>(i / 7 + 1000 * static_cast<std::size_t>(c))) % 90000) - 45000;
                     return static_cast<std::int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
                   })});
  cases.push_back({"sawtooth over the full range", FromSignal(2 * chunk + 3000, 0, [](std::size_t i, int c) {
                     return static_cast<std::int16_t>(static_cast<std::uint16_t>(i * (37 + static_cast<std::size_t>(c))));
                   })});
  cases.push_back({"silence", FromSignal(150000, 3, [](std::size_t, int) { return std::int16_t{0}; })});
  cases.push_back({"constant bias", FromSignal(150000, 0, [](std::size_t, int c) { return std::int16_t(c == 0 ? 1000 : -61); })});
  cases.push_back({"all -32768", FromSignal(80000, 0, [](std::size_t, int) { return std::int16_t{-32768}; })});
  cases.push_back({"all 32767", FromSignal(80000, 0, [](std::size_t, int) { return std::int16_t{32767}; })});
  cases.push_back({"shortest", GenerateRecording({0, 0.112, 44100, 3})});
  // Quiet noise with loud, growing bursts (runs of exceedances, adoptions
  // and raises) across the places where the work is cut: a thread's
  // stretch of the survey and the normalization, a chunk and a segment of
  // the emphasis, a block of the search's index.
  cases.push_back({"bursts across the cuts", FromSignal(5 * chunk + 999, 1, [](std::size_t i, int c) {
                     const std::size_t cuts[] = {16384, 64 + chunk, 64 + chunk + 4096, 2437 + 4096, 2437 + 3 * 4096,
                                                 64 + 3 * chunk + 4095, 4 * 16384};
                     int v = static_cast<int>(Mix(static_cast<std::uint32_t>(2 * i + static_cast<std::size_t>(c))) % 401) - 200;
                     for (std::size_t cut : cuts) {
                       if (i + 300 >= cut && i < cut + 300) {
                         const int grow = static_cast<int>(i + 300 - cut) * 100;
                         v = (i + static_cast<std::size_t>(c)) % 2 == 0 ? 2000 + grow : -2000 - grow;
                       }
                     }
                     return static_cast<std::int16_t>(v + (c == 0 ? 120 : -75));
                   })});
  // Full-scale and lopsided (three quarters high), so that the mean calls
  // for a bias of about 16000 whose subtraction wraps the low samples
  // around, then the normalization clips: the fused preparation of the
  // emphasis' input at both ends of the range.
  cases.push_back({"lopsided full-scale square, wrapping bias", FromSignal(3 * chunk + 555, 1, [](std::size_t i, int c) {
                     return static_cast<std::int16_t>((i + 5 * static_cast<std::size_t>(c)) % 8 < 6 ? 32767 : -32768);
                   })});
  // Full-scale square waves whose period does not divide a segment: every
  // guess wraps apart from the truth and never meets it.
  cases.push_back({"full-scale square, period 4100", FromSignal(4 * chunk + 5000, 3, [](std::size_t i, int c) {
                     return static_cast<std::int16_t>((i + 1000 * static_cast<std::size_t>(c)) % 4100 < 2050 ? 32767 : -32768);
                   })});
  return cases;
}

}  // namespace

// One thread, two, three and many: the work is cut at other places each
// time, and the result never changes.
TEST(ChainEquivalence, WholeChainMatchesThePlainChain) {
  for (const ChainCase& c : Cases()) {
    const Outcome plain = RunOn(c.recording, reference::RunStages);
    for (unsigned threads : {1u, 2u, 3u, 16u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      ExpectSame(RunOn(c.recording, RunStages, threads), plain);
    }
  }
}

// Each stage on its own, on what the plain chain hands it.
TEST(ChainEquivalence, EachStageMatchesItsPlainForm) {
  struct StagePair {
    const char* name;
    void (*fast)(RunState&);
    void (*plain)(RunState&);
  };
  const StagePair stages[] = {{"survey", SurveyLevels, reference::SurveyLevels},
                              {"normalization", NormalizePeaks, reference::NormalizePeaks},
                              {"emphasis", EmphasizeHighs, reference::EmphasizeHighs},
                              {"search", SearchLevels, reference::SearchLevels}};
  for (const ChainCase& c : Cases()) {
    Outcome handed = RunOn(c.recording, [](RunState&) {});
    for (const StagePair& stage : stages) {
      Outcome plain;
      plain.image = handed.image;
      plain.state = handed.state;
      plain.state.printer = CaptureInto(&plain.lines);
      AttachImage(plain.state, plain.image);
      stage.plain(plain.state);
      for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(std::string(c.name) + ", " + stage.name + ", " + std::to_string(threads) + " threads");
        Outcome fast;
        fast.image = handed.image;
        fast.state = handed.state;
        fast.state.threads = threads;
        fast.state.printer = CaptureInto(&fast.lines);
        AttachImage(fast.state, fast.image);
        stage.fast(fast.state);
        fast.state.threads = plain.state.threads;
        ExpectSame(fast, plain);
      }
      // The next stage gets what the plain stage left.
      handed.image = plain.image;
      handed.state = plain.state;
    }
  }
}

namespace {

// Recordings cut where the emphasis' lanes end: after the first 64 frames
// (run serially) come chunks of 16 segments of 4080 frames, then one
// shorter chunk of 16 segments of a multiple of 16 frames, then fewer than
// 256 frames serially.
std::vector<ChainCase> LaneCases() {
  const std::size_t warmUp = 64, chunk = 16 * 4080;
  const Signal noise = [](std::size_t i, int c) {
    return static_cast<std::int16_t>(Mix(static_cast<std::uint32_t>(2 * i + static_cast<std::size_t>(c))));
  };
  // Wraps every guess apart from the truth, never to meet it again.
  const Signal square = [](std::size_t i, int c) {
    return static_cast<std::int16_t>((i + 700 * static_cast<std::size_t>(c)) % 4100 < 2050 ? 32767 : -32768);
  };
  // Speech-like noise in which one stretch alternates at full scale: the
  // lanes there never meet their guesses, the others do.
  const Signal oneStubbornLane = [](std::size_t i, int c) {
    if (i >= 64 + 5 * 4080 && i < 64 + 6 * 4080) return static_cast<std::int16_t>(i % 2 == 0 ? 32767 : -32768);
    return static_cast<std::int16_t>(static_cast<int>(Mix(static_cast<std::uint32_t>(i * 3 + static_cast<std::size_t>(c))) % 2001) - 1000);
  };
  std::vector<ChainCase> cases;
  cases.push_back({"the shortest chunk of lanes", FromSignal(warmUp + 16 * 16, 0, noise)});
  cases.push_back({"one frame too few for lanes", FromSignal(warmUp + 16 * 16 - 1, 1, noise)});
  cases.push_back({"segments shorter than the warm-up, a partial rest", FromSignal(warmUp + 16 * 48 + 15, 2, noise)});
  cases.push_back({"square, segments of 32", FromSignal(warmUp + 16 * 32 + 9, 0, square)});
  cases.push_back({"a whole chunk, then segments of 4064", FromSignal(warmUp + chunk + 16 * 4064 + 255, 3, noise)});
  cases.push_back({"square over three chunks and a short one", FromSignal(warmUp + 3 * chunk + 16 * 1000 + 100, 1, square)});
  cases.push_back({"one lane that never meets its guess", FromSignal(warmUp + 2 * chunk + 16 * 96 + 40, 0, oneStubbornLane)});
  return cases;
}

// Each kind of lanes the processor has, forced (kNoLanes: the plain loop).
class LaneKindTest : public ::testing::TestWithParam<LaneKind> {
 protected:
  void SetUp() override {
    if (GetParam() == kWideLaneKind && !HaveWideLanes()) GTEST_SKIP() << "no wide lanes on this processor";
    ForceLanes(GetParam());
    std::printf("lanes: %s\n", GetParam() == kNoLanes ? "none" : UseWideLanes() ? "avx2" : NarrowLaneName());
  }
  void TearDown() override { ForceLanes(kAutomaticLanes); }
};

}  // namespace

TEST_P(LaneKindTest, EmphasisAndChainMatchThePlainForms) {
  std::vector<ChainCase> cases = LaneCases();
  for (ChainCase& c : Cases()) cases.push_back(c);
  for (const ChainCase& c : cases) {
    const Outcome handed = RunOn(c.recording, [](RunState&) {});
    const Outcome plainEmphasis = RunOn(c.recording, reference::EmphasizeHighs);
    const Outcome plainChain = RunOn(c.recording, reference::RunStages);
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      Outcome fast = RunOn(c.recording, EmphasizeHighs, threads);
      fast.state.threads = plainEmphasis.state.threads;
      ExpectSame(fast, plainEmphasis);
      ExpectSame(RunOn(c.recording, RunStages, threads), plainChain);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachKind, LaneKindTest, ::testing::Values(kNoLanes, kNarrowLaneKind, kWideLaneKind),
                         [](const ::testing::TestParamInfo<LaneKind>& kind) {
                           return std::string(kind.param == kNoLanes ? "Plain" : kind.param == kNarrowLaneKind ? "Narrow" : "Wide");
                         });
