# SPDX-License-Identifier: MIT
# The benchmarks' timing, sourced by compare.sh and formats.sh: every timed
# command starts from a settled machine (its setup flushed to the device
# with sync and given a moment, so that no earlier write competes with the
# one being timed); two commands are timed in turns, so that a change in
# the machine's load hits both; each time is the median of $repeats runs,
# the best run beside it.
now() { date +%s%N; }
settle() { sync; sleep 0.3; }

# Times of one command, in ms, one per line: each run after SETUP and a
# settled machine.
time_once() {
  local setup=$1 command=$2 start end
  eval "$setup"
  settle
  start=$(now)
  eval "$command" >/dev/null 2>&1
  end=$(now)
  echo $(( (end - start) / 1000 ))
}
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] / 1000 }'; }
best() { sort -n | awk 'NR == 1 { printf "%.1f", $1 / 1000 }'; }

# pair SETUP_A COMMAND_A SETUP_B COMMAND_B: both medians, the runs in turns,
# then both bests.
pair() {
  local a=() b=() i
  for ((i = 0; i < repeats; i++)); do
    a+=("$(time_once "$1" "$2")")
    b+=("$(time_once "$3" "$4")")
  done
  echo "$(printf '%s\n' "${a[@]}" | median) $(printf '%s\n' "${b[@]}" | median)" \
    "$(printf '%s\n' "${a[@]}" | best) $(printf '%s\n' "${b[@]}" | best)"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
