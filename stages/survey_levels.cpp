// Level survey and DC-bias removal: the first analysis pass.
//
// For each channel the survey tracks a robust upper and lower extreme and a
// running mean. While an extreme still lies on the wrong side of zero's half
// it follows the samples at once; after that it moves only on the 14th
// exceedance its channel has counted since the channel's last adoption (upper
// and lower tests share one count), taking the value of the sample that made
// it, so isolated clicks seldom move it. The mean is an exponential average
// with weight 0.01 on the newest sample, so it reflects roughly the last few
// hundred frames. A channel whose mean lies beyond +-50 has the truncated
// mean subtracted from every sample, without clipping (results wrap).
//
// Reads: the image. Writes: all four LevelRegisters (the extremes, corrected
// for the bias), countLeft/Right, meanLeft/Right, and the image where a bias
// is removed. Prints the summary line and any removal lines.
#include <cstdint>

#include "engine/run_print.h"
#include "engine/sample_image.h"
#include "stages/exact_math.h"
#include "stages/stages.h"

static constexpr std::int16_t kUpperStart = -32765;
static constexpr std::int16_t kLowerStart = 32765;
static constexpr std::uint8_t kAdoptionCount = 13;  // adopted when the count passes this
static constexpr float kMeanHistoryWeight = 99.0f;
static constexpr float kMeanScale = 0.01f;  // 0x3c23d70a, slightly below 0.01
static constexpr float kBiasLimit = 50.0f;

// One channel's survey figures, tracked in locals during the pass.
struct ChannelSurvey {
  std::int16_t upper;
  std::int16_t lower;
  std::uint8_t count;
  float mean;
};

static void CountExceedance(std::int16_t& extreme, std::int16_t x, std::uint8_t& count) {
  count = static_cast<std::uint8_t>(count + 1u);
  if (count > kAdoptionCount) {
    extreme = x;
    count = 0;
  }
}

static void SurveySample(ChannelSurvey& channel, std::int16_t x) {
  if (x > channel.upper) {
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

static std::int32_t Amplitude(std::int16_t upper, std::int16_t lower) {
  return upper / 2 - lower / 2;
}

static bool NeedsBiasRemoval(float mean) { return mean > kBiasLimit || mean < -kBiasLimit; }

void SurveyLevels(RunState& state) {
  ChannelSurvey left = {kUpperStart, kLowerStart, 0, 0.0f};
  ChannelSurvey right = left;
  ForEachFrame(state.image, [&](std::uint64_t offset) {
    SurveySample(left, ReadSample(state.image, offset));
    SurveySample(right, ReadSample(state.image, offset + kRightSampleOffset));
  });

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
    RemoveDcBias(state, kLeftChannel, TruncateToInt(state.meanLeft));
  }
  if (NeedsBiasRemoval(state.meanRight)) {
    PrintText(state.printer, "Right channel DC bias removal is required... Processing...\n");
    RemoveDcBias(state, kRightChannel, TruncateToInt(state.meanRight));
  }
}

void RemoveDcBias(RunState& state, Channel channel, std::int32_t bias) {
  const bool left = channel == kLeftChannel;
  std::int16_t& upper = left ? state.levels.upperLeft : state.levels.upperRight;
  std::int16_t& lower = left ? state.levels.lowerLeft : state.levels.lowerRight;
  upper = WrapTo16(upper - bias);
  lower = WrapTo16(lower - bias);
  if (state.fusePasses) {
    // The emphasis subtracts it as it reads each sample.
    (left ? state.pendingBiasLeft : state.pendingBiasRight) = bias;
    return;
  }
  const std::uint64_t sampleOffset = left ? 0 : kRightSampleOffset;
  ForEachFrame(state.image, [&](std::uint64_t offset) {
    WriteSample(state.image, offset + sampleOffset, ReadSample(state.image, offset + sampleOffset) - bias);
  });
}
