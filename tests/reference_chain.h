// SPDX-License-Identifier: MIT
// The chain written the plain way (tests/reference_chain.cpp).
#ifndef QUOBREL_TESTS_REFERENCE_CHAIN_H
#define QUOBREL_TESTS_REFERENCE_CHAIN_H

#include "engine/run_state.h"
#include "stages/stages.h"

namespace reference {

void SurveyLevels(RunState& state);
void RemoveDcBias(RunState& state, Channel channel, std::int32_t bias);
void NormalizePeaks(RunState& state);
void EmphasizeHighs(RunState& state);
void SearchLevels(RunState& state);
void RunStages(RunState& state);

}  // namespace reference

#endif  // QUOBREL_TESTS_REFERENCE_CHAIN_H
