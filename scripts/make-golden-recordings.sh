#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the golden recordings into tests/data/ from their generator
# (tests/golden_recordings.cpp). The files are committed; run this only when
# the generator changes, and record the new golden values in
# tests/golden_test.cpp.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh cmake g++ make libgtest-dev libxxhash-dev
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target make_golden_recordings >/dev/null
build/tests/make_golden_recordings tests/data
