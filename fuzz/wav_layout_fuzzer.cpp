// SPDX-License-Identifier: MIT
// Fuzzes the WAV unit with any bytes as a whole file. Besides reading nothing
// outside the bytes given (the address sanitizer watches the exact-size
// input, and the reader itself checks every request), a layout must be
// consistent: a cleanable file's audio lies inside the file, after its
// preamble; a refusal has a text; a convertible file's encoding is one the
// sample conversion takes, with the format chunk's frames; the same bytes
// give the same layout; and a cleanable file's image maps to the audio and
// back unchanged.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "wav/wav_image.h"
#include "wav/wav_layout.h"
#include "wav/wav_mark.h"

namespace {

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
  WavLayout layout;
  Require(ReadWavLayout(reader, layout), "a reader that never fails gives a layout");
  if (layout.verdict == kWavCleanable) {
    Require(layout.dataOffset >= kRiffPreambleBytes + kChunkHeaderBytes, "the audio follows a chunk header");
    Require(layout.dataOffset <= size && layout.dataLength <= size - layout.dataOffset, "the audio lies inside");
    Require(layout.format.channels == 1 || layout.format.channels == 2, "only 1 or 2 channels are cleanable");
    Require(WavRefusalText(layout).empty(), "a cleanable file has no refusal");
    const WavImagePlan plan = PlanImage(layout);
    Require(plan.audioBytes <= layout.dataLength, "the image holds no more than the audio");
    if (plan.imageLength <= (std::uint64_t{1} << 24)) {
      std::vector<std::uint8_t> image(static_cast<std::size_t>(plan.imageLength), 0);
      std::memcpy(image.data() + kFrameRegionStart, data + layout.dataOffset, static_cast<std::size_t>(plan.audioBytes));
      SpreadAudio(image.data(), plan);
      GatherAudio(image.data(), plan);
      Require(std::memcmp(image.data() + kFrameRegionStart, data + layout.dataOffset,
                          static_cast<std::size_t>(plan.audioBytes)) == 0,
              "the image maps back to the same audio");
    }
    const MarkPlan mark = PlanMark(layout, size);
    Require(mark.placement != kMarkAppended || (layout.structureWhole && !layout.dataRunsToEnd),
            "a mark is added only to a whole, bounded RIFF file");
  } else {
    Require(!WavRefusalText(layout).empty(), "a refusal says what the file is");
  }
  if (layout.verdict == kWavConvertible) {
    Require(EncodingIsValid(layout.encoding) && !EncodingIsPlain16(layout.encoding),
            "a convertible file has an encoding the sample conversion takes");
    Require(layout.encoding.channels == layout.format.channels &&
                FrameBytes(layout.encoding) == layout.format.blockAlign,
            "the encoding's frames are the format chunk's");
    Require(layout.dataOffset <= size && layout.dataLength <= size - layout.dataOffset, "the audio lies inside");
  }
  WavLayout again;
  ReadWavLayout(reader, again);
  Require(again.verdict == layout.verdict && again.dataOffset == layout.dataOffset &&
              again.dataLength == layout.dataLength && again.description == layout.description,
          "the same bytes give the same layout");
  return 0;
}
