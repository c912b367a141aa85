// SPDX-License-Identifier: MIT
// The destination's format by its extension, the encoding a new file gets,
// and the headers of new WAV and AIFF files: a plain RIFF WAVE form (fmt
// with the format tag, data), and a FORM AIFF (COMM, SSND) or, for float
// samples, FORM AIFC (FVER, COMM with the compression type and an empty
// name, SSND). A mark chunk may follow the audio; the form's size counts
// it.
#include "api/format_target.h"

namespace {

// Settles how a separate destination is laid out and builds the bytes before its audio.
// FormatOfName gives a format, ChooseTarget combines it with the source's encoding into a
// TargetEncoding, and that goes to NewFileHeader for WAV and AIFF or to NewFlacStream for FLAC.
// The header builders append field after field, so the order of their statements is the layout of
// the file. The form's size stands near the front, which is why the audio and trailer sizes must
// be known beforehand.
constexpr std::uint64_t kMost32 = 0xFFFFFFFFu;
constexpr unsigned kBitsPerByte = 8;
constexpr std::uint16_t kWavPcm = 1, kWavFloat = 3, kWavALaw = 6, kWavMuLaw = 7;
constexpr std::uint32_t kPlainFormatBytes = 16, kCodedFormatBytes = 18;  // the latter with cbSize
constexpr std::uint32_t kCommBytes = 18, kFloatCommBytes = 24;           // the latter: type, empty name, pad
constexpr std::uint32_t kSsndHeaderBytes = 8;
constexpr std::uint32_t kFverBody = 4;
constexpr std::uint32_t kAifcVersion = 0xA2805140u;
constexpr unsigned kFloatAsFlacBits = 24;
constexpr unsigned kCodedAsBits = 16;
constexpr std::size_t kStreamInfoBytes = 34;
constexpr int kExtendedBias = 16383;
constexpr int kMantissaTop = 63;

template <typename Char>
FileFormat FormatOfAnyName(const std::basic_string<Char>& name) {
  // The search covers the whole path, but a dot in a folder does no harm: "a.wav/b" yields
  // ".wav/b", which matches nothing.
  const std::size_t dot = name.rfind(static_cast<Char>('.'));
  if (dot == std::basic_string<Char>::npos) return kFormatOwn;
  std::string extension;
  for (std::size_t i = dot; i < name.size(); ++i) {
    const Char c = name[i];
    // Without this, narrowing a wide character could turn it into a letter: 0x177 would become
    // 'w'. Where char is signed, high bytes are negative and pass, but then match no extension.
    if (c > 0x7F) return kFormatOwn;
    extension += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (extension == ".wav" || extension == ".wave") return kFormatWav;
  if (extension == ".aif" || extension == ".aiff" || extension == ".aifc") return kFormatAiff;
  if (extension == ".flac") return kFormatFlac;
  return kFormatOwn;
}

// Lowest byte first: 0x1234 in two bytes is 34 12. Higher bytes are dropped silently, so callers
// check ranges beforehand.
void Little(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void Big(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void Id(std::vector<std::uint8_t>& out, const char* id) { out.insert(out.end(), id, id + 4); }

// A whole-number rate as COMM's 80-bit extended number.
void Extended(std::vector<std::uint8_t>& out, std::uint32_t rate) {
  // Zero has no top bit for the search below to find, so it is written as all zero bytes.
  if (rate == 0) {
    Big(out, 0, 2);
    Big(out, 0, 8);
    return;
  }
  int top = 31;
  while (((rate >> top) & 1u) == 0) --top;
  // The format stores its leading 1 explicitly, at bit 63. For 44100 (0xAC44) top is 15: the
  // exponent is 16398 (0x400E) and the mantissa starts AC 44.
  Big(out, static_cast<std::uint64_t>(kExtendedBias + top), 2);
  Big(out, static_cast<std::uint64_t>(rate) << (kMantissaTop - top), 8);
}

std::uint16_t WavTag(const SampleEncoding& encoding) {
  switch (encoding.coding) {
    case kSampleFloat: return kWavFloat;
    case kSampleALaw: return kWavALaw;
    case kSampleMuLaw: return kWavMuLaw;
    default: return kWavPcm;
  }
}

bool WavHeader(const SampleEncoding& encoding, std::uint32_t rate, std::uint64_t audioBytes, std::uint64_t after,
               std::vector<std::uint8_t>& header) {
  const std::uint16_t tag = WavTag(encoding);
  const std::uint32_t formatBytes = tag == kWavPcm ? kPlainFormatBytes : kCodedFormatBytes;
  // Everything after the first 8 bytes: 1000 bytes of PCM with nothing behind them give 4 + 8 + 16
  // + 8 + 1000 = 1036.
  const std::uint64_t formSize = 4 + 8 + formatBytes + 8 + audioBytes + after;
  // The audio is tested by itself too, because a huge value could wrap the 64-bit sum round to a
  // small one.
  if (audioBytes > kMost32 || formSize > kMost32) return false;
  const std::uint64_t frameBytes = FrameBytes(encoding);
  Id(header, "RIFF");
  Little(header, formSize, 4);
  Id(header, "WAVE");
  Id(header, "fmt ");
  Little(header, formatBytes, 4);
  Little(header, tag, 2);
  Little(header, encoding.channels, 2);
  Little(header, rate, 4);
  Little(header, rate * frameBytes, 4);
  Little(header, frameBytes, 2);
  // The width of the stored sample, so a 20-bit source held in 3 bytes is declared as 24.
  Little(header, encoding.bytes * kBitsPerByte, 2);
  if (tag != kWavPcm) Little(header, 0, 2);  // cbSize: no extension
  Id(header, "data");
  // A pad byte is left out here; the form's size alone counts it.
  Little(header, audioBytes, 4);
  return true;
}

bool AiffHeader(const SampleEncoding& encoding, std::uint32_t rate, std::uint64_t audioBytes, std::uint64_t after,
                std::vector<std::uint8_t>& header) {
  const bool floats = encoding.coding == kSampleFloat;
  const std::uint32_t commBytes = floats ? kFloatCommBytes : kCommBytes;
  const std::uint64_t fver = floats ? 8 + kFverBody : 0;
  // Before the audio this comes to 46 for integers and 64 for floats, whose FVER chunk adds 12 and
  // longer COMM 6.
  const std::uint64_t formSize = 4 + fver + 8 + commBytes + 8 + kSsndHeaderBytes + audioBytes + after;
  if (formSize > kMost32) return false;
  Id(header, "FORM");
  Big(header, formSize, 4);
  Id(header, floats ? "AIFC" : "AIFF");
  if (floats) {
    Id(header, "FVER");
    Big(header, kFverBody, 4);
    Big(header, kAifcVersion, 4);
  }
  Id(header, "COMM");
  Big(header, commBytes, 4);
  Big(header, encoding.channels, 2);
  Big(header, audioBytes / FrameBytes(encoding), 4);
  Big(header, encoding.bytes * kBitsPerByte, 2);
  Extended(header, rate);
  if (floats) {
    Id(header, encoding.bytes == 8 ? "fl64" : "fl32");
    Big(header, 0, 2);  // an empty name and its pad byte
  }
  Id(header, "SSND");
  Big(header, kSsndHeaderBytes + audioBytes, 4);
  Big(header, 0, 4);  // offset
  Big(header, 0, 4);  // block size
  return true;
}

}  // namespace

FileFormat FormatOfName(const std::string& name) { return FormatOfAnyName(name); }
FileFormat FormatOfName(const std::wstring& name) { return FormatOfAnyName(name); }

TargetEncoding ChooseTarget(FileFormat format, const SampleEncoding& source, unsigned sourceBits) {
  TargetEncoding target;
  target.format = format;
  SampleEncoding& encoding = target.encoding;
  encoding.channels = source.channels;
  const bool coded = source.coding == kSampleALaw || source.coding == kSampleMuLaw;
  // A FLAC source arrives in a 4-byte form, so its real depth decides: 20 bits give (20 + 7) / 8 =
  // 3 bytes.
  const unsigned bytes = sourceBits != 0 ? (sourceBits + kBitsPerByte - 1) / kBitsPerByte : source.bytes;
  if (format == kFormatFlac) {
    // The FLAC medium's own form; the depth is the file's.
    encoding.coding = kSampleSigned;
    encoding.bytes = 4;
    encoding.order = kLittleEndian;
    // The buffer stays at 4 bytes a sample whatever the depth, so flacBits alone carries it to
    // NewFlacStream.
    target.flacBits = source.coding == kSampleFloat ? kFloatAsFlacBits : coded ? kCodedAsBits : bytes * kBitsPerByte;
    return target;
  }
  encoding.order = format == kFormatAiff ? kBigEndian : kLittleEndian;
  if (source.coding == kSampleFloat) {
    encoding.coding = kSampleFloat;
    encoding.bytes = source.bytes;
  } else if (coded && format == kFormatWav) {
    encoding.coding = source.coding;
    encoding.bytes = 1;
  } else if (coded) {
    // AiffHeader names a compression type for floats only, so companded samples are widened to
    // plain integers.
    encoding.coding = kSampleSigned;
    encoding.bytes = 2;
  } else {
    // WAV's 8-bit samples are unsigned, AIFF's signed.
    encoding.coding = bytes == 1 && format == kFormatWav ? kSampleUnsigned : kSampleSigned;
    encoding.bytes = bytes;
  }
  return target;
}

bool NewFileHeader(const TargetEncoding& target, std::uint32_t sampleRate, std::uint64_t audioBytes,
                   std::uint64_t trailerBytes, std::vector<std::uint8_t>& header) {
  header.clear();
  // An odd length adds a pad byte: 1001 bytes of audio and a 50-byte trailer make 51. The caller
  // writes both; here they are just counted.
  const std::uint64_t after = (audioBytes & 1u) + trailerBytes;
  if (target.format == kFormatAiff) return AiffHeader(target.encoding, sampleRate, audioBytes, after, header);
  return WavHeader(target.encoding, sampleRate, audioBytes, after, header);
}

// Needs a target chosen for FLAC, as flacBits stays 0 for other formats.
FlacStream NewFlacStream(const TargetEncoding& target, std::uint32_t sampleRate, std::uint64_t frames) {
  FlacStream stream;
  stream.channels = target.encoding.channels;
  stream.bitsPerSample = target.flacBits;
  stream.sampleRate = sampleRate;
  stream.frames = frames;
  FlacBlock info;
  info.type = kFlacStreamInfo;
  info.body.assign(kStreamInfoBytes, 0);
  stream.blocks.push_back(info);
  return stream;
}
