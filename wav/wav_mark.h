// SPDX-License-Identifier: MIT
// The mark of a cleaned file: a small chunk of our own, added after the last
// chunk (the RIFF size, or an RF64 file's ds64 size, grows by its length),
// holding the tool's version, an XXH3-64 hash of the cleaned audio bytes and
// a hash of the audio as it was before the clean-up. A later run whose audio
// still hashes to the mark's value knows the file is cleaned already; a
// destination whose mark names the source's audio before the clean-up is
// that source's own cleaned copy. Readers skip chunks they do not know, so
// the mark never changes what they play.
//
// Where the header could not count a chunk (the data chunk's size says it
// runs to the end of the file, bytes follow the RIFF form, the RIFF size
// would pass 4 GiB) the same body goes into the extended attribute
// user.quobrel.mark instead, where the file system has them. A file that
// has a mark chunk already gets it rewritten where it is; a mark of the
// first form (no source hash: 32 bytes) stays of that form, as its chunk
// cannot grow in place.
#ifndef QUOBREL_WAV_WAV_MARK_H
#define QUOBREL_WAV_WAV_MARK_H

#include <cstddef>
#include <cstdint>

#include "wav/wav_layout.h"

// The chunk: "qbrl", size 40; body: the audio hash, the audio length and
// the source's hash (each 64-bit, low byte first), then the version text,
// NUL-padded. The first form, size 32, has no source hash.
constexpr char kMarkId[4] = {'q', 'b', 'r', 'l'};
constexpr std::uint32_t kMarkBodyBytes = 40;
constexpr std::uint32_t kFirstMarkBodyBytes = 32;
constexpr std::size_t kMarkChunkBytes = kChunkHeaderBytes + kMarkBodyBytes;
constexpr std::size_t kMarkVersionBytes = 16;

// The extended attribute that holds the body where no chunk can.
constexpr char kMarkAttribute[] = "user.quobrel.mark";

// Whether a chunk or attribute of this many bytes may be a mark body.
inline bool IsMarkBodySize(std::uint64_t size) { return size == kMarkBodyBytes || size == kFirstMarkBodyBytes; }

// Reads a mark body of size bytes (kMarkBodyBytes or kFirstMarkBodyBytes).
WavMarkFound ParseMarkBody(const std::uint8_t* body, std::uint64_t size, std::uint64_t chunkOffset);

// The body alone, as the attribute holds it (kMarkBodyBytes bytes).
void FillMarkBody(std::uint8_t* body, std::uint64_t audioHash, std::uint64_t audioLength, std::uint64_t sourceHash,
                  const char* version);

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
  kMarkAttributeOnly,  // no chunk: the body goes into the attribute; whyNot says why
  kMarkRewritten,      // the existing mark's chunk gets the new body
  kMarkAppended,       // a new chunk after the last one; the RIFF (or ds64) size grows
};

struct MarkPlan {
  MarkPlacement placement = kMarkAttributeOnly;
  std::uint64_t chunkOffset = 0;   // where the chunk starts (appended: the old end of the file)
  std::uint32_t bodyBytes = kMarkBodyBytes;  // a rewritten first-form mark keeps its size
  // For an appended mark: the new form size, and where it goes (the RIFF
  // header's 32-bit size, or an RF64 file's 64-bit ds64 size).
  std::uint64_t newFormSize = 0;
  std::uint64_t formSizeOffset = 0;
  bool formSize64 = false;
  const char* whyNot = "";
};

MarkPlan PlanMark(const WavLayout& layout, std::uint64_t fileLength);

// The whole chunk, header and body, of plan.bodyBytes bytes of body.
void FillMarkChunk(std::uint8_t* chunk, std::uint32_t bodyBytes, std::uint64_t audioHash, std::uint64_t audioLength,
                   std::uint64_t sourceHash, const char* version);

#endif  // QUOBREL_WAV_WAV_MARK_H
