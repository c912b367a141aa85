// SPDX-License-Identifier: MIT
// The mark chunk: its bytes, the hash of the audio, and the rules for where
// a mark may go. The hash is XXH3-64 (Debian's libxxhash-dev, used as an
// inline header, so no library is linked): several gigabytes a second, so
// hashing a recording costs far less than cleaning it.
#include "wav/wav_mark.h"

#include <cstring>
#include <new>

#define XXH_INLINE_ALL
#include <xxhash.h>

// The header declares the state as raw bytes, so code that includes it needs no xxhash.h. These
// two checks stop the build if the library's state outgrows that buffer or needs stricter
// alignment.
static_assert(sizeof(XXH3_state_t) <= sizeof(AudioHash::state), "AudioHash holds an XXH3 state");
static_assert(alignof(XXH3_state_t) <= alignof(AudioHash), "AudioHash is aligned for an XXH3 state");

static constexpr std::uint64_t kMostRiffSize = 0xFFFFFFFFull;
static constexpr std::uint64_t kMost64 = ~std::uint64_t{0};
static constexpr std::size_t kHashAt = 0;
static constexpr std::size_t kLengthAt = 8;
// The first form has its version here; the current one its source hash.
static constexpr std::size_t kFirstVersionAt = 16;
// Offset 16 means different things in the two forms, so the body's size must be known before
// anything from there on is read.
static constexpr std::size_t kSourceHashAt = 16;
static constexpr std::size_t kVersionAt = 24;

static XXH3_state_t* StateOf(AudioHash& hash) { return reinterpret_cast<XXH3_state_t*>(hash.state); }

void StartAudioHash(AudioHash& hash) {
  // Begins the state's lifetime inside the raw buffer, so this must run before the first
  // AddToAudioHash or FinishAudioHash.
  new (hash.state) XXH3_state_t;
  XXH3_64bits_reset(StateOf(hash));
}

void AddToAudioHash(AudioHash& hash, const std::uint8_t* bytes, std::size_t length) {
  // An empty piece leaves the hash as it is, and its pointer, which may be null, never reaches the
  // library.
  if (length != 0) XXH3_64bits_update(StateOf(hash), bytes, length);
}

std::uint64_t FinishAudioHash(AudioHash& hash) { return XXH3_64bits_digest(StateOf(hash)); }

// Low byte first on any machine: the bytes 01 02 followed by six zeros give 0x0201.
static std::uint64_t Read64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

static void Write64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

static void Write32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The size is not checked here: the caller makes sure that IsMarkBodySize holds and that body has
// that many bytes.
WavMarkFound ParseMarkBody(const std::uint8_t* body, std::uint64_t size, std::uint64_t chunkOffset) {
  WavMarkFound mark;
  mark.present = true;
  mark.chunkOffset = chunkOffset;
  mark.bodyBytes = size;
  mark.audioHash = Read64(body + kHashAt);
  mark.audioLength = Read64(body + kLengthAt);
  mark.hasSourceHash = size == kMarkBodyBytes;
  if (mark.hasSourceHash) mark.sourceHash = Read64(body + kSourceHashAt);
  const char* version = reinterpret_cast<const char*>(body + (mark.hasSourceHash ? kVersionAt : kFirstVersionAt));
  // A version that fills all 16 bytes has no NUL, so the count ends the scan before it leaves the
  // body.
  std::size_t letters = 0;
  while (letters < kMarkVersionBytes && version[letters] != '\0') ++letters;
  mark.version.assign(version, letters);
  return mark;
}

bool MarkMatches(const WavMarkFound& mark, std::uint64_t audioHash, std::uint64_t audioLength) {
  // Without the test of present, a default mark (hash 0, length 0) could match by its zeros.
  return mark.present && mark.audioHash == audioHash && mark.audioLength == audioLength;
}

MarkPlan PlanMark(const WavLayout& layout, std::uint64_t fileLength) {
  MarkPlan plan;
  // Comes first because rewriting in place changes no size: the header's limits below matter only
  // when the file grows.
  if (layout.mark.present && !layout.mark.inAttribute) {
    plan.placement = kMarkRewritten;
    plan.chunkOffset = layout.mark.chunkOffset;
    plan.bodyBytes = static_cast<std::uint32_t>(layout.mark.bodyBytes);
    return plan;
  }
  const std::uint64_t formSize = layout.rf64 ? layout.ds64RiffSize : layout.riffSize;
  // The limit is compared by subtraction, as adding 48 to a huge 64-bit size could wrap round. For
  // plain RIFF the largest size accepted is 4294967295 - 48 = 4294967247.
  const std::uint64_t mostFormSize = layout.rf64 ? kMost64 : kMostRiffSize;
  if (layout.dataRunsToEnd) {
    plan.whyNot = "its data size says the audio runs to the end of the file";
  } else if (!layout.structureWhole) {
    plan.whyNot = "its header's sizes do not describe the file exactly (bytes after the RIFF form)";
  } else if (formSize > mostFormSize - kMarkChunkBytes) {
    plan.whyNot = "the RIFF size would pass 4 GiB";
  } else {
    plan.placement = kMarkAppended;
    plan.chunkOffset = fileLength;
    // A 1044-byte file with form size 1036 gets its chunk at 1044 and the new size 1084. The 48
    // bytes are even, so no pad byte follows.
    plan.newFormSize = formSize + kMarkChunkBytes;
    plan.formSizeOffset = layout.rf64 ? kDs64RiffSizeOffset : kRiffSizeOffset;
    plan.formSize64 = layout.rf64;
  }
  return plan;
}

void FillMarkBody(std::uint8_t* body, std::uint64_t audioHash, std::uint64_t audioLength, std::uint64_t sourceHash,
                  const char* version) {
  std::memset(body, 0, kMarkBodyBytes);
  Write64(body + kHashAt, audioHash);
  Write64(body + kLengthAt, audioLength);
  Write64(body + kSourceHashAt, sourceHash);
  const std::size_t size = std::strlen(version);
  // A longer version is cut to 16 bytes; a shorter one keeps the zeros set above as its padding.
  std::memcpy(body + kVersionAt, version, size < kMarkVersionBytes ? size : kMarkVersionBytes);
}

void FillMarkChunk(std::uint8_t* chunk, std::uint32_t bodyBytes, std::uint64_t audioHash, std::uint64_t audioLength,
                   std::uint64_t sourceHash, const char* version) {
  // The buffer must hold the header as well: 48 bytes for the current form, 40 for the first.
  std::memset(chunk, 0, kChunkHeaderBytes + bodyBytes);
  std::memcpy(chunk, kMarkId, sizeof kMarkId);
  Write32(chunk + 4, bodyBytes);
  std::uint8_t* body = chunk + kChunkHeaderBytes;
  if (bodyBytes == kMarkBodyBytes) {
    FillMarkBody(body, audioHash, audioLength, sourceHash, version);
    return;
  }
  // A mark of the first form, rewritten where it is.
  Write64(body + kHashAt, audioHash);
  Write64(body + kLengthAt, audioLength);
  const std::size_t size = std::strlen(version);
  // The source hash is dropped, as this form has no room for it: the version takes bytes 16 to 31,
  // the end of the body.
  std::memcpy(body + kFirstVersionAt, version, size < kMarkVersionBytes ? size : kMarkVersionBytes);
}
