// SPDX-License-Identifier: MIT
// Peak normalization: magnitudes from the registers, the peak line, the
// quality warning, the floor at 16 and the clip at +-32765.
#include <cstdint>
#include <string>
#include <vector>

#include "stages/stages.h"
#include "test_support.h"

namespace {

const char kStart[] = "Starting normalization. Processing...\n";
const char kWarning[] = "Warning: The result quality is not guaranteed.\n";

struct NormalizeCase {
  const char* name;
  LevelRegisters registers;
  std::vector<Frame> input;
  std::string lines;
  float gainLeft, gainRight;
  std::vector<Frame> output;
  std::uint64_t clippedLeft, clippedRight;
};

void CheckNormalization(const NormalizeCase& c) {
  SCOPED_TRACE(c.name);
  Bytes recording = MakeRecording(c.input);
  std::string lines;
  RunState state;
  state.printer = CaptureInto(&lines);
  AttachImage(state, recording);
  state.levels = c.registers;
  NormalizePeaks(state);
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(state.gainLeft, c.gainLeft);
  EXPECT_EQ(state.gainRight, c.gainRight);
  EXPECT_EQ(state.clippedLeft, c.clippedLeft);
  EXPECT_EQ(state.clippedRight, c.clippedRight);
  for (std::size_t i = 0; i < c.output.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(SampleAt(recording, i, 0), c.output[i].first);
    EXPECT_EQ(SampleAt(recording, i, 1), c.output[i].second);
  }
}

}  // namespace

TEST(NormalizePeaks, ScalesEachChannelToItsPeak) {
  const NormalizeCase cases[] = {
      // 32765 / 12000 rounds to 2.7304168; -12000 times it is -32765.002,
      // which lies beyond the clip level.
      {"asymmetric registers",
       {9000, -12000, 4000, -3000},
       {Frame(-12000, 4000), Frame(12000, 1000), Frame(1, -1000), Frame(-1, -4000)},
       std::string("Monitored Max. Peak: 4000 - 12000\n") + kStart,
       32765.0f / 12000.0f,
       32765.0f / 4000.0f,
       {Frame(-32765, 32765), Frame(32765, 8191), Frame(2, -8191), Frame(-2, -32765)},
       2,
       0},
      // The gain 1.0 only clips the values beyond +-32765.
      {"peak 32765",
       {32765, -100, 100, -32765},
       {Frame(32767, -32768), Frame(32766, -32767), Frame(-32766, 123), Frame(32765, -32765)},
       std::string("Monitored Max. Peak: 32765 - 32765\n") + kStart,
       1.0f,
       1.0f,
       {Frame(32765, -32765), Frame(32765, -32765), Frame(-32765, 123), Frame(32765, -32765)},
       3,
       2},
      // 40 draws the warning but is above the floor.
      {"quiet left channel",
       {40, -20, 8000, -10},
       {Frame(40, 8000), Frame(-39, -4000), Frame(1, 1)},
       std::string("Monitored Max. Peak: 8000 - 40\n") + kStart + kWarning,
       819.125f,
       32765.0f / 8000.0f,
       {Frame(32765, 32765), Frame(-31945, -16382), Frame(819, 4)},
       0,
       0},
      // A peak of 10 is floored to 16: gain 2047.8125, and 10 becomes 20478;
      // 16 maps to exactly 32765 and is not counted as clipped, 17 is.
      {"peak below the floor",
       {10, -3, 10000, -10000},
       {Frame(10, 10000), Frame(-10, -5000), Frame(16, 0), Frame(17, 0)},
       std::string("Monitored Max. Peak: 10000 - 10\n") + kStart + kWarning,
       2047.8125f,
       32765.0f / 10000.0f,
       {Frame(20478, 32765), Frame(-20478, -16382), Frame(32765, 0), Frame(32765, 0)},
       1,
       0},
      // -32768 has no 16-bit magnitude; it is taken as 32767.
      {"register at -32768",
       {100, -32768, -32768, -5},
       {Frame(32767, -32767)},
       std::string("Monitored Max. Peak: 32767 - 32767\n") + kStart,
       32765.0f / 32767.0f,
       32765.0f / 32767.0f,
       {Frame(32765, -32765)},
       0,
       0},
  };
  for (const NormalizeCase& c : cases) CheckNormalization(c);
}

TEST(NormalizePeaks, LeavesTheRegistersAsMagnitudesAndKeepsThePeaks) {
  Bytes recording = MakeConstantRecording(10, 0, 0);
  RunState state;
  std::string lines;
  state.printer = CaptureInto(&lines);
  AttachImage(state, recording);
  state.levels = LevelRegisters{-700, -900, 5, -3};
  NormalizePeaks(state);
  EXPECT_EQ(state.levels.upperLeft, 700);
  EXPECT_EQ(state.levels.lowerLeft, 900);
  EXPECT_EQ(state.levels.upperRight, 5);
  EXPECT_EQ(state.levels.lowerRight, 3);
  EXPECT_EQ(state.peakLeft, 900);
  EXPECT_EQ(state.peakRight, 16);  // floored after the warning test
  EXPECT_EQ(lines, std::string("Monitored Max. Peak: 5 - 900\n") + kStart + kWarning);
}
