// SPDX-License-Identifier: MIT
// The mark of a cleaned file: a small chunk of our own, added after the last
// chunk (the RIFF size grows by its length), holding the tool's version and
// an XXH3-64 hash of the cleaned audio bytes. A later run whose audio still
// hashes to the mark's value knows the file is cleaned already. Readers skip
// chunks they do not know, so the mark never changes what they play.
//
// No mark is written where a reader could take it for audio or where the
// header could not count it: when the data chunk's size says it runs to the
// end of the file, when the RIFF size would pass 4 GiB, in RF64 files, and
// when the header's sizes do not describe the file exactly. A file that has
// a mark already gets its mark rewritten where it is.
#ifndef QUOBREL_WAV_WAV_MARK_H
#define QUOBREL_WAV_WAV_MARK_H

#include <cstddef>
#include <cstdint>

#include "wav/wav_layout.h"

// The chunk: "qbrl", size 32; body: the audio hash and the audio length
// (each 64-bit, low byte first), then the version text, NUL-padded.
constexpr char kMarkId[4] = {'q', 'b', 'r', 'l'};
constexpr std::uint32_t kMarkBodyBytes = 32;
constexpr std::size_t kMarkChunkBytes = kChunkHeaderBytes + kMarkBodyBytes;
constexpr std::size_t kMarkVersionBytes = 16;

// Reads a mark body (kMarkBodyBytes bytes).
WavMarkFound ParseMarkBody(const std::uint8_t* body, std::uint64_t chunkOffset);

// A running XXH3-64 hash over the audio, fed in pieces.
struct AudioHash {
  alignas(64) unsigned char state[640];  // holds an XXH3_state_t
};
void StartAudioHash(AudioHash& hash);
void AddToAudioHash(AudioHash& hash, const std::uint8_t* bytes, std::size_t length);
std::uint64_t FinishAudioHash(AudioHash& hash);

// True when the file's mark names exactly this audio.
bool MarkMatches(const WavMarkFound& mark, std::uint64_t audioHash, std::uint64_t audioLength);

enum MarkPlacement {
  kMarkNone,       // no mark: whyNot says why
  kMarkRewritten,  // the existing mark's chunk gets the new body
  kMarkAppended,   // a new chunk after the last one; the RIFF size grows
};

struct MarkPlan {
  MarkPlacement placement = kMarkNone;
  std::uint64_t chunkOffset = 0;  // where the chunk starts (appended: the old end of the file)
  std::uint32_t newRiffSize = 0;  // for an appended mark
  const char* whyNot = "";
};

MarkPlan PlanMark(const WavLayout& layout, std::uint64_t fileLength);

// The whole chunk, header and body.
void FillMarkChunk(std::uint8_t chunk[kMarkChunkBytes], std::uint64_t audioHash, std::uint64_t audioLength,
                   const char* version);

#endif  // QUOBREL_WAV_WAV_MARK_H
