// SPDX-License-Identifier: MIT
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
// The walk needs only the frames before it, in order, so it can go ahead of
// the rest: the run walks each part of the image as it is read
// (SurveyThrough, a piece at a time, any split giving the same result), and
// SurveyLevels finishes from where that walk stopped, with the groups of
// what is left found in parallel, then the means, which need the end of the
// image, the summary line and the removal.
//
// Reads: the image, and the walk so far (survey), which it clears. Writes:
// all four LevelRegisters (the extremes, corrected for the bias),
// countLeft/Right, meanLeft/Right, and the image where a bias is removed
// (when the run fuses passes, the emphasis subtracts it instead). Prints the
// summary line and any removal lines; SurveyThrough prints nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/run_print.h"
#include "engine/sample_image.h"
#include "engine/work_pool.h"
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
static constexpr std::uint64_t kGroupFrames = 16 * kBlockFrames;  // a group's extremes take 8 bytes per KiB
static constexpr std::uint64_t kGroupsPerStretch = 64;           // a thread's part: 64 KiB of the image
static constexpr std::uint64_t kMeanProofFrames = 4096;  // the first stretch the mean is proven on
static constexpr float kLowestMean = -32768.0f;           // the mean never leaves the sample range
static constexpr float kHighestMean = 32767.0f;

static void CountExceedance(std::int16_t& extreme, std::int16_t x, std::uint8_t& count) {
  count = static_cast<std::uint8_t>(count + 1u);
  if (count > kAdoptionCount) {
    extreme = x;
    count = 0;
  }
}

static void SurveySample(SurveyChannel& channel, std::int16_t x) {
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
                         SurveyChannel& channel) {
  for (std::uint64_t frame = from; frame < to; ++frame) {
    SurveySample(channel, ReadSample(image, FrameOffset(frame) + sampleOffset));
  }
}

static bool Exceeds(const SurveyChannel& channel, std::int32_t largest, std::int32_t smallest) {
  return largest > channel.upper || smallest < channel.lower;
}

// The extremes of a group of blocks, per channel.
struct GroupExtremes {
  std::int16_t most[2];
  std::int16_t least[2];
};

#if defined(QUOBREL_HAVE_LANES)
// The largest and smallest sample of each channel over frames from `at`
// on, W samples a vector, vectors of them.
template <int W>
QUOBREL_LANE_INLINE void ExtremesOf(const std::uint8_t* at, int vectors, std::int32_t* most, std::int32_t* least) {
  typedef typename Lanes<W>::Int Int;
  Int largest = LoadSamples<W>(at), smallest = largest;
  for (int part = 1; part < vectors; ++part) {
    const Int samples = LoadSamples<W>(at + part * W * 2);
    largest = MaxLanes<W>(largest, samples);
    smallest = MinLanes<W>(smallest, samples);
  }
  most[0] = largest[0], most[1] = largest[1], least[0] = smallest[0], least[1] = smallest[1];
  for (int lane = 2; lane < W; ++lane) {
    most[lane % 2] = most[lane % 2] > largest[lane] ? most[lane % 2] : largest[lane];
    least[lane % 2] = least[lane % 2] < smallest[lane] ? least[lane % 2] : smallest[lane];
  }
}

// The adoption walk over the whole blocks from frame `from` to `to`;
// returns the first frame not done. A block is compared with both
// channels' extremes in 16-bit lanes (alternating left and right, as the
// samples do), two registers of samples at a time; only a block with a
// sample beyond them is walked, both channels (a sample between its
// channel's extremes changes nothing).
template <int W>
QUOBREL_LANE_INLINE std::uint64_t SurveyBlocksOf(const SampleImage& image, std::uint64_t from, std::uint64_t to,
                                                 SurveyChannel& left, SurveyChannel& right) {
  typedef typename Lanes<W>::Words Words;
  constexpr int kWordsPerBlock = static_cast<int>(kBlockFrames * 2) / (2 * W);
  static_assert(kWordsPerBlock % 2 == 0, "a block is whole pairs of registers of samples");
  std::uint64_t frame = from;
  Words upper = AlternateLanes<2 * W, std::int16_t, Words>(left.upper, right.upper);
  Words lower = AlternateLanes<2 * W, std::int16_t, Words>(left.lower, right.lower);
  for (; to - frame >= kBlockFrames; frame += kBlockFrames) {
    const std::uint8_t* at = image.bytes + FrameOffset(frame);
    Words beyond = Words{};
    for (int part = 0; part < kWordsPerBlock; part += 2) {
      const Words first = LoadWords<W>(at + part * 4 * W), second = LoadWords<W>(at + (part + 1) * 4 * W);
      beyond |= ((first > upper) | (first < lower)) | ((second > upper) | (second < lower));
    }
    if (!AnyLanes(beyond)) continue;
    SurveyFrames(image, frame, frame + kBlockFrames, 0, left);
    SurveyFrames(image, frame, frame + kBlockFrames, kRightSampleOffset, right);
    upper = AlternateLanes<2 * W, std::int16_t, Words>(left.upper, right.upper);
    lower = AlternateLanes<2 * W, std::int16_t, Words>(left.lower, right.lower);
  }
  return frame;
}

// The extremes of each group of frames from group `first` to `last`, the
// groups counted from frame `start`.
template <int W>
QUOBREL_LANE_INLINE void GroupExtremesOf(const SampleImage& image, std::uint64_t start, std::uint64_t first,
                                         std::uint64_t last, GroupExtremes* groups) {
  constexpr int kVectorsPerGroup = static_cast<int>(kGroupFrames * 2) / W;
  for (std::uint64_t group = first; group < last; ++group) {
    std::int32_t most[2], least[2];
    ExtremesOf<W>(image.bytes + FrameOffset(start + group * kGroupFrames), kVectorsPerGroup, most, least);
    for (int channel = 0; channel < 2; ++channel) {
      groups[group].most[channel] = static_cast<std::int16_t>(most[channel]);
      groups[group].least[channel] = static_cast<std::int16_t>(least[channel]);
    }
  }
}

static std::uint64_t SurveyBlocksNarrow(const SampleImage& image, std::uint64_t from, std::uint64_t to,
                                        SurveyChannel& left, SurveyChannel& right) {
  return SurveyBlocksOf<kNarrowLanes>(image, from, to, left, right);
}

static void GroupExtremesNarrow(const SampleImage& image, std::uint64_t start, std::uint64_t first,
                                std::uint64_t last, GroupExtremes* groups) {
  GroupExtremesOf<kNarrowLanes>(image, start, first, last, groups);
}

#if defined(QUOBREL_WIDE_LANES)
QUOBREL_WIDE_TARGET static std::uint64_t SurveyBlocksWide(const SampleImage& image, std::uint64_t from,
                                                          std::uint64_t to, SurveyChannel& left,
                                                          SurveyChannel& right) {
  return SurveyBlocksOf<kWideLanes>(image, from, to, left, right);
}

QUOBREL_WIDE_TARGET static void GroupExtremesWide(const SampleImage& image, std::uint64_t start, std::uint64_t first,
                                                  std::uint64_t last, GroupExtremes* groups) {
  GroupExtremesOf<kWideLanes>(image, start, first, last, groups);
}
#endif
#endif

// The adoption walk over the frames from `from` to `to`: whole blocks a
// vector comparison each, the rest frame by frame.
static void SurveyRange(const SampleImage& image, std::uint64_t from, std::uint64_t to, SurveyChannel& left,
                        SurveyChannel& right) {
  std::uint64_t frame = from;
#if defined(QUOBREL_WIDE_LANES)
  frame = UseWideLanes() ? SurveyBlocksWide(image, from, to, left, right)
                         : SurveyBlocksNarrow(image, from, to, left, right);
#elif defined(QUOBREL_HAVE_LANES)
  frame = SurveyBlocksNarrow(image, from, to, left, right);
#endif
  SurveyFrames(image, frame, to, 0, left);
  SurveyFrames(image, frame, to, kRightSampleOffset, right);
}

// The extremes of every group from frame `start` on, in parallel; false
// when there is no room for them or no lanes to take them with (groups is
// then released).
static bool FindGroupExtremes(const SampleImage& image, std::uint64_t start, std::uint64_t groupCount,
                              unsigned threads, GroupExtremes*& groups) {
  groups = nullptr;
#if defined(QUOBREL_HAVE_LANES)
  if (groupCount == 0 || groupCount > SIZE_MAX / sizeof(GroupExtremes)) return false;
  groups = static_cast<GroupExtremes*>(std::malloc(static_cast<std::size_t>(groupCount) * sizeof(GroupExtremes)));
  if (groups == nullptr) return false;
  const bool wide = UseWideLanes();
  auto stretch = [&](std::uint64_t first, std::uint64_t last) {
#if defined(QUOBREL_WIDE_LANES)
    if (wide) return GroupExtremesWide(image, start, first, last, groups);
#endif
    (void)wide;
    GroupExtremesNarrow(image, start, first, last, groups);
  };
  WorkPool pool(ThreadsFor(threads, groupCount / kGroupsPerStretch + 1));
  ForEachStretch(pool, 0, groupCount, kGroupsPerStretch, stretch);
  return true;
#else
  (void)image, (void)start, (void)groupCount, (void)threads;
  return false;
#endif
}

// The extremes of both channels over the frames from `from` to the end.
// With more than one thread, each group's extremes are found first, in
// parallel; the walk then passes over every group that lies inside a
// channel's extremes without reading its frames. The extremes only ever
// widen, so a group inside them when the walk reaches it changes nothing.
static void SurveyExtremes(const SampleImage& image, std::uint64_t from, unsigned threads, SurveyChannel& left,
                           SurveyChannel& right) {
  const std::uint64_t frames = CountFrames(image);
  if (from > frames) from = frames;
  const std::uint64_t groupCount = (frames - from) / kGroupFrames;
  GroupExtremes* groups = nullptr;
  if (ThreadsFor(threads, groupCount / kGroupsPerStretch + 1) <= 1 ||
      !FindGroupExtremes(image, from, groupCount, threads, groups)) {
    SurveyRange(image, from, frames, left, right);
    return;
  }
  for (std::uint64_t group = 0; group < groupCount; ++group) {
    const GroupExtremes& g = groups[group];
    if (Exceeds(left, g.most[0], g.least[0]) || Exceeds(right, g.most[1], g.least[1])) {
      SurveyRange(image, from + group * kGroupFrames, from + (group + 1) * kGroupFrames, left, right);
    }
  }
  std::free(groups);
  SurveyRange(image, from + groupCount * kGroupFrames, frames, left, right);
}

static void BeginSurvey(SurveyProgress& progress) {
  if (progress.begun) return;
  progress = SurveyProgress();
  progress.begun = true;
  progress.left = {kUpperStart, kLowerStart, 0};
  progress.right = progress.left;
}

void SurveyThrough(const SampleImage& image, SurveyProgress& progress, std::uint64_t through) {
  BeginSurvey(progress);
  const std::uint64_t frames = CountFrames(image);
  std::uint64_t to = through < FrameOffset(0) ? 0 : (through - FrameOffset(0)) / kFrameBytes;
  if (to > frames) to = frames;
  if (to <= progress.frames) return;
  // The channels in locals while the frames are walked.
  SurveyChannel left = progress.left, right = progress.right;
  SurveyRange(image, progress.frames, to, left, right);
  progress.left = left;
  progress.right = right;
  progress.frames = to;
}

static std::int32_t Amplitude(std::int16_t upper, std::int16_t lower) {
  return upper / 2 - lower / 2;
}

static bool NeedsBiasRemoval(float mean) { return mean > kBiasLimit || mean < -kBiasLimit; }

void SurveyLevels(RunState& state) {
  BeginSurvey(state.survey);
  SurveyChannel left = state.survey.left, right = state.survey.right;
  const std::uint64_t from = state.survey.frames;
  state.survey = SurveyProgress();
  SurveyExtremes(state.image, from, state.threads, left, right);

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
// Subtracts bias from one channel of the frames from `from` to `to`, W
// samples (left and right in turn) a vector; returns the first frame not done.
template <int W>
QUOBREL_LANE_INLINE std::uint64_t SubtractOf(SampleImage& image, std::uint64_t from, std::uint64_t to,
                                             Channel channel, std::int32_t bias) {
  const std::int32_t left = channel == kLeftChannel ? bias : 0, right = channel == kLeftChannel ? 0 : bias;
  const typename Lanes<W>::Int biases = AlternateLanes<W, std::int32_t, typename Lanes<W>::Int>(left, right);
  constexpr std::uint64_t kFramesPerVector = W / 2;
  std::uint8_t* const bytes = image.bytes;
  std::uint64_t frame = from;
  for (; to - frame >= kFramesPerVector; frame += kFramesPerVector) {
    std::uint8_t* at = bytes + FrameOffset(frame);
    StoreSamples<W>(at, LoadSamples<W>(at) - biases);
  }
  return frame;
}

static std::uint64_t SubtractNarrow(SampleImage& image, std::uint64_t from, std::uint64_t to, Channel channel,
                                    std::int32_t bias) {
  return SubtractOf<kNarrowLanes>(image, from, to, channel, bias);
}

#if defined(QUOBREL_WIDE_LANES)
QUOBREL_WIDE_TARGET static std::uint64_t SubtractWide(SampleImage& image, std::uint64_t from, std::uint64_t to,
                                                      Channel channel, std::int32_t bias) {
  return SubtractOf<kWideLanes>(image, from, to, channel, bias);
}
#endif
#endif

static std::uint64_t SubtractInLanes(SampleImage& image, std::uint64_t from, std::uint64_t to, Channel channel,
                                     std::int32_t bias) {
#if defined(QUOBREL_WIDE_LANES)
  if (UseWideLanes()) return SubtractWide(image, from, to, channel, bias);
#endif
#if defined(QUOBREL_HAVE_LANES)
  return SubtractNarrow(image, from, to, channel, bias);
#else
  (void)image, (void)to, (void)channel, (void)bias;
  return from;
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
  SampleImage& image = state.image;
  auto stretch = [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t frame = SubtractInLanes(image, first, last, channel, bias); frame < last; ++frame) {
      const std::uint64_t at = FrameOffset(frame) + sampleOffset;
      WriteSample(image, at, ReadSample(image, at) - bias);
    }
  };
  RunStretches(state.threads, 0, CountFrames(image), stretch);
}
