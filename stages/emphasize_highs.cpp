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
// long image is cut into chunks of eight segments, and all sixteen channel
// segments of a chunk run side by side in vector lanes, each from a state
// guessed by running the frames just before it. Then each segment is run
// again, one sample at a time, from the true state that its predecessor
// ended in, until that run reaches the very state the guess had reached at
// the same sample: from there on the two agree exactly. A segment whose
// guess never meets the truth within the checked stretch is run serially to
// its end. The result is the serial result, bit for bit.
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
// LevelRegisters. The vector path needs a scratch area of 144 KiB (on
// several threads, 150 KiB per chunk of a round: up to 1.2 MiB per thread,
// at most a sixteenth of the image beyond 150 KiB per thread); without it
// the stage runs serially.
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

static constexpr int kSegments = 8;                         // per chunk, side by side
static constexpr int kLanes = 2 * kSegments;                // a lane per channel segment
static constexpr std::uint64_t kSegmentFrames = 4096;
static constexpr std::uint64_t kChunkFrames = kSegments * kSegmentFrames;
static constexpr std::uint64_t kWarmUpFrames = 64;          // run before a segment to guess its state
static constexpr std::uint64_t kCheckedSteps = 256;         // states kept for meeting the truth
static constexpr std::uint64_t kSlotsPerThread = 8;         // chunks of a round per thread, at most
static constexpr std::uint64_t kChunksPerSlot = 16;         // beyond one per thread, slots take 1/16 of the image
static constexpr std::uint64_t kSegmentBytes = kSegmentFrames * kFrameBytes;

// The lanes' states over the first steps of a chunk, to meet the truth.
struct LaneTrace {
  std::int16_t smooth[kCheckedSteps][kLanes];
  std::int16_t memo[kCheckedSteps][kLanes];
};

struct EmphasisScratch {
  std::int16_t output[kSegmentFrames][kLanes];
  LaneTrace trace;
};

// Where one chunk is read and written: input points at its first frame
// (the warm-up's frames lie just before it); its results go to output,
// frame by frame as in the image, or, when output is null, to the rows of
// a scratch area.
struct ChunkFrames {
  const std::uint8_t* input;
  std::uint8_t* output;
  std::int16_t (*rows)[kLanes];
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

// Loads frame `step` from `frames` on of every segment: group g holds left
// and right of segments g * W / 2 onward.
template <int W>
QUOBREL_LANE_INLINE void GatherStep(const std::uint8_t* frames, std::uint64_t step, typename Lanes<W>::Int* raw) {
  constexpr int kGroups = kLanes / W;
  constexpr int kSegmentsPerGroup = W / 2;
  const std::uint8_t* frame = frames + step * kFrameBytes;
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

// Stores each segment's left and right output of one step as a frame.
template <int W>
QUOBREL_LANE_INLINE void ScatterStep(std::uint8_t* frames, std::uint64_t step, const typename Lanes<W>::Int* values) {
  constexpr int kSegmentsPerGroup = W / 2;
  std::uint8_t* frame = frames + step * kFrameBytes;
  for (int g = 0; g < kLanes / W; ++g) {
    const typename Lanes<W>::Short samples =
        ImageOrderLanes<W>(__builtin_convertvector(WrapLanesTo16<W>(values[g]), typename Lanes<W>::Short));
    for (int s = 0; s < kSegmentsPerGroup; ++s) {
      const std::uint64_t segment = static_cast<std::uint64_t>(g * kSegmentsPerGroup + s);
      std::memcpy(frame + segment * kSegmentBytes, reinterpret_cast<const std::uint8_t*>(&samples) + s * static_cast<int>(kFrameBytes),
                  kFrameBytes);
    }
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
// state (the first from its true state when channels is given), keeping the
// first states to compare with; start receives the first segment's starting
// state and guessed each lane's state at the end.
template <int W>
QUOBREL_LANE_INLINE void RunLanesOf(const ChunkFrames& chunk, const SmootherState* channels,
                                    const InputTransform& input, LaneTrace& trace, SmootherState* start,
                                    SmootherState* guessed) {
  typedef typename Lanes<W>::Int Int;
  typedef typename Lanes<W>::Float Float;
  constexpr int kGroups = kLanes / W;
  const LaneInput<W> prepare = SpreadInput<W>(input);
  LaneStates<W> lanes;
  for (int g = 0; g < kGroups; ++g) lanes.smooth[g] = lanes.memo[g] = Float{};

  // Guess each segment's state from the frames just before it. The first
  // segment's lanes take part but then take their true state, if known.
  Int raw[static_cast<std::size_t>(kGroups)];
  const std::uint8_t* warmUp = chunk.input - kWarmUpFrames * kFrameBytes;
  for (std::uint64_t step = 0; step < kWarmUpFrames; ++step) {
    GatherStep<W>(warmUp, step, raw);
    for (int g = 0; g < kGroups; ++g) EmphasizeLanes<W>(PrepareLanes<W>(raw[g], prepare), lanes.smooth[g], lanes.memo[g]);
  }
  for (int channel = 0; channel < 2; ++channel) {
    if (channels != nullptr) {
      lanes.smooth[0][channel] = ToSingle(channels[channel].smooth);
      lanes.memo[0][channel] = ToSingle(channels[channel].memo);
    }
    start[channel].smooth = static_cast<std::int16_t>(lanes.smooth[0][channel]);
    start[channel].memo = static_cast<std::int16_t>(lanes.memo[0][channel]);
  }

  for (std::uint64_t step = 0; step < kSegmentFrames; ++step) {
    GatherStep<W>(chunk.input, step, raw);
    Int out[static_cast<std::size_t>(kGroups)];
    for (int g = 0; g < kGroups; ++g) {
      out[g] = EmphasizeLanes<W>(PrepareLanes<W>(raw[g], prepare), lanes.smooth[g], lanes.memo[g]);
    }
    if (chunk.output != nullptr) {
      ScatterStep<W>(chunk.output, step, out);
    } else {
      StoreLanes<W>(chunk.rows[step], out);
    }
    if (step < kCheckedSteps) {
      StoreLanes<W>(trace.smooth[step], lanes.smooth);
      StoreLanes<W>(trace.memo[step], lanes.memo);
    }
  }
  for (int lane = 0; lane < kLanes; ++lane) {
    guessed[lane].smooth = static_cast<std::int16_t>(lanes.smooth[lane / W][lane % W]);
    guessed[lane].memo = static_cast<std::int16_t>(lanes.memo[lane / W][lane % W]);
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
static std::uint64_t RepairLane(const ChunkFrames& chunk, int lane, const InputTransform& input,
                                const LaneTrace& trace, const SmootherState& laneEnd, std::uint64_t atLeast,
                                SmootherState& truth) {
  const int segment = lane / 2, channel = lane % 2;
  const std::uint64_t first = static_cast<std::uint64_t>(segment) * kSegmentBytes +
                              static_cast<std::uint64_t>(channel) * kRightSampleOffset;
  for (std::uint64_t step = 0; step < kSegmentFrames; ++step) {
    const std::uint64_t at = first + step * kFrameBytes;
    const std::int32_t y = EmphasizeSample(PrepareInput(LoadSample(chunk.input + at), input, channel), truth);
    if (chunk.output != nullptr) {
      PutSample(chunk.output + at, y);
    } else {
      chunk.rows[step][lane] = WrapTo16(y);
    }
    if (step < kCheckedSteps && step + 1 >= atLeast && truth.smooth == trace.smooth[step][lane] &&
        truth.memo == trace.memo[step][lane]) {
      truth = laneEnd;  // met the guess: the rest of the lane is right
      return step + 1;
    }
  }
  return kSegmentFrames;
}

// The chunk's rows back into the image: a segment's left and right output
// sit side by side, as in a frame.
static void StoreRows(std::uint8_t* frames, const std::int16_t (*rows)[kLanes]) {
  for (int segment = 0; segment < kSegments; ++segment) {
    std::uint8_t* frame = frames + static_cast<std::uint64_t>(segment) * kSegmentBytes;
    for (std::uint64_t step = 0; step < kSegmentFrames; ++step, frame += kFrameBytes) {
      CopySamplesToImage(frame, &rows[step][2 * segment], 2);
    }
  }
}

// Runs one chunk of kChunkFrames frames from firstFrame; channels holds the
// true state before the chunk and receives the true state after it.
static void EmphasizeChunk(SampleImage& image, std::uint64_t firstFrame, SmootherState* channels,
                           const InputTransform& input, EmphasisScratch& scratch, bool wide) {
  std::uint8_t* frames = image.bytes + FrameOffset(firstFrame);
  const ChunkFrames chunk = {frames, nullptr, scratch.output};
  SmootherState start[2], ended[kLanes];
  RunLanes(chunk, channels, input, scratch.trace, start, ended, wide);
  // Repair: each later segment from the true state its predecessor ended in.
  for (int lane = 2; lane < kLanes; ++lane) {
    SmootherState truth = ended[lane - 2];
    RepairLane(chunk, lane, input, scratch.trace, ended[lane], 0, truth);
    ended[lane] = truth;
  }
  StoreRows(frames, scratch.output);
  channels[0] = ended[kLanes - 2];
  channels[1] = ended[kLanes - 1];
}

// A chunk run on its own, its first segment from a guessed state as well,
// reading a copy of its input and writing its results straight into the
// image: its outputs repaired as if the guess were true, and what is
// needed to repair them again once the true state is known.
struct ChunkSlot {
  std::uint8_t input[(kWarmUpFrames + kChunkFrames) * kFrameBytes];  // the warm-up's frames, then the chunk's
  LaneTrace trace;
  SmootherState laneEnd[kLanes];    // each lane's state at the end of the vector run
  SmootherState assumed[kLanes];    // the state each lane's outputs were repaired from
  SmootherState repaired[kLanes];   // and the state that repair ended in
  std::uint64_t rewritten[kLanes];  // outputs that repair rewrote
};

static ChunkFrames SlotFrames(SampleImage& image, std::uint64_t firstFrame, ChunkSlot& slot) {
  return ChunkFrames{slot.input + kWarmUpFrames * kFrameBytes, image.bytes + FrameOffset(firstFrame), nullptr};
}

static void GuessChunk(SampleImage& image, std::uint64_t firstFrame, const InputTransform& input, ChunkSlot& slot,
                       bool wide) {
  const ChunkFrames chunk = SlotFrames(image, firstFrame, slot);
  std::memcpy(slot.input + kWarmUpFrames * kFrameBytes, chunk.output, kChunkFrames * kFrameBytes);
  RunLanes(chunk, nullptr, input, slot.trace, slot.assumed, slot.laneEnd, wide);
  // The first segment's outputs are its lanes' own.
  for (int lane = 0; lane < 2; ++lane) {
    slot.repaired[lane] = slot.laneEnd[lane];
    slot.rewritten[lane] = 0;
  }
  for (int lane = 2; lane < kLanes; ++lane) {
    SmootherState truth = slot.assumed[lane] = slot.repaired[lane - 2];
    slot.rewritten[lane] = RepairLane(chunk, lane, input, slot.trace, slot.laneEnd[lane], 0, truth);
    slot.repaired[lane] = truth;
  }
}

// The serial part: each lane whose assumed state was not the true one is
// repaired again from the truth; channels carries the true state through.
static void SettleChunk(SampleImage& image, std::uint64_t firstFrame, const InputTransform& input, ChunkSlot& slot,
                        SmootherState* channels) {
  const ChunkFrames chunk = SlotFrames(image, firstFrame, slot);
  for (int lane = 0; lane < kLanes; ++lane) {
    SmootherState& truth = channels[lane % 2];
    if (SameState(truth, slot.assumed[lane])) {
      truth = slot.repaired[lane];
    } else {
      RepairLane(chunk, lane, input, slot.trace, slot.laneEnd[lane], slot.rewritten[lane], truth);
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
    auto guess = [&](std::size_t j) { GuessChunk(image, roundFrame + j * kChunkFrames, input, slot[j], wide); };
    pool.ForEach(static_cast<std::size_t>(inRound), guess);
    for (std::uint64_t j = 0; j < inRound; ++j) SettleChunk(image, roundFrame + j * kChunkFrames, input, slot[j], channels);
  }
  std::free(slot);
  return true;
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
    EmphasizeSerially(state.image, 0, kWarmUpFrames, channels, input);
    done = kWarmUpFrames;
    const std::uint64_t chunks = (frames - done) / kChunkFrames;
    const unsigned threads = ThreadsFor(state.threads, chunks);
    if (threads > 1 && EmphasizeChunksInParallel(state.image, done, chunks, channels, input, threads)) {
      done += chunks * kChunkFrames;
    } else if (void* memory = std::malloc(sizeof(EmphasisScratch))) {
      EmphasisScratch& scratch = *static_cast<EmphasisScratch*>(memory);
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
