#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The WebAssembly build's speed beside the native tool's, in one run, on the
# 10-minute recording of the project's generator (44.1 kHz 16-bit stereo):
#   - the native tool on one core, as the page runs (no threads there)
#                                          (taskset -c 0 quobrel FILE)
#   - the native tool on every core        (quobrel FILE)
#   - the native tool making the picture too, as the page does
#                                          (quobrel --report PICTURE FILE)
#   - the tool compiled to WebAssembly with SIMD, under node
#   - the page in headless chromium, from the file handed to the page until
#     the cleaned result is shown (reading, worker and module start included)
# and the ratios to the native times (the page should be within 2.0 of
# the plain tool on one core; the ratio to all cores is printed beside).
# Each time is the median of REPEATS runs (default 5). Files live in
# WORKDIR (default /dev/shm).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
repeats=${REPEATS:-5}
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
"$here/scripts/install-deps.sh" cmake g++ make chromium
native_build="$here/build-bench"
cmake -S "$here" -B "$native_build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$native_build" -j "$(nproc)" --target quobrel_tool quobrel_make_recording >/dev/null
"$here/scripts/build-web.sh" >/dev/null
cmake --build "$here/build-web/cmake" -j "$(nproc)" --target quobrel_tool >/dev/null
(cd "$here/web/test" && npm ci --no-audit --no-fund >/dev/null)

workdir=${WORKDIR:-/dev/shm}
[ -d "$workdir" ] && [ -w "$workdir" ] || workdir=${TMPDIR:-/tmp}
work=$(mktemp -d "$workdir/quobrel-web-speed-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$native_build/bench/quobrel_make_recording" "$work/speech10.wav" 600 0 1

now() { date +%s%N; }
# median_ms COMMAND: copies the recording to run.wav (untimed), then times
# COMMAND on it, REPEATS times.
median_ms() {
  local command=$1 times=() i start end
  for ((i = 0; i < repeats; i++)); do
    cp "$work/speech10.wav" "$work/run.wav"
    start=$(now)
    eval "$command" >/dev/null 2>&1 || { echo "failed: $command" >&2; exit 1; }
    end=$(now)
    times+=($(( (end - start) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v n="${#times[@]}" 'NR == int(n / 2) + 1 { printf "%.1f", $1 / 1000 }'
}

t_native1=$(median_ms 'taskset -c 0 "$native_build/quobrel" "$work/run.wav"')
t_native=$(median_ms '"$native_build/quobrel" "$work/run.wav"')
t_report=$(median_ms '"$native_build/quobrel" --report "$work/run.svg" "$work/run.wav"')
t_node=$(median_ms 'node "$here/build-web/cmake/quobrel.js" "$work/run.wav"')
t_page=$(node "$here/web/test/time_page.mjs" "$here/build-web/index.html" "$work/speech10.wav" "$repeats")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "10-minute recording, median of $repeats runs (ms):"
echo "  native tool, one core:       $t_native1"
echo "  native tool, every core:     $t_native"
echo "  native tool with --report:   $t_report"
echo "  WebAssembly tool under node: $t_node"
echo "  page in headless chromium:   $t_page"
echo "ratios:"
echo "  node / native:               $(ratio "$t_node" "$t_native")"
echo "  page / native, one core:     $(ratio "$t_page" "$t_native1")   (target <= 2.0)"
echo "  page / native, every core:   $(ratio "$t_page" "$t_native")"
echo "  page / native with --report: $(ratio "$t_page" "$t_report")"
