// High-frequency emphasis: the improvement step of the chain.
//
// Each channel passes through a two-stage smoother with the coefficient 0.6.
// The second stage keeps the previous difference d (not its own output) as
// its memory, so it smooths toward the first stage's output starting from d;
// a textbook cascade would keep its output and give other results. The
// emphasized sample is the difference plus 1/64 of the input:
// y = x / 64 - d / 64 + d. Steady content drops to about 0.30 of its level,
// the fastest alternation rises to about 1.23; differences and outputs wrap
// to 16 bits with no clipping, so full-scale square waves flip sign.
//
// Reads: the image. Writes: smoothLeft/Right and memoLeft/Right (starting
// from 0), every frame of the image. The two channels never mix; the stage
// neither reads nor changes the LevelRegisters.
#include <cstdint>

#include "engine/sample_image.h"
#include "stages/exact_math.h"
#include "stages/stages.h"

static constexpr float kEmphasisCoefficient = 0.6f;  // 0x3f19999a
static constexpr std::int32_t kInputShare = 64;       // 1/64 of the input is added back

// One sample through one channel's smoother; returns the emphasized value.
static std::int32_t EmphasizeSample(std::int16_t x, std::int16_t& smooth, std::int16_t& memo) {
  smooth = WrapTo16(SmoothTowards(x, smooth, kEmphasisCoefficient));
  const std::int32_t t = SmoothTowards(smooth, memo, kEmphasisCoefficient);
  const std::int16_t d = WrapTo16(x - t);
  memo = d;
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
