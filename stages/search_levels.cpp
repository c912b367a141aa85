// Level search for the post-normalization.
//
// Finds, per channel, an upper and a lower level that samples exceed less
// often than once per 200 bytes scanned, so that the second normalization
// lifts the sound as far as it can while clipping only those few samples
// (about one frame in fifty, the four tests together).
//
// The levels start at +-8 and searchCount at 1. The scan takes each frame's
// four tests in order (left upper, left lower, right upper, right lower);
// a test that fires counts, and once past byte 10000 a count that makes
// offset / searchCount < 200 raises that level by an eighth (8, 9, ..., 16,
// 18, 20, ...), resets the count to 1 and, after the frame's remaining tests,
// sends the scan back to the first frame. The search ends when a scan passes
// the last whole frame. A level that would pass the 16-bit range saturates at
// 32767 or -32768; no sample can exceed it then, so the search still ends.
//
// Reads: the image (never changed). Writes: all four LevelRegisters and
// searchCount.
#include <cstdint>

#include "engine/sample_image.h"
#include "stages/stages.h"

static constexpr std::int16_t kStartLevel = 8;
static constexpr std::uint64_t kDecisionStart = 10000;  // no raise at or before this offset
static constexpr std::uint64_t kBytesPerExceedance = 200;
static constexpr std::int32_t kRaiseDivisor = 8;

// level + level / 8, saturated at the 16-bit range.
static std::int16_t RaiseLevel(std::int16_t level) {
  const std::int32_t raised = level + level / kRaiseDivisor;
  if (raised > INT16_MAX) return INT16_MAX;
  if (raised < INT16_MIN) return INT16_MIN;
  return static_cast<std::int16_t>(raised);
}

// Counts one fired test at offset and raises level when the test makes the
// exceedances too frequent. Returns whether it raised.
static bool CountAndMaybeRaise(RunState& state, std::int16_t& level, std::uint64_t offset) {
  state.searchCount += 1;
  if (offset > kDecisionStart && offset / state.searchCount < kBytesPerExceedance) {
    level = RaiseLevel(level);
    state.searchCount = 1;
    return true;
  }
  return false;
}

void SearchLevels(RunState& state) {
  LevelRegisters& levels = state.levels;
  levels.upperLeft = kStartLevel;
  levels.lowerLeft = -kStartLevel;
  levels.upperRight = kStartLevel;
  levels.lowerRight = -kStartLevel;
  state.searchCount = 1;

  const std::uint64_t end = FrameRegionEnd(state.image);
  std::uint64_t offset = kFrameRegionStart;
  while (offset < end) {
    const std::int16_t l = ReadSample(state.image, offset);
    const std::int16_t r = ReadSample(state.image, offset + kRightSampleOffset);
    bool raised = false;
    if (l > levels.upperLeft) raised |= CountAndMaybeRaise(state, levels.upperLeft, offset);
    if (l < levels.lowerLeft) raised |= CountAndMaybeRaise(state, levels.lowerLeft, offset);
    if (r > levels.upperRight) raised |= CountAndMaybeRaise(state, levels.upperRight, offset);
    if (r < levels.lowerRight) raised |= CountAndMaybeRaise(state, levels.lowerRight, offset);
    offset = raised ? kFrameRegionStart : offset + kFrameBytes;
  }
}
