// SPDX-License-Identifier: MIT
// Level search for the post-normalization.
//
// Finds, per channel, an upper and a lower level that samples exceed less
// often than once per 200 bytes scanned, so that the second normalization
// lifts the sound as far as it can while clipping only those few samples
// (about one frame in fifty, the four tests together).
//
// The levels start at +-8 and searchCount at 1. The scan takes each frame's
// four tests in order (left upper, left lower, right upper, right lower);
// a test that fires counts, and once past byte 10000 a count that makes
// offset / searchCount < 200 raises that level by an eighth (8, 9, ..., 16,
// 18, 20, ...), resets the count to 1 and, after the frame's remaining tests,
// sends the scan back to the first frame. The search ends when a scan passes
// the last whole frame. A level that would pass the 16-bit range saturates at
// 32767 or -32768; no sample can exceed it then, so the search still ends.
//
// Speed: every raise sends the scan back to the first frame, which on a
// recording with a long quiet start means a pass through the quiet part per
// raise. But the levels only ever stand on one ladder of values, so an
// index built in one pass (per block of frames and per test, how many
// samples lie beyond each rung) tells how many tests a whole block fires for
// any levels. A block where even that many more exceedances could not bring
// offset / searchCount below 200 is passed over by adding the count; only a
// block where a raise may happen is walked frame by frame. A block is
// indexed the second time a scan reaches it (the first time its tests are
// counted directly, which is all the final pass needs of most blocks). The
// index takes up to about 4 % of the image's size; without memory for it, or
// on a short image, the scan walks every frame. With more than one thread,
// the blocks no scan has reached yet are counted ahead, in parallel, at the
// levels of the scan that reaches them; a raise voids what was counted
// ahead. Most of the final pass is such counting.
//
// Reads: the image (never changed). Writes: all four LevelRegisters and
// searchCount.
#include <cstdint>
#include <cstdlib>

#include "engine/sample_image.h"
#include "engine/work_pool.h"
#include "stages/lanes.h"
#include "stages/stages.h"

static constexpr std::int16_t kStartLevel = 8;
static constexpr std::uint64_t kDecisionStart = 10000;  // no raise at or before this offset
static constexpr std::uint64_t kBytesPerExceedance = 200;
static constexpr std::int32_t kRaiseDivisor = 8;
static constexpr int kMaxRungs = 80;  // the ladder has 75 rungs below saturation
static constexpr std::uint64_t kBlockFrames = 4096;  // counts per block fit 16 bits
static constexpr int kTests = 4;  // left upper, left lower, right upper, right lower

// level + level / 8, saturated at the 16-bit range.
static std::int16_t RaiseLevel(std::int16_t level) {
  const std::int32_t raised = level + level / kRaiseDivisor;
  if (raised > INT16_MAX) return INT16_MAX;
  if (raised < INT16_MIN) return INT16_MIN;
  return static_cast<std::int16_t>(raised);
}

// Counts one fired test at offset and raises level when the test makes the
// exceedances too frequent. Returns whether it raised.
static bool CountAndMaybeRaise(std::uint32_t& count, std::int16_t& level, std::uint64_t offset) {
  count += 1;
  if (offset > kDecisionStart && offset / count < kBytesPerExceedance) {
    level = RaiseLevel(level);
    count = 1;
    return true;
  }
  return false;
}

// The four tests of one frame, in order; returns whether any raised.
static bool TestFrame(std::int16_t l, std::int16_t r, std::int16_t* levels, std::uint32_t& count,
                      std::uint64_t offset) {
  bool raised = false;
  if (l > levels[0]) raised |= CountAndMaybeRaise(count, levels[0], offset);
  if (l < levels[1]) raised |= CountAndMaybeRaise(count, levels[1], offset);
  if (r > levels[2]) raised |= CountAndMaybeRaise(count, levels[2], offset);
  if (r < levels[3]) raised |= CountAndMaybeRaise(count, levels[3], offset);
  return raised;
}

// The scan as it is defined, frame after frame.
static void SearchEveryFrame(const SampleImage& image, std::int16_t* levels, std::uint32_t& count) {
  const std::uint64_t end = FrameRegionEnd(image);
  std::uint64_t offset = kFrameRegionStart;
  while (offset < end) {
    const bool raised = TestFrame(ReadSample(image, offset), ReadSample(image, offset + kRightSampleOffset), levels,
                                  count, offset);
    offset = raised ? kFrameRegionStart : offset + kFrameBytes;
  }
}

// The rungs a level climbs (8, 9, ..., 16, 18, ..., 31694; one raise more
// saturates), and for every sample value how many rungs it lies beyond:
// positive for the upper rungs, negative for the lower ones (a sample can
// lie beyond upper or lower rungs, never both). A test at rung r fires
// exactly when the sample lies beyond more than r rungs on its side; at the
// saturated rung (rung count) nothing fires.
struct Ladder {
  int rungs;
  std::int16_t value[kMaxRungs];
  std::int8_t beyondRungs[65536];  // indexed by sample + 32768
};

static Ladder BuildLadder() {
  Ladder ladder = {};
  std::int16_t level = kStartLevel;
  while (ladder.rungs < kMaxRungs && level != INT16_MAX) {
    ladder.value[ladder.rungs++] = level;
    level = RaiseLevel(level);
  }
  if (level != INT16_MAX) ladder.rungs = 0;  // no room for the whole ladder: the index is not used
  for (std::int32_t x = INT16_MIN; x <= INT16_MAX; ++x) {
    std::uint8_t above = 0, below = 0;
    for (int rung = 0; rung < ladder.rungs; ++rung) {
      if (x > ladder.value[rung]) above = static_cast<std::uint8_t>(rung + 1);
      if (x < -ladder.value[rung]) below = static_cast<std::uint8_t>(rung + 1);
    }
    ladder.beyondRungs[x + 32768] = static_cast<std::int8_t>(above - below);
  }
  return ladder;
}

static const Ladder& TheLadder() {
  static const Ladder ladder = BuildLadder();
  return ladder;
}

static std::int16_t LevelAt(const Ladder& ladder, int test, int rung) {
  const bool upper = test % 2 == 0;
  if (rung >= ladder.rungs) return upper ? INT16_MAX : INT16_MIN;
  return upper ? ladder.value[rung] : static_cast<std::int16_t>(-ladder.value[rung]);
}

// Per stretch of frames and per test: how many samples lie beyond each rung.
typedef std::uint16_t Exceedances[kTests][kMaxRungs];

static void CountStretch(const SampleImage& image, const Ladder& ladder, std::uint64_t from, std::uint64_t to,
                         Exceedances& counts) {
  // One tally per channel and sample class, so a sample takes one
  // increment. Two tallies, taken in turn frame by frame, keep runs of
  // similar samples from making each increment wait for the one before.
  constexpr int kMiddle = kMaxRungs;  // the class of samples beyond no rung
  constexpr std::uint64_t kTallies = 2;
  std::uint32_t tally[kTallies][2][2 * kMaxRungs + 1] = {};
  for (std::uint64_t frame = from; frame < to; ++frame) {
    const std::uint64_t offset = FrameOffset(frame);
    const int l = ReadSample(image, offset) + 32768;
    const int r = ReadSample(image, offset + kRightSampleOffset) + 32768;
    std::uint32_t (&half)[2][2 * kMaxRungs + 1] = tally[frame % kTallies];
    ++half[0][kMiddle + ladder.beyondRungs[l]];
    ++half[1][kMiddle + ladder.beyondRungs[r]];
  }
  for (int channel = 0; channel < 2; ++channel) {
    std::uint32_t above = 0, below = 0;  // samples beyond more than `rung` rungs
    for (int rung = ladder.rungs - 1; rung >= 0; --rung) {
      for (std::uint64_t t = 0; t < kTallies; ++t) {
        above += tally[t][channel][kMiddle + rung + 1];
        below += tally[t][channel][kMiddle - rung - 1];
      }
      counts[2 * channel][rung] = static_cast<std::uint16_t>(above);
      counts[2 * channel + 1][rung] = static_cast<std::uint16_t>(below);
    }
  }
}

#if defined(QUOBREL_HAVE_LANES)
// How many of the four tests the frames from `from` fire at the given
// levels, 2W samples a vector, compared in 16-bit lanes; `from` advances
// past the frames counted.
static constexpr std::uint64_t kVectorsPerTally = 8192;  // 16-bit lane counts stay below 2^15

template <int W>
QUOBREL_LANE_INLINE std::uint32_t CountFiresOf(const SampleImage& image, std::uint64_t& from, std::uint64_t to,
                                               const std::int16_t* levels) {
  typedef typename Lanes<W>::Words Words;
  constexpr std::uint64_t kFramesPerVector = W;
  const Words upper = AlternateLanes<2 * W, std::int16_t, Words>(levels[0], levels[2]);
  const Words lower = AlternateLanes<2 * W, std::int16_t, Words>(levels[1], levels[3]);
  std::uint32_t fired = 0;
  while (to - from >= kFramesPerVector) {
    Words tally = Words{};
    for (std::uint64_t vector = 0; vector < kVectorsPerTally && to - from >= kFramesPerVector;
         ++vector, from += kFramesPerVector) {
      const Words samples = LoadWords<W>(image.bytes + FrameOffset(from));
      tally -= samples > upper;  // a firing lane's mask is -1
      tally -= samples < lower;
    }
    for (int lane = 0; lane < 2 * W; ++lane) fired += static_cast<std::uint32_t>(tally[lane]);
  }
  return fired;
}

static std::uint32_t CountFiresNarrow(const SampleImage& image, std::uint64_t& from, std::uint64_t to,
                                      const std::int16_t* levels) {
  return CountFiresOf<kNarrowLanes>(image, from, to, levels);
}

#if defined(QUOBREL_WIDE_LANES)
QUOBREL_WIDE_TARGET static std::uint32_t CountFiresWide(const SampleImage& image, std::uint64_t& from,
                                                        std::uint64_t to, const std::int16_t* levels) {
  return CountFiresOf<kWideLanes>(image, from, to, levels);
}
#endif
#endif

// How many of the four tests the frames from `from` to `to` fire at the
// given levels, counted directly (for a block seen the first time).
static std::uint32_t CountFires(const SampleImage& image, std::uint64_t from, std::uint64_t to,
                                const std::int16_t* levels) {
  std::uint32_t fired = 0;
  std::uint64_t frame = from;
#if defined(QUOBREL_WIDE_LANES)
  fired = UseWideLanes() ? CountFiresWide(image, frame, to, levels) : CountFiresNarrow(image, frame, to, levels);
#elif defined(QUOBREL_HAVE_LANES)
  fired = CountFiresNarrow(image, frame, to, levels);
#endif
  for (; frame < to; ++frame) {
    const std::int16_t l = ReadSample(image, FrameOffset(frame));
    const std::int16_t r = ReadSample(image, FrameOffset(frame) + kRightSampleOffset);
    fired += static_cast<std::uint32_t>((l > levels[0]) + (l < levels[1]) + (r > levels[2]) + (r < levels[3]));
  }
  return fired;
}

static std::uint32_t FiredIn(const Exceedances& counts, const Ladder& ladder, const int* rungs) {
  std::uint32_t fired = 0;
  for (int test = 0; test < kTests; ++test) {
    if (rungs[test] < ladder.rungs) fired += counts[test][rungs[test]];
  }
  return fired;
}

// The index of one block, filled when the block is seen the second time:
// most blocks of an ordinary recording are seen only by the final pass, and
// counting them directly once is cheaper than indexing them.
struct BlockIndex {
  Exceedances* counts;
  std::uint8_t* seen;  // 0 never, 1 counted directly, 2 indexed
};

// The direct counts of the blocks just past those any scan has reached, at
// the levels of the scan that reaches them, counted ahead on the pool's
// threads: what the scan would count one block after the other. A raise
// changes the levels and makes them void. The stretch counted ahead doubles
// each time the scan uses all of it, and starts small again after a raise.
static constexpr std::uint64_t kMostAhead = 1024;

struct Lookahead {
  explicit Lookahead(WorkPool& workers) : pool(workers), size(workers.Threads() < kMostAhead ? workers.Threads() : kMostAhead) {}
  WorkPool& pool;
  std::uint64_t size;
  std::uint64_t first = 0, end = 0;  // the blocks counted: first to end - 1
  std::uint32_t fired[kMostAhead];
};

static std::uint32_t CountAhead(const SampleImage& image, std::uint64_t openingFrames, std::uint64_t block,
                                const std::int16_t* levels, Lookahead& ahead) {
  if (ahead.pool.Threads() <= 1) {
    const std::uint64_t first = openingFrames + block * kBlockFrames, frames = CountFrames(image);
    return CountFires(image, first, frames - first > kBlockFrames ? first + kBlockFrames : frames, levels);
  }
  if (block < ahead.first || block >= ahead.end) {
    if (block == ahead.end) ahead.size = 2 * ahead.size < kMostAhead ? 2 * ahead.size : kMostAhead;
    const std::uint64_t frames = CountFrames(image);
    const std::uint64_t blocks = (frames - openingFrames + kBlockFrames - 1) / kBlockFrames;
    ahead.first = block;
    ahead.end = blocks - block > ahead.size ? block + ahead.size : blocks;
    auto count = [&](std::size_t i) {
      const std::uint64_t first = openingFrames + (block + i) * kBlockFrames;
      ahead.fired[i] = CountFires(image, first, frames - first > kBlockFrames ? first + kBlockFrames : frames, levels);
    };
    ahead.pool.ForEach(static_cast<std::size_t>(ahead.end - ahead.first), count);
  }
  return ahead.fired[block - ahead.first];
}

// After a raise: the counts ahead were taken at other levels.
static void ForgetAhead(Lookahead& ahead) {
  ahead.first = ahead.end = 0;
  ahead.size = ahead.pool.Threads() < kMostAhead ? ahead.pool.Threads() : kMostAhead;
}

// The scans reach blocks in order, so the blocks counted once follow one
// another: from `block` on, every one of them will be reached again (the
// last scan reaches every block), and is indexed now, in parallel.
static void IndexSeenBlocks(const SampleImage& image, const Ladder& ladder, std::uint64_t openingFrames,
                            std::uint64_t block, BlockIndex& index, WorkPool& pool) {
  const std::uint64_t frames = CountFrames(image);
  const std::uint64_t blocks = (frames - openingFrames + kBlockFrames - 1) / kBlockFrames;
  std::uint64_t end = block;
  while (end < blocks && index.seen[end] == 1) ++end;
  auto part = [&](std::size_t i) {
    const std::uint64_t first = openingFrames + (block + i) * kBlockFrames;
    CountStretch(image, ladder, first, frames - first > kBlockFrames ? first + kBlockFrames : frames,
                 index.counts[block + i]);
    index.seen[block + i] = 2;
  };
  pool.ForEach(static_cast<std::size_t>(end - block), part);
}

static std::uint32_t FiredInBlock(const SampleImage& image, const Ladder& ladder, BlockIndex& index,
                                  std::uint64_t openingFrames, std::uint64_t block, std::uint64_t first,
                                  std::uint64_t last, const std::int16_t* levels, const int* rungs,
                                  Lookahead& ahead) {
  if (index.seen[block] == 0) {
    index.seen[block] = 1;
    return CountAhead(image, openingFrames, block, levels, ahead);
  }
  if (index.seen[block] == 1 && ahead.pool.Threads() <= 1) {
    CountStretch(image, ladder, first, last, index.counts[block]);
    index.seen[block] = 2;
  } else if (index.seen[block] == 1) {
    IndexSeenBlocks(image, ladder, openingFrames, block, index, ahead.pool);
  }
  return FiredIn(index.counts[block], ladder, rungs);
}

// The scan with the index: the frames up to offset 10000 (which can raise
// nothing) and every block that provably raises nothing only add their
// count; the rest are walked.
static void SearchWithIndex(const SampleImage& image, const Ladder& ladder, const Exceedances& opening,
                            std::uint64_t openingFrames, BlockIndex& index, Lookahead& ahead, std::int16_t* levels,
                            std::uint32_t& count) {
  const std::uint64_t frames = CountFrames(image);
  int rungs[kTests] = {0, 0, 0, 0};
  bool restart = true;
  while (restart) {
    restart = false;
    count += FiredIn(opening, ladder, rungs);
    for (std::uint64_t first = openingFrames, block = 0; first < frames && !restart; first += kBlockFrames, ++block) {
      const std::uint64_t last = first + kBlockFrames < frames ? first + kBlockFrames : frames;
      const std::uint32_t fired =
          FiredInBlock(image, ladder, index, openingFrames, block, first, last, levels, rungs, ahead);
      if (FrameOffset(first) >= kBytesPerExceedance * (static_cast<std::uint64_t>(count) + fired)) {
        count += fired;  // every exceedance here leaves offset / count at 200 or more
        continue;
      }
      for (std::uint64_t frame = first; frame < last; ++frame) {
        const std::uint64_t offset = FrameOffset(frame);
        if (TestFrame(ReadSample(image, offset), ReadSample(image, offset + kRightSampleOffset), levels, count,
                      offset)) {
          for (int test = 0; test < kTests; ++test) {
            if (levels[test] != LevelAt(ladder, test, rungs[test])) ++rungs[test];
          }
          restart = true;
          ForgetAhead(ahead);
          break;
        }
      }
    }
  }
}

void SearchLevels(RunState& state) {
  std::int16_t levels[kTests] = {kStartLevel, -kStartLevel, kStartLevel, -kStartLevel};
  std::uint32_t count = 1;

  const std::uint64_t frames = CountFrames(state.image);
  const std::uint64_t openingFrames = (kDecisionStart - kFrameRegionStart) / kFrameBytes + 1;
  const std::uint64_t blocks = frames > openingFrames ? (frames - openingFrames + kBlockFrames - 1) / kBlockFrames : 0;
  BlockIndex index = {nullptr, nullptr};
  if (blocks > 1 && blocks <= SIZE_MAX / sizeof(Exceedances)) {
    const std::size_t blockCount = static_cast<std::size_t>(blocks);
    index.counts = static_cast<Exceedances*>(std::malloc(blockCount * sizeof(Exceedances)));
    index.seen = static_cast<std::uint8_t*>(std::calloc(blockCount, 1));
  }
  const Ladder& ladder = TheLadder();
  if (index.counts != nullptr && index.seen != nullptr && ladder.rungs > 0) {
    Exceedances opening;
    CountStretch(state.image, ladder, 0, openingFrames, opening);
    WorkPool pool(ThreadsFor(state.threads, blocks));
    Lookahead ahead(pool);
    SearchWithIndex(state.image, ladder, opening, openingFrames, index, ahead, levels, count);
  } else {
    SearchEveryFrame(state.image, levels, count);
  }
  std::free(index.counts);
  std::free(index.seen);

  state.levels.upperLeft = levels[0];
  state.levels.lowerLeft = levels[1];
  state.levels.upperRight = levels[2];
  state.levels.lowerRight = levels[3];
  state.searchCount = count;
}
