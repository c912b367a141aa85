// SPDX-License-Identifier: MIT
// How the engine writes and walks the image. Bytes 0 to 255 are never
// touched; from 256 on come 4-byte frames (samples/image_frames.h holds the
// rule and the read-only view). Only frames lying wholly inside the image are
// visited, so one to three bytes left over at the end are neither read nor
// changed.
#ifndef QUOBREL_ENGINE_SAMPLE_IMAGE_H
#define QUOBREL_ENGINE_SAMPLE_IMAGE_H

#include <cstdint>

#include "samples/image_frames.h"

// Stores the low 16 bits of value (two's-complement wrap), low byte first.
inline void WriteSample(SampleImage& image, std::uint64_t offset, std::int32_t value) {
  const std::uint16_t bits = static_cast<std::uint16_t>(value);
  std::uint8_t* at = image.bytes + offset;
  at[0] = static_cast<std::uint8_t>(bits & 0xFFu);
  at[1] = static_cast<std::uint8_t>(bits >> 8);
}

// The frames that hold a byte below offset `end`: those that must be final
// before the image's bytes 0 to end are written (past the last whole frame,
// more than the image has).
inline std::uint64_t FramesBelow(std::uint64_t end) {
  return end <= kFrameRegionStart ? 0 : (end - kFrameRegionStart + kFrameBytes - 1) / kFrameBytes;
}

// Visits every whole frame in increasing offset order, giving action the
// frame's byte offset.
template <typename FrameAction>
inline void ForEachFrame(const SampleImage& image, FrameAction action) {
  const std::uint64_t end = FrameRegionEnd(image);
  for (std::uint64_t offset = kFrameRegionStart; offset < end; offset += kFrameBytes) {
    action(offset);
  }
}

#endif  // QUOBREL_ENGINE_SAMPLE_IMAGE_H
