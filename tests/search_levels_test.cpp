// SPDX-License-Identifier: MIT
// The level search: the ladder of raises, the offset-10000 rule, the restart
// from the first frame, and the saturation that lets the search end on
// full-scale recordings.
#include <cstdint>
#include <string>
#include <vector>

#include "stages/stages.h"
#include "test_support.h"

namespace {

// Frame 2437 is the first at an offset past 10000 (256 + 2437 * 4 = 10004).
constexpr std::size_t kFirstDecidingFrame = 2437;

struct SearchResult {
  LevelRegisters levels;
  std::uint32_t searchCount;
};

SearchResult Search(Bytes recording) {
  const Bytes before = recording;
  RunState state;
  state.levels = LevelRegisters{111, -111, 111, -111};  // must be reset by the search
  state.searchCount = 99;
  AttachImage(state, recording);
  SearchLevels(state);
  EXPECT_EQ(recording, before);  // the search only reads the image
  return SearchResult{state.levels, state.searchCount};
}

void ExpectLevels(const LevelRegisters& levels, std::int16_t upperLeft, std::int16_t lowerLeft,
                  std::int16_t upperRight, std::int16_t lowerRight) {
  EXPECT_EQ(levels.upperLeft, upperLeft);
  EXPECT_EQ(levels.lowerLeft, lowerLeft);
  EXPECT_EQ(levels.upperRight, upperRight);
  EXPECT_EQ(levels.lowerRight, lowerRight);
}

}  // namespace

TEST(SearchLevels, SilenceLeavesTheStartingLevels) {
  const SearchResult result = Search(MakeConstantRecording(4936, 0, 0));
  ExpectLevels(result.levels, 8, -8, 8, -8);
  EXPECT_EQ(result.searchCount, 1u);
}

// A level climbs its ladder (8, 9, ..., 16, 18, 20, ... by an eighth,
// truncated) to the first rung that the channel's constant no longer passes;
// at the 16-bit limit it saturates, after which nothing can pass it.
TEST(SearchLevels, LevelsClimbTheLadderAndSaturate) {
  struct Case {
    std::int16_t left, right;
    std::int16_t upperLeft, lowerLeft, upperRight, lowerRight;
  };
  const Case cases[] = {
      {9, 0, 9, -8, 8, -8},         {17, -17, 18, -8, 8, -18},       {100, -100, 102, -8, 8, -102},
      {8, -8, 8, -8, 8, -8},        {-9, 30, 8, -9, 30, -8},         {32767, -32768, 32767, -8, 8, -32768},
      {29000, -29000, 31694, -8, 8, -31694},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.left) + " / " + std::to_string(c.right));
    const SearchResult result = Search(MakeConstantRecording(4936, c.left, c.right));
    ExpectLevels(result.levels, c.upperLeft, c.lowerLeft, c.upperRight, c.lowerRight);
  }
}

// Exceedances up to byte offset 10000 count but raise nothing; the first
// exceedance past it finds the count high enough to raise.
TEST(SearchLevels, OnlyTestsPastOffset10000Raise) {
  std::vector<Frame> frames(4936, Frame(0, 0));
  for (std::size_t i = 0; i < kFirstDecidingFrame; ++i) frames[i].first = 100;
  SearchResult result = Search(MakeRecording(frames));
  ExpectLevels(result.levels, 8, -8, 8, -8);
  EXPECT_EQ(result.searchCount, 1u + kFirstDecidingFrame);

  frames[kFirstDecidingFrame].first = 100;
  result = Search(MakeRecording(frames));
  ExpectLevels(result.levels, 102, -8, 8, -8);
}

// Frame 2437 raises the left upper level every pass, and its right sample
// fires too, after the raise: that test still counts (the count ends at 3,
// not 2), and each raise restarts the scan at the first frame (else the left
// level would stop at 9).
TEST(SearchLevels, ARaiseRestartsTheScanAfterTheFramesRemainingTests) {
  std::vector<Frame> frames(4936, Frame(0, 0));
  for (std::size_t i = 0; i < kFirstDecidingFrame; ++i) frames[i].first = 100;
  frames[kFirstDecidingFrame] = Frame(100, -100);
  const SearchResult result = Search(MakeRecording(frames));
  ExpectLevels(result.levels, 102, -8, 8, -8);
  EXPECT_EQ(result.searchCount, 3u);
}

// Full-scale alternation in both channels drives all four levels to the
// 16-bit limits; the search must still end there.
TEST(SearchLevels, FullScaleAlternationEndsAtTheLimits) {
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < 4936; ++i) frames.push_back(i % 2 == 0 ? Frame(32767, 32767) : Frame(-32768, -32768));
  const SearchResult result = Search(MakeRecording(frames, 3));
  ExpectLevels(result.levels, 32767, -32768, 32767, -32768);
}
