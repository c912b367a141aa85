// SPDX-License-Identifier: MIT
// The format a separate destination is written in. Its name's extension
// decides, whatever the source's format: .wav or .wave a WAV file, .aif,
// .aiff or .aifc an AIFF file, .flac a FLAC file; any other name (and a
// rewrite in place) keeps the source's own format. A source written into
// another format keeps its depth where the new format holds it, which for
// the cleaned audio (16-bit values at the source's scale) loses nothing:
//   into WAV:  the same encoding, little-endian (8-bit as unsigned bytes;
//              a FLAC source's depth rounded up to whole bytes);
//   into AIFF: integers of the same size, big-endian; float as AIFF-C fl32
//              or fl64; A-law and mu-law as 16-bit;
//   into FLAC: integers of the same size (8, 16, 24 or 32 bits); float as
//              24-bit (exact: a cleaned float sample is a 16-bit value);
//              A-law and mu-law as 16-bit.
// The new file holds the format, the audio and the mark, nothing else of
// the source (tags and other chunks stay with the source: another format
// has no place for most of them). WAV and AIFF files beyond 4 GiB of audio
// are not written.
#ifndef QUOBREL_API_FORMAT_TARGET_H
#define QUOBREL_API_FORMAT_TARGET_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flac/flac_codec.h"
#include "samples/sample_encoding.h"

enum FileFormat { kFormatOwn, kFormatWav, kFormatAiff, kFormatFlac };

// The format a destination's name asks for (kFormatOwn: none).
FileFormat FormatOfName(const std::string& name);
FileFormat FormatOfName(const std::wstring& name);

// How a new file holds the cleaned samples: their encoding in the buffer
// the pairs are brought back into (a FLAC file's: the FLAC medium's 32-bit
// form), and the depth a FLAC file gets.
struct TargetEncoding {
  FileFormat format = kFormatOwn;
  SampleEncoding encoding;
  unsigned flacBits = 0;
};

// The encoding of a new file of the format for a source of this encoding
// (sourceBits: a FLAC source's depth, whose encoding is the 32-bit form;
// 0 otherwise).
TargetEncoding ChooseTarget(FileFormat format, const SampleEncoding& source, unsigned sourceBits);

// The bytes of a new WAV or AIFF file before its audio (audioBytes of
// them), for a file that ends with a pad byte when audioBytes is odd and
// then a chunk of trailerBytes; false when the sizes pass 4 GiB.
bool NewFileHeader(const TargetEncoding& target, std::uint32_t sampleRate, std::uint64_t audioBytes,
                   std::uint64_t trailerBytes, std::vector<std::uint8_t>& header);

// A FLAC stream with no blocks but STREAMINFO (the encoder's own replaces
// it), to encode frames frames into.
FlacStream NewFlacStream(const TargetEncoding& target, std::uint32_t sampleRate, std::uint64_t frames);

#endif  // QUOBREL_API_FORMAT_TARGET_H
