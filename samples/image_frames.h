// SPDX-License-Identifier: MIT
// How an image is seen as sound, for every part that reads one: the engine's
// stages, the WAV unit's mapping, the host interface and the tool's picture.
// Bytes 0 to 255 are never touched; from byte 256 on come 4-byte frames (left
// sample, right sample, each signed 16-bit, low byte first). Only frames lying
// wholly inside the image count, so one to three bytes left over at the end
// are neither read nor changed. Where the frames start is the public header's
// QUOBREL_IMAGE_FRAMES_START, the rule's one definition; the rest is
// header-only and pure, so the tool may use it without linking any engine code.
#ifndef QUOBREL_SAMPLES_IMAGE_FRAMES_H
#define QUOBREL_SAMPLES_IMAGE_FRAMES_H

#include <cstdint>

#include "api/quobrel/clean.h"

constexpr std::uint64_t kFrameRegionStart = QUOBREL_IMAGE_FRAMES_START;
constexpr std::uint64_t kFrameBytes = 4;
constexpr std::uint64_t kRightSampleOffset = 2;

// The whole file as read, or an image made for a recording's audio.
struct SampleImage {
  std::uint8_t* bytes = nullptr;
  std::uint64_t length = 0;
};

// The signed sample whose low byte is at offset.
inline std::int16_t ReadSample(const SampleImage& image, std::uint64_t offset) {
  const std::uint8_t* at = image.bytes + offset;
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] | (at[1] << 8)));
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

// Number of whole frames in the image.
inline std::uint64_t CountFrames(const SampleImage& image) {
  return (FrameRegionEnd(image) - kFrameRegionStart) / kFrameBytes;
}

#endif  // QUOBREL_SAMPLES_IMAGE_FRAMES_H
