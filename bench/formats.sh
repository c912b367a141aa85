#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The formats' benchmark: 10 minutes of generated speech as a 16-bit, a
# 24-bit and a 32-bit float WAV file and as a 16-bit FLAC file, each cleaned
# in place by the tool beside the least the same work costs, in one run,
# and every ratio printed against its target:
#   - each WAV file on the disk / dd conv=fsync of its own bytes over a copy
#     of it (target <= 1.3; the 16-bit file's ratio beside the others);
#   - the FLAC file / flac -d and then flac at level 5, the level the tool
#     encodes at, on the same file (target <= 1.3), on the disk and in
#     memory.
# Timed as compare.sh times (bench/timing.sh): each time the median of
# REPEATS runs (default 5, at least 5), the tool and its floor in turns.
# compare.sh runs this at its end.
#
# WORKDIR (default /dev/shm) holds the recordings; DISKDIR (default: the
# system's temporary folder) is the disk under test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
repeats=${REPEATS:-5}
[ "$repeats" -ge 5 ] || repeats=5
"$here/scripts/install-deps.sh" cmake g++ make sox flac libflac-dev
build="$here/build-bench"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target quobrel_tool quobrel_make_recording >/dev/null

workdir=${WORKDIR:-/dev/shm}
[ -d "$workdir" ] && [ -w "$workdir" ] || workdir=${TMPDIR:-/tmp}
diskdir=${DISKDIR:-${TMPDIR:-/tmp}}
work=$(mktemp -d "$workdir/quobrel-formats-XXXXXX")
disk=$(mktemp -d "$diskdir/quobrel-formats-disk-XXXXXX")
trap 'rm -rf "$work" "$disk"' EXIT
"$build/bench/quobrel_make_recording" "$work/s16.wav" 600 0 1
sox -D "$work/s16.wav" -b 24 "$work/s24.wav"
sox -D "$work/s16.wav" -e floating-point -b 32 "$work/sf.wav"
flac -s -f -5 -o "$work/s16.flac" "$work/s16.wav"
tool="$build/quobrel"
# shellcheck source=bench/timing.sh
. "$here/bench/timing.sh"
row() { printf '  %-52s %10s %10s %8s   %s\n' "$1" "$2" "$3" "$4" "$5"; }

echo "10 minutes of speech; the disk of $diskdir; median of $repeats runs each, ms; $(nproc) cores"
row "" "quobrel" "floor" "ratio" ""
for name in s16 s24 sf; do
  read -r t f _ _ < <(pair "cp \"\$work/$name.wav\" \"\$disk/run.wav\"" "\"\$tool\" \"\$disk/run.wav\"" \
    "cp \"\$work/$name.wav\" \"\$disk/dd.wav\"" \
    "dd if=\"\$work/$name.wav\" of=\"\$disk/dd.wav\" bs=4M conv=fsync status=none")
  row "$name.wav ($(du -h "$work/$name.wav" | cut -f1)) on the disk / dd conv=fsync" "$t" "$f" "$(ratio "$t" "$f")" \
    "target <= 1.3"
done
flac_floor='flac -s -f -d -o "$dir/d.wav" "$dir/f.flac" && flac -s -f -5 -o "$dir/e.flac" "$dir/d.wav"'
for place in disk work; do
  read -r t f _ _ < <(pair "dir=\$$place; cp \"\$work/s16.flac\" \"\$dir/run.flac\"" "\"\$tool\" \"\$dir/run.flac\"" \
    "dir=\$$place; cp \"\$work/s16.flac\" \"\$dir/f.flac\"; rm -f \"\$dir/d.wav\" \"\$dir/e.flac\"" "$flac_floor")
  where=$([ "$place" = disk ] && echo "on the disk" || echo "in memory")
  row "s16.flac ($(du -h "$work/s16.flac" | cut -f1)) $where / flac -d + flac -5" "$t" "$f" "$(ratio "$t" "$f")" \
    "target <= 1.3"
done
