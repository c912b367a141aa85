// Fuzzes the tool's header reader with any bytes as the start of a file.
// Besides reading nothing outside the bytes given (the address sanitizer
// watches the exact-size input), the verdict must be one of the three, come
// with a reason exactly when it refuses, be the same when asked twice, and
// accept only a file that opens like a RIFF WAVE file.
#include <cstdint>
#include <cstring>

#include "cli/wav_header.h"
#include "fuzz/fuzz_check.h"

static constexpr std::size_t kRiffPreamble = 12;

static bool OpensLikeWave(const std::uint8_t* data, std::size_t size) {
  if (size < kRiffPreamble) return false;
  const bool riff = std::memcmp(data, "RIFF", 4) == 0 || std::memcmp(data, "RF64", 4) == 0 ||
                    std::memcmp(data, "BW64", 4) == 0;
  return riff && std::memcmp(data + 8, "WAVE", 4) == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const WavHeaderCheck check = CheckWavHeader(data, size);
  Require(check.verdict == kWavStereo16 || check.verdict == kWavNoRiff || check.verdict == kWavRefused,
          "the verdict is one of the three");
  Require(check.reason.empty() == (check.verdict == kWavStereo16), "a reason comes with every refusal, and only then");
  Require(check.verdict != kWavStereo16 || OpensLikeWave(data, size), "only a RIFF WAVE file is accepted");
  const WavHeaderCheck again = CheckWavHeader(data, size);
  Require(again.verdict == check.verdict && again.reason == check.reason, "the same bytes give the same verdict");
  return 0;
}
