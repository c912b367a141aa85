// SPDX-License-Identifier: MIT
// The four signal stages. Each is a plain function over the run's RunState:
// it rewrites the image in place and passes levels on through the
// LevelRegisters. No stage calls another; only the run knows their order.
#ifndef QUOBREL_STAGES_STAGES_H
#define QUOBREL_STAGES_STAGES_H

#include <cstdint>

#include "engine/run_state.h"

enum Channel { kLeftChannel, kRightChannel };

// Level survey and DC-bias removal (survey_levels.cpp).
void SurveyLevels(RunState& state);
void RemoveDcBias(RunState& state, Channel channel, std::int32_t bias);

// Peak normalization (normalize_peaks.cpp).
void NormalizePeaks(RunState& state);

// High-frequency emphasis (emphasize_highs.cpp).
void EmphasizeHighs(RunState& state);

// Level search for the post-normalization (search_levels.cpp).
void SearchLevels(RunState& state);

#endif  // QUOBREL_STAGES_STAGES_H
