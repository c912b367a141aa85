// SPDX-License-Identifier: MIT
// Reads an AIFF file's chunks through the bounded reader: the FORM preamble,
// then every chunk inside the form in the order it comes, taking the first
// COMM chunk, the first SSND chunk and our own application chunk. A read
// never reaches past the file's length; a chunk whose size runs past the
// form ends the walk (the structure is then not whole, so no chunk is added
// to it), except SSND, whose audio then runs to the end of the file. Only
// COMM's body, SSND's first 8 bytes and an application chunk's signature
// are read. The sample encoding is decided once the walk is over, since
// COMM may follow SSND; so are COMM's count and SSND's size weighed
// against the largest FORM, and against what the file holds.
#include "aiff/aiff_layout.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint64_t kChunkHeader = 8;
constexpr std::uint64_t kCommBytes = 18;           // channels, frames, sample size, rate
constexpr std::uint64_t kCommCompressionBytes = 22;  // AIFF-C: the compression type follows
constexpr std::uint64_t kSsndHeaderBytes = 8;      // offset, block size
constexpr unsigned kBitsPerByte = 8;
constexpr unsigned kMostSampleBytes = 4;
constexpr unsigned kLeastPartialBits = 16;
constexpr int kExtendedBias = 16383;
constexpr int kMantissaBits = 63;
// The most a FORM can hold, and what any file's FORM holds besides its
// sample frames: the form type, the smallest COMM chunk and SSND's header.
constexpr std::uint64_t kMostFormSize = 0xFFFFFFFFu;
constexpr std::uint64_t kFormTypeBytes = 4;
constexpr std::uint64_t kLeastOtherBytes = kFormTypeBytes + kChunkHeader + kCommBytes + kChunkHeader;

std::uint16_t Big16(const std::uint8_t* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }

std::uint32_t Big32(const std::uint8_t* at) {
  // The casts come before the shifts because a byte promoted to int and shifted by 24 could
  // overflow the sign bit.
  return (static_cast<std::uint32_t>(at[0]) << 24) | (static_cast<std::uint32_t>(at[1]) << 16) |
         (static_cast<std::uint32_t>(at[2]) << 8) | at[3];
}

// Compares exactly four bytes, so neither side needs a terminating zero; the chunk ID constants
// have none.
bool HasId(const std::uint8_t* at, const char* id) { return std::memcmp(at, id, 4) == 0; }

void SetVerdict(AiffLayout& layout, AiffVerdict verdict, AiffProblem problem, const std::string& description) {
  layout.verdict = verdict;
  layout.problem = problem;
  layout.description = description;
}

std::string Kind(const AiffLayout& layout) { return layout.aifc ? "an AIFF-C file" : "an AIFF file"; }

std::string Context(const AiffLayout& layout) {
  // The longest text comes from 65535 channels at a ten-digit rate, about 32 characters, so the
  // buffer has room to spare.
  char text[64];
  if (layout.encoding.channels == 1) {
    std::snprintf(text, sizeof text, " (mono, %lu Hz)", static_cast<unsigned long>(layout.rateHz));
  } else if (layout.encoding.channels == 2) {
    std::snprintf(text, sizeof text, " (stereo, %lu Hz)", static_cast<unsigned long>(layout.rateHz));
  } else {
    std::snprintf(text, sizeof text, " (%u channels, %lu Hz)", layout.encoding.channels,
                  static_cast<unsigned long>(layout.rateHz));
  }
  return text;
}

std::string CompressionText(const char compression[4]) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = compression[i];
    // The type comes straight from the file, so bytes outside printable ASCII become question
    // marks before they reach a message.
    text += c >= 0x20 && c < 0x7F ? c : '?';
  }
  return text;
}

// The encoding of COMM's sample size and compression type; false with the
// refusal set when the conversion cannot take it.
bool DecideEncoding(AiffLayout& layout) {
  SampleEncoding& encoding = layout.encoding;
  const char* type = layout.compression;
  const unsigned bits = layout.sampleBits;
  // Rounds up to whole bytes: 20 bits give (20 + 7) / 8 = 3, and 0 bits give 0, which the check
  // below refuses. The float types replace this value.
  encoding.bytes = (bits + kBitsPerByte - 1) / kBitsPerByte;
  encoding.order = kBigEndian;
  char text[160];
  // Plain AIFF has no compression type and takes this branch whatever the field holds. An AIFF-C
  // file whose COMM is too short to name a type keeps the default NONE and lands here too.
  if (!layout.aifc || HasId(reinterpret_cast<const std::uint8_t*>(type), "NONE") ||
      HasId(reinterpret_cast<const std::uint8_t*>(type), "twos") ||
      HasId(reinterpret_cast<const std::uint8_t*>(type), "sowt")) {
    encoding.coding = kSampleSigned;
    if (HasId(reinterpret_cast<const std::uint8_t*>(type), "sowt") && layout.aifc) encoding.order = kLittleEndian;
    // Samples sit in the bytes' high bits; below 16 bits (but for 8-bit)
    // the cleaned samples would set bits the file leaves 0.
    if (bits == 0 || encoding.bytes > kMostSampleBytes ||
        (bits != encoding.bytes * kBitsPerByte && bits < kLeastPartialBits)) {
      std::snprintf(text, sizeof text, " with %u-bit samples", bits);
      SetVerdict(layout, kAiffUnsupported, kAiffSampleFormat, Kind(layout) + text + Context(layout));
      return false;
    }
    return true;
  }
  const std::uint8_t* id = reinterpret_cast<const std::uint8_t*>(type);
  if (HasId(id, "fl32") || HasId(id, "FL32") || HasId(id, "fl64") || HasId(id, "FL64")) {
    encoding.coding = kSampleFloat;
    // The width comes from the type's third character, 3 for fl32 and 6 for fl64, in either letter
    // case. COMM's sample size is not consulted for floats.
    encoding.bytes = type[2] == '3' ? 4 : 8;
    return true;
  }
  // Any other sample size with this type falls through and is refused as compressed audio.
  if (HasId(id, "raw ") && bits == kBitsPerByte) {
    encoding.coding = kSampleUnsigned;
    return true;
  }
  SetVerdict(layout, kAiffUnsupported, kAiffCompressed,
             Kind(layout) + " holding compressed audio (" + CompressionText(type) + ")" + Context(layout));
  return false;
}

// COMM's body (size bytes of it in body).
void ReadComm(const std::uint8_t* body, std::uint64_t size, AiffLayout& layout) {
  // Needs at least 18 bytes of body, which the caller checks. Channels are at 0, the frame count
  // at 2, the sample size at 6 and the ten-byte rate at 8.
  layout.encoding.channels = Big16(body);
  layout.frameCount = Big32(body + 2);
  layout.sampleBits = Big16(body + 6);
  layout.sampleRate = ReadExtended80(body + 8);
  // The range is tested before the cast, because converting an out-of-range double to an integer
  // is undefined. A rate of 44100.4 becomes 44100, while 0.7 becomes 0, which ReadAiffLayout
  // treats as a broken header.
  layout.rateHz = layout.sampleRate >= 1 && layout.sampleRate < 4294967295.0
                      ? static_cast<std::uint32_t>(std::floor(layout.sampleRate + 0.5))
                      : 0;
  // The type is copied only when the body holds all four of its bytes, so a short COMM cannot
  // leave half a type behind.
  if (layout.aifc && size >= kCommCompressionBytes) std::memcpy(layout.compression, body + kCommBytes, 4);
}

}  // namespace

double ReadExtended80(const std::uint8_t bytes[10]) {
  // For 44100 Hz the bytes 40 0E AC 44 and six zeros give exponent 16398 and mantissa 0xAC44
  // shifted left by 48. The scale is 16398 - 16383 - 63 = -48, which brings the result back to
  // 0xAC44, or 44100.
  const int exponent = ((bytes[0] & 0x7F) << 8) | bytes[1];
  std::uint64_t mantissa = 0;
  for (int i = 2; i < 10; ++i) mantissa = (mantissa << 8) | bytes[i];
  if ((bytes[0] & 0x80) != 0 || mantissa == 0 || exponent == 0x7FFF) return 0;
  return std::ldexp(static_cast<double>(mantissa), exponent - kExtendedBias - kMantissaBits);
}

bool LooksLikeAiff(const std::uint8_t* start, std::uint64_t length) {
  // The length test comes first so that no ID is compared in a buffer shorter than the preamble.
  return length >= kFormPreambleBytes && HasId(start, "FORM") && (HasId(start + 8, "AIFF") || HasId(start + 8, "AIFC"));
}

bool ReadAiffLayout(const WavByteReader& reader, AiffLayout& layout) {
  layout = AiffLayout();
  BoundedReads reads{reader};
  const std::uint64_t length = reader.length;
  std::uint8_t preamble[kFormPreambleBytes] = {};
  if (length < kFormPreambleBytes || !reads.At(0, preamble, sizeof preamble) || !LooksLikeAiff(preamble, length)) {
    if (reads.failed) return false;
    SetVerdict(layout, kAiffNotAiff, kAiffNotForm, "not an AIFF file (no FORM AIFF header)");
    return true;
  }
  layout.aifc = HasId(preamble + 8, "AIFC");
  layout.formSize = Big32(preamble + kFormSizeOffset);
  std::uint64_t formEnd = length;
  bool sizeExact = false;
  if (layout.formSize >= kFormPreambleBytes - kChunkHeader &&
      static_cast<std::uint64_t>(layout.formSize) + kChunkHeader <= length) {
    formEnd = static_cast<std::uint64_t>(layout.formSize) + kChunkHeader;
    sizeExact = formEnd == length;
  }

  bool haveComm = false, haveSsnd = false, commBroken = false, walkWhole = true;
  std::uint64_t ssndBodyEnd = 0, ssndSize = 0;
  std::uint32_t soundOffset = 0;
  std::uint64_t at = kFormPreambleBytes;
  while (formEnd - at >= kChunkHeader) {
    std::uint8_t header[kChunkHeader];
    if (!reads.At(at, header, sizeof header)) {
      if (reads.failed) return false;
      walkWhole = false;
      break;
    }
    const std::uint64_t size = Big32(header + 4);
    const std::uint64_t body = at + kChunkHeader;
    const std::uint64_t inside = length - body < size ? length - body : size;
    if (HasId(header, "COMM") && !haveComm) {
      haveComm = true;
      layout.commOffset = at;
      std::uint8_t comm[kCommCompressionBytes] = {};
      const std::uint64_t wanted = inside < sizeof comm ? inside : sizeof comm;
      if (!reads.At(body, comm, static_cast<std::size_t>(wanted))) return !reads.failed;
      commBroken = wanted < kCommBytes;
      if (!commBroken) ReadComm(comm, wanted, layout);
    } else if (HasId(header, "SSND") && !haveSsnd) {
      std::uint8_t sound[kSsndHeaderBytes];
      if (inside >= kSsndHeaderBytes && reads.At(body, sound, sizeof sound)) {
        haveSsnd = true;
        layout.ssndOffset = at;
        soundOffset = Big32(sound);
        ssndBodyEnd = body + inside;
        ssndSize = size;
        layout.audioRunsToEnd = size > length - body;
      }
      if (reads.failed) return false;
    } else if (HasId(header, kAiffOwnChunkId) && !layout.ownChunk && inside >= 4) {
      std::uint8_t signature[4];
      if (!reads.At(body, signature, sizeof signature)) return !reads.failed;
      if (HasId(signature, kAiffOwnSignature)) {
        layout.ownChunk = true;
        layout.ownChunkOffset = at;
        layout.ownChunkSize = static_cast<std::uint32_t>(size);
      }
    }
    const std::uint64_t room = formEnd - body;
    if (size > room || (size & 1u) > room - size) {
      walkWhole = false;  // the chunk runs past the form
      break;
    }
    at = body + size + (size & 1u);
  }
  if (formEnd != at) walkWhole = false;  // a few stray bytes after the last chunk, or a cut walk
  layout.structureWhole = sizeExact && walkWhole && !layout.audioRunsToEnd;
  layout.appendOffset = layout.structureWhole ? length : 0;

  if (!haveComm) {
    SetVerdict(layout, kAiffUnsupported, kAiffNoAudio, Kind(layout) + " without a COMM chunk");
    return true;
  }
  if (commBroken || layout.encoding.channels == 0 || layout.rateHz == 0) {
    SetVerdict(layout, kAiffUnsupported, kAiffBrokenHeader,
               Kind(layout) + " whose COMM chunk gives no channels, no sample rate or is too short");
    return true;
  }
  if (!DecideEncoding(layout)) return true;
  if (!haveSsnd || layout.frameCount == 0) {
    SetVerdict(layout, kAiffUnsupported, kAiffNoAudio, Kind(layout) + " without sample frames (no audio)");
    return true;
  }
  const std::uint64_t start = layout.ssndOffset + kChunkHeader + kSsndHeaderBytes;
  const std::uint64_t frameBytes = FrameBytes(layout.encoding);
  const std::uint64_t countedBytes = static_cast<std::uint64_t>(layout.frameCount) * frameBytes;
  char sizes[160];
  if (countedBytes > kMostFormSize - kLeastOtherBytes - kSsndHeaderBytes) {
    std::snprintf(sizes, sizeof sizes, " whose COMM chunk counts %lu sample frames (%llu bytes), more than any AIFF "
                  "file can hold", static_cast<unsigned long>(layout.frameCount),
                  static_cast<unsigned long long>(countedBytes));
    SetVerdict(layout, kAiffUnsupported, kAiffBrokenHeader, Kind(layout) + sizes);
    return true;
  }
  if (ssndSize > kMostFormSize - kLeastOtherBytes) {
    std::snprintf(sizes, sizeof sizes, " whose SSND chunk claims %llu bytes, more than any AIFF file can hold",
                  static_cast<unsigned long long>(ssndSize));
    SetVerdict(layout, kAiffUnsupported, kAiffBrokenHeader, Kind(layout) + sizes);
    return true;
  }
  if (soundOffset > ssndBodyEnd - start) {
    SetVerdict(layout, kAiffUnsupported, kAiffBrokenHeader, Kind(layout) + " whose SSND offset lies past its audio");
    return true;
  }
  layout.audioOffset = start + soundOffset;
  const std::uint64_t wholeFrames = (ssndBodyEnd - layout.audioOffset) / frameBytes;
  const std::uint64_t frames = wholeFrames < layout.frameCount ? wholeFrames : layout.frameCount;
  layout.audioLength = frames * frameBytes;
  if (frames < layout.frameCount) {
    layout.structureWhole = false;  // the file holds fewer frames than COMM counts
    layout.appendOffset = 0;
  }
  // What the header claims of audio: COMM's frames, and SSND's sample
  // bytes where its size runs past the end.
  const std::uint64_t held = ssndBodyEnd - layout.audioOffset;
  const std::uint64_t ssndClaimed = ssndSize - kSsndHeaderBytes - soundOffset;
  std::uint64_t claimed = countedBytes;
  if (layout.audioRunsToEnd && ssndClaimed > claimed) claimed = ssndClaimed;
  if (frames < layout.frameCount || layout.audioRunsToEnd) {
    layout.audioClaimed = claimed;
    layout.audioHeld = held < claimed ? held : claimed;
  }
  const char* name = EncodingName(layout.encoding);
  char text[96];
  std::snprintf(text, sizeof text, " with %s samples%s", name,
                layout.encoding.order == kLittleEndian && layout.encoding.bytes > 1 ? ", little-endian" : "");
  SetVerdict(layout, kAiffCleanable, kAiffNoProblem, Kind(layout) + text + Context(layout));
  return true;
}

std::string AiffRefusalText(const AiffLayout& layout) {
  const char* advice = "";
  switch (layout.problem) {
    // A cleanable layout has nothing to refuse and gives an empty text, not its description.
    case kAiffNoProblem: return std::string();
    case kAiffNotForm: advice = ""; break;
    case kAiffSampleFormat:
      advice = "; AIFF files of 8, 16, 24 or 32-bit or float samples can be cleaned. Convert it first, for example: "
               "sox in.aiff -b 24 out.aiff";
      break;
    case kAiffCompressed:
      advice = "; compressed audio needs decoding into a new file first, for example: sox in.aifc -b 24 out.aiff";
      break;
    case kAiffNoAudio: advice = "; there is no audio to clean"; break;
    case kAiffBrokenHeader:
      advice = "; export it again, for example: ffmpeg -i in.aiff -c:a pcm_s24be out.aiff";
      break;
  }
  return layout.description + advice;
}
