/*
 * Counts the whole frames from byte 256 on: 267 bytes hold two.
 */
#include "engine/sample_image.h"

std::uint64_t CountFrames(const SampleImage& image) {
  return (FrameRegionEnd(image) - kFrameRegionStart) / kFrameBytes;
}
