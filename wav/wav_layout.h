// SPDX-License-Identifier: MIT
// The structure of a RIFF or RF64 WAV file, read through a bounded reader
// over the file's bytes: the format, the exact byte range of the audio (the
// data chunk's body), where a mark chunk can go and any mark already there.
// It knows nothing of files on disk; every read is checked against the
// file's length, so no size field, however it lies, makes it read outside.
//
// Chunks may come in any order and have odd sizes (then a pad byte follows).
// The format chunk may be plain or WAVE_FORMAT_EXTENSIBLE (PCM or float
// sub-format): PCM of 8 to 32 bits (a container of 1 to 4 bytes, valid bits
// of 16 or more or the whole container), IEEE float of 32 or 64 bits, A-law
// and mu-law, of any number of channels; each is described as a sample
// encoding. Compressed codecs (ADPCM, GSM, MP3) are refused: they need
// decoding into a new file. A RIFF or data size of 0 or 0xFFFFFFFF (streaming recorders),
// or a data size past the end of the file, means that the audio runs to the
// end of the file; a data size past the end is a file cut short, whose
// layout tells how much less than its header claims it holds. A data size
// that no file could hold (past a RIFF form of 4 GiB; an RF64 one past the
// largest file offset) is a broken header. RF64 and BW64 files take their
// sizes from the ds64 chunk.
#ifndef QUOBREL_WAV_WAV_LAYOUT_H
#define QUOBREL_WAV_WAV_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "samples/sample_encoding.h"

// Reads length bytes at offset (always inside the file); false on a failed read.
typedef bool (*WavReadFunction)(void* context, std::uint64_t offset, std::uint8_t* out, std::size_t length);

struct WavByteReader {
  WavReadFunction read = nullptr;
  void* context = nullptr;
  std::uint64_t length = 0;  // the file's length in bytes
};

// A reader over bytes already in memory.
WavByteReader ReaderOverBytes(const std::uint8_t* bytes, std::uint64_t length);

// A structure walk's reads through a reader: inside the file or not at
// all; a failed read is kept, so that the walk can tell it from bytes that
// lie outside.
struct BoundedReads {
  const WavByteReader& reader;
  bool failed = false;

  // False when the bytes lie (partly) outside the file or the read failed.
  bool At(std::uint64_t offset, std::uint8_t* out, std::size_t length) {
    if (offset > reader.length || reader.length - offset < length) return false;
    if (!reader.read(reader.context, offset, out, length)) {
      failed = true;
      return false;
    }
    return true;
  }
};

enum WavVerdict {
  kWavCleanable,    // 16-bit PCM, 1 or 2 channels, with a data chunk
  kWavNotWave,      // no RIFF/RF64 WAVE form at all
  kWavUnsupported,  // a WAVE file the clean-up cannot take (format, no data, broken)
  // Another PCM depth, float, A-law or mu-law, or more than two channels,
  // with a data chunk: the chain takes it through the sample conversion
  // (layout.encoding), a route that does not convert refuses it (problem
  // and description say what it is, as for a refusal).
  kWavConvertible,
};

// Why a file is refused, for the advice on how to convert it.
enum WavProblem {
  kWavNoProblem,
  kWavNotRiff,        // not a WAV file
  kWavSampleFormat,   // another sample size, float: sox converts it
  kWavChannelCount,   // more than 2 channels
  kWavCompressed,     // a compressed format inside the WAV file
  kWavNoAudio,        // no format or no data chunk
  kWavBrokenHeader,   // the header cannot be read as a WAV file
};

struct WavFormat {
  std::uint16_t tag = 0;  // the sample format (the sub-format's tag for an extensible chunk)
  bool extensible = false;
  std::uint16_t channels = 0;
  std::uint32_t sampleRate = 0;
  std::uint16_t blockAlign = 0;
  std::uint16_t bitsPerSample = 0;
  std::uint16_t validBits = 0;  // extensible only; 0 otherwise
};

// Our own chunk, when the file has one.
struct WavMarkFound {
  bool present = false;
  std::uint64_t chunkOffset = 0;  // where its chunk header starts
  std::uint64_t bodyBytes = 0;    // its form: 40, or 32 for the first form
  bool inAttribute = false;       // found in the extended attribute, not a chunk
  std::uint64_t audioHash = 0;    // of the audio as it was cleaned
  std::uint64_t audioLength = 0;
  bool hasSourceHash = false;     // the first form has none
  std::uint64_t sourceHash = 0;   // of the audio as it was before the clean-up
  std::string version;            // of the tool that cleaned it
};

struct WavLayout {
  WavVerdict verdict = kWavNotWave;
  WavProblem problem = kWavNotRiff;
  std::string description;  // what the file is, in plain words
  bool rf64 = false;
  WavFormat format;
  SampleEncoding encoding;  // of a cleanable or convertible file's samples
  bool haveFormat = false;
  std::uint64_t dataOffset = 0;  // the data chunk's body: the audio
  std::uint64_t dataLength = 0;
  bool dataRunsToEnd = false;    // its size said "to the end" (0, 0xFFFFFFFF, or past the end)
  // Cut short (a data size past the end of the file, not the streaming
  // recorders' 0 or 0xFFFFFFFF): the audio bytes the header claims, and
  // those the file holds; both 0 otherwise.
  std::uint64_t claimedBytes = 0;
  std::uint64_t heldBytes = 0;
  // The RIFF size (an RF64 file's ds64 size) matches the file's length and
  // every chunk lies whole inside it, pad bytes included: a chunk can be
  // added at the end.
  bool structureWhole = false;
  std::uint32_t riffSize = 0;  // as the header gives it
  std::uint64_t ds64RiffSize = 0;  // an RF64 file's form size from its ds64 chunk
  WavMarkFound mark;
};

// Offsets inside the RIFF preamble.
constexpr std::uint64_t kRiffSizeOffset = 4;
constexpr std::uint64_t kRiffPreambleBytes = 12;
constexpr std::uint64_t kChunkHeaderBytes = 8;
// An RF64 file's 64-bit form size: the first field of its ds64 chunk.
constexpr std::uint64_t kDs64RiffSizeOffset = kRiffPreambleBytes + kChunkHeaderBytes;

// Reads the structure. False only when a read inside the file failed; a
// file that is no WAV file, or not one the clean-up takes, gives true with
// the verdict saying so.
bool ReadWavLayout(const WavByteReader& reader, WavLayout& layout);

// The refusal for a file that is not cleanable: what it is and how to make
// a file the clean-up takes. Never suggests processing it anyway.
std::string WavRefusalText(const WavLayout& layout);

#endif  // QUOBREL_WAV_WAV_LAYOUT_H
