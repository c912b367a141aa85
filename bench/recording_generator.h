// SPDX-License-Identifier: MIT
// Synthetic recordings for the benchmarks: speech-like sound as a small
// recorder leaves it (quiet, with a DC offset in each channel), optionally
// after a long quiet stretch (a recorder left running before the talk).
#ifndef QUOBREL_BENCH_RECORDING_GENERATOR_H
#define QUOBREL_BENCH_RECORDING_GENERATOR_H

#include <cstdint>
#include <vector>

struct GeneratedRecording {
  double quietSeconds = 0;    // room noise only, before the speech
  double speechSeconds = 60;  // then words and pauses
  std::uint32_t sampleRate = 44100;
  std::uint32_t seed = 1;
};

// The whole file: a 44-byte RIFF header for 16-bit stereo PCM, then frames.
std::vector<std::uint8_t> GenerateRecording(const GeneratedRecording& recording);

#endif  // QUOBREL_BENCH_RECORDING_GENERATOR_H
