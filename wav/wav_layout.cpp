// SPDX-License-Identifier: MIT
// Reads a WAV file's chunks through the bounded reader: the preamble, the
// ds64 chunk of RF64/BW64 files, then every chunk inside the RIFF form in
// the order it comes, taking the first format chunk, the data chunk and our
// mark. A read never reaches past the file's length; a chunk whose size runs
// past the form ends the walk (the structure is then not whole, so no chunk
// is added to it). Only the header words are read: a chunk's body is read
// only for the format chunk, the ds64 chunk and the mark.
#include "wav/wav_layout.h"

#include <cstdio>
#include <cstring>

#include "wav/wav_mark.h"

namespace {

// Tags are matched against format.tag, which for an extensible chunk holds the sub-format's tag by
// the time it is matched, so one set of values serves both kinds of format chunk.
constexpr std::uint16_t kFormatPcm = 0x0001;
constexpr std::uint16_t kFormatMsAdpcm = 0x0002;
constexpr std::uint16_t kFormatFloat = 0x0003;
constexpr std::uint16_t kFormatALaw = 0x0006;
constexpr std::uint16_t kFormatMuLaw = 0x0007;
constexpr std::uint16_t kFormatImaAdpcm = 0x0011;
constexpr std::uint16_t kFormatGsm = 0x0031;
constexpr std::uint16_t kFormatMp3 = 0x0055;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The last plain field, bits per sample, starts at byte 14 and takes two, hence 16. The extensible
// form ends with the GUID, whose tail of 14 bytes starts at 26, hence 40.
constexpr std::uint64_t kPlainFormatBytes = 16;
constexpr std::uint64_t kExtensibleFormatBytes = 40;
constexpr std::uint64_t kDs64Bytes = 28;  // RIFF size, data size, sample count, table length
constexpr std::uint32_t kSizeUnknown = 0xFFFFFFFFu;
// Where the largest RIFF form ends (its 32-bit size after its 8-byte
// header), and the largest file offset, which bounds an RF64 form.
constexpr std::uint64_t kMostRiffEnd = kChunkHeaderBytes + 0xFFFFFFFFu;
constexpr std::uint64_t kMostFileEnd = 0x7FFFFFFFFFFFFFFFu;
constexpr unsigned kCleanableBits = 16;
constexpr unsigned kBitsPerByte = 8;
// Limits PCM only: 64-bit float samples take 8 bytes and are checked by their own branch in
// JudgeFormat.
constexpr unsigned kMostSampleBytes = 4;
constexpr unsigned kFloatBits = 32;
constexpr unsigned kDoubleBits = 64;

// The tail every WAVE_FORMAT_EXTENSIBLE sub-format GUID shares; its first
// two bytes carry the plain format tag.
const std::uint8_t kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

std::uint16_t Read16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }

// Each byte is widened before its shift, since a top byte of 0x80 or more shifted by 24 would not
// fit a signed int. Building the value from bytes also makes it independent of the machine's byte
// order and alignment.
std::uint32_t Read32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

std::uint64_t Read64(const std::uint8_t* at) {
  return static_cast<std::uint64_t>(Read32(at)) | (static_cast<std::uint64_t>(Read32(at + 4)) << 32);
}

// Compares exactly four bytes without a length, so the caller must know that four bytes are there.
bool HasId(const std::uint8_t* at, const char* id) { return std::memcmp(at, id, 4) == 0; }

// Has no bounds check of its own: BoundedReads::At has compared offset and length with the
// reader's length before this is reached.
bool ReadBytes(const std::uint8_t* bytes, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
  std::memcpy(out, bytes + offset, length);
  return true;
}

bool ReadMemory(void* context, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
  return ReadBytes(static_cast<const std::uint8_t*>(context), offset, out, length);
}

// Sets the three fields together, since WavRefusalText joins the description with advice chosen by
// the problem. A later call replaces an earlier one, which is how ReadWavLayout turns an accepted
// format into a refusal.
void SetVerdict(WavLayout& layout, WavVerdict verdict, WavProblem problem, const std::string& description) {
  layout.verdict = verdict;
  layout.problem = problem;
  layout.description = description;
}

std::string ChannelWords(std::uint16_t channels) {
  if (channels == 1) return "mono";
  if (channels == 2) return "stereo";
  char text[32];
  std::snprintf(text, sizeof text, "%u channels", channels);
  return text;
}

// ", stereo, 44100 Hz": the format's context for a description.
std::string FormatContext(const WavFormat& format) {
  // The rate is cast because %lu needs an unsigned long, which std::uint32_t need not be.
  char rate[32];
  std::snprintf(rate, sizeof rate, "%lu Hz", static_cast<unsigned long>(format.sampleRate));
  return " (" + ChannelWords(format.channels) + ", " + rate + ")";
}

std::string CompressedName(std::uint16_t tag) {
  switch (tag) {
    case kFormatMsAdpcm: return "Microsoft ADPCM";
    case kFormatImaAdpcm: return "IMA ADPCM";
    case kFormatGsm: return "GSM 6.10";
    case kFormatMp3: return "MP3";
    default: break;
  }
  char name[48];
  std::snprintf(name, sizeof name, "format tag 0x%04X", tag);
  return name;
}

// Decides on the format chunk's body (size bytes of it read into body).
void JudgeFormat(const std::uint8_t* body, std::uint64_t size, WavLayout& layout) {
  WavFormat& format = layout.format;
  // haveFormat is already set by the caller, so a chunk this short ends as a broken header and not
  // as a missing format chunk.
  if (size < kPlainFormatBytes) {
    SetVerdict(layout, kWavUnsupported, kWavBrokenHeader, "a WAV file whose format chunk is too short to read");
    return;
  }
  format.tag = Read16(body);
  format.channels = Read16(body + 2);
  format.sampleRate = Read32(body + 4);
  format.blockAlign = Read16(body + 12);
  format.bitsPerSample = Read16(body + 14);
  // The GUID starts at byte 24: its first two bytes are the real tag, the other 14 must equal the
  // shared tail. The tag is replaced only after that check, and everything below then treats both
  // kinds of chunk alike.
  if (format.tag == kFormatExtensible) {
    format.extensible = true;
    if (size < kExtensibleFormatBytes || std::memcmp(body + 26, kSubFormatTail, sizeof kSubFormatTail) != 0) {
      SetVerdict(layout, kWavUnsupported, kWavBrokenHeader,
                 "a WAV file whose extensible format chunk names no known sample format");
      return;
    }
    format.validBits = Read16(body + 18);
    format.tag = Read16(body + 24);
  }
  const std::string context = FormatContext(format);
  SampleEncoding& encoding = layout.encoding;
  encoding.channels = format.channels;
  // RIFX files are turned away before any chunk is read, so samples judged here are little-endian.
  encoding.order = kLittleEndian;
  // Rounds up to whole bytes: 12 bits give (12 + 7) / 8 = 2, 24 bits give 31 / 8 = 3. Zero bits
  // give 0 bytes, which each branch below refuses in its own way.
  encoding.bytes = (format.bitsPerSample + kBitsPerByte - 1u) / kBitsPerByte;
  const unsigned container = encoding.bytes * kBitsPerByte;
  // A plain chunk has no valid-bits field, and an extensible one may leave it 0; both then count
  // all of bitsPerSample as valid.
  const unsigned valid = format.validBits != 0 ? format.validBits : format.bitsPerSample;
  char text[160];
  if (format.tag == kFormatFloat) {
    encoding.coding = kSampleFloat;
    std::snprintf(text, sizeof text, "a WAV file with %u-bit floating-point samples", format.bitsPerSample);
    // The text is written before the check because it serves both outcomes: the refusal here and
    // the convertible verdict at the end.
    if (format.bitsPerSample != kFloatBits && format.bitsPerSample != kDoubleBits) {
      SetVerdict(layout, kWavUnsupported, kWavSampleFormat, text + context);
      return;
    }
  } else if (format.tag == kFormatALaw || format.tag == kFormatMuLaw) {
    encoding.coding = format.tag == kFormatALaw ? kSampleALaw : kSampleMuLaw;
    std::snprintf(text, sizeof text, "a WAV file with 8-bit %s samples", format.tag == kFormatALaw ? "A-law" : "mu-law");
    if (format.bitsPerSample != kBitsPerByte) {
      SetVerdict(layout, kWavUnsupported, kWavBrokenHeader, "a WAV file whose G.711 samples are not 8 bits" + context);
      return;
    }
  } else if (format.tag != kFormatPcm) {
    SetVerdict(layout, kWavUnsupported, kWavCompressed,
               "a WAV file holding compressed audio (" + CompressedName(format.tag) + ")" + context);
    return;
  } else {
    // WAV stores PCM of up to 8 bits as unsigned bytes and wider PCM as signed integers, so the
    // coding follows from the container's size.
    encoding.coding = encoding.bytes == 1 ? kSampleUnsigned : kSampleSigned;
    std::snprintf(text, sizeof text, "a WAV file with %u-bit PCM samples", format.bitsPerSample);
    // Samples sit in the container's high bits; below 16 valid bits (but
    // for 8-bit) the cleaned samples would set bits the file leaves 0.
    if (format.bitsPerSample == 0 || encoding.bytes > kMostSampleBytes) {
      // Reached with 0 bits, or with 33 and more, which need a fifth byte.
      SetVerdict(layout, kWavUnsupported, kWavSampleFormat, text + context);
      return;
    }
    // 20 valid bits in a 24-bit container pass, and so do 8 in 8. A plain 12-bit file has a 16-bit
    // container with 12 valid bits and is refused, as are 24 valid bits in a 16-bit container.
    if (valid > container || (valid != container && valid < kCleanableBits)) {
      std::snprintf(text, sizeof text, "a WAV file with %u valid bits in %u-bit samples", valid, container);
      SetVerdict(layout, kWavUnsupported, kWavSampleFormat, text + context);
      return;
    }
  }
  // The channel and frame checks come last, for every coding alike. The block align must agree
  // with the encoding's frame size, because the image plan divides the audio into frames by the
  // encoding and never looks at blockAlign.
  if (format.channels == 0) {
    SetVerdict(layout, kWavUnsupported, kWavBrokenHeader, "a WAV file whose format chunk declares no channels");
  } else if (format.blockAlign != FrameBytes(encoding)) {
    char frame[160];
    std::snprintf(frame, sizeof frame, "a WAV file whose format chunk gives %u bytes per frame of %u-bit %s samples",
                  format.blockAlign, container, ChannelWords(format.channels).c_str());
    SetVerdict(layout, kWavUnsupported, kWavBrokenHeader, frame);
  } else if (EncodingIsPlain16(encoding)) {
    // PlanImage takes a cleanable file's samples as they are and sends only a convertible one
    // through its encoding, so this choice decides which path the audio takes.
    SetVerdict(layout, kWavCleanable, kWavNoProblem, "a 16-bit PCM WAV file" + context);
  } else {
    // Described as the refusal of a route that does not convert, or of a
    // file of more channels than may be cleaned.
    SetVerdict(layout, kWavConvertible, format.channels > kMostChannels ? kWavChannelCount : kWavSampleFormat,
               text + context);
  }
}

// What a file that is no RIFF WAVE form is, judged by its first bytes.
std::string NotWaveDescription(const std::uint8_t* start, std::size_t got) {
  // Each test checks got first, as a file may have fewer than 12 bytes. The order matters for
  // RIFF: it is reached only after the caller found no WAVE form.
  if (got >= 4 && HasId(start, "fLaC")) return "a FLAC file, not a WAV file";
  if (got >= 4 && HasId(start, "OggS")) return "an Ogg file, not a WAV file";
  if (got >= 3 && std::memcmp(start, "ID3", 3) == 0) return "an MP3 file, not a WAV file";
  // An MPEG audio frame starts with eleven set bits: 0xFF, then a byte whose top three bits are
  // set, such as 0xFB (0xFB & 0xE0 = 0xE0). This catches MP3 files that have no ID3 tag in front.
  if (got >= 2 && start[0] == 0xFF && (start[1] & 0xE0) == 0xE0) return "an MP3 file, not a WAV file";
  if (got >= 8 && std::memcmp(start + 4, "ftyp", 4) == 0) return "an MP4/M4A file, not a WAV file";
  if (got >= 12 && HasId(start, "RIFF")) return "a RIFF file that holds no WAVE audio";
  return "not a WAV file (no RIFF WAVE header)";
}

}  // namespace

// The reader borrows the bytes, which must outlive it. The const is cast away only to fit the
// void* context; ReadMemory restores it and just copies out.
WavByteReader ReaderOverBytes(const std::uint8_t* bytes, std::uint64_t length) {
  WavByteReader reader;
  reader.read = ReadMemory;
  reader.context = const_cast<std::uint8_t*>(bytes);
  reader.length = length;
  return reader;
}

bool ReadWavLayout(const WavByteReader& reader, WavLayout& layout) {
  // Starts from the defaults, so nothing of an earlier file remains. When the function returns
  // false the layout may be half filled and must not be used.
  layout = WavLayout();
  BoundedReads reads{reader};
  const std::uint64_t length = reader.length;
  std::uint8_t preamble[kRiffPreambleBytes] = {};
  const std::size_t got = length < kRiffPreambleBytes ? static_cast<std::size_t>(length) : sizeof preamble;
  // got never exceeds the file's length, so At can fail here only through the read itself, and the
  // result is false.
  if (!reads.At(0, preamble, got)) return !reads.failed;
  const bool riff = got == kRiffPreambleBytes && HasId(preamble, "RIFF");
  layout.rf64 = got == kRiffPreambleBytes && (HasId(preamble, "RF64") || HasId(preamble, "BW64"));
  if (got == kRiffPreambleBytes && HasId(preamble, "RIFX") && HasId(preamble + 8, "WAVE")) {
    SetVerdict(layout, kWavUnsupported, kWavSampleFormat, "a WAV file with big-endian samples (RIFX)");
    return true;
  }
  // With fewer than 12 bytes both riff and rf64 are false, so the WAVE comparison is skipped and
  // the file is described from the bytes it has.
  if ((!riff && !layout.rf64) || !HasId(preamble + 8, "WAVE")) {
    SetVerdict(layout, kWavNotWave, kWavNotRiff, NotWaveDescription(preamble, got));
    return true;
  }
  layout.riffSize = Read32(preamble + kRiffSizeOffset);

  // Where the form ends: as its size says, or at the end of the file when
  // the size is unknown or too large.
  std::uint64_t formEnd = length;
  // Stays false whenever the form's end is assumed from the file's length, so such a file never
  // counts as structurally whole.
  bool sizeExact = false;
  std::uint64_t ds64Data = 0;
  bool haveDs64 = false;
  std::uint64_t at = kRiffPreambleBytes;
  if (layout.rf64) {
    std::uint8_t header[kChunkHeaderBytes];
    std::uint8_t ds64[kDs64Bytes];
    // at is not moved past this chunk: the walk below meets ds64 again and steps over it like any
    // other unknown chunk.
    if (reads.At(at, header, sizeof header) && HasId(header, "ds64") && Read32(header + 4) >= kDs64Bytes &&
        reads.At(at + kChunkHeaderBytes, ds64, sizeof ds64)) {
      haveDs64 = true;
      const std::uint64_t riffSize = Read64(ds64);
      layout.ds64RiffSize = riffSize;
      ds64Data = Read64(ds64 + 8);
      // The smallest form holds just the word WAVE, 4 bytes. Subtracting from length, which is at
      // least 12 here, avoids overflow in riffSize + 8. In a file of 1000 bytes, 992 ends the form
      // at 1000 and is exact, 990 ends it at 998 and is not, and 993 is ignored.
      if (riffSize >= kRiffPreambleBytes - kChunkHeaderBytes && riffSize <= length - kChunkHeaderBytes) {
        formEnd = riffSize + kChunkHeaderBytes;
        sizeExact = formEnd == length;
      }
    }
    if (reads.failed) return false;
  } else if (layout.riffSize >= kRiffPreambleBytes - kChunkHeaderBytes && layout.riffSize != kSizeUnknown &&
             static_cast<std::uint64_t>(layout.riffSize) + kChunkHeaderBytes <= length) {
    formEnd = static_cast<std::uint64_t>(layout.riffSize) + kChunkHeaderBytes;
    sizeExact = formEnd == length;
  }

  bool haveData = false, impossibleData = false;
  bool walkWhole = true;
  // at never passes formEnd, so the unsigned difference cannot wrap: both start at 12 or more, and
  // the room check below guards every step. Each round moves at least 8 bytes on, so the walk
  // ends.
  while (formEnd - at >= kChunkHeaderBytes) {
    std::uint8_t header[kChunkHeaderBytes];
    if (!reads.At(at, header, sizeof header)) {
      if (reads.failed) return false;
      walkWhole = false;  // the form claims more than the file holds
      break;
    }
    const std::uint32_t size32 = Read32(header + 4);
    std::uint64_t size = size32;
    const std::uint64_t body = at + kChunkHeaderBytes;
    // Only the first data chunk counts; a later one is stepped over.
    if (HasId(header, "data") && !haveData) {
      haveData = true;
      if (layout.rf64 && size32 == kSizeUnknown && haveDs64) size = ds64Data;
      layout.dataOffset = body;
      // A ds64 data size of 0 counts as unknown too. The 0xFFFFFFFF marker does so only when no
      // ds64 size stands in for it.
      const bool unknown = size == 0 || (size32 == kSizeUnknown && !(layout.rf64 && haveDs64));
      if (unknown || size > length - body) {
        layout.dataRunsToEnd = true;
        layout.dataLength = length - body;
        if (!unknown) {
          // With the body at 44 in a file of 1044 bytes, a claimed size of 2000 gives claimedBytes
          // 2000 and heldBytes 1000.
          layout.claimedBytes = size;
          layout.heldBytes = layout.dataLength;
          const std::uint64_t most = layout.rf64 ? kMostFileEnd : kMostRiffEnd;
          // body is compared first so that most - body cannot wrap. For a RIFF file with its body
          // at 44 the largest possible size is 4294967303 - 44 = 4294967259, so a claim of
          // 0xFFFFFFF0 (4294967280) is impossible rather than merely cut short.
          impossibleData = body > most || size > most - body;
        }
        walkWhole = false;
        break;  // nothing can follow audio that runs to the end
      }
      layout.dataLength = size;
    } else if (HasId(header, "fmt ") && !layout.haveFormat) {
      layout.haveFormat = true;
      std::uint8_t format[kExtensibleFormatBytes] = {};
      // Takes the smallest of the chunk's size, what the file still holds and 40. JudgeFormat gets
      // this count and not the claimed size, so a chunk cut off by the file's end is judged by the
      // bytes really read.
      const std::uint64_t inside = length - body < size ? length - body : size;
      const std::uint64_t wanted = inside < kExtensibleFormatBytes ? inside : kExtensibleFormatBytes;
      if (!reads.At(body, format, static_cast<std::size_t>(wanted))) return !reads.failed;
      JudgeFormat(format, wanted, layout);
    } else if (std::memcmp(header, kMarkId, 4) == 0 && IsMarkBodySize(size) && !layout.mark.present) {
      // The read takes the chunk's own size, so IsMarkBodySize must never accept more than
      // kMarkBodyBytes. A body that lies outside the file leaves the mark absent without failing
      // the walk.
      std::uint8_t mark[kMarkBodyBytes];
      if (reads.At(body, mark, static_cast<std::size_t>(size))) layout.mark = ParseMarkBody(mark, size, at);
      if (reads.failed) return false;
    }
    const std::uint64_t room = formEnd - body;
    // Compares by subtraction, since a 64-bit size plus its pad byte could overflow. With 5 bytes
    // of room a chunk of 5 fails, because its pad byte has no place; with 6 it fits. A data chunk
    // that fails here keeps the dataLength already set.
    if (size > room || (size & 1u) > room - size) {
      walkWhole = false;  // the chunk runs past the form
      break;
    }
    at = body + size + (size & 1u);
  }
  if (formEnd - at != 0 && walkWhole) walkWhole = false;  // a few stray bytes after the last chunk
  layout.structureWhole = sizeExact && walkWhole;

  // Runs after the walk because chunks come in any order. Only an accepted verdict is replaced, so
  // a refusal by JudgeFormat keeps its more exact reason.
  if (!layout.haveFormat) {
    // Audio that runs to the end stops the walk, so the first wording says only that no format
    // chunk came before it.
    SetVerdict(layout, kWavUnsupported, kWavNoAudio,
               haveData && layout.dataRunsToEnd ? "a WAV file without a format chunk before its audio"
                                                : "a WAV file without a format chunk");
  } else if (!haveData && (layout.verdict == kWavCleanable || layout.verdict == kWavConvertible)) {
    SetVerdict(layout, kWavUnsupported, kWavNoAudio, "a WAV file without a data chunk (no audio)");
  } else if (impossibleData && (layout.verdict == kWavCleanable || layout.verdict == kWavConvertible)) {
    char text[128];
    std::snprintf(text, sizeof text, "a WAV file whose data chunk claims %llu bytes, more than any %s file can hold",
                  static_cast<unsigned long long>(layout.claimedBytes), layout.rf64 ? "RF64" : "WAV");
    SetVerdict(layout, kWavUnsupported, kWavBrokenHeader, text);
  }
  return true;
}

// A convertible layout carries a problem as well, so a route that does not convert gets a full
// refusal from it. Only kWavNoProblem gives an empty string.
std::string WavRefusalText(const WavLayout& layout) {
  const char* advice = "";
  switch (layout.problem) {
    case kWavNoProblem: return std::string();
    case kWavSampleFormat:
      advice = "; only 8, 16, 24 or 32-bit PCM, 32 or 64-bit float, A-law or mu-law samples can be cleaned. "
               "Convert it first, for example: sox in.wav -b 24 out.wav";
      break;
    case kWavChannelCount:
      advice = "; only files of up to 32 channels can be cleaned. Keep fewer first, for example: "
               "sox in.wav out.wav remix 1-32";
      break;
    case kWavCompressed:
      advice = "; compressed audio needs decoding into a new file first, for example: "
               "ffmpeg -i in.wav -c:a pcm_s16le out.wav";
      break;
    case kWavNotRiff:
      advice = "; only 16-bit PCM WAV files can be cleaned. Convert it first, for example: "
               "ffmpeg -i in.file -c:a pcm_s16le out.wav";
      break;
    case kWavNoAudio: advice = "; there is no audio to clean"; break;
    case kWavBrokenHeader:
      advice = "; export it again as 16-bit PCM WAV, for example: ffmpeg -i in.wav -c:a pcm_s16le out.wav";
      break;
  }
  return layout.description + advice;
}
