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

static_assert(sizeof(XXH3_state_t) <= sizeof(AudioHash::state), "AudioHash holds an XXH3 state");
static_assert(alignof(XXH3_state_t) <= alignof(AudioHash), "AudioHash is aligned for an XXH3 state");

static constexpr std::uint64_t kMostRiffSize = 0xFFFFFFFFull;
static constexpr std::size_t kHashAt = 0;
static constexpr std::size_t kLengthAt = 8;
static constexpr std::size_t kVersionAt = 16;

static XXH3_state_t* StateOf(AudioHash& hash) { return reinterpret_cast<XXH3_state_t*>(hash.state); }

void StartAudioHash(AudioHash& hash) {
  new (hash.state) XXH3_state_t;
  XXH3_64bits_reset(StateOf(hash));
}

void AddToAudioHash(AudioHash& hash, const std::uint8_t* bytes, std::size_t length) {
  if (length != 0) XXH3_64bits_update(StateOf(hash), bytes, length);
}

std::uint64_t FinishAudioHash(AudioHash& hash) { return XXH3_64bits_digest(StateOf(hash)); }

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

WavMarkFound ParseMarkBody(const std::uint8_t* body, std::uint64_t chunkOffset) {
  WavMarkFound mark;
  mark.present = true;
  mark.chunkOffset = chunkOffset;
  mark.audioHash = Read64(body + kHashAt);
  mark.audioLength = Read64(body + kLengthAt);
  const char* version = reinterpret_cast<const char*>(body + kVersionAt);
  std::size_t size = 0;
  while (size < kMarkVersionBytes && version[size] != '\0') ++size;
  mark.version.assign(version, size);
  return mark;
}

bool MarkMatches(const WavMarkFound& mark, std::uint64_t audioHash, std::uint64_t audioLength) {
  return mark.present && mark.audioHash == audioHash && mark.audioLength == audioLength;
}

MarkPlan PlanMark(const WavLayout& layout, std::uint64_t fileLength) {
  MarkPlan plan;
  if (layout.mark.present) {
    plan.placement = kMarkRewritten;
    plan.chunkOffset = layout.mark.chunkOffset;
    return plan;
  }
  if (layout.rf64) {
    plan.whyNot = "an RF64 file gets no mark";
  } else if (layout.dataRunsToEnd) {
    plan.whyNot = "its audio runs to the end of the file, so a reader would take a mark for sound";
  } else if (!layout.structureWhole) {
    plan.whyNot = "its header's sizes do not describe the file exactly";
  } else if (static_cast<std::uint64_t>(layout.riffSize) + kMarkChunkBytes > kMostRiffSize) {
    plan.whyNot = "the RIFF size would pass 4 GiB";
  } else {
    plan.placement = kMarkAppended;
    plan.chunkOffset = fileLength;
    plan.newRiffSize = static_cast<std::uint32_t>(layout.riffSize + kMarkChunkBytes);
  }
  return plan;
}

void FillMarkChunk(std::uint8_t chunk[kMarkChunkBytes], std::uint64_t audioHash, std::uint64_t audioLength,
                   const char* version) {
  std::memset(chunk, 0, kMarkChunkBytes);
  std::memcpy(chunk, kMarkId, sizeof kMarkId);
  Write32(chunk + 4, kMarkBodyBytes);
  std::uint8_t* body = chunk + kChunkHeaderBytes;
  Write64(body + kHashAt, audioHash);
  Write64(body + kLengthAt, audioLength);
  const std::size_t size = std::strlen(version);
  std::memcpy(body + kVersionAt, version, size < kMarkVersionBytes ? size : kMarkVersionBytes);
}
