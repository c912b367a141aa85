#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The fair benchmark: times the tool on generated recordings beside what the
# same work costs the machine at the least, side by side in one run, on all
# cores and again on two (taskset -c 0,1), and prints every ratio against
# its target:
#   - the tool on the disk / writing the same bytes with a flush to the
#     device (dd conv=fsync), 10 minutes of speech          (target <= 1.3)
#     Both replace a file of the same size that is there already: the
#     tool's copy of the recording, and a copy for dd, which truncates it.
#     So both pay for the old file's blocks being freed, which any rewrite
#     of an existing recording costs; dd writing a new file is printed
#     beside, for reference.
#   - in memory: SoX's closest chain / the tool              (target >= 25)
#   - the chain alone / one memory copy of the image, on every core the run
#     may use (target <= 2) and on one thread                (target <= 6)
#   - a batch of 60 one-minute files on the disk with -j = cores / as many
#     dd conv=fsync at once, each writing its share of the files over
#     copies of them, as the tool rewrites its copies         (<= 1.15)
#   - in memory: the tool (WAV-aware, with its mark) / the tool --raw, and
#     the mark's hash of the image / the chain alone (both informative)
#   - in memory, 15 minutes: 5 minutes of quiet then speech / speech (<= 1.5)
#   - 2 hours (1.27 GB) on the disk: the tool's peak resident memory / the
#     file's size (<= 1.05) and its time / the 10-minute time (<= 12.5)
#   - 10 minutes of speech as M4A (AAC) and as MP3, in memory: the tool
#     cleaning it into a new WAV file (decode, chain, write) / `ffmpeg -i
#     FILE -f wav OUT` alone on the same file                 (<= 1.3)
# Every timed command starts from a settled machine: its setup (copies,
# removals) is flushed to the device with sync and given a moment, so no
# earlier write competes with the one being timed. The tool and its floor
# are timed in turns, so that a change in the machine's load hits both.
# Each time is the median of REPEATS runs (default 5, at least 5); for the
# tool on the disk and its dd floor the best run of each is printed too
# (the disk's flushes swing now and then).
#
# OLD=DIR (a source tree of another version, say an older commit exported
# with git archive) adds its build beside this one: the chain alone and the
# emphasis alone on one thread, the two builds' Google Benchmark runs in
# turns (both built with QUOBREL_BUILD_BENCHMARKS=ON, which needs Google
# Benchmark), and their ratio new / old.
#
# WORKDIR (default /dev/shm) holds the recordings in memory; DISKDIR
# (default: the system's temporary folder) is the disk under test. The set
# runs on all cores, on two (taskset -c 0,1) and on one (taskset -c 0).
# LONG=0 leaves out the 2-hour recording; FORMATS=0 leaves out the other
# formats' figures (bench/formats.sh, run at the end).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
repeats=${REPEATS:-5}
[ "$repeats" -ge 5 ] || repeats=5
long=${LONG:-1}
"$here/scripts/install-deps.sh" cmake g++ make sox time ffmpeg libavformat-dev libavcodec-dev libswresample-dev \
  libavutil-dev
build="$here/build-bench"
old=${OLD:-}
bench_targets=()
[ -n "$old" ] && bench_targets=(quobrel_benchmark)
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF ${old:+-DQUOBREL_BUILD_BENCHMARKS=ON} >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target quobrel_tool quobrel_make_recording quobrel_time_chain "${bench_targets[@]}" >/dev/null
if [ -n "$old" ]; then
  cmake -S "$old" -B "$old/build-bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQUOBREL_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$old/build-bench" -j "${JOBS:-$(nproc)}" --target quobrel_benchmark >/dev/null
fi

workdir=${WORKDIR:-/dev/shm}
[ -d "$workdir" ] && [ -w "$workdir" ] || workdir=${TMPDIR:-/tmp}
diskdir=${DISKDIR:-${TMPDIR:-/tmp}}
work=$(mktemp -d "$workdir/quobrel-compare-XXXXXX")
disk=$(mktemp -d "$diskdir/quobrel-compare-disk-XXXXXX")
trap 'rm -rf "$work" "$disk"' EXIT
export work disk  # the SoX chain and the dd lanes run in shells of their own
make_recording="$build/bench/quobrel_make_recording"
"$make_recording" "$work/speech10.wav" 600 0 1
"$make_recording" "$work/speech15.wav" 900 0 2
"$make_recording" "$work/quiet15.wav" 600 300 2
mkdir -p "$work/batch"
for i in $(seq -w 1 60); do "$make_recording" "$work/batch/take$i.wav" 60 0 "$((10#$i + 100))"; done
[ "$long" = 1 ] && "$make_recording" "$work/speech120.wav" 7200 0 3
ffmpeg -nostdin -v error -y -i "$work/speech10.wav" -c:a aac -b:a 96k "$work/speech10.m4a"
ffmpeg -nostdin -v error -y -i "$work/speech10.wav" -c:a libmp3lame -b:a 96k "$work/speech10.mp3"

tool="$build/quobrel"
# shellcheck source=bench/timing.sh
. "$here/bench/timing.sh"

# A build's whole chain and emphasis alone on one thread, in µs, from one
# Google Benchmark run on the cores of $run: benchmark_us BUILD.
benchmark_us() {
  $run "$1/bench/quobrel_benchmark" --benchmark_filter='^BM_(WholeChain|EmphasizeHighs)/speech_10min/1/real_time$' \
    --benchmark_format=csv 2>/dev/null |
    awk -F, '$1 ~ /WholeChain/ { chain = $3 * 1000 } $1 ~ /EmphasizeHighs/ { emphasis = $3 * 1000 }
             END { printf "%.0f %.0f\n", chain, emphasis }'
}

# The old build's and this one's medians, the runs in turns: old chain,
# new chain, old emphasis, new emphasis.
old_new() {
  local i
  for ((i = 0; i < repeats; i++)); do
    benchmark_us "$old/build-bench" >>"$work/old.us"
    benchmark_us "$build" >>"$work/new.us"
  done
  echo "$(cut -d' ' -f1 "$work/old.us" | median) $(cut -d' ' -f1 "$work/new.us" | median)" \
    "$(cut -d' ' -f2 "$work/old.us" | median) $(cut -d' ' -f2 "$work/new.us" | median)"
  rm -f "$work/old.us" "$work/new.us"
}


sox_chain='sox -D "$work/speech10.wav" "$work/t1.wav" highpass 10 gain -e -n -0.0005 biquad 0.645625 -0.39375 -0.0025 1 0 -0.16 && sox -D "$work/t1.wav" "$work/sox.wav" gain -e -n 3'
dd_one='dd if="$work/speech10.wav" of="$disk/flush.wav" bs=4M conv=fsync status=none'

# The whole set on the cores in $cpus (taskset's list); sets r_* figures.
measure() {
  local cpus=$1 run="taskset -c $1"
  local cores
  cores=$($run nproc)
  r_cores=$cores
  read -r r_tool_disk r_dd r_tool_disk_best r_dd_best < <(pair 'cp "$work/speech10.wav" "$disk/run.wav"' "$run \"\$tool\" \"\$disk/run.wav\"" \
    'cp "$work/speech10.wav" "$disk/flush.wav"' "$run $dd_one")
  read -r r_dd_new _ r_dd_new_best _ < <(pair 'rm -f "$disk/flush.wav"' "$run $dd_one" 'cp "$work/speech10.wav" "$disk/flush.wav"' "$run $dd_one")
  read -r r_tool_mem r_sox _ < <(pair 'cp "$work/speech10.wav" "$work/run.wav"' "$run \"\$tool\" \"\$work/run.wav\"" \
    'rm -f "$work/t1.wav" "$work/sox.wav"' "$run bash -c '$sox_chain'")
  read -r r_speech15 r_quiet15 _ < <(pair 'cp "$work/speech15.wav" "$work/run.wav"' "$run \"\$tool\" \"\$work/run.wav\"" \
    'cp "$work/quiet15.wav" "$work/run.wav"' "$run \"\$tool\" \"\$work/run.wav\"")
  read -r r_tool_mem2 r_tool_raw _ < <(pair 'cp "$work/speech10.wav" "$work/run.wav"' "$run \"\$tool\" \"\$work/run.wav\"" \
    'cp "$work/speech10.wav" "$work/run.wav"' "$run \"\$tool\" --raw \"\$work/run.wav\"")
  read -r r_copy r_chain r_hash < <($run "$build/bench/quobrel_time_chain" "$work/speech10.wav" "$repeats" 0 2>/dev/null)
  read -r r_copy1 r_chain1 _ < <($run "$build/bench/quobrel_time_chain" "$work/speech10.wav" "$repeats" 1 2>/dev/null)
  local dd_lanes="for lane in \$(seq 0 $((cores - 1))); do ($run bash -c 'for f in \"\$@\"; do dd if=\"\$f\" of=\"$disk/dd/\${f##*/}\" bs=4M conv=fsync status=none; done' dd \$(ls \"\$work\"/batch/*.wav | awk -v n=$cores -v k=\$lane 'NR % n == k')) & done; wait"
  read -r r_batch r_batch_dd _ < <(pair 'rm -rf "$disk/batch" && cp -r "$work/batch" "$disk/batch"' \
    "$run \"\$tool\" -j $cores --in-place \"\$disk\"/batch/*.wav" 'rm -rf "$disk/dd" && cp -r "$work/batch" "$disk/dd"' "$dd_lanes")
  rm -rf "$disk/batch" "$disk/dd" "$disk/flush.wav" "$disk/run.wav"
  read -r r_m4a r_m4a_ffmpeg _ < <(pair 'rm -f "$work/m4a.wav"' "$run \"\$tool\" \"\$work/speech10.m4a\" \"\$work/m4a.wav\"" \
    'rm -f "$work/ff.wav"' "$run ffmpeg -nostdin -v error -y -i \"\$work/speech10.m4a\" -f wav \"\$work/ff.wav\"")
  read -r r_mp3 r_mp3_ffmpeg _ < <(pair 'rm -f "$work/mp3.wav"' "$run \"\$tool\" \"\$work/speech10.mp3\" \"\$work/mp3.wav\"" \
    'rm -f "$work/ff.wav"' "$run ffmpeg -nostdin -v error -y -i \"\$work/speech10.mp3\" -f wav \"\$work/ff.wav\"")
  rm -f "$work/m4a.wav" "$work/mp3.wav" "$work/ff.wav"
  r_cp=$(for ((i = 0; i < repeats; i++)); do time_once 'rm -f "$work/cp.wav"' "$run cp \"\$work/speech10.wav\" \"\$work/cp.wav\""; done | median)
  rm -f "$work/cp.wav"
  r_old_chain1=- r_new_chain1=- r_old_emphasis1=- r_new_emphasis1=-
  if [ -n "$old" ]; then
    read -r r_old_chain1 r_new_chain1 r_old_emphasis1 r_new_emphasis1 < <(old_new)
  fi
  r_long=- r_rss=-
  if [ "$long" = 1 ]; then
    local times=() i
    for ((i = 0; i < repeats; i++)); do
      times+=("$(time_once 'cp "$work/speech120.wav" "$disk/long.wav"' \
        "$run /usr/bin/time -f %M -o \"\$work/rss\" \"\$tool\" \"\$disk/long.wav\"")")
    done
    r_long=$(printf '%s\n' "${times[@]}" | median)
    r_rss=$(awk -v kib="$(cat "$work/rss")" -v size="$(stat -c %s "$work/speech120.wav")" \
      'BEGIN { printf "%.3f", kib * 1024 / size }')
    rm -f "$disk/long.wav"
  fi
}

all_cpus="0-$(($(nproc) - 1))"
measure "$all_cpus"
figures() {
  echo "$r_cores" "$r_tool_disk" "$r_dd" "$r_tool_mem" "$r_sox" "$r_copy" "$r_chain" "$r_chain1" "$r_batch" "$r_batch_dd" \
    "$r_long" "$r_rss" "$r_speech15" "$r_quiet15" "$r_tool_mem2" "$r_tool_raw" "$r_hash" "$r_dd_new" "$r_tool_disk_best" \
    "$r_dd_best" "$r_dd_new_best" "$r_cp" "$r_old_chain1" "$r_new_chain1" "$r_old_emphasis1" "$r_new_emphasis1" \
    "$r_m4a" "$r_m4a_ffmpeg" "$r_mp3" "$r_mp3_ffmpeg"
}
read -r -a a < <(figures)
measure 0,1
read -r -a b < <(figures)
measure 0
read -r -a c < <(figures)

row() { printf '  %-48s %12s %12s %12s   %s\n' "$1" "$2" "$3" "$4" "$5"; }
long_ratio() { [ "$1" = - ] && echo - || ratio "$1" "$2"; }
echo "10 minutes of speech: $(du -h "$work/speech10.wav" | cut -f1); batch: 60 x 1 minute; the disk of $diskdir;"
echo "median of $repeats runs each, ms; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
row "" "all cores" "2 cores" "1 core" ""
row "cores used" "${a[0]}" "${b[0]}" "${c[0]}" ""
row "quobrel on the disk" "${a[1]}" "${b[1]}" "${c[1]}" ""
row "dd conv=fsync of the same bytes over a copy" "${a[2]}" "${b[2]}" "${c[2]}" ""
row "dd conv=fsync of the same bytes, a new file" "${a[17]}" "${b[17]}" "${c[17]}" ""
row "quobrel in memory" "${a[3]}" "${b[3]}" "${c[3]}" ""
row "SoX chain in memory" "${a[4]}" "${b[4]}" "${c[4]}" ""
row "quobrel in memory, in turns with --raw" "${a[14]}" "${b[14]}" "${c[14]}" ""
row "quobrel --raw in memory" "${a[15]}" "${b[15]}" "${c[15]}" ""
row "XXH3 hash of the image (the mark)" "${a[16]}" "${b[16]}" "${c[16]}" ""
row "one memory copy of the image" "${a[5]}" "${b[5]}" "${c[5]}" ""
row "chain alone, every core" "${a[6]}" "${b[6]}" "${c[6]}" ""
row "chain alone, one thread" "${a[7]}" "${b[7]}" "${c[7]}" ""
row "batch of 60, -j cores" "${a[8]}" "${b[8]}" "${c[8]}" ""
row "as many dd conv=fsync at once" "${a[9]}" "${b[9]}" "${c[9]}" ""
row "15 minutes of speech, in memory" "${a[12]}" "${b[12]}" "${c[12]}" ""
row "5 minutes of quiet, then 10 of speech" "${a[13]}" "${b[13]}" "${c[13]}" ""
row "2 hours on the disk" "${a[10]}" "${b[10]}" "${c[10]}" ""
row "cp of the recording, in memory" "${a[21]}" "${b[21]}" "${c[21]}" ""
row "quobrel speech10.m4a into a WAV file" "${a[26]}" "${b[26]}" "${c[26]}" ""
row "ffmpeg -i speech10.m4a -f wav" "${a[27]}" "${b[27]}" "${c[27]}" ""
row "quobrel speech10.mp3 into a WAV file" "${a[28]}" "${b[28]}" "${c[28]}" ""
row "ffmpeg -i speech10.mp3 -f wav" "${a[29]}" "${b[29]}" "${c[29]}" ""
row "best: quobrel on the disk" "${a[18]}" "${b[18]}" "${c[18]}" ""
row "best: dd conv=fsync over a copy" "${a[19]}" "${b[19]}" "${c[19]}" ""
if [ -n "$old" ]; then
  row "old build: chain alone, one thread (benchmark)" "${a[22]}" "${b[22]}" "${c[22]}" ""
  row "this build: chain alone, one thread (benchmark)" "${a[23]}" "${b[23]}" "${c[23]}" ""
  row "old build: emphasis alone, one thread" "${a[24]}" "${b[24]}" "${c[24]}" ""
  row "this build: emphasis alone, one thread" "${a[25]}" "${b[25]}" "${c[25]}" ""
fi
echo "ratios:"
row "quobrel on the disk / dd conv=fsync" "$(ratio "${a[1]}" "${a[2]}")" "$(ratio "${b[1]}" "${b[2]}")" "$(ratio "${c[1]}" "${c[2]}")" "target <= 1.3"
row "best of each: quobrel on the disk / dd" "$(ratio "${a[18]}" "${a[19]}")" "$(ratio "${b[18]}" "${b[19]}")" "$(ratio "${c[18]}" "${c[19]}")" "target <= 1.1 all, 1.15 two"
row "quobrel in memory / cp" "$(ratio "${a[3]}" "${a[21]}")" "$(ratio "${b[3]}" "${b[21]}")" "$(ratio "${c[3]}" "${c[21]}")" "target <= 1.5 all, 3 two"
if [ -n "$old" ]; then
  row "emphasis alone, one thread: this / old build" "$(ratio "${a[25]}" "${a[24]}")" "$(ratio "${b[25]}" "${b[24]}")" "$(ratio "${c[25]}" "${c[24]}")" "target <= 0.4"
  row "chain alone, one thread: this / old build" "$(ratio "${a[23]}" "${a[22]}")" "$(ratio "${b[23]}" "${b[22]}")" "$(ratio "${c[23]}" "${c[22]}")" ""
fi
row "quobrel on the disk / dd conv=fsync, new file" "$(ratio "${a[1]}" "${a[17]}")" "$(ratio "${b[1]}" "${b[17]}")" "$(ratio "${c[1]}" "${c[17]}")" ""
row "SoX chain / quobrel, in memory" "$(ratio "${a[4]}" "${a[3]}")" "$(ratio "${b[4]}" "${b[3]}")" "$(ratio "${c[4]}" "${c[3]}")" "target >= 25"
row "chain alone / memory copy, every core" "$(ratio "${a[6]}" "${a[5]}")" "$(ratio "${b[6]}" "${b[5]}")" "$(ratio "${c[6]}" "${c[5]}")" "target <= 2"
row "chain alone / memory copy, one thread" "$(ratio "${a[7]}" "${a[5]}")" "$(ratio "${b[7]}" "${b[5]}")" "$(ratio "${c[7]}" "${c[5]}")" "target <= 6"
row "batch of 60 / parallel dd conv=fsync" "$(ratio "${a[8]}" "${a[9]}")" "$(ratio "${b[8]}" "${b[9]}")" "$(ratio "${c[8]}" "${c[9]}")" "target <= 1.15"
row "WAV-aware (with the mark) / --raw" "$(ratio "${a[14]}" "${a[15]}")" "$(ratio "${b[14]}" "${b[15]}")" "$(ratio "${c[14]}" "${c[15]}")" ""
row "mark's hash / chain alone, every core" "$(ratio "${a[16]}" "${a[6]}")" "$(ratio "${b[16]}" "${b[6]}")" "$(ratio "${c[16]}" "${c[6]}")" ""
row "quiet start / speech, 15 minutes" "$(ratio "${a[13]}" "${a[12]}")" "$(ratio "${b[13]}" "${b[12]}")" "$(ratio "${c[13]}" "${c[12]}")" "target <= 1.5"
row "2 hours: peak resident memory / file size" "${a[11]}" "${b[11]}" "${c[11]}" "target <= 1.05"
row "M4A into WAV: quobrel / ffmpeg alone" "$(ratio "${a[26]}" "${a[27]}")" "$(ratio "${b[26]}" "${b[27]}")" "$(ratio "${c[26]}" "${c[27]}")" "target <= 1.3"
row "MP3 into WAV: quobrel / ffmpeg alone" "$(ratio "${a[28]}" "${a[29]}")" "$(ratio "${b[28]}" "${b[29]}")" "$(ratio "${c[28]}" "${c[29]}")" "target <= 1.3"
row "2 hours / 10 minutes, on the disk" "$(long_ratio "${a[10]}" "${a[1]}")" "$(long_ratio "${b[10]}" "${b[1]}")" "$(long_ratio "${c[10]}" "${c[1]}")" "target <= 12.5"
[ "${FORMATS:-1}" = 0 ] || REPEATS=$repeats "$here/bench/formats.sh"
