#!/usr/bin/env bash
# Times the tool on long generated recordings, side by side in one run with
# one file copy (cp, the floor of any tool that rewrites a file) and SoX's
# closest chain of the same work, and prints the ratios:
#   - SoX chain / tool on a 10-minute recording (the tool should be >= 10x faster)
#   - tool on a 15-minute recording with 5 minutes of quiet first / tool on
#     15 minutes of speech (should be <= 1.5)
#   - the chain alone, in memory / one memory copy of the image (should be <= 5)
# Each time is the median of REPEATS runs (default 5). Recordings: 44.1 kHz
# 16-bit stereo, made by the project's generator. The files live in WORKDIR
# (default: /dev/shm, in memory, so that the disk does not blur the tools'
# own costs); the cost of flushing one such file to the disk that holds
# DISKDIR (default: the system's temporary folder) is printed beside, since
# the tool flushes its result to the device before it replaces the original.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
repeats=${REPEATS:-5}
"$here/scripts/install-deps.sh" cmake g++ make sox
build="$here/build-bench"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUOBREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target quobrel_tool quobrel_make_recording quobrel_time_chain >/dev/null

workdir=${WORKDIR:-/dev/shm}
[ -d "$workdir" ] && [ -w "$workdir" ] || workdir=${TMPDIR:-/tmp}
diskdir=${DISKDIR:-${TMPDIR:-/tmp}}
work=$(mktemp -d "$workdir/quobrel-compare-XXXXXX")
disk=$(mktemp -d "$diskdir/quobrel-compare-disk-XXXXXX")
trap 'rm -rf "$work" "$disk"' EXIT
"$build/bench/quobrel_make_recording" "$work/speech10.wav" 600 0 1
"$build/bench/quobrel_make_recording" "$work/speech15.wav" 900 0 2
"$build/bench/quobrel_make_recording" "$work/quiet15.wav" 600 300 2

now() { date +%s%N; }

# median_ms SETUP COMMAND: runs SETUP (untimed) then COMMAND, REPEATS times.
median_ms() {
  local setup=$1 command=$2 times=() i start end
  for ((i = 0; i < repeats; i++)); do
    eval "$setup"
    start=$(now)
    eval "$command" >/dev/null 2>&1
    end=$(now)
    times+=($(( (end - start) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v n="${#times[@]}" 'NR == int(n / 2) + 1 { printf "%.1f", $1 / 1000 }'
}

tool="$build/quobrel"
sox_chain='sox -D "$work/speech10.wav" "$work/t1.wav" highpass 10 gain -e -n -0.0005 biquad 0.645625 -0.39375 -0.0025 1 0 -0.16 && sox -D "$work/t1.wav" "$work/sox.wav" gain -e -n 3'

t_tool=$(median_ms 'cp "$work/speech10.wav" "$work/run.wav"' '"$tool" "$work/run.wav"')
t_cp=$(median_ms 'rm -f "$work/copy.wav"' 'cp "$work/speech10.wav" "$work/copy.wav"')
t_sox=$(median_ms 'rm -f "$work/t1.wav" "$work/sox.wav"' "$sox_chain")
t_speech15=$(median_ms 'cp "$work/speech15.wav" "$work/run.wav"' '"$tool" "$work/run.wav"')
t_quiet15=$(median_ms 'cp "$work/quiet15.wav" "$work/run.wav"' '"$tool" "$work/run.wav"')
t_tool_raw=$(median_ms 'cp "$work/speech10.wav" "$work/run.wav"' '"$tool" --raw "$work/run.wav"')
read -r t_memcpy t_chain t_hash < <("$build/bench/quobrel_time_chain" "$work/speech10.wav" "$repeats" 2>/dev/null)
t_tool_disk=$(median_ms 'cp "$work/speech10.wav" "$disk/run.wav"' '"$tool" "$disk/run.wav"')
t_flush=$(median_ms 'rm -f "$disk/flush.wav"' 'dd if="$work/speech10.wav" of="$disk/flush.wav" bs=4M conv=fsync status=none')

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "10-minute speech ($(du -h "$work/speech10.wav" | cut -f1)) in $workdir, median of $repeats runs, ms:"
echo "  quobrel (load, chain, safe write): $t_tool"
echo "  quobrel --raw (the whole file):    $t_tool_raw"
echo "  XXH3 hash of the image (the mark): $t_hash"
echo "  cp (one file copy):                $t_cp"
echo "  SoX chain (two runs):              $t_sox"
echo "  chain alone, in memory:            $t_chain"
echo "  one memory copy of the image:      $t_memcpy"
echo "15 minutes, ms: speech $t_speech15, 5 minutes of quiet then speech $t_quiet15"
echo "on the disk of $diskdir, ms: quobrel $t_tool_disk; writing the file with a flush to the device (dd conv=fsync) $t_flush"
echo "ratios:"
echo "  SoX chain / quobrel:               $(ratio "$t_sox" "$t_tool")   (target >= 10)"
echo "  quobrel / cp:                      $(ratio "$t_tool" "$t_cp")"
echo "  quiet start / speech, 15 minutes:  $(ratio "$t_quiet15" "$t_speech15")   (target <= 1.5)"
echo "  chain alone / memory copy:         $(ratio "$t_chain" "$t_memcpy")   (target <= 5)"
echo "  mark's hash / chain alone:         $(ratio "$t_hash" "$t_chain")"
echo "  WAV-aware (with the mark) / --raw: $(ratio "$t_tool" "$t_tool_raw")"
