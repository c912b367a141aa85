// SPDX-License-Identifier: MIT
// FLAC's samples to the medium's 32-bit form and back, the refusals, and
// the mark read from the comment. The 32-bit form is written and read a
// byte at a time, so it is the same on any processor; the decoder writes
// into it and the encoder reads from it directly, so no other copy of the
// samples is made.
#include "flac/flac_audio.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "flac/flac_mark.h"
#include "samples/image_frames.h"
#include "samples/sample_encoding.h"
#include "wav/wav_mark.h"

namespace {

constexpr std::size_t kSampleBytes = 4;
constexpr unsigned kMediumBits = 32;
constexpr std::size_t kSniffBytes = 4;

std::string Channels(unsigned channels) {
  if (channels == 1) return "mono";
  if (channels == 2) return "stereo";
  return std::to_string(channels) + " channels";
}

std::string Described(const FlacStream& stream) {
  char text[96];
  std::snprintf(text, sizeof text, "a FLAC file with %u-bit samples (%s, %u Hz)", stream.bitsPerSample,
                Channels(stream.channels).c_str(), stream.sampleRate);
  return text;
}

void Refuse(WavLayout& layout, const std::string& text) {
  layout.verdict = kWavUnsupported;
  layout.problem = kWavSampleFormat;
  layout.description = text;
}

// A sample of `bits` bits back from the 32-bit form: rounded to nearest,
// ties upward, saturated.
std::int32_t FromMediumForm(std::uint32_t stored, unsigned bits) {
  const std::int64_t value = static_cast<std::int32_t>(stored);
  if (bits >= kMediumBits) return static_cast<std::int32_t>(value);
  const unsigned shift = kMediumBits - bits;
  const std::int64_t rounded = (value + (std::int64_t{1} << (shift - 1))) >> shift;
  const std::int64_t most = (std::int64_t{1} << (bits - 1)) - 1;
  return static_cast<std::int32_t>(rounded > most ? most : rounded);
}

std::uint32_t Little32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

void PutLittle32(std::uint8_t* at, std::uint32_t value) {
  for (std::size_t b = 0; b < kSampleBytes; ++b) at[b] = static_cast<std::uint8_t>(value >> (8 * b));
}

// Decoded frames appended to the audio in the 32-bit form. It runs inside
// libFLAC's callback, so nothing may be thrown out of it: a failed
// allocation ends the decode and is noted.
struct MediumSink {
  AudioBytes* audio;
  unsigned channels;
  unsigned shift;
  bool noMemory;
  // The memory the clean-up may take, and what its need is reckoned from.
  std::uint64_t memoryAvailable;
  std::uint64_t fileLength;
  bool reserved;
  bool overBudget;
};

bool TakeFrames(void* context, const std::int32_t* const* channels, unsigned frames) {
  MediumSink& sink = *static_cast<MediumSink*>(context);
  AudioBytes& audio = *sink.audio;
  const std::size_t at = audio.size();
  const std::uint64_t grown = at + std::uint64_t{frames} * sink.channels * kSampleBytes;
  if (FlacMemoryNeed(grown, sink.channels, sink.fileLength, sink.reserved) > sink.memoryAvailable) {
    sink.overBudget = true;
    return false;
  }
  try {
    audio.resize(at + std::size_t{frames} * sink.channels * kSampleBytes);
  } catch (const std::bad_alloc&) {
    sink.noMemory = true;
    return false;
  }
  std::uint8_t* out = audio.data() + at;
  for (unsigned i = 0; i < frames; ++i) {
    for (unsigned c = 0; c < sink.channels; ++c, out += kSampleBytes) {
      PutLittle32(out, static_cast<std::uint32_t>(channels[c][i]) << sink.shift);
    }
  }
  return true;
}

// Frames for the encoder from the audio in the 32-bit form, at the depth.
struct MediumSource {
  const AudioBytes* audio;
  unsigned channels;
  unsigned bits;
};

bool GiveFrames(void* context, std::uint64_t first, unsigned count, std::int32_t* out) {
  const MediumSource& source = *static_cast<const MediumSource*>(context);
  const std::uint64_t begin = first * source.channels * kSampleBytes;
  const std::uint64_t values = std::uint64_t{count} * source.channels;
  if (begin > source.audio->size() || source.audio->size() - begin < values * kSampleBytes) return false;
  const std::uint8_t* in = source.audio->data() + begin;
  for (std::uint64_t i = 0; i < values; ++i, in += kSampleBytes) out[i] = FromMediumForm(Little32(in), source.bits);
  return true;
}

// The header's count only as a hint, so that one that lies costs nothing.
constexpr std::uint64_t kMostReservedBytes = std::uint64_t{1} << 30;

// What the clean-up holds besides the samples, as measured: the chain's
// image (samples/image_frames.h) takes 4 bytes a frame after its header
// space; the file's bytes while it is decoded; the new file's at about this
// many times the old one's length while it is encoded (the encoder's buffer
// as it grows, then the assembled file); a growing buffer of samples about
// twice their bytes.
constexpr std::uint64_t kEncodedCopies = 4;
constexpr std::uint64_t kGrowthFactor = 2;

std::uint64_t Saturated(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::uint64_t Times(std::uint64_t a, std::uint64_t factor) { return a > UINT64_MAX / factor ? UINT64_MAX : a * factor; }

}  // namespace

std::uint64_t FlacMemoryNeed(std::uint64_t decodedBytes, unsigned channels, std::uint64_t fileLength, bool reserved) {
  const std::uint64_t frames = decodedBytes / kSampleBytes / (channels != 0 ? channels : 1);
  const std::uint64_t image = Saturated(kFrameRegionStart, Times(frames, kFrameBytes));
  const std::uint64_t decoding = Saturated(fileLength, reserved ? decodedBytes : Times(decodedBytes, kGrowthFactor));
  const std::uint64_t encoding = Saturated(Saturated(decodedBytes, image), Times(fileLength, kEncodedCopies));
  return decoding > encoding ? decoding : encoding;
}

bool FlacReservesSamples(std::uint64_t frames, unsigned channels) {
  return frames != 0 && frames <= kMostReservedBytes / kSampleBytes / (channels != 0 ? channels : 1);
}

void SettleToDepth(AudioBytes& audio, unsigned bits) {
  if (bits >= 16) return;
  const unsigned shift = kMediumBits - bits;
  for (std::size_t at = 0; at + kSampleBytes <= audio.size(); at += kSampleBytes) {
    PutLittle32(&audio[at], static_cast<std::uint32_t>(FromMediumForm(Little32(&audio[at]), bits)) << shift);
  }
}

bool MayBeFlac(const std::uint8_t* start, std::size_t length) {
  if (length < kSniffBytes) return false;
  return std::memcmp(start, "fLaC", 4) == 0 || std::memcmp(start, "ID3", 3) == 0 || std::memcmp(start, "OggS", 4) == 0;
}

FlacResult ReadFlacAudio(const std::uint8_t* bytes, std::uint64_t length, WavLayout& layout, FlacStream& stream,
                         AudioBytes& audio, std::uint64_t memoryAvailable) {
  layout = WavLayout();
  std::string message;
  const FlacResult metadata = ReadFlacMetadata(bytes, length, stream, message);
  if (metadata == kFlacNotFlac) return kFlacNotFlac;
  if (metadata == kFlacOgg) {
    Refuse(layout, "an Ogg FLAC file; only native FLAC files can be cleaned. Convert it first, for example: "
                   "ffmpeg -i in.oga -c:a flac out.flac");
    return metadata;
  }
  if (metadata != kFlacOk) {
    Refuse(layout, message + "; export it again, for example: ffmpeg -i in.flac out.flac");
    return metadata;
  }
  audio.clear();
  const bool reserved = FlacReservesSamples(stream.frames, stream.channels);
  if (reserved) audio.reserve(static_cast<std::size_t>(stream.frames * stream.channels * kSampleBytes));
  MediumSink sink{&audio, stream.channels, kMediumBits - stream.bitsPerSample, false, memoryAvailable, length,
                  reserved, false};
  FlacResult decoded = DecodeFlac(bytes, length, stream, TakeFrames, &sink, message);
  if (sink.noMemory) decoded = kFlacNoMemory;
  if (sink.overBudget) return kFlacOverBudget;
  if (decoded == kFlacNotBuilt) {
    Refuse(layout, Described(stream) + "; " + kFlacNotBuiltText + " into this library. Decode it first, for "
                                       "example: flac -d in.flac -o out.wav");
    return decoded;
  }
  if (decoded == kFlacNoMemory) return decoded;
  if (decoded != kFlacOk) {
    Refuse(layout, message + "; export it again, for example: ffmpeg -i in.flac out.flac");
    return decoded;
  }
  layout.verdict = kWavConvertible;
  layout.problem = kWavNoProblem;
  layout.description = Described(stream);
  layout.haveFormat = true;
  layout.encoding.coding = kSampleSigned;
  layout.encoding.bytes = static_cast<unsigned>(kSampleBytes);
  layout.encoding.order = kLittleEndian;
  layout.encoding.channels = stream.channels;
  layout.format.channels = static_cast<std::uint16_t>(stream.channels);
  layout.format.sampleRate = stream.sampleRate;
  layout.format.bitsPerSample = static_cast<std::uint16_t>(stream.bitsPerSample);
  layout.dataOffset = 0;
  layout.dataLength = audio.size();
  std::uint8_t body[kMarkBodyBytes];
  const std::size_t size = FindFlacMark(stream, body, sizeof body);
  if (IsMarkBodySize(size)) layout.mark = ParseMarkBody(body, size, 0);
  return kFlacOk;
}

FlacResult WriteFlacAudio(const FlacStream& stream, const AudioBytes& audio,
                          const std::uint8_t* markBody, std::size_t markBytes, std::vector<std::uint8_t>& out,
                          std::string& message) {
  FlacStream marked = stream;
  if (!SetFlacMark(marked, markBody, markBytes)) {
    message = "the FLAC file's Vorbis comment block cannot take the mark";
    return kFlacEncodeFailed;
  }
  MediumSource source{&audio, stream.channels, stream.bitsPerSample};
  return EncodeFlac(marked, GiveFrames, &source, out, message);
}
