// SPDX-License-Identifier: MIT
// The chain written the plain way, one frame after another, exactly as the
// stages are defined: the oracle against which the engine's faster passes
// are checked on long and hostile recordings.
#include "tests/reference_chain.h"

#include <cstdint>

#include "engine/run_print.h"
#include "engine/sample_image.h"
#include "stages/exact_math.h"

namespace reference {

// ---- survey levels
static constexpr std::int16_t kUpperStart = -32765;
// The first sample does not replace these. On pure silence each frame counts once for either
// extreme, so frame 7 brings the 14th count and sets lower to 0; upper follows at frame 21.
static constexpr std::int16_t kLowerStart = 32765;
static constexpr std::uint8_t kAdoptionCount = 13;  // adopted when the count passes this
static constexpr float kMeanHistoryWeight = 99.0f;
static constexpr float kMeanScale = 0.01f;  // 0x3c23d70a, slightly below 0.01
static constexpr float kBiasLimit = 50.0f;

struct ChannelSurvey {
  std::int16_t upper;
  std::int16_t lower;
  // One count serves both extremes: exceedances above and below add up, and adopting either value
  // clears it for both.
  std::uint8_t count;
  float mean;
};

// Adopts the sample that brings the 14th count, even if an earlier one reached further. The
// exceedances need not be consecutive.
static void CountExceedance(std::int16_t& extreme, std::int16_t x, std::uint8_t& count) {
  count = static_cast<std::uint8_t>(count + 1u);
  if (count > kAdoptionCount) {
    extreme = x;
    count = 0;
  }
}

static void SurveySample(ChannelSurvey& channel, std::int16_t x) {
  if (x > channel.upper) {
    // Once upper is zero or more, this holds for every x above it, so each rise must be counted.
    // Only a negative upper can be replaced at once: from -1000, a sample of -700 is not above
    // -500.
    if (x > channel.upper / 2) {
      CountExceedance(channel.upper, x, channel.count);
    } else {
      channel.upper = x;
      channel.count = 0;
    }
  }
  if (x < channel.lower) {
    if (x < channel.lower / 2) {
      CountExceedance(channel.lower, x, channel.count);
    } else {
      channel.lower = x;
      channel.count = 0;
    }
  }
  // ((mean * 99) + x) * 0.01, one rounding per operation.
  channel.mean = MultiplySingle(AddSingle(MultiplySingle(channel.mean, kMeanHistoryWeight), ToSingle(x)),
                                kMeanScale);
}

// Each half is truncated before the subtraction, so 5 and -5 give 2 + 2 = 4, not 5.
static std::int32_t Amplitude(std::int16_t upper, std::int16_t lower) {
  return upper / 2 - lower / 2;
}

// A mean of exactly 50 or -50 is left alone.
static bool NeedsBiasRemoval(float mean) { return mean > kBiasLimit || mean < -kBiasLimit; }

void SurveyLevels(RunState& state) {
  ChannelSurvey left = {kUpperStart, kLowerStart, 0, 0.0f};
  ChannelSurvey right = left;
  ForEachFrame(state.image, [&](std::uint64_t offset) {
    SurveySample(left, ReadSample(state.image, offset));
    SurveySample(right, ReadSample(state.image, offset + kRightSampleOffset));
  });

  // The levels must be in the state before any bias is removed, because RemoveDcBias shifts them
  // there.
  state.levels.upperLeft = left.upper;
  state.levels.lowerLeft = left.lower;
  state.levels.upperRight = right.upper;
  state.levels.lowerRight = right.lower;
  state.countLeft = left.count;
  state.countRight = right.count;
  state.meanLeft = left.mean;
  state.meanRight = right.mean;

  PrintFormatted(state.printer, "L amp = %d - L DC bias = %d - R amp = %d - R DC bias = %d\n",
                 Amplitude(left.upper, left.lower), WrapTo16(TruncateToInt(left.mean)),
                 Amplitude(right.upper, right.lower), WrapTo16(TruncateToInt(right.mean)));

  if (NeedsBiasRemoval(state.meanLeft)) {
    PrintText(state.printer, "Left channel DC bias removal is required... Processing...\n");
    reference::RemoveDcBias(state, kLeftChannel, TruncateToInt(state.meanLeft));
  }
  if (NeedsBiasRemoval(state.meanRight)) {
    PrintText(state.printer, "Right channel DC bias removal is required... Processing...\n");
    reference::RemoveDcBias(state, kRightChannel, TruncateToInt(state.meanRight));
  }
}

// Moves the stored extremes together with the channel's samples, so no second survey is needed:
// 1200 and -800 with a bias of 200 become 1000 and -1000.
void RemoveDcBias(RunState& state, Channel channel, std::int32_t bias) {
  const bool left = channel == kLeftChannel;
  std::int16_t& upper = left ? state.levels.upperLeft : state.levels.upperRight;
  std::int16_t& lower = left ? state.levels.lowerLeft : state.levels.lowerRight;
  upper = WrapTo16(upper - bias);
  lower = WrapTo16(lower - bias);
  const std::uint64_t sampleOffset = left ? 0 : kRightSampleOffset;
  ForEachFrame(state.image, [&](std::uint64_t offset) {
    WriteSample(state.image, offset + sampleOffset, ReadSample(state.image, offset + sampleOffset) - bias);
  });
}

// ---- normalize peaks
static constexpr float kTargetLevel = 32765.0f;
static constexpr std::int32_t kClipLevel = 32765;
static constexpr std::int16_t kQualityPeak = 64;
static constexpr std::int16_t kPeakFloor = 16;

static void TakeMagnitude(std::int16_t& level) {
  if (level >= 0) return;
  // Negating INT16_MIN gives 32768, which 16 bits cannot hold, so 32767 stands for it.
  level = level == INT16_MIN ? INT16_MAX : static_cast<std::int16_t>(-level);
}

static std::int16_t LargerOf(std::int16_t lower, std::int16_t upper) {
  return lower > upper ? lower : upper;
}

// With a gain of 32.765, a sample of 2000 comes to about 65530, is counted and returns 32765. A
// product of exactly 32765 is not counted.
static std::int32_t ScaleAndClip(std::int16_t x, float gain, std::uint64_t& clipped) {
  const float v = MultiplySingle(ToSingle(x), gain);
  if (v < -kTargetLevel) {
    ++clipped;
    return -kClipLevel;
  }
  if (v > kTargetLevel) {
    ++clipped;
    return kClipLevel;
  }
  return TruncateToInt(v);
}

// Needs the levels left by SurveyLevels or SearchLevels and overwrites them with magnitudes, so
// the lower levels lose their sign.
void NormalizePeaks(RunState& state) {
  LevelRegisters& levels = state.levels;
  TakeMagnitude(levels.lowerLeft);
  TakeMagnitude(levels.upperLeft);
  TakeMagnitude(levels.lowerRight);
  TakeMagnitude(levels.upperRight);

  state.peakLeft = LargerOf(levels.lowerLeft, levels.upperLeft);
  state.peakRight = LargerOf(levels.lowerRight, levels.upperRight);

  PrintFormatted(state.printer, "Monitored Max. Peak: %d - %d\n", state.peakRight, state.peakLeft);
  PrintText(state.printer, "Starting normalization. Processing...\n");
  if (state.peakLeft < kQualityPeak || state.peakRight < kQualityPeak) {
    PrintText(state.printer, "Warning: The result quality is not guaranteed.\n");
  }

  // The floor keeps silence from dividing by zero and caps the gain at 32765 / 16, about 2047.8.
  // The peaks printed above are still the unraised ones.
  if (state.peakLeft < kPeakFloor) state.peakLeft = kPeakFloor;
  if (state.peakRight < kPeakFloor) state.peakRight = kPeakFloor;

  state.gainLeft = DivideSingle(kTargetLevel, ToSingle(state.peakLeft));
  state.gainRight = DivideSingle(kTargetLevel, ToSingle(state.peakRight));

  const float gainLeft = state.gainLeft;
  const float gainRight = state.gainRight;
  std::uint64_t clippedLeft = 0, clippedRight = 0;
  ForEachFrame(state.image, [&](std::uint64_t offset) {
    WriteSample(state.image, offset, ScaleAndClip(ReadSample(state.image, offset), gainLeft, clippedLeft));
    WriteSample(state.image, offset + kRightSampleOffset,
                ScaleAndClip(ReadSample(state.image, offset + kRightSampleOffset), gainRight, clippedRight));
  });
  // Assigned, not added, so a second normalization replaces the counts of the first.
  state.clippedLeft = clippedLeft;
  state.clippedRight = clippedRight;
}

// ---- emphasize highs
static constexpr float kEmphasisCoefficient = 0.6f;  // 0x3f19999a
static constexpr std::int32_t kInputShare = 64;       // 1/64 of the input is added back

// The second smoothing step takes the result of the first and the previous difference, which memo
// carries to the next frame, so a channel's samples must come in order.
static std::int32_t EmphasizeSample(std::int16_t x, std::int16_t& smooth, std::int16_t& memo) {
  smooth = WrapTo16(SmoothTowards(x, smooth, kEmphasisCoefficient));
  const std::int32_t t = SmoothTowards(smooth, memo, kEmphasisCoefficient);
  const std::int16_t d = WrapTo16(x - t);
  memo = d;
  // The divisions truncate separately: x = 100 and d = -30 give 1 - 0 - 30 = -29. As d - d / 64
  // stays within 32256 either way and x / 64 within -512 to 511, the sum always fits 16 bits.
  return x / kInputShare - d / kInputShare + d;
}

void EmphasizeHighs(RunState& state) {
  std::int16_t smoothLeft = 0, memoLeft = 0, smoothRight = 0, memoRight = 0;
  ForEachFrame(state.image, [&](std::uint64_t offset) {
    const std::int16_t left = ReadSample(state.image, offset);
    const std::int16_t right = ReadSample(state.image, offset + kRightSampleOffset);
    WriteSample(state.image, offset, EmphasizeSample(left, smoothLeft, memoLeft));
    WriteSample(state.image, offset + kRightSampleOffset, EmphasizeSample(right, smoothRight, memoRight));
  });
  state.smoothLeft = smoothLeft;
  state.memoLeft = memoLeft;
  state.smoothRight = smoothRight;
  state.memoRight = memoRight;
}

// ---- search levels
static constexpr std::int16_t kStartLevel = 8;
static constexpr std::uint64_t kDecisionStart = 10000;  // no raise at or before this offset
static constexpr std::uint64_t kBytesPerExceedance = 200;
static constexpr std::int32_t kRaiseDivisor = 8;

// Moves the level away from zero by an eighth: 16 becomes 18, -8 becomes -9. A magnitude below 8
// would never move, so kStartLevel must not be smaller.
static std::int16_t RaiseLevel(std::int16_t level) {
  const std::int32_t raised = level + level / kRaiseDivisor;
  if (raised > INT16_MAX) return INT16_MAX;
  if (raised < INT16_MIN) return INT16_MIN;
  return static_cast<std::int16_t>(raised);
}

// The four levels share searchCount. At offset 20000 a count of 100 gives 200 and no raise, while
// 101 gives 198 and raises the level being tested.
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
  // The loop ends because each raise moves a level outward until the 16-bit limit, which no sample
  // can pass.
  while (offset < end) {
    const std::int16_t l = ReadSample(state.image, offset);
    const std::int16_t r = ReadSample(state.image, offset + kRightSampleOffset);
    bool raised = false;
    if (l > levels.upperLeft) raised |= CountAndMaybeRaise(state, levels.upperLeft, offset);
    if (l < levels.lowerLeft) raised |= CountAndMaybeRaise(state, levels.lowerLeft, offset);
    if (r > levels.upperRight) raised |= CountAndMaybeRaise(state, levels.upperRight, offset);
    if (r < levels.lowerRight) raised |= CountAndMaybeRaise(state, levels.lowerRight, offset);
    // After a raise the scan starts over with the new level. The count goes on from 1, or from 2
    // if the left sample caused the raise and the right one then exceeded its own level.
    offset = raised ? kFrameRegionStart : offset + kFrameBytes;
  }
}

// Each normalization uses the levels last stored: first the survey's, then the search's, which may
// lie below the loudest samples, so that those are clipped.
void RunStages(RunState& state) {
  PrintText(state.printer, "Analyze - First Step ...\n");
  reference::SurveyLevels(state);
  reference::NormalizePeaks(state);
  PrintText(state.printer, "Analyze - Second Step...\n");
  PrintText(state.printer, "Attempt to improve via equalization (HF strong boost)...\n");
  reference::EmphasizeHighs(state);
  PrintText(state.printer, "Post normalization is requested...\n");
  reference::SearchLevels(state);
  reference::NormalizePeaks(state);
}

}  // namespace reference
