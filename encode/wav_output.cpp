// SPDX-License-Identifier: MIT
// The header of a new 16-bit WAV file, written field by field in RIFF's
// little-endian order. The INFO chunk holds one sub-chunk per tag the table
// knows (the first value of each key), each body NUL-ended and padded to an
// even length; no INFO chunk is written when no tag maps.
#include "encode/wav_output.h"

namespace {

// The header is built in one forward pass. WavOutputHeader checks the channels, rate and length,
// has InfoChunk build the tag list, whose size enters the RIFF size, then appends the fields
// through PutId, Put32 and Put16. No size is patched afterwards, so each must be known before its
// field is written. AppendWavAudio adds the samples separately, and their count must be frames *
// channels to match the data size already stored.
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::uint32_t kPlainFormatBytes = 16;
constexpr std::uint32_t kExtensibleFormatBytes = 40;
// Counts what follows the extension size field: 2 bytes of valid bits, 4 of mask, 2 of format tag
// and 14 of tail. With the 16 plain bytes and the 2 of the field itself, that makes the 40 above.
constexpr std::uint16_t kExtensionBytes = 22;
constexpr unsigned kSampleBytes = 2;
constexpr unsigned kSampleBits = 16;
constexpr unsigned kMostWavChannels = 65535;
// KSDATAFORMAT_SUBTYPE_PCM after its first two bytes (the format tag).
constexpr std::uint8_t kPcmSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The id's fifth char holds the literal's NUL, which PutId leaves out. The table's order, not the
// tags', is the order in the file.
struct InfoField {
  const char* key;
  char id[5];
};
constexpr InfoField kInfoFields[] = {
    {"title", "INAM"},     {"artist", "IART"},  {"album", "IPRD"},    {"date", "ICRD"},
    {"comment", "ICMT"},   {"genre", "IGNR"},   {"track", "IPRT"},    {"copyright", "ICOP"},
    {"composer", "IMUS"},  {"album_artist", "IAAR"}, {"description", "ISBJ"}, {"keywords", "IKEY"},
};

void Put16(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

// Low half first, so 0x00010203 becomes 03 02 01 00.
void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

void PutId(std::vector<std::uint8_t>& out, const char* id) { out.insert(out.end(), id, id + 4); }

// The INFO list's bytes, from "LIST" on (empty when no tag maps).
std::vector<std::uint8_t> InfoChunk(const std::vector<MediaTag>& tags) {
  std::vector<std::uint8_t> body;
  for (const InfoField& field : kInfoFields) {
    for (const MediaTag& tag : tags) {
      if (tag.key != field.key || tag.value.empty()) continue;
      // The size counts the NUL but not the padding: "ab" gives size 3 and a pad byte, "abc" gives
      // size 4 and none.
      const std::uint32_t size = static_cast<std::uint32_t>(tag.value.size() + 1);
      PutId(body, field.id);
      Put32(body, size);
      body.insert(body.end(), tag.value.begin(), tag.value.end());
      body.push_back(0);
      if (size % 2 != 0) body.push_back(0);
      // An empty value was skipped above, so a later non-empty one with the same key can still be
      // used.
      break;
    }
  }
  std::vector<std::uint8_t> chunk;
  if (body.empty()) return chunk;
  PutId(chunk, "LIST");
  // The 4 is the "INFO" id. Each entry is even in length, so the whole list needs no padding.
  Put32(chunk, static_cast<std::uint32_t>(body.size() + 4));
  PutId(chunk, "INFO");
  chunk.insert(chunk.end(), body.begin(), body.end());
  return chunk;
}

}  // namespace

bool WavOutputHeader(unsigned channels, unsigned rate, std::uint64_t channelMask, std::uint64_t frames,
                     const std::vector<MediaTag>& tags, std::vector<std::uint8_t>& header, std::string& why) {
  header.clear();
  if (channels == 0 || channels > kMostWavChannels || rate == 0) {
    why = "audio of no channels, too many channels or no sample rate";
    return false;
  }
  const std::uint64_t frameBytes = std::uint64_t{channels} * kSampleBytes;
  // Dividing the limit keeps frames * frameBytes from overflowing. In stereo, frameBytes is 4 and
  // the most is 1073479679 frames.
  if (frames > kWavOutputMostDataBytes / frameBytes) {
    why = "audio too long for a WAV file (4 GiB)";
    return false;
  }
  const std::uint64_t dataBytes = frames * frameBytes;
  const bool extensible = channels > 2;
  const std::vector<std::uint8_t> info = InfoChunk(tags);
  const std::uint32_t formatBytes = extensible ? kExtensibleFormatBytes : kPlainFormatBytes;
  // Everything after the RIFF id and size. 100 stereo frames without tags give 4 + 8 + 16 + 0 + 8
  // + 400 = 436, in a file of 444 bytes.
  const std::uint64_t riffBytes = 4 + 8 + formatBytes + info.size() + 8 + dataBytes;
  PutId(header, "RIFF");
  Put32(header, static_cast<std::uint32_t>(riffBytes));
  PutId(header, "WAVE");
  PutId(header, "fmt ");
  Put32(header, formatBytes);
  Put16(header, extensible ? kFormatExtensible : kFormatPcm);
  Put16(header, channels);
  Put32(header, rate);
  Put32(header, static_cast<std::uint32_t>(std::uint64_t{rate} * frameBytes));
  Put16(header, static_cast<std::uint32_t>(frameBytes));
  Put16(header, kSampleBits);
  if (extensible) {
    Put16(header, kExtensionBytes);
    Put16(header, kSampleBits);  // valid bits
    Put32(header, static_cast<std::uint32_t>(channelMask));
    Put16(header, kFormatPcm);
    header.insert(header.end(), kPcmSubFormatTail, kPcmSubFormatTail + sizeof kPcmSubFormatTail);
  }
  header.insert(header.end(), info.begin(), info.end());
  PutId(header, "data");
  // Two-byte samples make this size even, so no pad byte is due after the audio.
  Put32(header, static_cast<std::uint32_t>(dataBytes));
  return true;
}

void AppendWavAudio(const std::int16_t* samples, std::uint64_t count, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(count) * kSampleBytes);
  std::uint8_t* to = out.data() + start;
  for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
    // Going through unsigned keeps the sign out of the shift: -2 becomes 0xFFFE, stored as FE FF.
    const std::uint16_t bits = static_cast<std::uint16_t>(samples[i]);
    to[2 * i] = static_cast<std::uint8_t>(bits & 0xFF);
    to[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
  }
}
