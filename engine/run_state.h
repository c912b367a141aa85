// SPDX-License-Identifier: MIT
// The record one run works on: the recording's image, the level registers
// that carry levels from the stage that measures them to the normalization
// that uses them, and each stage's own figures. A run creates its own
// RunState, so runs on different files never share anything.
#ifndef QUOBREL_ENGINE_RUN_STATE_H
#define QUOBREL_ENGINE_RUN_STATE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "samples/image_frames.h"  // the image, SampleImage

// Four signed 16-bit levels: set by the survey and by the level search, read
// (as magnitudes) by the peak normalization.
struct LevelRegisters {
  std::int16_t upperLeft = 0;
  std::int16_t lowerLeft = 0;
  std::int16_t upperRight = 0;
  std::int16_t lowerRight = 0;
};

// Where the run's lines go: one routine, so a caller can capture them.
typedef void (*RunPrintFunction)(void* context, const char* text, std::size_t length);

struct RunPrinter {
  RunPrintFunction print = nullptr;  // null: standard output
  void* context = nullptr;
};

// Told how far a run is (0.0 to 1.0) between its steps; returning false
// cancels the run before anything is written.
typedef bool (*RunProgressFunction)(void* context, double done);

struct RunProgress {
  RunProgressFunction report = nullptr;
  void* context = nullptr;
};

// One channel's extremes as the survey tracks them, and its count of
// exceedances since its last adoption.
struct SurveyChannel {
  std::int16_t upper = 0;
  std::int16_t lower = 0;
  std::uint8_t count = 0;
};

// The survey's walk so far, when it began while the image was still being
// read: frames 0 to frames - 1 are walked, and the channels stand as they did
// after them. The survey goes on from here and clears it.
struct SurveyProgress {
  bool begun = false;
  std::uint64_t frames = 0;
  SurveyChannel left, right;
};

// The figures a run printed, kept for a report: the survey's summary line,
// the first normalization's peaks and the levels the search found.
struct RunSummary {
  std::int32_t amplitudeLeft = 0, biasLeft = 0, amplitudeRight = 0, biasRight = 0;
  std::int16_t firstPeakLeft = 0, firstPeakRight = 0;
  LevelRegisters searchLevels;
};

struct RunState {
  RunPrinter printer;
  RunProgress progress;
  bool cancelled = false;  // the progress function asked to stop
  RunSummary summary;

  // The threads the stages may use for their data-parallel passes; 0: one
  // per core. The results never depend on it.
  unsigned threads = 0;

  // The multibyte form of the source path; rewritten into the derived name
  // at the end of the run.
  std::string pathBuffer;

  SampleImage image;
  LevelRegisters levels;

  // A run of several images (a file's channel pairs) cleans them one after
  // another, each on a fresh state: which one this is, of how many. The
  // progress of each is its share of the whole run.
  unsigned imageIndex = 0;
  unsigned imageCount = 1;

  // The system's error code of the open, read or write that failed, if any.
  int systemError = 0;

  // Level survey.
  std::uint8_t countLeft = 0;
  std::uint8_t countRight = 0;
  float meanLeft = 0.0f;
  float meanRight = 0.0f;
  SurveyProgress survey;

  // Peak normalization.
  std::int16_t peakLeft = 0;
  std::int16_t peakRight = 0;
  float gainLeft = 0.0f;
  float gainRight = 0.0f;
  // Samples the last normalization clipped at +-32765, per channel.
  std::uint64_t clippedLeft = 0;
  std::uint64_t clippedRight = 0;
  // Frames from 0 to scaledFrames carry the last normalization's gains; a
  // normalization's own pass brings it to the end of the image.
  std::uint64_t scaledFrames = 0;
  // Set by the run when the destination's write follows the chain: the
  // final normalization then settles its gains and lines but leaves the
  // samples, and the write has each stretch scaled just before it writes it
  // (ScaleFramesThrough), so the device stores the first stretches while
  // the later ones are scaled. The clip counts are complete once
  // scaledFrames reaches the end.
  bool deferScale = false;

  // Passes the run fuses. While fusePasses is set, the DC-bias removal and
  // the first normalization settle their figures but leave the samples as
  // they are; the emphasis applies both to each sample as it reads it, then
  // clears the flag. A stage called on its own (fusePasses unset) makes its
  // own pass.
  bool fusePasses = false;
  std::int32_t pendingBiasLeft = 0;
  std::int32_t pendingBiasRight = 0;
  bool pendingNormalization = false;

  // High-frequency emphasis.
  std::int16_t smoothLeft = 0;
  std::int16_t smoothRight = 0;
  std::int16_t memoLeft = 0;
  std::int16_t memoRight = 0;

  // Level search.
  std::uint32_t searchCount = 0;
};

#endif  // QUOBREL_ENGINE_RUN_STATE_H
