// SPDX-License-Identifier: MIT
// The image the engine cleans for a WAV file: 256 bytes of header space,
// then the data chunk's bytes. A stereo file's audio is the image as it is;
// a mono file's samples are each doubled into a frame (left = right = the
// sample), and mapped back by taking the left samples. Both directions work
// in place in one buffer: the audio is read straight to image + 256, mono
// is doubled from the end backwards and compacted forwards, so no second
// full copy of a recording is made. Mono read in parts goes to the image's
// second half instead and is doubled forwards, part by part, so that the
// frames before a part are final while the later parts are still read.
// Audio in another encoding (24-bit, float, ...) is converted into the
// image's frames instead (a mono sample on both sides) and back.
#ifndef QUOBREL_WAV_WAV_IMAGE_H
#define QUOBREL_WAV_WAV_IMAGE_H

#include <cstdint>

#include "samples/image_frames.h"
#include "wav/wav_layout.h"

constexpr std::uint64_t kMonoSampleBytes = 2;
constexpr std::uint64_t kStereoFrameBytes = 4;

// How a cleanable layout's audio maps to an image.
struct WavImagePlan {
  unsigned channels = 2;
  // The audio is in another encoding (layout.encoding), brought to the
  // image's 16-bit stereo frames by the sample rule and back: audioBytes
  // are its whole frames in the file's encoding.
  bool converted = false;
  std::uint64_t imageLength = 0;  // 256 + the audio (mono: doubled)
  // The part of the data chunk the image holds: all of it for stereo (the
  // engine leaves a partial last frame as it is), the whole samples for mono
  // (a last odd byte stays in the file as it is).
  std::uint64_t audioBytes = 0;
  std::uint64_t frames = 0;       // of the recording
};

WavImagePlan PlanImage(const WavLayout& layout);

// The plan for audio of audioBytes bytes in encoding (1 or 2 channels),
// converted: an image frame per whole file frame, a partial last frame left
// in the file as it is.
WavImagePlan PlanConvertedImage(const SampleEncoding& encoding, std::uint64_t audioBytes);

// The same for channels-channel 16-bit audio of audioBytes bytes.
WavImagePlan PlanImageFor(unsigned channels, std::uint64_t audioBytes);

// After the audio (plan.audioBytes) was read to image + 256: doubles mono
// samples into frames. Nothing to do for stereo.
void SpreadAudio(std::uint8_t* image, const WavImagePlan& plan);

// Where a file's audio is read to when it is doubled forwards: image + 256
// for stereo (which stays as it is), the image's second half for mono.
std::uint64_t AudioReadOffset(const WavImagePlan& plan);

// After the samples from `first` to `last` - 1 were read to
// image + AudioReadOffset(plan): doubles them into their frames, in order.
// The samples before `first` must be doubled already; nothing to do for
// stereo.
void SpreadAudioForward(std::uint8_t* image, const WavImagePlan& plan, std::uint64_t first, std::uint64_t last);

// After the run: brings the audio back to its file form at image + 256
// (plan.audioBytes bytes). Nothing to do for stereo.
void GatherAudio(std::uint8_t* image, const WavImagePlan& plan);

// The same for frames from `from` to `to` only, once frames 0 to `from`
// are gathered: their samples land at image + 256 + 2 * frame, and frames
// from `to` on stay as they are.
void GatherAudioFrames(std::uint8_t* image, const WavImagePlan& plan, std::uint64_t from, std::uint64_t to);

#endif  // QUOBREL_WAV_WAV_IMAGE_H
