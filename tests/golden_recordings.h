// SPDX-License-Identifier: MIT
// The recordings behind the golden outputs, made from integers only so that
// every compiler and processor makes the same bytes: speech, silence, a
// clipped loud take, a full-scale square wave and raw random bytes. The
// files in tests/data/ are these recordings, written by
// scripts/make-golden-recordings.sh; a test checks that they still match.
#ifndef QUOBREL_TESTS_GOLDEN_RECORDINGS_H
#define QUOBREL_TESTS_GOLDEN_RECORDINGS_H

#include <string>
#include <vector>

#include "test_support.h"

// The file names in tests/data/, in a fixed order.
std::vector<std::string> GoldenRecordingNames();

// The recording of that name; empty for an unknown name.
Bytes MakeGoldenRecording(const std::string& name);

#endif  // QUOBREL_TESTS_GOLDEN_RECORDINGS_H
