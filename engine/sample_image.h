// SPDX-License-Identifier: MIT
// How the image is seen as sound. Bytes 0 to 255 are never touched; from 256
// on come 4-byte frames (left sample, right sample, each signed 16-bit, low
// byte first). Only frames lying wholly inside the image are visited, so one
// to three bytes left over at the end are neither read nor changed.
#ifndef QUOBREL_ENGINE_SAMPLE_IMAGE_H
#define QUOBREL_ENGINE_SAMPLE_IMAGE_H

#include <cstdint>

#include "engine/run_state.h"

constexpr std::uint64_t kFrameRegionStart = 256;
constexpr std::uint64_t kFrameBytes = 4;
constexpr std::uint64_t kRightSampleOffset = 2;

// The signed sample whose low byte is at offset.
inline std::int16_t ReadSample(const SampleImage& image, std::uint64_t offset) {
  const std::uint8_t* at = image.bytes + offset;
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] | (at[1] << 8)));
}

// Stores the low 16 bits of value (two's-complement wrap), low byte first.
inline void WriteSample(SampleImage& image, std::uint64_t offset, std::int32_t value) {
  const std::uint16_t bits = static_cast<std::uint16_t>(value);
  std::uint8_t* at = image.bytes + offset;
  at[0] = static_cast<std::uint8_t>(bits & 0xFFu);
  at[1] = static_cast<std::uint8_t>(bits >> 8);
}

// The byte offset of a frame, counted from the first frame of the region.
inline std::uint64_t FrameOffset(std::uint64_t frame) { return kFrameRegionStart + frame * kFrameBytes; }

// The offset just past the last whole frame: frames start at kFrameRegionStart
// and run while offset + kFrameBytes <= length.
inline std::uint64_t FrameRegionEnd(const SampleImage& image) {
  if (image.length < kFrameRegionStart + kFrameBytes) return kFrameRegionStart;
  return kFrameRegionStart +
         (image.length - kFrameRegionStart) / kFrameBytes * kFrameBytes;
}

// The frames that hold a byte below offset `end`: those that must be final
// before the image's bytes 0 to end are written (past the last whole frame,
// more than the image has).
inline std::uint64_t FramesBelow(std::uint64_t end) {
  return end <= kFrameRegionStart ? 0 : (end - kFrameRegionStart + kFrameBytes - 1) / kFrameBytes;
}

// Number of whole frames in the image.
inline std::uint64_t CountFrames(const SampleImage& image) {
  return (FrameRegionEnd(image) - kFrameRegionStart) / kFrameBytes;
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
