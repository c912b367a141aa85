// SPDX-License-Identifier: MIT
// Named single-precision operations for the stages. Every step of the chain
// is an IEEE binary32 operation rounded on its own, in the written order, and
// every conversion to integer truncates toward zero. Spelling each step as a
// named helper keeps that order visible and keeps a compiler from fusing a
// multiply into an add (the build also forbids contraction).
#ifndef QUOBREL_STAGES_EXACT_MATH_H
#define QUOBREL_STAGES_EXACT_MATH_H

#include <cstdint>

inline float ToSingle(std::int32_t value) { return static_cast<float>(value); }

inline float MultiplySingle(float a, float b) { return a * b; }

inline float AddSingle(float a, float b) { return a + b; }

inline float DivideSingle(float a, float b) { return a / b; }

// Truncation toward zero; callers keep the value inside the int32 range.
inline std::int32_t TruncateToInt(float value) { return static_cast<std::int32_t>(value); }

// The 16-bit store of a value that wraps (two's complement, low 16 bits).
inline std::int16_t WrapTo16(std::int32_t value) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
}

// (target - memory) * coefficient + memory, each step rounded on its own and
// the sum truncated toward zero: one step of an exponential smoother.
inline std::int32_t SmoothTowards(std::int32_t target, std::int32_t memory, float coefficient) {
  const float step = MultiplySingle(ToSingle(target - memory), coefficient);
  return TruncateToInt(AddSingle(step, ToSingle(memory)));
}

// The peak normalization of one sample: x * gain in single precision; a
// product beyond +-32765 is clipped there, the rest truncated toward zero.
constexpr float kNormalizedLimit = 32765.0f;

inline bool IsBeyondLimit(float v) { return v < -kNormalizedLimit || v > kNormalizedLimit; }

inline std::int32_t NormalizeSample(std::int16_t x, float gain) {
  const float v = MultiplySingle(ToSingle(x), gain);
  if (v < -kNormalizedLimit) return -static_cast<std::int32_t>(kNormalizedLimit);
  if (v > kNormalizedLimit) return static_cast<std::int32_t>(kNormalizedLimit);
  return TruncateToInt(v);
}

#endif  // QUOBREL_STAGES_EXACT_MATH_H
