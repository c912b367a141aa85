#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything with clang's AddressSanitizer, UndefinedBehaviorSanitizer
# and implicit-integer-truncation check, and runs the whole test suite under
# them; the first report of any of them fails its test. Then the tests of
# the threaded parts (the worker pool, the stages, the chain, the tool's
# batch) under ThreadSanitizer, whose first report fails as well.
# Extra arguments go to CMake's configure step. Build folders:
# build-sanitize/ and build-tsan/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh cmake clang libclang-rt-dev make libgtest-dev strace acl libxxhash-dev sox libflac-dev flac
# The power-loss tests (ctest label power-loss) take their whole
# enumeration in the native run only; here a small sample of each cut's
# states, and of the repairs cut again.
export QUOBREL_POWER_LOSS_STATES=${QUOBREL_POWER_LOSS_STATES:-3}
export QUOBREL_POWER_LOSS_REPAIRS=${QUOBREL_POWER_LOSS_REPAIRS:-1}
export QUOBREL_POWER_LOSS_REPAIR_STATES=${QUOBREL_POWER_LOSS_REPAIR_STATES:-3}
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
CC=clang CXX=clang++ cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=ON -DQUOBREL_SANITIZE=ON "$@"
cmake --build build-sanitize -j "$(nproc)"
ctest --test-dir build-sanitize --output-on-failure -j "$(nproc)"

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
CC=clang CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=ON -DQUOBREL_TSAN=ON "$@"
cmake --build build-tsan -j "$(nproc)"
ctest --test-dir build-tsan --output-on-failure -j "$(nproc)" \
  -R 'WorkPool|ChainEquivalence|Golden|SurveyLevels|NormalizePeaks|EmphasizeHighs|SearchLevels|CliTest|RunTest|FuzzSeeds|CleanApi|CleanHost'
