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
// Speed: nothing moves while a channel's samples stay between its extremes,
// so blocks of frames whose largest and smallest samples lie inside them are
// passed over after one vector comparison; only blocks with an exceedance
// are walked sample by sample. The mean forgets its start within a few
// thousand samples: started at the lowest and at the highest value it can
// hold, at the same frame near the end, the two runs bracket the true mean
// (each step is monotonic in the mean), and once they meet they equal it.
// So only the end of the file is averaged, from farther back if the two
// have not met, and from the first frame when the file is short.
//
// Reads: the image. Writes: all four LevelRegisters (the extremes, corrected
// for the bias), countLeft/Right, meanLeft/Right, and the image where a bias
// is removed (when the run fuses passes, the emphasis subtracts it instead).
// Prints the summary line and any removal lines.
#include <cstdint>
#include <cstring>

#include "engine/run_print.h"
#include "engine/sample_image.h"
#include "stages/exact_math.h"
#include "stages/lanes.h"
#include "stages/stages.h"

static constexpr std::int16_t kUpperStart = -32765;
static constexpr std::int16_t kLowerStart = 32765;
static constexpr std::uint8_t kAdoptionCount = 13;  // adopted when the count passes this
static constexpr float kMeanHistoryWeight = 99.0f;
static constexpr float kMeanScale = 0.01f;  // 0x3c23d70a, slightly below 0.01
static constexpr float kBiasLimit = 50.0f;

static constexpr std::uint64_t kBlockFrames = 16;
static constexpr std::uint64_t kMeanProofFrames = 4096;  // the first stretch the mean is proven on
static constexpr float kLowestMean = -32768.0f;           // the mean never leaves the sample range
static constexpr float kHighestMean = 32767.0f;

// One channel's extremes, tracked in locals during the pass.
struct ChannelSurvey {
  std::int16_t upper;
  std::int16_t lower;
  std::uint8_t count;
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
}

// ((mean * 99) + x) * 0.01, one rounding per operation.
static float NextMean(float mean, std::int16_t x) {
  return MultiplySingle(AddSingle(MultiplySingle(mean, kMeanHistoryWeight), ToSingle(x)), kMeanScale);
}

static bool SameSingle(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The running means at the end of the image, proven from its last frames.
static void FinalMeans(const SampleImage& image, float& meanLeft, float& meanRight) {
  const std::uint64_t frames = CountFrames(image);
  for (std::uint64_t stretch = kMeanProofFrames; stretch < frames; stretch *= 4) {
    float lowLeft = kLowestMean, highLeft = kHighestMean, lowRight = kLowestMean, highRight = kHighestMean;
    for (std::uint64_t frame = frames - stretch; frame < frames; ++frame) {
      const std::int16_t left = ReadSample(image, FrameOffset(frame));
      const std::int16_t right = ReadSample(image, FrameOffset(frame) + kRightSampleOffset);
      lowLeft = NextMean(lowLeft, left);
      highLeft = NextMean(highLeft, left);
      lowRight = NextMean(lowRight, right);
      highRight = NextMean(highRight, right);
    }
    if (SameSingle(lowLeft, highLeft) && SameSingle(lowRight, highRight)) {
      meanLeft = lowLeft;
      meanRight = lowRight;
      return;
    }
  }
  meanLeft = meanRight = 0.0f;
  ForEachFrame(image, [&](std::uint64_t offset) {
    meanLeft = NextMean(meanLeft, ReadSample(image, offset));
    meanRight = NextMean(meanRight, ReadSample(image, offset + kRightSampleOffset));
  });
}

static void SurveyFrames(const SampleImage& image, std::uint64_t from, std::uint64_t to, std::uint64_t sampleOffset,
                         ChannelSurvey& channel) {
  for (std::uint64_t frame = from; frame < to; ++frame) {
    SurveySample(channel, ReadSample(image, FrameOffset(frame) + sampleOffset));
  }
}

static bool Exceeds(const ChannelSurvey& channel, std::int32_t largest, std::int32_t smallest) {
  return largest > channel.upper || smallest < channel.lower;
}

#if defined(QUOBREL_HAVE_LANES)
// The extremes over whole blocks, W samples a vector; returns the first
// frame not done.
template <int W>
QUOBREL_LANE_INLINE std::uint64_t SurveyBlocksOf(const SampleImage& image, ChannelSurvey& left,
                                                 ChannelSurvey& right) {
  typedef typename Lanes<W>::Int Int;
  constexpr int kVectorsPerBlock = static_cast<int>(kBlockFrames * 2) / W;
  const std::uint64_t frames = CountFrames(image);
  std::uint64_t frame = 0;
  for (; frames - frame >= kBlockFrames; frame += kBlockFrames) {
    const std::uint8_t* at = image.bytes + FrameOffset(frame);
    Int largest = LoadSamples<W>(at), smallest = largest;
    for (int part = 1; part < kVectorsPerBlock; ++part) {
      const Int samples = LoadSamples<W>(at + part * W * 2);
      largest = MaxLanes<W>(largest, samples);
      smallest = MinLanes<W>(smallest, samples);
    }
    std::int32_t most[2] = {largest[0], largest[1]}, least[2] = {smallest[0], smallest[1]};
    for (int lane = 2; lane < W; ++lane) {
      most[lane % 2] = most[lane % 2] > largest[lane] ? most[lane % 2] : largest[lane];
      least[lane % 2] = least[lane % 2] < smallest[lane] ? least[lane % 2] : smallest[lane];
    }
    if (Exceeds(left, most[0], least[0])) SurveyFrames(image, frame, frame + kBlockFrames, 0, left);
    if (Exceeds(right, most[1], least[1])) SurveyFrames(image, frame, frame + kBlockFrames, kRightSampleOffset, right);
  }
  return frame;
}

static std::uint64_t SurveyBlocksNarrow(const SampleImage& image, ChannelSurvey& left, ChannelSurvey& right) {
  return SurveyBlocksOf<kNarrowLanes>(image, left, right);
}

#if defined(QUOBREL_WIDE_LANES)
QUOBREL_WIDE_TARGET static std::uint64_t SurveyBlocksWide(const SampleImage& image, ChannelSurvey& left,
                                                          ChannelSurvey& right) {
  return SurveyBlocksOf<kWideLanes>(image, left, right);
}
#endif
#endif

// The extremes of both channels, walking only blocks with an exceedance.
static void SurveyExtremes(const SampleImage& image, ChannelSurvey& left, ChannelSurvey& right) {
  std::uint64_t frame = 0;
#if defined(QUOBREL_WIDE_LANES)
  if (UseWideLanes()) {
    frame = SurveyBlocksWide(image, left, right);
  } else {
    frame = SurveyBlocksNarrow(image, left, right);
  }
#elif defined(QUOBREL_HAVE_LANES)
  frame = SurveyBlocksNarrow(image, left, right);
#endif
  const std::uint64_t frames = CountFrames(image);
  SurveyFrames(image, frame, frames, 0, left);
  SurveyFrames(image, frame, frames, kRightSampleOffset, right);
}

static std::int32_t Amplitude(std::int16_t upper, std::int16_t lower) {
  return upper / 2 - lower / 2;
}

static bool NeedsBiasRemoval(float mean) { return mean > kBiasLimit || mean < -kBiasLimit; }

void SurveyLevels(RunState& state) {
  ChannelSurvey left = {kUpperStart, kLowerStart, 0};
  ChannelSurvey right = left;
  SurveyExtremes(state.image, left, right);

  state.levels.upperLeft = left.upper;
  state.levels.lowerLeft = left.lower;
  state.levels.upperRight = right.upper;
  state.levels.lowerRight = right.lower;
  state.countLeft = left.count;
  state.countRight = right.count;
  FinalMeans(state.image, state.meanLeft, state.meanRight);

  RunSummary& summary = state.summary;
  summary.amplitudeLeft = Amplitude(left.upper, left.lower);
  summary.biasLeft = WrapTo16(TruncateToInt(state.meanLeft));
  summary.amplitudeRight = Amplitude(right.upper, right.lower);
  summary.biasRight = WrapTo16(TruncateToInt(state.meanRight));
  PrintFormatted(state.printer, "L amp = %d - L DC bias = %d - R amp = %d - R DC bias = %d\n",
                 summary.amplitudeLeft, summary.biasLeft, summary.amplitudeRight, summary.biasRight);

  if (NeedsBiasRemoval(state.meanLeft)) {
    PrintText(state.printer, "Left channel DC bias removal is required... Processing...\n");
    RemoveDcBias(state, kLeftChannel, TruncateToInt(state.meanLeft));
  }
  if (NeedsBiasRemoval(state.meanRight)) {
    PrintText(state.printer, "Right channel DC bias removal is required... Processing...\n");
    RemoveDcBias(state, kRightChannel, TruncateToInt(state.meanRight));
  }
}

#if defined(QUOBREL_HAVE_LANES)
// Subtracts bias from one channel, W samples (left and right in turn) a
// vector; returns the first frame not done.
template <int W>
QUOBREL_LANE_INLINE std::uint64_t SubtractOf(SampleImage& image, std::uint64_t frames, Channel channel,
                                             std::int32_t bias) {
  const std::int32_t left = channel == kLeftChannel ? bias : 0, right = channel == kLeftChannel ? 0 : bias;
  const typename Lanes<W>::Int biases = AlternateLanes<W, std::int32_t, typename Lanes<W>::Int>(left, right);
  constexpr std::uint64_t kFramesPerVector = W / 2;
  std::uint8_t* const bytes = image.bytes;
  std::uint64_t frame = 0;
  for (; frames - frame >= kFramesPerVector; frame += kFramesPerVector) {
    std::uint8_t* at = bytes + FrameOffset(frame);
    StoreSamples<W>(at, LoadSamples<W>(at) - biases);
  }
  return frame;
}

static std::uint64_t SubtractNarrow(SampleImage& image, std::uint64_t frames, Channel channel, std::int32_t bias) {
  return SubtractOf<kNarrowLanes>(image, frames, channel, bias);
}

#if defined(QUOBREL_WIDE_LANES)
QUOBREL_WIDE_TARGET static std::uint64_t SubtractWide(SampleImage& image, std::uint64_t frames, Channel channel,
                                                      std::int32_t bias) {
  return SubtractOf<kWideLanes>(image, frames, channel, bias);
}
#endif
#endif

static std::uint64_t SubtractInLanes(SampleImage& image, std::uint64_t frames, Channel channel, std::int32_t bias) {
#if defined(QUOBREL_WIDE_LANES)
  if (UseWideLanes()) return SubtractWide(image, frames, channel, bias);
#endif
#if defined(QUOBREL_HAVE_LANES)
  return SubtractNarrow(image, frames, channel, bias);
#else
  (void)image, (void)frames, (void)channel, (void)bias;
  return 0;
#endif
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
  const std::uint64_t frames = CountFrames(state.image);
  std::uint64_t frame = SubtractInLanes(state.image, frames, channel, bias);
  for (; frame < frames; ++frame) {
    const std::uint64_t at = FrameOffset(frame) + sampleOffset;
    WriteSample(state.image, at, ReadSample(state.image, at) - bias);
  }
}
