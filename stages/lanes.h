// Four-lane integer and single-precision vectors for the stages' fast
// passes, as GCC and Clang vector extensions: one SSE2 or NEON register a
// vector, and plain code where the target has none. (Wider generic vectors
// are split badly on SSE2-only targets.) Each lane is an ordinary IEEE binary32 or int32
// operation, rounded on its own, so a lane computes exactly what the scalar
// helpers of exact_math.h compute.
#ifndef QUOBREL_STAGES_LANES_H
#define QUOBREL_STAGES_LANES_H

#include <cstdint>
#include <cstring>

#include "stages/exact_math.h"

// Samples are loaded straight into lanes, so the fast passes need a
// little-endian target (x86 and ARM as used here); others run the plain loops.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__BYTE_ORDER__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define QUOBREL_HAVE_LANES 1

constexpr int kLaneCount = 4;

// A hot loop built twice where the loader can choose at start: for any
// x86-64, and for processors with AVX2 (the same lane arithmetic, in fewer
// instructions). Results are the same either way.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__)
#define QUOBREL_ALSO_FOR_AVX2 __attribute__((target_clones("avx2", "default")))
#else
#define QUOBREL_ALSO_FOR_AVX2
#endif

typedef std::int32_t LaneInt __attribute__((vector_size(16)));
typedef std::uint32_t LaneBits __attribute__((vector_size(16)));
typedef float LaneFloat __attribute__((vector_size(16)));
typedef std::int16_t LaneShort __attribute__((vector_size(8)));

inline LaneInt LaneSplat(std::int32_t value) { return LaneInt{} + value; }
inline LaneFloat LaneSplat(float value) { return LaneFloat{} + value; }

inline LaneFloat LaneToSingle(LaneInt value) { return __builtin_convertvector(value, LaneFloat); }

// Truncation toward zero; callers keep the lanes inside the int32 range.
inline LaneInt LaneTruncate(LaneFloat value) { return __builtin_convertvector(value, LaneInt); }

// The 16-bit store of each lane, sign-extended back: the low 16 bits.
inline LaneInt LaneWrapTo16(LaneInt value) {
  const LaneBits shifted = (LaneBits)value << 16;
  return (LaneInt)shifted >> 16;  // arithmetic shift: sign-extends the low half
}

// Lane by lane: when is true, else otherwise (bit masks from comparisons).
inline LaneFloat LaneSelect(LaneInt when, LaneFloat is, LaneFloat otherwise) {
  const LaneInt bits = ((LaneInt)is & when) | ((LaneInt)otherwise & ~when);
  return (LaneFloat)bits;
}

inline LaneInt LaneMax(LaneInt a, LaneInt b) {
  const LaneInt greater = a > b;
  return (a & greater) | (b & ~greater);
}

inline LaneInt LaneMin(LaneInt a, LaneInt b) {
  const LaneInt less = a < b;
  return (a & less) | (b & ~less);
}

// Four consecutive signed 16-bit samples, sign-extended.
inline LaneInt LoadSamples(const std::uint8_t* at) {
  LaneShort samples;
  std::memcpy(&samples, at, sizeof samples);
  return __builtin_convertvector(samples, LaneInt);
}

// Stores the low 16 bits of four lanes as consecutive samples.
inline void StoreSamples(std::uint8_t* at, LaneInt values) {
  const LaneShort samples = __builtin_convertvector(LaneWrapTo16(values), LaneShort);
  std::memcpy(at, &samples, sizeof samples);
}

// NormalizeSample in four lanes: clamping the product to +-32765 before the
// truncation gives the clipped values exactly. beyond receives the lanes
// that were clipped (all bits set).
inline LaneInt LaneNormalize(LaneInt x, LaneFloat gain, LaneInt& beyond) {
  const LaneFloat limit = LaneSplat(kNormalizedLimit);
  const LaneFloat v = LaneToSingle(x) * gain;
  const LaneInt below = v < -limit;
  const LaneInt above = v > limit;
  beyond = below | above;
  return LaneTruncate(LaneSelect(below, -limit, LaneSelect(above, limit, v)));
}

#endif

#endif  // QUOBREL_STAGES_LANES_H
