// SPDX-License-Identifier: MIT
// Writes a generated recording for the comparison script:
//   quobrel_make_recording OUT.wav SPEECH_SECONDS [QUIET_SECONDS [SEED]]
#include <cstdio>
#include <cstdlib>

#include "bench/recording_generator.h"

// Builds the whole recording in memory from the arguments before opening the output, then writes
// it in one call; exits 2 on a wrong argument count, 1 when the file cannot be opened or written.
int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: %s OUT.wav SPEECH_SECONDS [QUIET_SECONDS [SEED]]\n", argv[0]);
    return 2;
  }
  GeneratedRecording recording;
  recording.speechSeconds = std::atof(argv[2]);
  recording.quietSeconds = argc > 3 ? std::atof(argv[3]) : 0.0;
  recording.seed = argc > 4 ? static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 1u;
  const std::vector<std::uint8_t> file = GenerateRecording(recording);
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const bool written = std::fwrite(file.data(), 1, file.size(), out) == file.size();
  // Closing flushes buffered bytes, so a full disk may show only here; tested first, it also runs
  // after a short write.
  if (std::fclose(out) != 0 || !written) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
