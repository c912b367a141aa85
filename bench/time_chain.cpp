// SPDX-License-Identifier: MIT
// Times the processing chain alone on a recording held in memory, beside one
// memory copy of the same image (the floor a pass over the file cannot beat)
// and the hash of the cleaned image that the tool's mark holds:
//   quobrel_time_chain IN.wav [REPEATS [THREADS]]
// Prints "copy_ms chain_ms hash_ms", each the median of REPEATS runs; the
// chain uses THREADS threads (default 0: one per core it may run on).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/run.h"
#include "wav/wav_mark.h"

static void DiscardText(void*, const char*, std::size_t) {}

static double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s IN.wav [REPEATS [THREADS]]\n", argv[0]);
    return 2;
  }
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  const unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 0;
  std::FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<std::uint8_t> original;
  std::uint8_t block[1 << 16];
  std::size_t got;
  while ((got = std::fread(block, 1, sizeof block, in)) > 0) original.insert(original.end(), block, block + got);
  std::fclose(in);

  std::vector<std::uint8_t> work(original.size());
  std::vector<double> copies, chains, hashes;
  std::uint64_t hashed = 0;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(work.data(), original.data(), original.size());
    const auto copied = std::chrono::steady_clock::now();
    RunState state;
    state.printer.print = DiscardText;
    state.threads = threads;
    state.image.bytes = work.data();
    state.image.length = work.size();
    RunStages(state);
    const auto done = std::chrono::steady_clock::now();
    AudioHash hash;
    StartAudioHash(hash);
    AddToAudioHash(hash, work.data(), work.size());
    hashed ^= FinishAudioHash(hash);
    const auto marked = std::chrono::steady_clock::now();
    copies.push_back(std::chrono::duration<double, std::milli>(copied - start).count());
    chains.push_back(std::chrono::duration<double, std::milli>(done - copied).count());
    hashes.push_back(std::chrono::duration<double, std::milli>(marked - done).count());
  }
  std::fprintf(stderr, "hash %016llx\n", static_cast<unsigned long long>(hashed));  // keeps the hash computed
  std::printf("%.3f %.3f %.3f\n", Median(copies), Median(chains), Median(hashes));
  return 0;
}
