#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library, the tool and the tests, and runs the tests.
# Extra arguments go to CMake's configure step (for example -DQUOBREL_WERROR=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh cmake g++ make libgtest-dev pkgconf groff-base acl libxxhash-dev sox libflac-dev flac \
  ffmpeg libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON "$@"
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure -j "$(nproc)"
