// SPDX-License-Identifier: MIT
// The four signal stages. Each is a plain function over the run's RunState:
// it rewrites the image in place and passes levels on through the
// LevelRegisters. No stage calls another; only the run knows their order.
#ifndef QUOBREL_STAGES_STAGES_H
#define QUOBREL_STAGES_STAGES_H

#include <cstdint>

#include "engine/run_state.h"

enum Channel { kLeftChannel, kRightChannel };

// Level survey and DC-bias removal (survey_levels.cpp). SurveyThrough walks
// the frames lying wholly in bytes 0 to through - 1 of the image, going on
// from where progress stands: the run calls it while the image is still
// being read, and SurveyLevels (state.survey being that progress) finishes
// the survey from there. Only the frames' order matters: any split into
// calls gives what one whole pass gives.
void SurveyThrough(const SampleImage& image, SurveyProgress& progress, std::uint64_t through);
void SurveyLevels(RunState& state);
void RemoveDcBias(RunState& state, Channel channel, std::int32_t bias);

// Peak normalization (normalize_peaks.cpp). ScaleFramesThrough applies a
// normalization whose pass was left to the write (state.deferScale) to the
// frames from state.scaledFrames up to frameEnd (at most the image's end),
// adding their clipped samples to the counts; frames scaled already are
// never scaled again.
void NormalizePeaks(RunState& state);
void ScaleFramesThrough(RunState& state, std::uint64_t frameEnd);

// High-frequency emphasis (emphasize_highs.cpp).
void EmphasizeHighs(RunState& state);

// Level search for the post-normalization (search_levels.cpp).
void SearchLevels(RunState& state);

#endif  // QUOBREL_STAGES_STAGES_H
