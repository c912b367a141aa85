// SPDX-License-Identifier: MIT
// Integer and single-precision vectors of W lanes for the stages' fast
// passes, as GCC and Clang vector extensions: W = 4 (one SSE2, NEON or
// WebAssembly SIMD register; split into plain operations where a target has
// no vector unit) on any target, W = 8 (one AVX2 register) on x86-64
// processors that have AVX2, chosen when a pass runs. Each lane is an ordinary IEEE
// binary32 or int32 operation, rounded on its own, so a lane computes exactly
// what the scalar helpers of exact_math.h compute, whatever W is.
//
// The helpers are forced inline: a pass written once as a template over W is
// compiled for each target by the entry point that instantiates it.
#ifndef QUOBREL_STAGES_LANES_H
#define QUOBREL_STAGES_LANES_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "stages/exact_math.h"

// Which lanes the passes use: the best the processor has, unless a test
// forces a kind. kNoLanes: the emphasis runs its plain serial loop (the
// other passes keep their narrow lanes); kNarrowLaneKind: four lanes;
// kWideLaneKind: eight lanes where the processor has them, else four.
enum LaneKind { kAutomaticLanes, kNoLanes, kNarrowLaneKind, kWideLaneKind };

inline std::atomic<int>& ForcedLaneKind() {
  static std::atomic<int> kind{kAutomaticLanes};
  return kind;
}

inline void ForceLanes(LaneKind kind) { ForcedLaneKind().store(kind, std::memory_order_relaxed); }

inline bool UseLanes() { return ForcedLaneKind().load(std::memory_order_relaxed) != kNoLanes; }

// The instruction set of the four lanes on this target, for reports.
inline const char* NarrowLaneName() {
#if defined(__wasm_simd128__)
  return "simd128";
#elif defined(__SSE2__)
  return "sse2";
#elif defined(__ARM_NEON) && defined(__aarch64__)
  return "neon";
#else
  return "portable";
#endif
}

// The image's samples are little-endian. On a little-endian target (x86,
// ARM, RISC-V, WebAssembly) they are copied straight into lanes; on a
// big-endian one (s390x) every load and store swaps each sample's bytes.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__BYTE_ORDER__)
#define QUOBREL_HAVE_LANES 1
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define QUOBREL_IMAGE_ORDER_IS_HOST 1
#endif

#define QUOBREL_LANE_INLINE inline __attribute__((always_inline))

// The wide entry points: x86-64 Linux, where the processor is asked at run
// time whether it has AVX2.
#if defined(__x86_64__) && defined(__linux__)
#define QUOBREL_WIDE_LANES 1
#define QUOBREL_WIDE_TARGET __attribute__((target("avx2")))
inline bool HaveWideLanes() {
  static const bool wide = __builtin_cpu_supports("avx2");
  return wide;
}
#else
inline bool HaveWideLanes() { return false; }
#endif

// The few AVX2 instructions written out as GCC inline assembly (GCC
// declares their builtins only in files built for AVX2). Clang checks a
// 256-bit operand against the function's own target, so it takes the
// portable forms, which give the same values.
#if defined(QUOBREL_WIDE_LANES) && !defined(__clang__)
#define QUOBREL_WIDE_ASM 1
#endif

inline bool UseWideLanes() {
  const int forced = ForcedLaneKind().load(std::memory_order_relaxed);
  return (forced == kAutomaticLanes || forced == kWideLaneKind) && HaveWideLanes();
}

constexpr int kNarrowLanes = 4;
constexpr int kWideLanes = 8;

template <int W>
struct Lanes {
  typedef std::int32_t Int __attribute__((vector_size(4 * W)));
  typedef std::uint32_t Bits __attribute__((vector_size(4 * W)));
  typedef float Float __attribute__((vector_size(4 * W)));
  typedef std::int16_t Short __attribute__((vector_size(2 * W)));
  typedef std::uint16_t ShortBits __attribute__((vector_size(2 * W)));
  // A whole register of 16-bit samples: 2W of them.
  typedef std::int16_t Words __attribute__((vector_size(4 * W)));
  typedef std::uint16_t WordBits __attribute__((vector_size(4 * W)));
};

// W 16-bit samples between the image's byte order and the host's (the same
// swap both ways; nothing on a little-endian host).
template <int W>
QUOBREL_LANE_INLINE typename Lanes<W>::Short ImageOrderLanes(typename Lanes<W>::Short samples) {
#if defined(QUOBREL_IMAGE_ORDER_IS_HOST)
  return samples;
#else
  const typename Lanes<W>::ShortBits bits = (typename Lanes<W>::ShortBits)samples;
  return (typename Lanes<W>::Short)((typename Lanes<W>::ShortBits)(bits << 8) | (typename Lanes<W>::ShortBits)(bits >> 8));
#endif
}

// Writes count host-order samples to the image, low byte first.
QUOBREL_LANE_INLINE void CopySamplesToImage(std::uint8_t* at, const std::int16_t* samples, std::size_t count) {
#if defined(QUOBREL_IMAGE_ORDER_IS_HOST)
  std::memcpy(at, samples, count * sizeof *samples);
#else
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t bits = static_cast<std::uint16_t>(samples[i]);
    at[2 * i] = static_cast<std::uint8_t>(bits & 0xFFu);
    at[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
  }
#endif
}

// The value as it is, the compiler knowing nothing of where it came from.
// For WebAssembly: LLVM folds a sign extension from 16 bits followed by a
// conversion to single (or a truncation to int32 followed by a narrowing to
// 16 bits) into one conversion between 16-bit lanes and singles, which its
// WebAssembly back end then splits into single lanes; hidden, each stays
// one instruction. Elsewhere nothing.
template <typename Vector>
QUOBREL_LANE_INLINE Vector OpaqueLanes(Vector value) {
#if defined(__wasm__)
  __asm__("" : "+r"(value));
#endif
  return value;
}

template <int W>
QUOBREL_LANE_INLINE typename Lanes<W>::Float ToSingleLanes(typename Lanes<W>::Int value) {
  return __builtin_convertvector(OpaqueLanes(value), typename Lanes<W>::Float);
}

// value / 2^kShift rounded toward zero, as integer division rounds: the
// negative lanes get the divisor less one added before the arithmetic
// shift. (WebAssembly's back end splits a vector division, even by a
// constant, into single lanes; this stays in lanes on every target.)
template <int W, int kShift>
QUOBREL_LANE_INLINE typename Lanes<W>::Int DivideLanesByPowerOfTwo(typename Lanes<W>::Int value) {
  const typename Lanes<W>::Int negative = value >> 31;  // all bits set in the negative lanes
  return (value + (negative & ((1 << kShift) - 1))) >> kShift;
}

// Truncation toward zero; callers keep the lanes inside the int32 range.
// (Opaque: a later narrowing to 16 bits must not be folded into it, which
// the WebAssembly back end would split into single lanes.)
template <int W>
QUOBREL_LANE_INLINE typename Lanes<W>::Int TruncateLanes(typename Lanes<W>::Float value) {
  return OpaqueLanes(__builtin_convertvector(value, typename Lanes<W>::Int));
}

// WebAssembly's conversion from singles to int32 saturates and maps NaN to
// 0, which x86 engines build from about eight instructions around the
// processor's own conversion. The stages convert only values between two
// 16-bit integers, where two shorter forms give the same integers:
//  - WholeLanes: the value rounded toward zero, still a single (one
//    instruction), instead of a conversion to int32 and back. A zero may
//    keep a minus sign there; the stages only add, subtract and multiply it
//    before converting, and so it changes no result.
//  - TruncateSmallLanes: that whole value plus 1.5 * 2^23 is exact for
//    magnitudes below 2^22, and its bits are then 0x4B400000 plus the
//    integer.
#if defined(__wasm_simd128__)
constexpr float kWholeBias = 12582912.0f;  // 1.5 * 2^23
constexpr std::int32_t kWholeBiasBits = 0x4B400000;
#endif

template <int W>
QUOBREL_LANE_INLINE typename Lanes<W>::Float WholeLanes(typename Lanes<W>::Float value) {
#if defined(__wasm_simd128__)
  if constexpr (W == kNarrowLanes) return __builtin_wasm_trunc_f32x4(value);
#endif
  return __builtin_convertvector(TruncateLanes<W>(value), typename Lanes<W>::Float);
}

// Truncation toward zero of lanes of magnitude below 2^22.
template <int W>
QUOBREL_LANE_INLINE typename Lanes<W>::Int TruncateSmallLanes(typename Lanes<W>::Float value) {
#if defined(__wasm_simd128__)
  if constexpr (W == kNarrowLanes) {
    return (typename Lanes<W>::Int)(WholeLanes<W>(value) + kWholeBias) - kWholeBiasBits;
  }
#endif
  return TruncateLanes<W>(value);
}

// The 16-bit store of each lane, sign-extended back: the low 16 bits.
template <int W>
QUOBREL_LANE_INLINE typename Lanes<W>::Int WrapLanesTo16(typename Lanes<W>::Int value) {
  const typename Lanes<W>::Bits shifted = (typename Lanes<W>::Bits)value << 16;
  return (typename Lanes<W>::Int)shifted >> 16;  // arithmetic shift: sign-extends the low half
}

template <int W>
QUOBREL_LANE_INLINE typename Lanes<W>::Int MaxLanes(typename Lanes<W>::Int a, typename Lanes<W>::Int b) {
  const typename Lanes<W>::Int greater = a > b;
  return (a & greater) | (b & ~greater);
}

template <int W>
QUOBREL_LANE_INLINE typename Lanes<W>::Int MinLanes(typename Lanes<W>::Int a, typename Lanes<W>::Int b) {
  const typename Lanes<W>::Int less = a < b;
  return (a & less) | (b & ~less);
}

// W consecutive signed 16-bit samples, sign-extended.
template <int W>
QUOBREL_LANE_INLINE typename Lanes<W>::Int LoadSamples(const std::uint8_t* at) {
  typename Lanes<W>::Short samples;
  std::memcpy(&samples, at, sizeof samples);
#if defined(QUOBREL_WIDE_ASM)
  if constexpr (W == kWideLanes) {
    // One instruction; the compilers' conversion takes four (the AVX2 form
    // is declared only where the whole file is built for AVX2).
    typename Lanes<W>::Int values;
    __asm__("vpmovsxwd %1, %0" : "=x"(values) : "xm"(samples));
    return values;
  }
#endif
  return __builtin_convertvector(ImageOrderLanes<W>(samples), typename Lanes<W>::Int);
}

// 2W consecutive signed 16-bit samples, as they are.
template <int W>
QUOBREL_LANE_INLINE typename Lanes<W>::Words LoadWords(const std::uint8_t* at) {
  typename Lanes<W>::Words samples;
  std::memcpy(&samples, at, sizeof samples);
#if !defined(QUOBREL_IMAGE_ORDER_IS_HOST)
  const typename Lanes<W>::WordBits bits = (typename Lanes<W>::WordBits)samples;
  samples = (typename Lanes<W>::Words)((typename Lanes<W>::WordBits)(bits << 8) | (typename Lanes<W>::WordBits)(bits >> 8));
#endif
  return samples;
}

// Whether any lane of a comparison's mask is set.
template <typename Mask>
QUOBREL_LANE_INLINE bool AnyLanes(Mask mask) {
#if defined(__SSE2__)
  if constexpr (sizeof mask == 16) return __builtin_ia32_pmovmskb128((__attribute__((vector_size(16))) char)mask) != 0;
#endif
#if defined(QUOBREL_WIDE_ASM)
  if constexpr (sizeof mask == 32) {
    // (The AVX form is declared only where the whole file is built for AVX.)
    bool any;
    __asm__("vptest %1, %1" : "=@ccnz"(any) : "x"(mask));
    return any;
  }
#endif
  std::uint64_t parts[sizeof mask / sizeof(std::uint64_t)];
  std::memcpy(parts, &mask, sizeof mask);
  std::uint64_t any = 0;
  for (std::uint64_t part : parts) any |= part;
  return any != 0;
}

// Stores the low 16 bits of W lanes as consecutive samples.
template <int W>
QUOBREL_LANE_INLINE void StoreSamples(std::uint8_t* at, typename Lanes<W>::Int values) {
  const typename Lanes<W>::Short samples =
      ImageOrderLanes<W>(__builtin_convertvector(WrapLanesTo16<W>(values), typename Lanes<W>::Short));
  std::memcpy(at, &samples, sizeof samples);
}

// Stores two vectors of W lanes, each lane inside the 16-bit range, as 2W
// consecutive samples: on x86 by one saturating pack (which changes no
// value inside the range), elsewhere as StoreSamples does.
template <int W>
QUOBREL_LANE_INLINE void StoreSmallSamples(std::uint8_t* at, typename Lanes<W>::Int first,
                                           typename Lanes<W>::Int second) {
#if defined(__SSE2__)
  if constexpr (W == kNarrowLanes) {
    const auto samples = __builtin_ia32_packssdw128(first, second);
    std::memcpy(at, &samples, sizeof samples);
    return;
  }
#endif
#if defined(QUOBREL_WIDE_ASM)
  if constexpr (W == kWideLanes) {
    // The pack interleaves the two vectors' 128-bit halves; the permutation
    // puts them in order. (The AVX2 forms are declared only where the whole
    // file is built for AVX2; the wide entry points are, by their attribute.)
    typename Lanes<W>::Int packed;
    __asm__("vpackssdw %2, %1, %0\n\tvpermq $0xd8, %0, %0" : "=&x"(packed) : "x"(first), "xm"(second));
    std::memcpy(at, &packed, sizeof packed);
    return;
  }
#endif
  StoreSamples<W>(at, first);
  StoreSamples<W>(at + 2 * W, second);
}

// Lanes alternating between a left and a right value, as samples alternate.
template <int W, typename Value, typename Vector>
QUOBREL_LANE_INLINE Vector AlternateLanes(Value left, Value right) {
  Vector lanes;
  for (int lane = 0; lane < W; ++lane) lanes[lane] = lane % 2 == 0 ? left : right;
  return lanes;
}

// Lane by lane: value held between -limit and limit (limit > 0; no lane is
// NaN, so the two choices give the same whatever their rules for NaN and
// zeros). x86 and WebAssembly have an instruction for each; elsewhere they
// are comparisons and selections.
template <int W>
QUOBREL_LANE_INLINE typename Lanes<W>::Float ClampLanes(typename Lanes<W>::Float value,
                                                         typename Lanes<W>::Float limit) {
#if defined(__wasm_simd128__)
  // pmin(a, b) is b < a ? b : a and pmax(a, b) is a < b ? b : a. (The
  // compiler would otherwise make one of the choices a plain min, which
  // engines build from several instructions for its NaN and zero rules.)
  if constexpr (W == kNarrowLanes) return __builtin_wasm_pmax_f32x4(__builtin_wasm_pmin_f32x4(value, limit), -limit);
#elif defined(__SSE__) || defined(QUOBREL_WIDE_LANES)
  // minps(a, b) is a < b ? a : b, maxps(a, b) is a > b ? a : b.
  if constexpr (W == kNarrowLanes) return __builtin_ia32_maxps(__builtin_ia32_minps(value, limit), -limit);
#if defined(QUOBREL_WIDE_ASM)
  // (The AVX forms are declared only where the whole file is built for
  // AVX; the wide entry points are, by their attribute.)
  if constexpr (W == kWideLanes) {
    typename Lanes<W>::Float below, clamped;
    __asm__("vminps %2, %1, %0" : "=x"(below) : "x"(value), "xm"(limit));
    __asm__("vmaxps %2, %1, %0" : "=x"(clamped) : "x"(below), "xm"(-limit));
    return clamped;
  }
#endif
#endif
  const typename Lanes<W>::Float below = value < limit ? value : limit;
  return below > -limit ? below : -limit;
}

// NormalizeSample in W lanes: clamping the product to +-32765 before the
// truncation gives the clipped values exactly. beyond receives the lanes
// that were clipped (all bits set): those the clamp changed.
template <int W>
QUOBREL_LANE_INLINE typename Lanes<W>::Int NormalizeLanes(typename Lanes<W>::Int x, typename Lanes<W>::Float gain,
                                                          typename Lanes<W>::Int& beyond) {
  typedef typename Lanes<W>::Float Float;
  const Float v = ToSingleLanes<W>(x) * gain;
  const Float clamped = ClampLanes<W>(v, Float{} + kNormalizedLimit);
  beyond = v != clamped;
  return TruncateSmallLanes<W>(clamped);
}

#endif

#endif  // QUOBREL_STAGES_LANES_H
