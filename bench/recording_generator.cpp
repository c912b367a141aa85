// SPDX-License-Identifier: MIT
// Speech-like sound: syllables of a few harmonics of a wandering pitch under a
// raised-cosine envelope, grouped into words with pauses between them, over
// a faint noise floor; the right channel a little quieter and later than the
// left, as from a second capsule. Peaks stay around -20 dBFS, and each channel
// carries a DC offset, so every stage of the clean-up has work to do.
#include "bench/recording_generator.h"

#include <cmath>
#include <cstring>

namespace {

struct Random {
  std::uint32_t state;
  std::uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  double Uniform() { return (Next() >> 8) * (1.0 / 16777216.0); }  // [0, 1)
};

void Put16(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value & 0xFF);
  at[1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

void Put32(std::uint8_t* at, std::uint32_t value) {
  Put16(at, value & 0xFFFF);
  Put16(at + 2, value >> 16);
}

std::int16_t Clamp16(double value) {
  if (value > 32767.0) return 32767;
  if (value < -32768.0) return -32768;
  return static_cast<std::int16_t>(std::lround(value));
}

constexpr double kPi = 3.14159265358979323846;
constexpr int kHarmonics = 8;
constexpr double kSpeechPeak = 3200.0;
constexpr double kNoiseFloor = 24.0;
constexpr double kBiasLeft = 310.0;
constexpr double kBiasRight = -170.0;
constexpr std::size_t kRightDelayFrames = 9;

}  // namespace

std::vector<std::uint8_t> GenerateRecording(const GeneratedRecording& recording) {
  const std::uint64_t quietFrames = static_cast<std::uint64_t>(recording.quietSeconds * recording.sampleRate);
  const std::uint64_t speechFrames = static_cast<std::uint64_t>(recording.speechSeconds * recording.sampleRate);
  const std::uint64_t frames = quietFrames + speechFrames;
  const std::uint64_t dataBytes = frames * 4;
  std::vector<std::uint8_t> file(44 + dataBytes);

  std::memcpy(&file[0], "RIFF", 4);
  Put32(&file[4], static_cast<std::uint32_t>(36 + dataBytes));
  std::memcpy(&file[8], "WAVEfmt ", 8);
  Put32(&file[16], 16);
  Put16(&file[20], 1);
  Put16(&file[22], 2);
  Put32(&file[24], recording.sampleRate);
  Put32(&file[28], recording.sampleRate * 4);
  Put16(&file[32], 4);
  Put16(&file[34], 16);
  std::memcpy(&file[36], "data", 4);
  Put32(&file[40], static_cast<std::uint32_t>(dataBytes));

  Random random{recording.seed * 2654435761u + 12345u};
  std::vector<double> voice(frames, 0.0);
  const double rate = recording.sampleRate;
  std::uint64_t at = quietFrames;
  double phase[kHarmonics] = {};
  while (at < frames) {
    // A word: 1 to 4 syllables, then a pause of 80 to 600 ms.
    const int syllables = 1 + static_cast<int>(random.Next() % 4);
    for (int s = 0; s < syllables && at < frames; ++s) {
      const std::uint64_t length = static_cast<std::uint64_t>((0.12 + 0.2 * random.Uniform()) * rate);
      const double pitch = 95.0 + 110.0 * random.Uniform();
      const double loudness = kSpeechPeak * (0.3 + 0.7 * random.Uniform());
      for (std::uint64_t i = 0; i < length && at < frames; ++i, ++at) {
        const double progress = static_cast<double>(i) / static_cast<double>(length);
        const double envelope = 0.5 - 0.5 * std::cos(2.0 * kPi * progress);
        const double f0 = pitch * (1.0 + 0.08 * std::sin(2.0 * kPi * progress));
        double sample = 0.0;
        for (int h = 0; h < kHarmonics; ++h) {
          phase[h] += 2.0 * kPi * f0 * (h + 1) / rate;
          if (phase[h] > 2.0 * kPi) phase[h] -= 2.0 * kPi;
          sample += std::sin(phase[h]) / (h + 1.5);
        }
        sample += (random.Uniform() - 0.5) * 0.4;  // breath
        voice[at] = loudness * envelope * sample * 0.45;
      }
    }
    at += static_cast<std::uint64_t>((0.08 + 0.52 * random.Uniform()) * rate);
  }

  for (std::uint64_t i = 0; i < frames; ++i) {
    const double noiseLeft = (random.Uniform() - 0.5) * 2.0 * kNoiseFloor;
    const double noiseRight = (random.Uniform() - 0.5) * 2.0 * kNoiseFloor;
    const double left = voice[i] + noiseLeft + kBiasLeft;
    const double right = (i >= kRightDelayFrames ? 0.8 * voice[i - kRightDelayFrames] : 0.0) + noiseRight + kBiasRight;
    Put16(&file[44 + i * 4], static_cast<std::uint16_t>(Clamp16(left)));
    Put16(&file[44 + i * 4 + 2], static_cast<std::uint16_t>(Clamp16(right)));
  }
  return file;
}
