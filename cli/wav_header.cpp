// Reads a RIFF WAVE header: walks the chunks after the form type until the
// format chunk, and accepts only 16-bit 2-channel PCM, also when written as
// WAVE_FORMAT_EXTENSIBLE. RF64 and BW64 files (the large-file forms) are
// read the same way. Any size field may lie: every read is bounds-checked.
// The declared sample rate comes along, for the report's time axis.
#include "cli/wav_header.h"

#include <cstdio>
#include <cstring>

static constexpr std::uint16_t kFormatPcm = 0x0001;
static constexpr std::uint16_t kFormatFloat = 0x0003;
static constexpr std::uint16_t kFormatExtensible = 0xFFFE;
static constexpr std::size_t kRiffPreamble = 12;
static constexpr std::size_t kChunkHeader = 8;
static constexpr std::size_t kPlainFormatBytes = 16;
static constexpr std::size_t kExtensibleFormatBytes = 40;
static constexpr std::size_t kSampleRateAt = 4;

// The tail every WAVE_FORMAT_EXTENSIBLE sub-format GUID shares; its first
// two bytes carry the plain format tag.
static const std::uint8_t kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

static std::uint16_t Read16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

static std::uint32_t Read32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

static bool HasId(const std::uint8_t* at, const char* id) { return std::memcmp(at, id, 4) == 0; }

static WavHeaderCheck Refuse(const std::string& reason) { return WavHeaderCheck{kWavRefused, reason}; }

static std::string FormatName(std::uint16_t tag) {
  if (tag == kFormatFloat) return "floating-point samples";
  char name[64];
  std::snprintf(name, sizeof name, "compressed data (format tag 0x%04X)", tag);
  return name;
}

static WavHeaderCheck CheckFormatChunk(const std::uint8_t* format, std::size_t size) {
  if (size < kPlainFormatBytes) return Refuse("a format chunk too short to describe its samples");
  std::uint16_t tag = Read16(format);
  const std::uint16_t channels = Read16(format + 2);
  const std::uint16_t bits = Read16(format + 14);
  if (tag == kFormatExtensible) {
    if (size < kExtensibleFormatBytes) return Refuse("an extensible format chunk too short to name its format");
    if (std::memcmp(format + 26, kSubFormatTail, sizeof kSubFormatTail) != 0) {
      return Refuse("an unknown sub-format");
    }
    tag = Read16(format + 24);
    const std::uint16_t validBits = Read16(format + 18);
    if (tag == kFormatPcm && bits == 16 && validBits != 0 && validBits != 16) {
      char reason[96];
      std::snprintf(reason, sizeof reason, "%u valid bits in 16-bit containers", validBits);
      return Refuse(reason);
    }
  }
  if (tag != kFormatPcm) return Refuse(FormatName(tag));
  // Name everything that differs, so that "mono, 8-bit" reads as one reason.
  std::string reason;
  if (channels != 2) {
    char text[64];
    if (channels == 1) {
      std::snprintf(text, sizeof text, "mono (1 channel)");
    } else {
      std::snprintf(text, sizeof text, "%u channels", channels);
    }
    reason = text;
  }
  if (bits != 16) {
    char text[64];
    std::snprintf(text, sizeof text, "%u-bit samples", bits);
    reason += (reason.empty() ? "" : ", ") + std::string(text);
  }
  if (!reason.empty()) return Refuse(reason);
  return WavHeaderCheck{kWavStereo16, std::string()};
}

WavHeaderCheck CheckWavHeader(const std::uint8_t* bytes, std::size_t size) {
  if (size > kWavHeaderWindow) size = kWavHeaderWindow;
  if (size < kRiffPreamble) return WavHeaderCheck{kWavNoRiff, "no RIFF WAVE header"};
  const bool riffLike = HasId(bytes, "RIFF") || HasId(bytes, "RF64") || HasId(bytes, "BW64");
  if (!riffLike) {
    if (HasId(bytes, "RIFX")) return Refuse("big-endian samples (a RIFX file)");
    return WavHeaderCheck{kWavNoRiff, "no RIFF WAVE header"};
  }
  if (!HasId(bytes + 8, "WAVE")) return Refuse("a RIFF file that holds no WAVE data");

  std::size_t at = kRiffPreamble;
  while (size - at >= kChunkHeader) {
    const std::uint8_t* chunk = bytes + at;
    const std::uint64_t chunkSize = Read32(chunk + 4);
    const std::size_t body = at + kChunkHeader;
    if (HasId(chunk, "fmt ")) {
      const std::size_t available = size - body;
      const std::size_t formatSize = chunkSize < available ? static_cast<std::size_t>(chunkSize) : available;
      WavHeaderCheck check = CheckFormatChunk(bytes + body, formatSize);
      if (formatSize >= kPlainFormatBytes) check.sampleRate = Read32(bytes + body + kSampleRateAt);
      return check;
    }
    if (HasId(chunk, "data")) return Refuse("sound data before any format chunk");
    const std::uint64_t next = body + chunkSize + (chunkSize & 1u);  // chunks are padded to even sizes
    if (next > size) break;
    at = static_cast<std::size_t>(next);
  }
  return Refuse("no format chunk within the header");
}
