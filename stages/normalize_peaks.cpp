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
// samples were clipped), every frame of the image.
// Prints the monitored-peak line, the start line and any warning.
#include <cstdint>

#include "engine/run_print.h"
#include "engine/sample_image.h"
#include "stages/exact_math.h"
#include "stages/stages.h"

static constexpr float kTargetLevel = 32765.0f;
static constexpr std::int32_t kClipLevel = 32765;
static constexpr std::int16_t kQualityPeak = 64;
static constexpr std::int16_t kPeakFloor = 16;

static void TakeMagnitude(std::int16_t& level) {
  if (level >= 0) return;
  level = level == INT16_MIN ? INT16_MAX : static_cast<std::int16_t>(-level);
}

static std::int16_t LargerOf(std::int16_t lower, std::int16_t upper) {
  return lower > upper ? lower : upper;
}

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

  const float gainLeft = state.gainLeft;
  const float gainRight = state.gainRight;
  std::uint64_t clippedLeft = 0, clippedRight = 0;
  ForEachFrame(state.image, [&](std::uint64_t offset) {
    WriteSample(state.image, offset, ScaleAndClip(ReadSample(state.image, offset), gainLeft, clippedLeft));
    WriteSample(state.image, offset + kRightSampleOffset,
                ScaleAndClip(ReadSample(state.image, offset + kRightSampleOffset), gainRight, clippedRight));
  });
  state.clippedLeft = clippedLeft;
  state.clippedRight = clippedRight;
}
