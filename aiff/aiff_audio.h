// SPDX-License-Identifier: MIT
// An AIFF or AIFF-C file as the file medium cleans it: its sample frames
// and encoding described in the medium's own terms (a WavLayout whose
// "data chunk" is the SSND chunk's whole sample frames, always converted by
// the sample rule since the samples are big-endian or of another depth),
// and its mark: an application chunk of our own, "APPL" with the signature
// "qbrl" followed by the same body as a WAV file's mark chunk, added after
// the last chunk (the FORM size, big-endian, grows by its length) or
// rewritten where an earlier run put it. Where the FORM size cannot count
// it (its sizes do not describe the file, the audio runs to the end, the
// FORM would pass 4 GiB) the body goes into the extended attribute, as for
// WAV files. Readers skip application chunks they do not know.
#ifndef QUOBREL_AIFF_AIFF_AUDIO_H
#define QUOBREL_AIFF_AIFF_AUDIO_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "aiff/aiff_layout.h"
#include "wav/wav_layout.h"
#include "wav/wav_mark.h"

// The mark chunk: header, signature, body.
constexpr std::size_t kAiffMarkSignatureBytes = 4;
constexpr std::size_t kAiffMarkChunkBytes = kChunkHeaderBytes + kAiffMarkSignatureBytes + kMarkBodyBytes;

// The file's audio and mark in the medium's terms. A file the clean-up
// cannot take keeps the AIFF verdict's problem in its description
// (AiffRefusalText), and gets the verdict kWavUnsupported; so does a file
// of more channels than may be cleaned.
WavLayout MediumLayoutOfAiff(const AiffLayout& aiff);

// Where our own chunk's body lies, when the chunk is a mark (its body a
// mark body after the signature): body offset and size; false otherwise.
bool AiffMarkBody(const AiffLayout& aiff, std::uint64_t& offset, std::uint64_t& size);

// Where the mark goes: rewritten over an earlier one, appended (the FORM
// size's new value, big-endian at kFormSizeOffset), or the attribute.
MarkPlan PlanAiffMark(const AiffLayout& aiff, const WavMarkFound& mark, std::uint64_t fileLength);

// The whole chunk (kChunkHeaderBytes + kAiffMarkSignatureBytes + bodyBytes
// bytes) for a body of bodyBytes bytes.
void FillAiffMarkChunk(std::uint8_t* chunk, std::uint32_t bodyBytes, std::uint64_t audioHash,
                       std::uint64_t audioLength, std::uint64_t sourceHash, const char* version);

// The refusal for a file the medium does not take: what it is and how to
// make a file the clean-up takes.
std::string AiffMediumRefusal(const AiffLayout& aiff);

#endif  // QUOBREL_AIFF_AIFF_AUDIO_H
