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
// long image is cut into chunks of eight segments, and all sixteen channel
// segments of a chunk run side by side in vector lanes, each from a state
// guessed by running the frames just before it. Then each segment is run
// again, one sample at a time, from the true state that its predecessor
// ended in, until that run reaches the very state the guess had reached at
// the same sample: from there on the two agree exactly. A segment whose
// guess never meets the truth within the checked stretch is run serially to
// its end. The result is the serial result, bit for bit.
//
// Reads: the image; when the run fuses passes, the pending DC bias and the
// first normalization's gains. Writes: smoothLeft/Right and memoLeft/Right
// (starting from 0), every frame of the image; clears the pending figures.
// The two channels never mix; the stage neither reads nor changes the
// LevelRegisters. The vector path needs a scratch area of 144 KiB; without
// it the stage runs serially.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/sample_image.h"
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

static constexpr int kSegments = 8;                         // per chunk, side by side
static constexpr int kLanes = 2 * kSegments;                // a lane per channel segment
static constexpr std::uint64_t kSegmentFrames = 4096;
static constexpr std::uint64_t kChunkFrames = kSegments * kSegmentFrames;
static constexpr std::uint64_t kWarmUpFrames = 64;          // run before a segment to guess its state
static constexpr std::uint64_t kCheckedSteps = 256;         // states kept for meeting the truth

struct EmphasisScratch {
  std::int16_t output[kSegmentFrames][kLanes];
  std::int16_t smooth[kCheckedSteps][kLanes];
  std::int16_t memo[kCheckedSteps][kLanes];
};

// The lanes' state, lane 2s + c being channel c of segment s. The memories
// are held as singles: they are 16-bit integers, which binary32 holds
// exactly, so x - smooth computed in single precision is the exact integer
// difference, as the serial form's conversion of it gives.
template <int W>
struct LaneStates {
  static constexpr std::size_t kGroups = static_cast<std::size_t>(kLanes / W);
  typename Lanes<W>::Float smooth[kGroups];
  typename Lanes<W>::Float memo[kGroups];
};

// Loads frame firstFrame + step of every segment: group g holds left and
// right of segments g * W / 2 onward.
template <int W>
QUOBREL_LANE_INLINE void GatherStep(const SampleImage& image, std::uint64_t firstFrame, std::uint64_t step,
                                    typename Lanes<W>::Int* raw) {
  constexpr int kGroups = kLanes / W;
  constexpr int kSegmentsPerGroup = W / 2;
  const std::uint8_t* frame = image.bytes + FrameOffset(firstFrame + step);
  constexpr std::uint64_t kSegmentBytes = kSegmentFrames * kFrameBytes;
  for (int g = 0; g < kGroups; ++g) {
    typename Lanes<W>::Short samples;
    for (int s = 0; s < kSegmentsPerGroup; ++s) {
      const std::uint64_t segment = static_cast<std::uint64_t>(g * kSegmentsPerGroup + s);
      std::memcpy(reinterpret_cast<std::uint8_t*>(&samples) + s * static_cast<int>(kFrameBytes),
                  frame + segment * kSegmentBytes, kFrameBytes);
    }
    raw[g] = __builtin_convertvector(ImageOrderLanes<W>(samples), typename Lanes<W>::Int);
  }
}

// The pending DC bias and first normalization in lanes, set up once a chunk.
template <int W>
struct LaneInput {
  typename Lanes<W>::Int bias;
  typename Lanes<W>::Float gain;
  bool normalize;
};

template <int W>
QUOBREL_LANE_INLINE LaneInput<W> SpreadInput(const InputTransform& input) {
  LaneInput<W> lanes;
  lanes.bias = AlternateLanes<W, std::int32_t, typename Lanes<W>::Int>(input.bias[0], input.bias[1]);
  lanes.gain = AlternateLanes<W, float, typename Lanes<W>::Float>(input.gain[0], input.gain[1]);
  lanes.normalize = input.normalize;
  return lanes;
}

// What PrepareInput does, in W lanes.
template <int W>
QUOBREL_LANE_INLINE typename Lanes<W>::Int PrepareLanes(typename Lanes<W>::Int raw, const LaneInput<W>& input) {
  const typename Lanes<W>::Int x = WrapLanesTo16<W>(raw - input.bias);
  if (!input.normalize) return x;
  typename Lanes<W>::Int beyond;
  return NormalizeLanes<W>(x, input.gain, beyond);
}

// EmphasizeSample in W lanes; returns the emphasized values. Neither memory
// can leave the 16-bit range (each is truncated from a value between two
// 16-bit values), so only the difference d needs its wrap.
template <int W>
QUOBREL_LANE_INLINE typename Lanes<W>::Int EmphasizeLanes(typename Lanes<W>::Int x, typename Lanes<W>::Float& smooth,
                                                          typename Lanes<W>::Float& memo) {
  typedef typename Lanes<W>::Int Int;
  typedef typename Lanes<W>::Float Float;
  const Float k = Float{} + kEmphasisCoefficient;
  smooth = WholeLanes<W>((ToSingleLanes<W>(x) - smooth) * k + smooth);
  const Int t = TruncateSmallLanes<W>((smooth - memo) * k + memo);
  const Int d = WrapLanesTo16<W>(x - t);
  memo = ToSingleLanes<W>(d);
  return DivideLanesByPowerOfTwo<W, kInputShareShift>(x) - DivideLanesByPowerOfTwo<W, kInputShareShift>(d) + d;
}

template <int W>
QUOBREL_LANE_INLINE void StoreLanes(std::int16_t* row, const typename Lanes<W>::Int* values) {
  for (int g = 0; g < kLanes / W; ++g) {
    const typename Lanes<W>::Short samples = __builtin_convertvector(WrapLanesTo16<W>(values[g]), typename Lanes<W>::Short);
    std::memcpy(row + g * W, &samples, sizeof samples);
  }
}

template <int W>
QUOBREL_LANE_INLINE void StoreLanes(std::int16_t* row, const typename Lanes<W>::Float* values) {
  typename Lanes<W>::Int asInt[static_cast<std::size_t>(kLanes / W)];
  for (int g = 0; g < kLanes / W; ++g) asInt[g] = TruncateLanes<W>(values[g]);
  StoreLanes<W>(row, asInt);
}

// The vector part of a chunk: every segment side by side from its guessed
// state (the first from its true state), keeping the first states to compare
// with; guessed receives each lane's state at the end.
template <int W>
QUOBREL_LANE_INLINE void RunLanesOf(const SampleImage& image, std::uint64_t firstFrame, const SmootherState* channels,
                                    const InputTransform& input, EmphasisScratch& scratch, SmootherState* guessed) {
  typedef typename Lanes<W>::Int Int;
  typedef typename Lanes<W>::Float Float;
  constexpr int kGroups = kLanes / W;
  const LaneInput<W> prepare = SpreadInput<W>(input);
  LaneStates<W> lanes;
  for (int g = 0; g < kGroups; ++g) lanes.smooth[g] = lanes.memo[g] = Float{};

  // Guess each later segment's state from the frames just before it. The
  // first segment's lanes take part but then take their true state.
  Int raw[static_cast<std::size_t>(kGroups)];
  for (std::uint64_t step = 0; step < kWarmUpFrames; ++step) {
    GatherStep<W>(image, firstFrame - kWarmUpFrames, step, raw);
    for (int g = 0; g < kGroups; ++g) EmphasizeLanes<W>(PrepareLanes<W>(raw[g], prepare), lanes.smooth[g], lanes.memo[g]);
  }
  for (int channel = 0; channel < 2; ++channel) {
    lanes.smooth[0][channel] = ToSingle(channels[channel].smooth);
    lanes.memo[0][channel] = ToSingle(channels[channel].memo);
  }

  for (std::uint64_t step = 0; step < kSegmentFrames; ++step) {
    GatherStep<W>(image, firstFrame, step, raw);
    Int out[static_cast<std::size_t>(kGroups)];
    for (int g = 0; g < kGroups; ++g) {
      out[g] = EmphasizeLanes<W>(PrepareLanes<W>(raw[g], prepare), lanes.smooth[g], lanes.memo[g]);
    }
    StoreLanes<W>(scratch.output[step], out);
    if (step < kCheckedSteps) {
      StoreLanes<W>(scratch.smooth[step], lanes.smooth);
      StoreLanes<W>(scratch.memo[step], lanes.memo);
    }
  }
  for (int lane = 0; lane < kLanes; ++lane) {
    guessed[lane].smooth = static_cast<std::int16_t>(lanes.smooth[lane / W][lane % W]);
    guessed[lane].memo = static_cast<std::int16_t>(lanes.memo[lane / W][lane % W]);
  }
}

static void RunLanes(const SampleImage& image, std::uint64_t firstFrame, const SmootherState* channels,
                     const InputTransform& input, EmphasisScratch& scratch, SmootherState* guessed) {
  RunLanesOf<kNarrowLanes>(image, firstFrame, channels, input, scratch, guessed);
}

#if defined(QUOBREL_WIDE_LANES)
QUOBREL_WIDE_TARGET static void RunWideLanes(const SampleImage& image, std::uint64_t firstFrame,
                                                         const SmootherState* channels, const InputTransform& input,
                                                         EmphasisScratch& scratch, SmootherState* guessed) {
  RunLanesOf<kWideLanes>(image, firstFrame, channels, input, scratch, guessed);
}
#endif

// Runs one chunk of kChunkFrames frames from firstFrame; channels holds the
// true state before the chunk and receives the true state after it.
static void EmphasizeChunk(SampleImage& image, std::uint64_t firstFrame, SmootherState* channels,
                           const InputTransform& input, EmphasisScratch& scratch, bool wide) {
  SmootherState ended[kLanes];
#if defined(QUOBREL_WIDE_LANES)
  if (wide) {
    RunWideLanes(image, firstFrame, channels, input, scratch, ended);
  } else {
    RunLanes(image, firstFrame, channels, input, scratch, ended);
  }
#else
  (void)wide;
  RunLanes(image, firstFrame, channels, input, scratch, ended);
#endif

  // Repair: each later segment from the true state its predecessor ended in.
  for (int segment = 1; segment < kSegments; ++segment) {
    for (int channel = 0; channel < 2; ++channel) {
      const int lane = 2 * segment + channel;
      SmootherState truth = ended[lane - 2];
      const std::uint64_t segmentFrame = firstFrame + static_cast<std::uint64_t>(segment) * kSegmentFrames;
      for (std::uint64_t step = 0; step < kSegmentFrames; ++step) {
        const std::uint64_t at = FrameOffset(segmentFrame + step) +
                                 static_cast<std::uint64_t>(channel) * kRightSampleOffset;
        const std::int32_t y = EmphasizeSample(PrepareInput(ReadSample(image, at), input, channel), truth);
        scratch.output[step][lane] = WrapTo16(y);
        if (step < kCheckedSteps && truth.smooth == scratch.smooth[step][lane] &&
            truth.memo == scratch.memo[step][lane]) {
          truth = ended[lane];  // met the guess: the rest of the lane is right
          break;
        }
      }
      ended[lane] = truth;
    }
  }

  // The chunk's results back into the image: a segment's left and right
  // output sit side by side, as in a frame.
  for (int segment = 0; segment < kSegments; ++segment) {
    std::uint8_t* frame = image.bytes + kFrameRegionStart +
                          (firstFrame + static_cast<std::uint64_t>(segment) * kSegmentFrames) * kFrameBytes;
    for (std::uint64_t step = 0; step < kSegmentFrames; ++step, frame += kFrameBytes) {
      CopySamplesToImage(frame, &scratch.output[step][2 * segment], 2);
    }
  }
  channels[0] = ended[kLanes - 2];
  channels[1] = ended[kLanes - 1];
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
  if (frames >= kChunkFrames + kWarmUpFrames) {
    void* memory = std::malloc(sizeof(EmphasisScratch));
    if (memory != nullptr) {
      EmphasisScratch& scratch = *static_cast<EmphasisScratch*>(memory);
      EmphasizeSerially(state.image, 0, kWarmUpFrames, channels, input);
      done = kWarmUpFrames;
      const bool wide = UseWideLanes();
      for (; frames - done >= kChunkFrames; done += kChunkFrames) {
        EmphasizeChunk(state.image, done, channels, input, scratch, wide);
      }
      std::free(memory);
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
