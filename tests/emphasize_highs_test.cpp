// SPDX-License-Identifier: MIT
// The high-frequency emphasis, frame by frame on worked sequences: the
// two-stage smoother with its difference memory, and the 16-bit wraps.
#include <cstdint>
#include <string>
#include <vector>

#include "stages/stages.h"
#include "test_support.h"

namespace {

struct EmphasisCase {
  const char* name;
  std::vector<std::int16_t> left, right;
  std::vector<std::int16_t> leftOut, rightOut;
};

void CheckEmphasis(const EmphasisCase& c) {
  SCOPED_TRACE(c.name);
  ASSERT_EQ(c.left.size(), c.right.size());
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < c.left.size(); ++i) frames.push_back(Frame(c.left[i], c.right[i]));
  Bytes recording = MakeRecording(frames);
  RunState state;
  state.levels = LevelRegisters{1, 2, 3, 4};
  AttachImage(state, recording);
  EmphasizeHighs(state);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(SampleAt(recording, i, 0), c.leftOut[i]);
    EXPECT_EQ(SampleAt(recording, i, 1), c.rightOut[i]);
  }
  // The emphasis neither reads nor changes the registers.
  EXPECT_EQ(state.levels.upperLeft, 1);
  EXPECT_EQ(state.levels.lowerRight, 4);
}

}  // namespace

TEST(EmphasizeHighs, FollowsTheWorkedSequences) {
  const EmphasisCase cases[] = {
      // Steady content settles near 0.30 of its level; the other channel,
      // silent, stays silent.
      {"steady 1000 beside silence",
       {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000},
       {0, 0, 0, 0, 0, 0, 0, 0},
       {645, 252, 353, 290, 306, 296, 299, 297},
       {0, 0, 0, 0, 0, 0, 0, 0}},
      // Fast alternation is raised.
      {"alternation beside steady content",
       {0, 10000, -10000, 10000, -10000},
       {1000, 1000, 1000, 1000, 1000},
       {0, 6456, -10394, 11402, -12032},
       {645, 252, 353, 290, 306}},
      // On the second frame x - t = -33280 wraps to 32256: the sign flips.
      {"full-scale alternation wraps",
       {32000, -32000},
       {-32000, 32000},
       {20660, 31252},
       {-20660, -31252}},
  };
  for (const EmphasisCase& c : cases) CheckEmphasis(c);
}

TEST(EmphasizeHighs, StartsFromEmptyMemoriesAndKeepsTheLastOnes) {
  Bytes recording = MakeConstantRecording(8, 1000, 0);
  RunState state;
  state.smoothLeft = 123;  // left from an earlier run: must not matter
  state.memoLeft = -77;
  AttachImage(state, recording);
  EmphasizeHighs(state);
  EXPECT_EQ(SampleAt(recording, 0, 0), 645);
  EXPECT_EQ(state.smoothLeft, 999);
  EXPECT_EQ(state.memoLeft, 1000 - 714);
  EXPECT_EQ(state.smoothRight, 0);
  EXPECT_EQ(state.memoRight, 0);
}
