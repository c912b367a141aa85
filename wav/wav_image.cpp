// SPDX-License-Identifier: MIT
// Mono doubling and its way back, in place. Doubling runs from the last
// sample to the first: sample i moves from 256 + 2i to 256 + 4i and 4i + 2,
// which never lies below a sample not yet moved. Doubling forwards starts
// from the image's second half instead: of n samples, sample i moves from
// 256 + 2n + 2i to 256 + 4i, whose frame ends at or below where sample
// i + 1 lies (4i + 4 <= 2n + 2i + 2 while i < n), so it covers only
// samples moved already and its own. Compacting runs forwards: the left
// sample of frame i moves down to 256 + 2i, which lies below frame i
// itself, so it may be done a stretch of frames at a time, in order, each
// stretch as soon as its frames are final: the frames after it are left as
// they are.
#include "wav/wav_image.h"

#include <cstring>

WavImagePlan PlanImageFor(unsigned channels, std::uint64_t audioBytes) {
  WavImagePlan plan;
  plan.channels = channels;
  if (channels == 1) {
    plan.frames = audioBytes / kMonoSampleBytes;
    plan.audioBytes = plan.frames * kMonoSampleBytes;
    plan.imageLength = kFrameRegionStart + plan.frames * kStereoFrameBytes;
  } else {
    plan.frames = audioBytes / kStereoFrameBytes;
    plan.audioBytes = audioBytes;
    plan.imageLength = kFrameRegionStart + audioBytes;
  }
  return plan;
}

WavImagePlan PlanImage(const WavLayout& layout) {
  if (layout.verdict == kWavConvertible) return PlanConvertedImage(layout.encoding, layout.dataLength);
  return PlanImageFor(layout.format.channels, layout.dataLength);
}

WavImagePlan PlanConvertedImage(const SampleEncoding& encoding, std::uint64_t audioBytes) {
  WavImagePlan plan;
  plan.channels = encoding.channels;
  plan.converted = true;
  plan.frames = audioBytes / FrameBytes(encoding);
  plan.audioBytes = plan.frames * FrameBytes(encoding);
  plan.imageLength = kFrameRegionStart + plan.frames * kStereoFrameBytes;
  return plan;
}

// Both bytes of the sample are taken before the frame, which may cover
// them, is written.
static void DoubleSample(const std::uint8_t* sample, std::uint8_t* frame) {
  const std::uint8_t low = sample[0];
  const std::uint8_t high = sample[1];
  frame[0] = low;
  frame[1] = high;
  frame[2] = low;
  frame[3] = high;
}

void SpreadAudio(std::uint8_t* image, const WavImagePlan& plan) {
  if (plan.channels != 1 || plan.converted) return;
  std::uint8_t* audio = image + kFrameRegionStart;
  for (std::uint64_t i = plan.frames; i-- > 0;) DoubleSample(audio + i * kMonoSampleBytes, audio + i * kStereoFrameBytes);
}

std::uint64_t AudioReadOffset(const WavImagePlan& plan) {
  return kFrameRegionStart + (plan.channels == 1 ? plan.audioBytes : 0);
}

void SpreadAudioForward(std::uint8_t* image, const WavImagePlan& plan, std::uint64_t first, std::uint64_t last) {
  if (plan.channels != 1 || plan.converted) return;
  const std::uint8_t* samples = image + AudioReadOffset(plan);
  std::uint8_t* frames = image + kFrameRegionStart;
  for (std::uint64_t i = first; i < last; ++i) DoubleSample(samples + i * kMonoSampleBytes, frames + i * kStereoFrameBytes);
}

void GatherAudio(std::uint8_t* image, const WavImagePlan& plan) { GatherAudioFrames(image, plan, 0, plan.frames); }

void GatherAudioFrames(std::uint8_t* image, const WavImagePlan& plan, std::uint64_t from, std::uint64_t to) {
  if (plan.channels != 1 || plan.converted) return;
  std::uint8_t* audio = image + kFrameRegionStart;
  for (std::uint64_t i = from; i < to; ++i) {
    audio[i * kMonoSampleBytes] = audio[i * kStereoFrameBytes];
    audio[i * kMonoSampleBytes + 1] = audio[i * kStereoFrameBytes + 1];
  }
}
