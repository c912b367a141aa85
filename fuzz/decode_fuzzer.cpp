// SPDX-License-Identifier: MIT
// Fuzzes the decoding route with any bytes as a whole file: FFmpeg's
// demuxers and decoders behind the unit's reader. The address sanitizer
// watches the exact-size input and the harness checks that every read lies
// inside it; beyond not crashing, a decoded file must be consistent (a
// rate, at least one channel, frames * channels samples, no refusal text)
// and a refusal must say what the file is and hold no samples. The frame
// limit is kept small, so that a few bytes claiming hours of audio are
// refused quickly rather than decoded. A crash inside the libraries is a
// finding about them, reported as it is.
#include <cstdint>
#include <cstring>

#include "decode/media_decode.h"
#include "fuzz/fuzz_check.h"

namespace {

// About a minute and a half at 48 kHz.
constexpr std::uint64_t kFuzzMostFrames = std::uint64_t{1} << 22;

struct Watched {
  const std::uint8_t* bytes;
  std::uint64_t length;
};

bool ReadWatched(void* context, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
  const Watched& file = *static_cast<Watched*>(context);
  Require(offset <= file.length && length <= file.length - offset, "every read lies inside the file");
  if (length != 0) std::memcpy(out, file.bytes + offset, length);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Watched file{data, size};
  WavByteReader reader;
  reader.read = ReadWatched;
  reader.context = &file;
  reader.length = size;
  DecodeLimits limits;
  limits.maxFrames = kFuzzMostFrames;
  DecodedMedia media;
  DecodeMedia(reader, limits, media);
  if (media.verdict == kDecoded) {
    Require(media.channels >= 1 && media.rate >= 1, "decoded audio has channels and a rate");
    Require(media.frames <= kFuzzMostFrames, "no more frames than the limit");
    Require(media.samples.size() == media.frames * media.channels, "frames * channels samples");
    Require(media.description.empty(), "decoded audio has no refusal");
    Require(!media.codecName.empty(), "decoded audio names its codec");
  } else {
    Require(!MediaRefusalText(media).empty(), "a refusal says what the file is");
    Require(media.samples.empty(), "a refusal holds no samples");
    Require(media.verdict != kDecodeReadFailed, "a reader that never fails is never reported as failing");
  }
  // The headers alone, as the in-place refusal and the own-output check
  // read them: no samples, and never a verdict the whole decode would not
  // also reach from the same headers.
  DecodeLimits headers = limits;
  headers.headersOnly = true;
  DecodedMedia head;
  DecodeMedia(reader, headers, head);
  Require(head.samples.empty() && head.frames == 0, "a read of the headers decodes no audio");
  if (media.verdict == kDecoded) Require(head.verdict == kDecoded, "decodable audio has readable headers");
  return 0;
}
