#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer harnesses (clang, with the sanitizers) and runs each
# for a bounded time over the seed corpus from fuzz/make-corpus.sh, growing
# its own corpus in build-fuzz/corpus/. A broken property, a sanitizer report,
# a crash or a run longer than the timeout stops the fuzzer and fails this
# script; the input that did it is left in build-fuzz/.
#
#   scripts/fuzz.sh [SECONDS_PER_FUZZER]   (default 60)
#
# Each fuzzer runs as FUZZ_JOBS parallel processes (default: the number of
# processors, at most 8), as libFuzzer's fork mode; a run of the chain costs
# tens of milliseconds with the sanitizers, so the processors are worth it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
processors=$(nproc)
jobs=${FUZZ_JOBS:-$((processors < 8 ? processors : 8))}
scripts/install-deps.sh cmake clang libclang-rt-dev make libxxhash-dev \
  ffmpeg libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUOBREL_FUZZ=ON -DBUILD_TESTING=OFF -DQUOBREL_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target chain_fuzzer wav_layout_fuzzer decode_fuzzer
rm -rf build-fuzz/seeds
fuzz/make-corpus.sh build-fuzz/seeds

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
total=0
# name, seeds, longest input: the chain needs inputs past byte 10000 for the
# level search to raise its levels, and a little past 20000 for the sizes a
# run accepts; the WAV layout reader takes whole small files, the decoder
# whole small media files (its seeds are a few kilobytes each).
for entry in "chain_fuzzer chain 24000" "wav_layout_fuzzer header 8192" "decode_fuzzer media 32768"; do
  read -r fuzzer seeds max_len <<<"$entry"
  mkdir -p "build-fuzz/corpus/$seeds"
  log="build-fuzz/$fuzzer.log"
  echo "fuzzing $fuzzer for $seconds s in $jobs processes"
  if ! (cd build-fuzz && "fuzz/$fuzzer" -fork="$jobs" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
        -max_len="$max_len" "corpus/$seeds" "seeds/$seeds") >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "$fuzzer failed; see $log and the crash-*, timeout-* or oom-* input in build-fuzz/" >&2
    exit 1
  fi
  # Fork mode reports the executions of all its processes as "#N:" lines.
  runs=$(sed -n 's/^#\([0-9]*\):.*/\1/p' "$log" | tail -n 1)
  runs=${runs:-0}
  echo "$fuzzer: $runs executions, no failure"
  total=$((total + runs))
done
echo "fuzz executions in all: $total"
