// SPDX-License-Identifier: MIT
// The structure of an AIFF or AIFF-C file, read through the same bounded
// reader as a WAV file's: the sample encoding and rate (COMM), the exact
// byte range of the audio (SSND's sample frames), where a chunk of our own
// can go and any there already. Like the WAV reader it knows nothing of
// files on disk, and no size field, however it lies, makes it read outside
// the file.
//
// Chunks may come in any order and have odd sizes (then a pad byte
// follows). The samples are big-endian two's complement integers of 8 to 32
// bits (valid bits of 16 or more, or a whole byte) for AIFF and for AIFF-C
// of compression type NONE or twos; sowt is the same in little-endian
// order, fl32 and fl64 big-endian IEEE floats, raw 8-bit offset binary.
// Other compression types (ima4, MAC3, GSM, A-law, ...) are refused: they
// need decoding into a new file. SSND's offset moves the audio's start;
// its block size is only an alignment hint and is not used. A FORM size of
// 0 or one past the end of the file, or an SSND size past it, means that the
// chunks run to the end of the file (then no chunk is added); the file is
// then cleaned as far as it holds whole frames, and the layout tells how
// much less than its header claims it holds. A frame count or an SSND size
// that no AIFF file could hold (its chunks beside COMM's past a FORM of
// 4 GiB) is a broken header.
#ifndef QUOBREL_AIFF_AIFF_LAYOUT_H
#define QUOBREL_AIFF_AIFF_LAYOUT_H

#include <cstdint>
#include <string>

#include "samples/sample_encoding.h"
#include "wav/wav_layout.h"

enum AiffVerdict {
  kAiffCleanable,    // an encoding the sample conversion takes, with audio
  kAiffNotAiff,      // no FORM AIFF/AIFC at all
  kAiffUnsupported,  // an AIFF file the clean-up cannot take
};

enum AiffProblem {
  kAiffNoProblem,
  kAiffNotForm,       // not an AIFF file
  kAiffSampleFormat,  // a sample size the conversion does not take
  kAiffCompressed,    // a compression type that needs decoding
  kAiffNoAudio,       // no COMM, no SSND or no sample frames
  kAiffBrokenHeader,  // COMM or SSND cannot be read
};

// Our own chunk: an application chunk ("APPL") whose signature is ours.
constexpr char kAiffOwnChunkId[4] = {'A', 'P', 'P', 'L'};
constexpr char kAiffOwnSignature[4] = {'q', 'b', 'r', 'l'};

struct AiffLayout {
  AiffVerdict verdict = kAiffNotAiff;
  AiffProblem problem = kAiffNotForm;
  std::string description;  // what the file is, in plain words
  bool aifc = false;
  char compression[4] = {'N', 'O', 'N', 'E'};
  SampleEncoding encoding;
  unsigned sampleBits = 0;      // COMM's sample size
  double sampleRate = 0;        // COMM's 80-bit extended rate
  std::uint32_t rateHz = 0;     // the same rounded to whole hertz (0 when not a usable rate)
  std::uint32_t frameCount = 0; // as COMM gives it
  std::uint64_t commOffset = 0; // COMM's chunk header
  std::uint64_t ssndOffset = 0; // SSND's chunk header
  std::uint64_t audioOffset = 0;  // the first sample frame
  std::uint64_t audioLength = 0;  // whole frames, at most COMM's count, inside the file
  bool audioRunsToEnd = false;    // SSND's size ran past the end of the file
  // Cut short (COMM counts more frames than the file holds, or SSND's size
  // runs past its end): the audio bytes the header claims, the larger of
  // the two claims, and those the file holds; both 0 otherwise.
  std::uint64_t audioClaimed = 0;
  std::uint64_t audioHeld = 0;
  // The FORM size matches the file's length and every chunk lies whole
  // inside it, pad bytes included: a chunk can be added at the end
  // (appendOffset, 0 otherwise), the FORM size then growing by its length
  // (which the caller checks stays below 4 GiB).
  bool structureWhole = false;
  std::uint32_t formSize = 0;
  std::uint64_t appendOffset = 0;
  bool ownChunk = false;          // an APPL chunk with our signature
  std::uint64_t ownChunkOffset = 0;  // its chunk header
  std::uint32_t ownChunkSize = 0;    // its body's size, the signature included
};

// Offsets inside the FORM preamble.
constexpr std::uint64_t kFormSizeOffset = 4;
constexpr std::uint64_t kFormPreambleBytes = 12;

// True when the first 12 bytes of a file are a FORM of type AIFF or AIFC.
bool LooksLikeAiff(const std::uint8_t* start, std::uint64_t length);

// Reads the structure. False only when a read inside the file failed; a
// file that is no AIFF file, or not one the clean-up takes, gives true with
// the verdict saying so.
bool ReadAiffLayout(const WavByteReader& reader, AiffLayout& layout);

// The refusal for a file that is not cleanable: what it is and how to make
// a file the clean-up takes.
std::string AiffRefusalText(const AiffLayout& layout);

// An 80-bit IEEE extended number (big-endian, as COMM holds the rate) as a
// double; 0 for zero, negative, infinite or NaN values.
double ReadExtended80(const std::uint8_t bytes[10]);

#endif  // QUOBREL_AIFF_AIFF_LAYOUT_H
