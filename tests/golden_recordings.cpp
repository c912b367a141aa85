// SPDX-License-Identifier: MIT
// Integer synthesis of the golden recordings. A parabolic sine on a 32-bit
// phase, syllable envelopes and a linear congruential generator are enough
// for sound that gives every stage work: a DC offset per channel, levels
// that the survey and the search must find, noise bursts, and (in the loud
// take and the square wave) samples at full scale. Nothing here uses
// floating point, so the bytes cannot depend on the platform.
#include "golden_recordings.h"

#include <cstdint>

static constexpr std::uint32_t kSampleRate = 22050;
static constexpr std::size_t kWavHeaderBytes = 44;
static constexpr std::uint16_t kFormatPcm = 1;

struct Generator {
  std::uint32_t state;
};

static std::uint32_t NextRandom(Generator& generator) {
  generator.state = generator.state * 1664525u + 1013904223u;
  return generator.state >> 8;
}

// A value in -range..range.
static std::int32_t RandomIn(Generator& generator, std::int32_t range) {
  const std::uint32_t span = static_cast<std::uint32_t>(2 * range + 1);
  return static_cast<std::int32_t>(NextRandom(generator) % span) - range;
}

// A parabola per half period: -16384..16384 over the 32-bit phase.
static std::int32_t Sine(std::uint32_t phase) {
  const std::int32_t x = static_cast<std::int32_t>((phase >> 16) & 0x7FFFu);
  const std::int32_t y = x * (32768 - x) / 16384;
  return (phase & 0x80000000u) != 0 ? -y : y;
}

// The phase step of a tone of hertz cycles per second.
static std::uint32_t PhaseStep(std::uint32_t hertz) {
  return static_cast<std::uint32_t>((std::uint64_t{hertz} << 32) / kSampleRate);
}

static std::int16_t Clamp16(std::int32_t value) {
  if (value > 32767) return 32767;
  if (value < -32768) return -32768;
  return static_cast<std::int16_t>(value);
}

static void AppendSample(Bytes& bytes, std::int16_t value) {
  const std::uint16_t bits = static_cast<std::uint16_t>(value);
  bytes.push_back(static_cast<std::uint8_t>(bits & 0xFFu));
  bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
}

// A 44-byte RIFF header for 16-bit stereo PCM, then the frames.
static Bytes MakeWav(const std::vector<Frame>& frames) {
  Bytes bytes(kWavHeaderBytes, 0);
  for (const Frame& frame : frames) {
    AppendSample(bytes, frame.first);
    AppendSample(bytes, frame.second);
  }
  StampWavHeader(bytes, kFormatPcm, 2, 16);
  return bytes;
}

static std::size_t FramesFor(std::size_t length) { return (length - kWavHeaderBytes) / 4; }

// Syllables of 3500 frames with a pause of 900 after each; every third one
// is a hiss (a fricative), the others voiced with a wandering pitch and
// three harmonics. gain scales it all (in sixteenths).
static std::vector<std::int32_t> MakeSpeech(std::size_t frames, std::int32_t gain, std::uint32_t seed) {
  constexpr std::size_t kSyllable = 3500;
  constexpr std::size_t kPause = 900;
  Generator noise{seed};
  std::vector<std::int32_t> speech(frames, 0);
  std::uint32_t pitchPhase = 0, wanderPhase = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t syllable = i / (kSyllable + kPause);
    const std::size_t within = i % (kSyllable + kPause);
    wanderPhase += PhaseStep(3);
    const std::uint32_t pitch = static_cast<std::uint32_t>(130 + Sine(wanderPhase) / 512);
    pitchPhase += PhaseStep(pitch);
    std::int32_t value = RandomIn(noise, 40);  // room noise
    if (within < kSyllable) {
      // A rise over the first quarter, a slow fall over the rest.
      const std::int32_t at = static_cast<std::int32_t>(within);
      const std::int32_t quarter = static_cast<std::int32_t>(kSyllable / 4);
      const std::int32_t envelope = at < quarter ? at * 256 / quarter : (static_cast<std::int32_t>(kSyllable) - at) * 256 / (3 * quarter);
      std::int32_t sound;
      if (syllable % 3 == 2) {
        sound = RandomIn(noise, 2500);
      } else {
        sound = Sine(pitchPhase) / 4 + Sine(pitchPhase * 2) / 6 + Sine(pitchPhase * 5 + 0x40000000u) / 10;
      }
      value += sound * envelope / 256;
    }
    speech[i] = value * gain / 16;
  }
  return speech;
}

// A voice memo: the right channel a little quieter and 7 frames later; a
// DC offset up on the left and down on the right.
static Bytes MakeSpeechRecording() {
  const std::vector<std::int32_t> speech = MakeSpeech(FramesFor(60000), 16, 0x5EEC4u);
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < speech.size(); ++i) {
    const std::int32_t late = i >= 7 ? speech[i - 7] : 0;
    frames.push_back(Frame(Clamp16(speech[i] + 310), Clamp16(late * 3 / 4 - 140)));
  }
  return MakeWav(frames);
}

static Bytes MakeSilenceRecording() { return MakeWav(std::vector<Frame>(FramesFor(20000), Frame(0, 0))); }

// Speech recorded far too loud: driven twelve times past full scale, so
// long runs of samples sit at 32767 and -32768.
static Bytes MakeClippedRecording() {
  const std::vector<std::int32_t> speech = MakeSpeech(FramesFor(40000), 16 * 12, 0xC1199u);
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < speech.size(); ++i) {
    frames.push_back(Frame(Clamp16(speech[i]), Clamp16(-speech[i] * 9 / 10)));
  }
  return MakeWav(frames);
}

// A full-scale square wave, 10 frames high and 10 low, the right channel
// in opposite phase: each edge drives the emphasis beyond 16 bits, so its
// output wraps.
static Bytes MakeSquareRecording() {
  constexpr std::size_t kHalfPeriod = 10;
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < FramesFor(30000); ++i) {
    const bool high = (i / kHalfPeriod) % 2 == 0;
    frames.push_back(high ? Frame(32767, -32768) : Frame(-32768, 32767));
  }
  return MakeWav(frames);
}

// No header at all, and three bytes past the last whole frame.
static Bytes MakeRandomBytesRecording() {
  Generator generator{0xB17E5u};
  Bytes bytes;
  for (std::size_t i = 0; i < 30003; ++i) bytes.push_back(static_cast<std::uint8_t>(NextRandom(generator) & 0xFFu));
  return bytes;
}

std::vector<std::string> GoldenRecordingNames() {
  return {"speech.wav", "silence.wav", "clipped.wav", "square.wav", "random.raw"};
}

Bytes MakeGoldenRecording(const std::string& name) {
  if (name == "speech.wav") return MakeSpeechRecording();
  if (name == "silence.wav") return MakeSilenceRecording();
  if (name == "clipped.wav") return MakeClippedRecording();
  if (name == "square.wav") return MakeSquareRecording();
  if (name == "random.raw") return MakeRandomBytesRecording();
  return Bytes();
}
