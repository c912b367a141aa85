// SPDX-License-Identifier: MIT
// Cleaned audio encoded into the lossy outputs a destination's extension
// names, for people who must send a memo on: .mp3 (LAME through FFmpeg),
// .m4a (FFmpeg's AAC in an iTunes-style MP4), .opus and .ogg (libopus in
// Ogg). The file is built in memory and handed back whole; the caller
// writes it through its own safe write, and adds its mark as a tag.
//
// The bit rate is never below the source's, by one rule (ChosenBitRate):
// the source's average bit rate (a default of kDefaultBitRate where it is
// unknown), raised to the next rate the encoder takes (MP3: the next rate
// of its standard ladder for the sample rate; AAC and Opus: the next whole
// kbit/s), and capped at the most the encoder takes (MP3 320 kbit/s, or 160
// below 32 kHz; AAC 6144 bits per channel per 1024 samples; Opus 256 kbit/s
// per channel): so a lossless source gets the encoder's most.
//
// The sample rate is the source's where the encoder takes it; otherwise the
// next higher one it takes (Opus codes 8, 12, 16, 24 and 48 kHz only), and
// then, only then, the audio is resampled (FFmpeg's swresample). MP3 holds
// at most 2 channels, AAC and Opus 8. Tags go in the container's own form
// (ID3v2.4 for MP3, iTunes atoms for M4A, Vorbis comments for Ogg); the
// cover as an attached picture (MP3's APIC, M4A's covr) or, in Ogg, as a
// METADATA_BLOCK_PICTURE comment. Built without FFmpeg, every encode is
// refused with kNeedsFfmpegText. No exception leaves this unit.
#ifndef QUOBREL_ENCODE_MEDIA_ENCODE_H
#define QUOBREL_ENCODE_MEDIA_ENCODE_H

#include <cstdint>
#include <string>
#include <vector>

#include "decode/media_decode.h"

enum LossyFormat { kLossyMp3, kLossyM4a, kLossyOpus };

constexpr std::int64_t kDefaultBitRate = 128000;

// The lossy format a destination's extension (without the dot, any case)
// names: mp3, m4a, opus, ogg. False for any other.
bool LossyFormatForExtension(const std::string& extension, LossyFormat& format);

struct EncodeInput {
  const std::int16_t* samples = nullptr;  // interleaved frames
  std::uint64_t frames = 0;
  unsigned channels = 0;
  unsigned rate = 0;
  std::int64_t sourceBitRate = 0;  // 0 when unknown
  std::vector<MediaTag> tags;
  std::vector<std::uint8_t> cover;
  std::string coverMime;
};

struct EncodedMedia {
  bool encoded = false;
  std::string description;  // why not, after "cannot write NAME: "
  std::vector<std::uint8_t> bytes;
  std::int64_t bitRate = 0;
  unsigned rate = 0;
};

// The rule above, for audio of `channels` channels at `rate` (the rate the
// encoder codes).
std::int64_t ChosenBitRate(LossyFormat format, std::int64_t sourceBitRate, unsigned channels, unsigned rate);

// The rate the encoder codes for a source at `rate`.
unsigned EncodedRate(LossyFormat format, unsigned rate);

void EncodeLossy(LossyFormat format, const EncodeInput& input, EncodedMedia& output);

#endif  // QUOBREL_ENCODE_MEDIA_ENCODE_H
