#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the tool and cleans up the bundled example recording, writing the
# result beside it as examples/voice_memo.cleaned.wav (the original stays).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh cmake g++ make libxxhash-dev
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target quobrel_tool >/dev/null
build/quobrel examples/voice_memo.wav examples/voice_memo.cleaned.wav
