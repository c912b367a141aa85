// SPDX-License-Identifier: MIT
// Per-stage and whole-chain timings on generated 44.1 kHz recordings:
// ten minutes of speech, and the same after five minutes of quiet. Each
// stage runs on the image as the chain hands it over (the input is restored
// before every iteration, outside the timing), on 1, 2 and 4 threads and on
// one per core (the last argument: 0), so that the figures show where a
// stage stops scaling. The memory copy of the image is the floor that the
// chain is measured against.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/recording_generator.h"
#include "engine/run.h"
#include "engine/sample_image.h"
#include "engine/work_pool.h"
#include "stages/stages.h"

namespace {

void DiscardText(void*, const char*, std::size_t) {}

enum Recording { kSpeech, kQuietStart };

const std::vector<std::uint8_t>& RecordingBytes(Recording which) {
  static const std::vector<std::uint8_t> speech = GenerateRecording({0, 600, 44100, 1});
  static const std::vector<std::uint8_t> quietStart = GenerateRecording({300, 600, 44100, 1});
  return which == kSpeech ? speech : quietStart;
}

// The chain's state just before the stage named by upTo runs.
enum StagePoint { kBeforeSurvey, kBeforeNormalize, kBeforeEmphasis, kBeforeSearch, kBeforeFinalNormalize };

struct Prepared {
  std::vector<std::uint8_t> image;
  RunState state;
};

Prepared Prepare(Recording which, StagePoint upTo) {
  Prepared prepared;
  prepared.image = RecordingBytes(which);
  RunState& state = prepared.state;
  state.printer.print = DiscardText;
  state.image.bytes = prepared.image.data();
  state.image.length = prepared.image.size();
  if (upTo > kBeforeSurvey) SurveyLevels(state);
  if (upTo > kBeforeNormalize) NormalizePeaks(state);
  if (upTo > kBeforeEmphasis) EmphasizeHighs(state);
  if (upTo > kBeforeSearch) SearchLevels(state);
  return prepared;
}

template <typename Stage>
void TimeStage(benchmark::State& bench, Recording which, StagePoint point, Stage stage) {
  Prepared prepared = Prepare(which, point);
  const std::vector<std::uint8_t> input = prepared.image;
  RunState inputState = prepared.state;
  inputState.threads = static_cast<unsigned>(bench.range(0));
  bench.counters["threads"] = static_cast<double>(ThreadsFor(inputState.threads, ~std::uint64_t{0}));
  for (auto _ : bench) {
    bench.PauseTiming();
    std::memcpy(prepared.image.data(), input.data(), input.size());
    RunState state = inputState;
    bench.ResumeTiming();
    stage(state);
    benchmark::DoNotOptimize(prepared.image.data());
  }
  const double frames = static_cast<double>(CountFrames(prepared.state.image));
  bench.counters["per_frame"] = benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
  bench.counters["MB"] = static_cast<double>(input.size()) / 1e6;
}

void BM_MemoryCopy(benchmark::State& bench, Recording which) {
  const std::vector<std::uint8_t>& input = RecordingBytes(which);
  std::vector<std::uint8_t> copy(input.size(), 1);
  for (auto _ : bench) {
    std::memcpy(copy.data(), input.data(), input.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  const double frames = static_cast<double>((input.size() - 256) / 4);
  bench.counters["per_frame"] = benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
}

void BM_SurveyLevels(benchmark::State& b, Recording r) { TimeStage(b, r, kBeforeSurvey, SurveyLevels); }
void BM_NormalizePeaks(benchmark::State& b, Recording r) { TimeStage(b, r, kBeforeNormalize, NormalizePeaks); }
void BM_EmphasizeHighs(benchmark::State& b, Recording r) { TimeStage(b, r, kBeforeEmphasis, EmphasizeHighs); }
void BM_SearchLevels(benchmark::State& b, Recording r) { TimeStage(b, r, kBeforeSearch, SearchLevels); }
void BM_FinalNormalize(benchmark::State& b, Recording r) { TimeStage(b, r, kBeforeFinalNormalize, NormalizePeaks); }
void BM_WholeChain(benchmark::State& b, Recording r) { TimeStage(b, r, kBeforeSurvey, RunStages); }

}  // namespace

// Threads: 1, 2, 4 and one per core (0).
#define QUOBREL_THREADS(bench) bench->Arg(1)->Arg(2)->Arg(4)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)

#define QUOBREL_BENCH_BOTH(function)                                           \
  QUOBREL_THREADS(BENCHMARK_CAPTURE(function, speech_10min, kSpeech));         \
  QUOBREL_THREADS(BENCHMARK_CAPTURE(function, quiet5_speech10, kQuietStart))

BENCHMARK_CAPTURE(BM_MemoryCopy, speech_10min, kSpeech)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MemoryCopy, quiet5_speech10, kQuietStart)->Unit(benchmark::kMillisecond);
QUOBREL_BENCH_BOTH(BM_SurveyLevels);
QUOBREL_BENCH_BOTH(BM_NormalizePeaks);
QUOBREL_BENCH_BOTH(BM_EmphasizeHighs);
QUOBREL_BENCH_BOTH(BM_SearchLevels);
QUOBREL_BENCH_BOTH(BM_FinalNormalize);
QUOBREL_BENCH_BOTH(BM_WholeChain);

BENCHMARK_MAIN();
