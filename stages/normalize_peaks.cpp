// SPDX-License-Identifier: MIT
// Peak normalization: scales each channel so that the level held in its
// registers maps to 32765, clipping what lies beyond.
//
// The stage measures nothing; it trusts the registers. Each negative register
// is turned into its magnitude in place (a register at -32768, which has no
// 16-bit magnitude, becomes 32767), the larger magnitude of a channel is its
// peak, and the gain is 32765 / peak in single precision. A peak below 64
// draws the quality warning; a peak below 16 is raised to 16, so a channel
// without a usable level still gets the finite gain 2047.8125. Products
// beyond +-32765 are clipped to +-32765 (never to 32767 or -32768);
// the rest are truncated toward zero.
//
// Reads: the LevelRegisters, the image. Writes: the registers (as
// magnitudes), peakLeft/Right, gainLeft/Right, clippedLeft/Right (how many
// samples were clipped), every frame of the image, a vector of samples at a time.
// When the run fuses passes, the first call leaves the samples to the
// emphasis, which scales them as it reads them. When the run writes the
// result, the last call leaves them too: the write scales the frames a
// stretch at a time through ScaleFramesThrough just before it writes them,
// in order, each frame once, and the clip counts grow with each stretch.
// Prints the monitored-peak line, the start line and any warning.
#include <atomic>
#include <cstdint>

#include "engine/run_print.h"
#include "engine/sample_image.h"
#include "engine/work_pool.h"
#include "stages/exact_math.h"
#include "stages/lanes.h"
#include "stages/stages.h"

static constexpr float kTargetLevel = 32765.0f;
static constexpr std::int16_t kQualityPeak = 64;
static constexpr std::int16_t kPeakFloor = 16;

static void TakeMagnitude(std::int16_t& level) {
  if (level >= 0) return;
  level = level == INT16_MIN ? INT16_MAX : static_cast<std::int16_t>(-level);
}

static std::int16_t LargerOf(std::int16_t lower, std::int16_t upper) {
  return lower > upper ? lower : upper;
}

static constexpr std::uint64_t kVectorsPerTally = std::uint64_t{1} << 20;  // lane counts stay far from overflow

// Scales every frame from `from` to `to`, counting the clipped samples.
static void ScaleFrames(SampleImage& image, std::uint64_t from, std::uint64_t to, const float* gain,
                        std::uint64_t* clipped) {
  for (std::uint64_t frame = from; frame < to; ++frame) {
    for (int channel = 0; channel < 2; ++channel) {
      const std::uint64_t at = FrameOffset(frame) + static_cast<std::uint64_t>(channel) * kRightSampleOffset;
      const std::int16_t x = ReadSample(image, at);
      if (IsBeyondLimit(MultiplySingle(ToSingle(x), gain[channel]))) ++clipped[channel];
      WriteSample(image, at, NormalizeSample(x, gain[channel]));
    }
  }
}

#if defined(QUOBREL_HAVE_LANES)
// The same, 2W samples (left and right in turn, two vectors) at a time;
// returns the first frame not done.
template <int W>
QUOBREL_LANE_INLINE std::uint64_t ScaleFramesOf(SampleImage& image, std::uint64_t from, std::uint64_t to,
                                                const float* gain, std::uint64_t* clipped) {
  typedef typename Lanes<W>::Int Int;
  constexpr std::uint64_t kFramesPerStep = W;
  const typename Lanes<W>::Float gains = AlternateLanes<W, float, typename Lanes<W>::Float>(gain[0], gain[1]);
  std::uint8_t* const bytes = image.bytes;
  std::uint64_t frame = from;
  while (to - frame >= kFramesPerStep) {
    Int tally = Int{};
    for (std::uint64_t step = 0; step < kVectorsPerTally && to - frame >= kFramesPerStep;
         ++step, frame += kFramesPerStep) {
      std::uint8_t* at = bytes + FrameOffset(frame);
      Int beyondFirst, beyondSecond;
      const Int first = NormalizeLanes<W>(LoadSamples<W>(at), gains, beyondFirst);
      const Int second = NormalizeLanes<W>(LoadSamples<W>(at + 2 * W), gains, beyondSecond);
      StoreSmallSamples<W>(at, first, second);  // normalized samples lie within +-32765
      tally -= beyondFirst;  // a clipped lane's mask is -1
      tally -= beyondSecond;
    }
    for (int lane = 0; lane < W; ++lane) clipped[lane % 2] += static_cast<std::uint64_t>(tally[lane]);
  }
  return frame;
}

static std::uint64_t ScaleFramesNarrow(SampleImage& image, std::uint64_t from, std::uint64_t to,
                                       const float* gain, std::uint64_t* clipped) {
  return ScaleFramesOf<kNarrowLanes>(image, from, to, gain, clipped);
}

#if defined(QUOBREL_WIDE_LANES)
QUOBREL_WIDE_TARGET static std::uint64_t ScaleFramesWide(SampleImage& image, std::uint64_t from, std::uint64_t to,
                                                         const float* gain, std::uint64_t* clipped) {
  return ScaleFramesOf<kWideLanes>(image, from, to, gain, clipped);
}
#endif
#endif

// Scales the frames from `from` on that fill whole vectors; returns the
// first frame not done.
static std::uint64_t ScaleFramesInLanes(SampleImage& image, std::uint64_t from, std::uint64_t to,
                                        const float* gain, std::uint64_t* clipped) {
#if defined(QUOBREL_WIDE_LANES)
  if (UseWideLanes()) return ScaleFramesWide(image, from, to, gain, clipped);
#endif
#if defined(QUOBREL_HAVE_LANES)
  return ScaleFramesNarrow(image, from, to, gain, clipped);
#else
  (void)image, (void)to, (void)gain, (void)clipped;
  return from;
#endif
}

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

  if (state.peakLeft < kPeakFloor) state.peakLeft = kPeakFloor;
  if (state.peakRight < kPeakFloor) state.peakRight = kPeakFloor;

  state.gainLeft = DivideSingle(kTargetLevel, ToSingle(state.peakLeft));
  state.gainRight = DivideSingle(kTargetLevel, ToSingle(state.peakRight));
  if (state.fusePasses && !state.pendingNormalization) {
    // The emphasis scales each sample as it reads it.
    state.pendingNormalization = true;
    return;
  }

  state.scaledFrames = 0;
  state.clippedLeft = 0;
  state.clippedRight = 0;
  // The write scales each stretch just before it writes it.
  if (state.deferScale) return;
  ScaleFramesThrough(state, CountFrames(state.image));
}

void ScaleFramesThrough(RunState& state, std::uint64_t frameEnd) {
  SampleImage& image = state.image;
  const std::uint64_t frames = CountFrames(image);
  const std::uint64_t last = frameEnd < frames ? frameEnd : frames;
  if (last <= state.scaledFrames) return;
  // Stretches of frames in parallel, each counting its own clipped samples.
  const float gain[2] = {state.gainLeft, state.gainRight};
  std::atomic<std::uint64_t> clipped[2] = {{0}, {0}};
  auto stretch = [&](std::uint64_t first, std::uint64_t end) {
    std::uint64_t counted[2] = {0, 0};
    ScaleFrames(image, ScaleFramesInLanes(image, first, end, gain, counted), end, gain, counted);
    for (int channel = 0; channel < 2; ++channel) clipped[channel].fetch_add(counted[channel]);
  };
  RunStretches(state.threads, state.scaledFrames, last, stretch);
  state.clippedLeft += clipped[0].load();
  state.clippedRight += clipped[1].load();
  state.scaledFrames = last;
}
