// SPDX-License-Identifier: MIT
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
// Speed: the smoother is a serial recurrence, but its whole state is two
// 16-bit values and it forgets its past within a few dozen samples. So a
// long image is cut into chunks of sixteen segments, and all 32 channel
// segments of a chunk run side by side in vector lanes, each from a state
// guessed by running the frames just before it. The frames reach the lanes
// through rows, sixteen steps of every segment at a time, by W x W
// transpositions of whole frames in registers (W = 8 with AVX2, else 4),
// the bias subtracted and the first normalization applied on the way in;
// a register then holds one step of W segments, both channels, and a step
// runs every such register of the row (two or four), their recurrences
// independent, so the processor overlaps them and a thread waits for its
// arithmetic rather than for each rounding in turn. The differences and
// the outputs are taken in 16-bit samples, both channels at once, which
// wraps them as the serial form does. The lanes read the image and
// rewrite it in place, keeping a copy of the prepared input as they read
// it. Then each segment is run again, one sample at a time, from the
// true state that its predecessor ended in,
// until that run reaches the very state the guess had reached at the same
// sample (usually at once: the warm-up's guess is mostly the truth
// already): from there on the two agree exactly. A segment whose guess
// never meets the truth within the checked stretch is run serially to its
// end. The last chunk's segments are shorter (whole rows of sixteen steps,
// down to sixteen frames); fewer than 256 frames left run serially. The
// result is the serial result, bit for bit.
//
// On several threads, the chunks of a round (up to eight per thread) run at once,
// each with its first segment from a guessed state too, and are repaired as
// if the guesses were true. Each reads a copy of its input, taken as it
// starts, and writes its results straight into the image. Then, chunk after
// chunk, each lane whose assumed state turns out not to be the true one is
// repaired again from the truth, from the copy (and at least as far as its
// first repair went), which is again a few dozen samples a lane.
//
// Reads: the image; when the run fuses passes, the pending DC bias and the
// first normalization's gains. Writes: smoothLeft/Right and memoLeft/Right
// (starting from 0), every frame of the image; clears the pending figures.
// The two channels never mix; the stage neither reads nor changes the
// LevelRegisters. The vector path needs a scratch area of 288 KiB (on
// several threads, that much per chunk of a round: up to 2.3 MiB per
// thread, at most a sixteenth of the image beyond 288 KiB per thread);
// without it the stage runs serially.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/sample_image.h"
#include "engine/work_pool.h"
#include "stages/exact_math.h"
#include "stages/lanes.h"
#include "stages/stages.h"

static constexpr float kEmphasisCoefficient = 0.6f;  // 0x3f19999a
static constexpr std::int32_t kInputShare = 64;       // 1/64 of the input is added back
static constexpr int kInputShareShift = 6;              // kInputShare as a power of two
static_assert((1 << kInputShareShift) == kInputShare, "the lanes divide by kInputShare with a shift");

// The smoother's state for one channel.
struct SmootherState {
  std::int16_t smooth;
  std::int16_t memo;
};

// How a raw sample becomes the emphasis' input: the pending DC bias and the
// first normalization, when the run fused them into this pass.
struct InputTransform {
  std::int32_t bias[2];
  float gain[2];
  bool normalize;
};

static std::int32_t PrepareInput(std::int16_t raw, const InputTransform& input, int channel) {
  const std::int16_t x = WrapTo16(raw - input.bias[channel]);
  return input.normalize ? NormalizeSample(x, input.gain[channel]) : x;
}

// One sample through one channel's smoother; returns the emphasized value.
static std::int32_t EmphasizeSample(std::int32_t x, SmootherState& state) {
  state.smooth = WrapTo16(SmoothTowards(x, state.smooth, kEmphasisCoefficient));
  const std::int32_t t = SmoothTowards(state.smooth, state.memo, kEmphasisCoefficient);
  const std::int16_t d = WrapTo16(x - t);
  state.memo = d;
  return x / kInputShare - d / kInputShare + d;
}

static void EmphasizeSerially(SampleImage& image, std::uint64_t fromFrame, std::uint64_t toFrame,
                              SmootherState* channels, const InputTransform& input) {
  for (std::uint64_t frame = fromFrame; frame < toFrame; ++frame) {
    const std::uint64_t offset = FrameOffset(frame);
    for (int channel = 0; channel < 2; ++channel) {
      const std::uint64_t at = offset + static_cast<std::uint64_t>(channel) * kRightSampleOffset;
      WriteSample(image, at, EmphasizeSample(PrepareInput(ReadSample(image, at), input, channel), channels[channel]));
    }
  }
}

#if defined(QUOBREL_HAVE_LANES)

static constexpr int kSegments = 16;                        // per chunk, side by side
static constexpr int kLanes = 2 * kSegments;                // a lane per channel segment
static constexpr std::uint64_t kSegmentFrames = 4080;       // of a whole chunk's segments
static constexpr std::uint64_t kChunkFrames = kSegments * kSegmentFrames;
static constexpr std::uint64_t kBlockSteps = 16;            // steps turned into rows at a time
static constexpr std::uint64_t kShortestChunk = kSegments * kBlockSteps;
static constexpr std::uint64_t kWarmUpFrames = 64;          // run before a segment to guess its state
static constexpr std::uint64_t kCheckedSteps = 256;         // states kept for meeting the truth
static constexpr std::uint64_t kPrefetchBytes = 8 * kBlockSteps * kFrameBytes;  // asked for 8 blocks ahead
static constexpr std::uint64_t kSlotsPerThread = 8;         // chunks of a round per thread, at most
static constexpr std::uint64_t kChunksPerSlot = 16;         // beyond one per thread, slots take 1/16 of the image
static_assert(kSegmentFrames % kBlockSteps == 0 && kWarmUpFrames % kBlockSteps == 0 &&
                  kCheckedSteps % kBlockSteps == 0 && kSegments % 4 == 0 && kBlockSteps % 4 == 0,
              "segments, warm-up and trace are whole blocks; blocks are whole 4 x 4 squares of frames");

// The lanes' states over the first steps of a chunk, to meet the truth:
// [step][channel][segment].
struct LaneTrace {
  std::int16_t smooth[kCheckedSteps][2][kSegments];
  std::int16_t memo[kCheckedSteps][2][kSegments];
};

// Where one chunk is read and written: output points at its first frame in
// the image, which the lanes read and rewrite in place; input at a copy of
// its input, prepared (the bias subtracted, the first normalization
// applied), that the lanes take as they read (the first segment's warm-up
// frames lie just before it, as they are), which the repairs read. Each of
// its kSegments segments is segmentFrames long.
struct ChunkFrames {
  std::uint8_t* input;
  std::uint8_t* output;
  std::uint64_t segmentFrames;
};

// The lanes' state: group g of W segments from segment g * W on has a
// register per channel, lane i holding segment g * W + i (a lane is named
// 2s + c elsewhere: channel c of segment s). The memories are held as
// singles: they are 16-bit integers, which binary32 holds exactly, so
// x - smooth computed in single precision is the exact integer difference,
// as the serial form's conversion of it gives.
template <int W>
struct LaneStates {
  static constexpr std::size_t kGroups = static_cast<std::size_t>(kSegments / W);
  typename Lanes<W>::Float smooth[kGroups][2];
  typename Lanes<W>::Float memo[kGroups][2];
};

// Rows: row i of a block holds step `from + i` of every segment, one frame
// (left, right: 32 bits) per segment, so that W consecutive frames of a
// row are one register of frames, split by shifts into a register of
// lefts and one of rights. Frames move between the segments and the rows
// whole, W segments by W steps at a time (a W x W transposition of 32-bit
// frames in registers, its own inverse).
typedef std::uint32_t BlockRows[kBlockSteps][kSegments];

// A register of W frames from memory at any alignment, and back, as one
// load or store. (A copy of its bytes may be split into 16-byte moves,
// and a later full-width load of them would wait for both to land.)
template <int W>
QUOBREL_LANE_INLINE typename Lanes<W>::Bits LoadFrames(const void* at) {
  typedef typename Lanes<W>::Bits __attribute__((aligned(1), may_alias)) AnyBits;
  return *static_cast<const AnyBits*>(at);
}

template <int W>
QUOBREL_LANE_INLINE void StoreFrames(void* at, typename Lanes<W>::Bits frames) {
  typedef typename Lanes<W>::Bits __attribute__((aligned(1), may_alias)) AnyBits;
  *static_cast<AnyBits*>(at) = frames;
}

template <int W>
QUOBREL_LANE_INLINE void TransposeFrames(typename Lanes<W>::Bits* r) {
  typedef typename Lanes<W>::Bits Bits;
  if constexpr (W == kNarrowLanes) {
    const Bits ab0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
    const Bits ab1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
    const Bits cd0 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
    const Bits cd1 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
    r[0] = __builtin_shufflevector(ab0, cd0, 0, 1, 4, 5);
    r[1] = __builtin_shufflevector(ab0, cd0, 2, 3, 6, 7);
    r[2] = __builtin_shufflevector(ab1, cd1, 0, 1, 4, 5);
    r[3] = __builtin_shufflevector(ab1, cd1, 2, 3, 6, 7);
  } else {
    // Pairs interleaved, then pairs of pairs, within each 128-bit half;
    // then the halves exchanged.
    Bits t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
      t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
      t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int i = 0; i < 8; i += 4) {
      for (int k = 0; k < 2; ++k) {
        u[i + 2 * k] = __builtin_shufflevector(t[i + k], t[i + k + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[i + 2 * k + 1] = __builtin_shufflevector(t[i + k], t[i + k + 2], 2, 3, 10, 11, 6, 7, 14, 15);
      }
    }
    for (int i = 0; i < 4; ++i) {
      r[i] = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
      r[i + 4] = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
  }
}

// The pending DC bias and first normalization in lanes, set up once a
// chunk: the bias as it is subtracted from a whole frame, sample by sample
// (the left's in the low 16 bits, the right's in the high 16).
template <int W>
struct LaneInput {
  typename Lanes<W>::Bits bias;
  typename Lanes<W>::Float gain[2];
};

template <int W>
QUOBREL_LANE_INLINE LaneInput<W> SpreadInput(const InputTransform& input) {
  LaneInput<W> lanes;
  lanes.bias = typename Lanes<W>::Bits{} + ((static_cast<std::uint32_t>(input.bias[0]) & 0xFFFFu) |
                                            (static_cast<std::uint32_t>(input.bias[1]) << 16));
  lanes.gain[0] = typename Lanes<W>::Float{} + input.gain[0];
  lanes.gain[1] = typename Lanes<W>::Float{} + input.gain[1];
  return lanes;
}

// W frames in the host's order: each a 32-bit value with the left sample in
// its low half, the right in its high half (a byte swap on a big-endian
// host, nothing elsewhere).
template <int W>
QUOBREL_LANE_INLINE typename Lanes<W>::Bits HostFrames(typename Lanes<W>::Bits frames) {
#if defined(QUOBREL_IMAGE_ORDER_IS_HOST)
  return frames;
#else
  return (frames >> 24) | ((frames >> 8) & 0xFF00u) | ((frames << 8) & 0xFF0000u) | (frames << 24);
#endif
}

// Frames as 2W 16-bit samples and back: sample by sample arithmetic wraps
// each to 16 bits on its own, as WrapTo16 does.
template <int W>
QUOBREL_LANE_INLINE typename Lanes<W>::WordBits AsSamples(typename Lanes<W>::Bits frames) {
  return (typename Lanes<W>::WordBits)frames;
}

template <int W>
QUOBREL_LANE_INLINE typename Lanes<W>::Bits AsFrames(typename Lanes<W>::WordBits samples) {
  return (typename Lanes<W>::Bits)samples;
}

// A channel of W frames: the low 16 bits (left) or the high 16 bits (right)
// of each, sign-extended.
template <int W>
QUOBREL_LANE_INLINE typename Lanes<W>::Int LeftOf(typename Lanes<W>::Bits frames) {
  return (typename Lanes<W>::Int)(frames << 16) >> 16;
}

template <int W>
QUOBREL_LANE_INLINE typename Lanes<W>::Int RightOf(typename Lanes<W>::Bits frames) {
  return (typename Lanes<W>::Int)frames >> 16;
}

// Two channels' lanes into W frames: the low 16 bits of each. With AVX2 one
// blend of 16-bit samples (the 16-bit view's sample 2i is the low half of
// frame i on this little-endian host); elsewhere a mask, a shift and an or
// (SSE2 has no such blend, and a compiler builds the shuffle from single
// samples there).
template <int W>
QUOBREL_LANE_INLINE typename Lanes<W>::Bits JoinFrames(typename Lanes<W>::Int left, typename Lanes<W>::Int right) {
  typedef typename Lanes<W>::Bits Bits;
#if defined(QUOBREL_WIDE_LANES)
  if constexpr (W == kWideLanes) {
    typedef typename Lanes<W>::WordBits WordBits;
    return (Bits)__builtin_shufflevector((WordBits)left, (WordBits)((Bits)right << 16), 0, 17, 2, 19, 4, 21, 6, 23, 8,
                                         25, 10, 27, 12, 29, 14, 31);
  }
#endif
  return ((Bits)left & 0xFFFFu) | ((Bits)right << 16);
}

// Each 16-bit sample divided by kInputShare, rounded toward zero as integer
// division rounds: the negative ones get the divisor less one added before
// the arithmetic shift (no sum leaves the 16-bit range).
template <int W>
QUOBREL_LANE_INLINE typename Lanes<W>::WordBits ShareOf(typename Lanes<W>::WordBits samples) {
  typedef typename Lanes<W>::Words Words;
#if defined(QUOBREL_WIDE_ASM)
  if constexpr (W == kWideLanes) {
    // The magnitude's quotient given the sample's sign back (a magnitude of
    // 32768 is 0x8000 unsigned, whose quotient 512 stays exact); the AVX2
    // forms are declared only where the whole file is built for AVX2.
    typename Lanes<W>::WordBits quotient;
    __asm__("vpabsw %1, %0\n\tvpsrlw $6, %0, %0\n\tvpsignw %1, %0, %0" : "=&x"(quotient) : "x"(samples));
    return quotient;
  }
#endif
  const Words negative = (Words)samples >> 15;  // all bits set in the negative samples
  return (typename Lanes<W>::WordBits)(((Words)(samples + (typename Lanes<W>::WordBits)(negative & (kInputShare - 1)))) >>
                                       kInputShareShift);
}

// The smoother's state rounded toward zero, still a single: one
// instruction with AVX (whose form is declared only where the whole file
// is built for AVX; the wide entry points are, by their attribute). A zero
// may keep a minus sign there, as WholeLanes says.
template <int W>
QUOBREL_LANE_INLINE typename Lanes<W>::Float WholeStateLanes(typename Lanes<W>::Float value) {
#if defined(QUOBREL_WIDE_ASM)
  if constexpr (W == kWideLanes) {
    typename Lanes<W>::Float whole;
    __asm__("vroundps $11, %1, %0" : "=x"(whole) : "x"(value));  // toward zero, no inexact signal
    return whole;
  }
#endif
  return WholeLanes<W>(value);
}

// PrepareInput in W lanes for both channels of W frames (each a 32-bit
// value, left in the low half, as HostFrames gives them), the result in
// the same form. The bias is subtracted sample by sample in 16-bit
// samples, which wraps each difference as WrapTo16 does; a normalized
// sample lies within +-32765, so its low 16 bits are the whole of it.
template <int W, bool kNormalize>
QUOBREL_LANE_INLINE typename Lanes<W>::Bits PrepareFrames(typename Lanes<W>::Bits frames, const LaneInput<W>& input) {
  const typename Lanes<W>::Bits x = AsFrames<W>(AsSamples<W>(frames) - AsSamples<W>(input.bias));
  if (!kNormalize) return x;
  typename Lanes<W>::Int beyond;
  return JoinFrames<W>(NormalizeLanes<W>(LeftOf<W>(x), input.gain[0], beyond),
                       NormalizeLanes<W>(RightOf<W>(x), input.gain[1], beyond));
}

// EmphasizeSample in W lanes for both channels of W prepared frames (in
// the host's order); returns the emphasized frames in the image's order.
// Neither memory can leave the 16-bit range (each is truncated from a
// value between two 16-bit values), so x - t, whose 16-bit wrap is d, is
// the sample-by-sample difference of the two channels' x and t in 16-bit
// samples; and as the result is wrapped to 16 bits too, x / 64 - d / 64 + d
// is taken in 16-bit samples. The smoothers run in singles: the memories
// are 16-bit integers, which binary32 holds exactly, so x - smooth computed
// in single precision is the exact integer difference, as the serial
// form's conversion of it gives.
template <int W>
QUOBREL_LANE_INLINE typename Lanes<W>::Bits EmphasizeFrames(typename Lanes<W>::Bits x, typename Lanes<W>::Float* smooth,
                                                            typename Lanes<W>::Float* memo) {
  typedef typename Lanes<W>::Int Int;
  typedef typename Lanes<W>::Float Float;
  typedef typename Lanes<W>::Bits Bits;
  const Float k = Float{} + kEmphasisCoefficient;
  const Int channel[2] = {LeftOf<W>(x), RightOf<W>(x)};
  Int t[2];
  for (int c = 0; c < 2; ++c) {
    const Float xf = ToSingleLanes<W>(channel[c]);
    smooth[c] = WholeStateLanes<W>((xf - smooth[c]) * k + smooth[c]);
    t[c] = TruncateSmallLanes<W>((smooth[c] - memo[c]) * k + memo[c]);
  }
  const Bits d = AsFrames<W>(AsSamples<W>(x) - AsSamples<W>(JoinFrames<W>(t[0], t[1])));
  memo[0] = ToSingleLanes<W>(LeftOf<W>(d));
  memo[1] = ToSingleLanes<W>(RightOf<W>(d));
  const auto samples = ShareOf<W>(AsSamples<W>(x)) - ShareOf<W>(AsSamples<W>(d)) + AsSamples<W>(d);
  return HostFrames<W>(AsFrames<W>(samples));
}

// Steps `from` to from + kBlockSteps - 1 of every segment into rows, or
// (kToFrames) the rows back into the segments: segment s starts at
// segments[s]. Going into rows, each frame is prepared (PrepareFrames) on
// the way, so that the rows hold the emphasis' inputs in the host's order;
// where copy is given, the prepared frames are also copied there in the
// image's order, segment s at copy + s * segmentBytes. Coming back, the
// rows hold outputs in the image's order. A row's W frames of a group are
// moved as one register, as the lanes load and store them (a load that
// spans two smaller stores still in flight would wait for both to land).
// Each segment's frames a few blocks ahead are asked for as a block starts:
// sixteen streams at once are more than the processor's own prefetching
// follows in time.
template <int W, bool kToFrames, bool kNormalize = false>
QUOBREL_LANE_INLINE void MoveBlock(std::uint8_t* const* segments, std::uint8_t* copy, std::uint64_t segmentBytes,
                                   std::uint64_t from, BlockRows& rows, const LaneInput<W>* prepare = nullptr) {
  typedef typename Lanes<W>::Bits Bits;
  static_assert(kBlockSteps % W == 0 && kSegments % W == 0, "a block is whole W x W squares of frames");
  for (std::uint64_t step = 0; step < kBlockSteps; step += W) {
    const std::uint64_t offset = (from + step) * kFrameBytes;
    for (int group = 0; group < kSegments; group += W) {
      Bits r[static_cast<std::size_t>(W)];
      for (int i = 0; i < W; ++i) {
        if (kToFrames) {
          r[i] = LoadFrames<W>(&rows[step + static_cast<std::uint64_t>(i)][group]);
        } else {
          const int segment = group + i;
          if (step == 0) __builtin_prefetch(segments[segment] + offset + kPrefetchBytes, 1);
          r[i] = PrepareFrames<W, kNormalize>(HostFrames<W>(LoadFrames<W>(segments[segment] + offset)), *prepare);
          if (copy != nullptr) {
            StoreFrames<W>(copy + static_cast<std::uint64_t>(segment) * segmentBytes + offset, HostFrames<W>(r[i]));
          }
        }
      }
      TransposeFrames<W>(r);
      for (int i = 0; i < W; ++i) {
        if (kToFrames) {
          StoreFrames<W>(segments[group + i] + offset, r[i]);
        } else {
          StoreFrames<W>(&rows[step + static_cast<std::uint64_t>(i)][group], r[i]);
        }
      }
    }
  }
}

// The low 16 bits of each lane (a wrap, the same on every target).
template <int W>
QUOBREL_LANE_INLINE typename Lanes<W>::Short NarrowLanes(typename Lanes<W>::Int values) {
  return (typename Lanes<W>::Short)__builtin_convertvector((typename Lanes<W>::Bits)values, typename Lanes<W>::ShortBits);
}

template <int W>
QUOBREL_LANE_INLINE void TraceLanes(std::int16_t (*row)[kSegments], const typename Lanes<W>::Float (*values)[2]) {
  for (int g = 0; g < kSegments / W; ++g) {
    for (int channel = 0; channel < 2; ++channel) {
      const typename Lanes<W>::Short samples = NarrowLanes<W>(TruncateSmallLanes<W>(values[g][channel]));
      std::memcpy(&row[channel][g * W], &samples, sizeof samples);
    }
  }
}

// One block of rows through the lanes, every register of lanes of a row
// side by side (their recurrences are independent, so the processor
// overlaps them), each output replacing its input; the states after each
// step go to trace when it is given.
template <int W>
QUOBREL_LANE_INLINE void EmphasizeRows(BlockRows& rows, LaneStates<W>& lanes, LaneTrace* trace, std::uint64_t from) {
  typedef typename Lanes<W>::Bits Bits;
  constexpr int kGroups = kSegments / W;
  for (std::uint64_t step = 0; step < kBlockSteps; ++step) {
    for (int g = 0; g < kGroups; ++g) {
      const Bits frames = LoadFrames<W>(&rows[step][g * W]);
      StoreFrames<W>(&rows[step][g * W], EmphasizeFrames<W>(frames, lanes.smooth[g], lanes.memo[g]));
    }
    if (trace != nullptr) {
      TraceLanes<W>(trace->smooth[from + step], lanes.smooth);
      TraceLanes<W>(trace->memo[from + step], lanes.memo);
    }
  }
}

// The vector part of a chunk: every segment side by side from its guessed
// state (the first from its true state when channels is given), keeping the
// first states to compare with; start receives the first segment's starting
// state and guessed each lane's state at the end.
template <int W, bool kNormalize>
QUOBREL_LANE_INLINE void RunLanesWith(const ChunkFrames& chunk, const SmootherState* channels,
                                      const InputTransform& input, LaneTrace& trace, SmootherState* start,
                                      SmootherState* guessed) {
  typedef typename Lanes<W>::Float Float;
  constexpr int kGroups = kSegments / W;
  const LaneInput<W> prepare = SpreadInput<W>(input);
  const std::uint64_t segmentBytes = chunk.segmentFrames * kFrameBytes;
  LaneStates<W> lanes;
  for (int g = 0; g < kGroups; ++g) {
    for (int channel = 0; channel < 2; ++channel) lanes.smooth[g][channel] = lanes.memo[g][channel] = Float{};
  }
  BlockRows rows;

  // Guess each segment's state from the frames just before it: the first
  // segment's from the copy's (another thread may be writing the image's),
  // the others' from the image. The first segment's lanes take part but
  // then take their true state, if known.
  std::uint8_t* segments[kSegments];
  segments[0] = chunk.input - kWarmUpFrames * kFrameBytes;
  for (int segment = 1; segment < kSegments; ++segment) {
    segments[segment] = chunk.output + static_cast<std::uint64_t>(segment) * segmentBytes - kWarmUpFrames * kFrameBytes;
  }
  for (std::uint64_t from = 0; from < kWarmUpFrames; from += kBlockSteps) {
    MoveBlock<W, false, kNormalize>(segments, nullptr, segmentBytes, from, rows, &prepare);
    EmphasizeRows<W>(rows, lanes, nullptr, 0);
  }
  for (int channel = 0; channel < 2; ++channel) {
    if (channels != nullptr) {
      lanes.smooth[0][channel][0] = ToSingle(channels[channel].smooth);
      lanes.memo[0][channel][0] = ToSingle(channels[channel].memo);
    }
    start[channel].smooth = static_cast<std::int16_t>(lanes.smooth[0][channel][0]);
    start[channel].memo = static_cast<std::int16_t>(lanes.memo[0][channel][0]);
  }

  for (int segment = 0; segment < kSegments; ++segment) {
    segments[segment] = chunk.output + static_cast<std::uint64_t>(segment) * segmentBytes;
  }
  for (std::uint64_t from = 0; from < chunk.segmentFrames; from += kBlockSteps) {
    MoveBlock<W, false, kNormalize>(segments, chunk.input, segmentBytes, from, rows, &prepare);
    EmphasizeRows<W>(rows, lanes, from < kCheckedSteps ? &trace : nullptr, from);
    MoveBlock<W, true>(segments, nullptr, segmentBytes, from, rows);
  }
  for (int lane = 0; lane < kLanes; ++lane) {
    const int segment = lane / 2, channel = lane % 2;
    guessed[lane].smooth = static_cast<std::int16_t>(lanes.smooth[segment / W][channel][segment % W]);
    guessed[lane].memo = static_cast<std::int16_t>(lanes.memo[segment / W][channel][segment % W]);
  }
}

template <int W>
QUOBREL_LANE_INLINE void RunLanesOf(const ChunkFrames& chunk, const SmootherState* channels,
                                    const InputTransform& input, LaneTrace& trace, SmootherState* start,
                                    SmootherState* guessed) {
  if (input.normalize) {
    RunLanesWith<W, true>(chunk, channels, input, trace, start, guessed);
  } else {
    RunLanesWith<W, false>(chunk, channels, input, trace, start, guessed);
  }
}

static void RunNarrowLanes(const ChunkFrames& chunk, const SmootherState* channels, const InputTransform& input,
                           LaneTrace& trace, SmootherState* start, SmootherState* guessed) {
  RunLanesOf<kNarrowLanes>(chunk, channels, input, trace, start, guessed);
}

#if defined(QUOBREL_WIDE_LANES)
QUOBREL_WIDE_TARGET static void RunWideLanes(const ChunkFrames& chunk, const SmootherState* channels,
                                             const InputTransform& input, LaneTrace& trace, SmootherState* start,
                                             SmootherState* guessed) {
  RunLanesOf<kWideLanes>(chunk, channels, input, trace, start, guessed);
}
#endif

static void RunLanes(const ChunkFrames& chunk, const SmootherState* channels, const InputTransform& input,
                     LaneTrace& trace, SmootherState* start, SmootherState* guessed, bool wide) {
#if defined(QUOBREL_WIDE_LANES)
  if (wide) return RunWideLanes(chunk, channels, input, trace, start, guessed);
#endif
  (void)wide;
  RunNarrowLanes(chunk, channels, input, trace, start, guessed);
}

static bool SameState(const SmootherState& a, const SmootherState& b) {
  return a.smooth == b.smooth && a.memo == b.memo;
}

static std::int16_t LoadSample(const std::uint8_t* at) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] | at[1] << 8));
}

static void PutSample(std::uint8_t* at, std::int32_t value) {
  at[0] = static_cast<std::uint8_t>(value & 0xff);
  at[1] = static_cast<std::uint8_t>((value >> 8) & 0xff);
}

// Runs one lane of a chunk again, a sample at a time, from the true state
// `truth`, rewriting its outputs, until it reaches the state the lanes had
// at the same sample (but not before `atLeast` outputs are rewritten): from
// there on the lanes' outputs are right, and truth becomes laneEnd, the
// lane's state at the end. A run that never meets the lanes goes on to the
// segment's end. Returns how many outputs it rewrote.
static std::uint64_t RepairLane(const ChunkFrames& chunk, int lane, const LaneTrace& trace, const SmootherState& laneEnd, std::uint64_t atLeast,
                                SmootherState& truth) {
  const int segment = lane / 2, channel = lane % 2;
  const std::uint64_t first = static_cast<std::uint64_t>(segment) * chunk.segmentFrames * kFrameBytes +
                              static_cast<std::uint64_t>(channel) * kRightSampleOffset;
  const std::uint64_t checked = chunk.segmentFrames < kCheckedSteps ? chunk.segmentFrames : kCheckedSteps;
  for (std::uint64_t step = 0; step < chunk.segmentFrames; ++step) {
    const std::uint64_t at = first + step * kFrameBytes;
    PutSample(chunk.output + at, EmphasizeSample(LoadSample(chunk.input + at), truth));
    if (step < checked && step + 1 >= atLeast && truth.smooth == trace.smooth[step][channel][segment] &&
        truth.memo == trace.memo[step][channel][segment]) {
      truth = laneEnd;  // met the guess: the rest of the lane is right
      return step + 1;
    }
  }
  return chunk.segmentFrames;
}

// A chunk run from guessed states, reading a copy of its input and writing
// its results straight into the image: its outputs repaired as if the
// guess for its first segment were true (or from the true state, when it
// is known), and what is needed to repair them again once the true state
// is known.
struct ChunkSlot {
  std::uint8_t input[(kWarmUpFrames + kChunkFrames) * kFrameBytes];  // the warm-up's frames, then the chunk's
  LaneTrace trace;
  SmootherState laneEnd[kLanes];    // each lane's state at the end of the vector run
  SmootherState assumed[kLanes];    // the state each lane's outputs were repaired from
  SmootherState repaired[kLanes];   // and the state that repair ended in
  std::uint64_t rewritten[kLanes];  // outputs that repair rewrote
};

static ChunkFrames SlotFrames(SampleImage& image, std::uint64_t firstFrame, std::uint64_t segmentFrames,
                              ChunkSlot& slot) {
  return ChunkFrames{slot.input + kWarmUpFrames * kFrameBytes, image.bytes + FrameOffset(firstFrame), segmentFrames};
}

// channels: the true state before the chunk, or null where it is not known
// yet. The warm-up's frames must be in the slot already.
static void GuessChunk(SampleImage& image, std::uint64_t firstFrame, std::uint64_t segmentFrames,
                       const InputTransform& input, ChunkSlot& slot, const SmootherState* channels, bool wide) {
  const ChunkFrames chunk = SlotFrames(image, firstFrame, segmentFrames, slot);
  RunLanes(chunk, channels, input, slot.trace, slot.assumed, slot.laneEnd, wide);
  // The first segment's outputs are its lanes' own.
  for (int lane = 0; lane < 2; ++lane) {
    slot.repaired[lane] = slot.laneEnd[lane];
    slot.rewritten[lane] = 0;
  }
  for (int lane = 2; lane < kLanes; ++lane) {
    SmootherState truth = slot.assumed[lane] = slot.repaired[lane - 2];
    slot.rewritten[lane] = RepairLane(chunk, lane, slot.trace, slot.laneEnd[lane], 0, truth);
    slot.repaired[lane] = truth;
  }
}

// Runs one chunk of kSegments segments of segmentFrames frames from
// firstFrame on the calling thread; channels holds the true state before
// the chunk and receives the true state after it.
static void EmphasizeChunk(SampleImage& image, std::uint64_t firstFrame, std::uint64_t segmentFrames,
                           SmootherState* channels, const InputTransform& input, ChunkSlot& slot, bool wide) {
  // The frames before the chunk are outputs by now; the first segment's
  // warm-up reads them, and then takes the true state instead.
  std::memcpy(slot.input, image.bytes + FrameOffset(firstFrame - kWarmUpFrames), kWarmUpFrames * kFrameBytes);
  GuessChunk(image, firstFrame, segmentFrames, input, slot, channels, wide);
  channels[0] = slot.repaired[kLanes - 2];
  channels[1] = slot.repaired[kLanes - 1];
}

// The serial part: each lane whose assumed state was not the true one is
// repaired again from the truth; channels carries the true state through.
static void SettleChunk(SampleImage& image, std::uint64_t firstFrame, ChunkSlot& slot,
                        SmootherState* channels) {
  const ChunkFrames chunk = SlotFrames(image, firstFrame, kSegmentFrames, slot);
  for (int lane = 0; lane < kLanes; ++lane) {
    SmootherState& truth = channels[lane % 2];
    if (SameState(truth, slot.assumed[lane])) {
      truth = slot.repaired[lane];
    } else {
      RepairLane(chunk, lane, slot.trace, slot.laneEnd[lane], slot.rewritten[lane], truth);
    }
  }
}

// The chunks from firstFrame on, `chunks` of them, on several threads, in
// rounds of up to kSlotsPerThread chunks per thread: each round's chunks are run
// from guesses in parallel, each from a copy of its input so that its
// results can go straight into the image, then settled one after the other
// (usually a few dozen samples each). The warm-up frames of a round's
// chunks are copied before the round, while no thread writes. Returns
// false, having done nothing, without room for the slots.
static bool EmphasizeChunksInParallel(SampleImage& image, std::uint64_t firstFrame, std::uint64_t chunks,
                                      SmootherState* channels, const InputTransform& input, unsigned threads) {
  WorkPool pool(threads);
  if (pool.Threads() <= 1) return false;  // no worker started: the plain path is faster
  // Large rounds, so that a thread the system holds up stalls few of them;
  // for a short image, no more slot memory than a sixteenth of it.
  const std::uint64_t threadCount = pool.Threads();
  std::uint64_t slots = chunks / kChunksPerSlot > threadCount ? chunks / kChunksPerSlot : threadCount;
  if (slots > kSlotsPerThread * threadCount) slots = kSlotsPerThread * threadCount;
  if (slots > chunks) slots = chunks;
  ChunkSlot* slot = static_cast<ChunkSlot*>(std::malloc(static_cast<std::size_t>(slots) * sizeof(ChunkSlot)));
  if (slot == nullptr) return false;
  const bool wide = UseWideLanes();
  for (std::uint64_t round = 0; round < chunks; round += slots) {
    const std::uint64_t inRound = chunks - round < slots ? chunks - round : slots;
    const std::uint64_t roundFrame = firstFrame + round * kChunkFrames;
    for (std::uint64_t j = 0; j < inRound; ++j) {
      std::memcpy(slot[j].input, image.bytes + FrameOffset(roundFrame + j * kChunkFrames - kWarmUpFrames),
                  kWarmUpFrames * kFrameBytes);
    }
    auto guess = [&](std::size_t j) {
      GuessChunk(image, roundFrame + j * kChunkFrames, kSegmentFrames, input, slot[j], nullptr, wide);
    };
    pool.ForEach(static_cast<std::size_t>(inRound), guess);
    for (std::uint64_t j = 0; j < inRound; ++j) SettleChunk(image, roundFrame + j * kChunkFrames, slot[j], channels);
  }
  std::free(slot);
  return true;
}

// The segments' length for a chunk from `done` on: whole segments while
// the image has a whole chunk left, then one shorter chunk of whole blocks
// (its segments may be shorter than the warm-up); 0 once fewer than
// kShortestChunk frames are left.
static std::uint64_t NextSegmentFrames(std::uint64_t frames, std::uint64_t done) {
  const std::uint64_t left = frames - done;
  if (left >= kChunkFrames) return kSegmentFrames;
  return left / kSegments / kBlockSteps * kBlockSteps;
}

#endif  // QUOBREL_HAVE_LANES

void EmphasizeHighs(RunState& state) {
  InputTransform input = {{0, 0}, {1.0f, 1.0f}, false};
  if (state.fusePasses) {
    input.bias[0] = state.pendingBiasLeft;
    input.bias[1] = state.pendingBiasRight;
    input.normalize = state.pendingNormalization;
    input.gain[0] = state.gainLeft;
    input.gain[1] = state.gainRight;
  }
  SmootherState channels[2] = {{0, 0}, {0, 0}};
  const std::uint64_t frames = CountFrames(state.image);
  std::uint64_t done = 0;
#if defined(QUOBREL_HAVE_LANES)
  // The first chunk starts after the warm-up's reach, so its guesses read
  // frames of the image.
  if (UseLanes() && frames >= kWarmUpFrames + kShortestChunk) {
    EmphasizeSerially(state.image, 0, kWarmUpFrames, channels, input);
    done = kWarmUpFrames;
    const std::uint64_t chunks = (frames - done) / kChunkFrames;
    const unsigned threads = ThreadsFor(state.threads, chunks);
    if (threads > 1 && EmphasizeChunksInParallel(state.image, done, chunks, channels, input, threads)) {
      done += chunks * kChunkFrames;
    }
    // The rest on this thread, the last chunk's segments shorter.
    if (NextSegmentFrames(frames, done) > 0) {
      if (void* memory = std::malloc(sizeof(ChunkSlot))) {
        ChunkSlot& slot = *static_cast<ChunkSlot*>(memory);
        const bool wide = UseWideLanes();
        for (std::uint64_t segmentFrames; (segmentFrames = NextSegmentFrames(frames, done)) > 0;
             done += kSegments * segmentFrames) {
          EmphasizeChunk(state.image, done, segmentFrames, channels, input, slot, wide);
        }
        std::free(memory);
      }
    }
  }
#endif
  EmphasizeSerially(state.image, done, frames, channels, input);

  state.smoothLeft = channels[0].smooth;
  state.memoLeft = channels[0].memo;
  state.smoothRight = channels[1].smooth;
  state.memoRight = channels[1].memo;
  state.fusePasses = false;
  state.pendingBiasLeft = state.pendingBiasRight = 0;
  state.pendingNormalization = false;
}
