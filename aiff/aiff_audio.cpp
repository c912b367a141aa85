// SPDX-License-Identifier: MIT
// AIFF's audio and mark for the file medium: the layout mapped onto the
// medium's description, the APPL mark chunk's place and bytes. The mark
// body is the WAV mark's own (FillMarkBody), so its hashes and version read
// the same in either container and in the attribute.
#include "aiff/aiff_audio.h"

#include <cstring>

#include "samples/channel_pairs.h"

namespace {

// Translates a parsed AiffLayout into the structures the WAV medium works with, so an AIFF file
// can follow the same path. The layout conversion and the refusal text share one channel test, so
// they agree on which files are turned away. For the mark, one function locates an existing body,
// another chooses between rewriting and appending, and a third builds the chunk's bytes.
constexpr std::uint64_t kMostFormSize = 0xFFFFFFFFu;

void WriteBig32(std::uint8_t* at, std::uint32_t value) {
  // The highest byte goes first: 0x01020304 is shifted by 24, 16, 8 and 0 bits, giving 01 02 03
  // 04.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * (3 - i)));
}

bool TooManyChannels(const AiffLayout& aiff) { return aiff.encoding.channels > kMostChannels; }

}  // namespace

WavLayout MediumLayoutOfAiff(const AiffLayout& aiff) {
  WavLayout layout;
  layout.description = aiff.description;
  const bool takes = aiff.verdict == kAiffCleanable && !TooManyChannels(aiff);
  layout.verdict = takes ? kWavConvertible : kWavUnsupported;
  layout.problem = takes ? kWavNoProblem : kWavSampleFormat;
  layout.encoding = aiff.encoding;
  // Tests the AIFF verdict rather than takes, so a file refused only for its channel count still
  // reports its format.
  layout.haveFormat = aiff.verdict == kAiffCleanable;
  layout.format.channels = static_cast<std::uint16_t>(aiff.encoding.channels);
  layout.format.sampleRate = aiff.rateHz;
  layout.format.bitsPerSample = static_cast<std::uint16_t>(aiff.sampleBits);
  layout.dataOffset = aiff.audioOffset;
  layout.dataLength = aiff.audioLength;
  layout.dataRunsToEnd = aiff.audioRunsToEnd;
  layout.claimedBytes = aiff.audioClaimed;
  layout.heldBytes = aiff.audioHeld;
  layout.structureWhole = aiff.structureWhole;
  layout.riffSize = aiff.formSize;
  return layout;
}

bool AiffMarkBody(const AiffLayout& aiff, std::uint64_t& offset, std::uint64_t& size) {
  // The size check keeps the unsigned subtraction below from wrapping. On this return offset and
  // size are left untouched.
  if (!aiff.ownChunk || aiff.ownChunkSize < kAiffMarkSignatureBytes) return false;
  size = aiff.ownChunkSize - kAiffMarkSignatureBytes;
  offset = aiff.ownChunkOffset + kChunkHeaderBytes + kAiffMarkSignatureBytes;
  return IsMarkBodySize(size);
}

MarkPlan PlanAiffMark(const AiffLayout& aiff, const WavMarkFound& mark, std::uint64_t fileLength) {
  MarkPlan plan;
  // A mark held in the attribute does not count here, so such a file may still get a chunk. A
  // rewrite keeps the old body size, so the FORM size needs no new value.
  if (mark.present && !mark.inAttribute) {
    plan.placement = kMarkRewritten;
    plan.chunkOffset = mark.chunkOffset;
    plan.bodyBytes = static_cast<std::uint32_t>(mark.bodyBytes);
    return plan;
  }
  // Tested first because audio running to the end also clears structureWhole, and the next branch
  // would then give the less exact reason.
  if (aiff.audioRunsToEnd) {
    plan.whyNot = "its SSND size says the audio runs to the end of the file";
  } else if (!aiff.structureWhole || aiff.appendOffset != fileLength) {
    plan.whyNot = "its header's sizes do not describe the file exactly (bytes after the FORM, or fewer frames "
                  "than it counts)";
  } else if (aiff.formSize > kMostFormSize - kAiffMarkChunkBytes) {
    plan.whyNot = "the FORM size would pass 4 GiB";
  } else {
    plan.placement = kMarkAppended;
    plan.chunkOffset = fileLength;
    plan.newFormSize = aiff.formSize + kAiffMarkChunkBytes;
    plan.formSizeOffset = kFormSizeOffset;
  }
  return plan;
}

void FillAiffMarkChunk(std::uint8_t* chunk, std::uint32_t bodyBytes, std::uint64_t audioHash,
                       std::uint64_t audioLength, std::uint64_t sourceHash, const char* version) {
  // The WAV chunk's body, moved behind our header and signature.
  std::uint8_t wav[kMarkChunkBytes];
  FillMarkChunk(wav, bodyBytes, audioHash, audioLength, sourceHash, version);
  std::memcpy(chunk, kAiffOwnChunkId, sizeof kAiffOwnChunkId);
  // The size counts signature and body but not the header: a 100-byte body gives 104.
  WriteBig32(chunk + 4, static_cast<std::uint32_t>(kAiffMarkSignatureBytes + bodyBytes));
  std::memcpy(chunk + kChunkHeaderBytes, kAiffOwnSignature, sizeof kAiffOwnSignature);
  // bodyBytes must not exceed what wav holds after its header.
  std::memcpy(chunk + kChunkHeaderBytes + kAiffMarkSignatureBytes, wav + kChunkHeaderBytes, bodyBytes);
}

std::string AiffMediumRefusal(const AiffLayout& aiff) {
  // Such a file carries kAiffNoProblem, for which AiffRefusalText returns an empty string, so its
  // refusal has to be worded here.
  if (aiff.verdict == kAiffCleanable && TooManyChannels(aiff)) {
    return aiff.description + "; only files of up to 32 channels can be cleaned. Keep fewer first, for example: "
                              "sox in.aiff out.aiff remix 1-32";
  }
  return AiffRefusalText(aiff);
}
