#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-compiles the library, the tool and the tests for a target and runs
# the whole test suite there, under emulation: qemu user mode for the Linux
# targets, wine for Windows, node for WebAssembly (whose suite leaves out
# what needs processes, a shared library or threads; tests/CMakeLists.txt
# says which).
#
#   scripts/cross-test.sh TARGET... [CMAKE_ARGUMENTS...]
#   scripts/cross-test.sh all -DQUOBREL_WERROR=ON
#
# TARGET is a file of cmake/toolchains/ without .cmake, or all:
#   aarch64-linux-gnu arm-linux-gnueabihf i686-linux-gnu x86_64-w64-mingw32
#   s390x-linux-gnu (big-endian) riscv64-linux-gnu wasm32-emscripten
# or i686-linux-gnu-qemu: the i686 build run under qemu-i386 (with its
# threads) rather than on the processor's own 32-bit mode.
# Arguments starting with -D go to CMake's configure step.
#
# For each target it installs the Debian packages it needs (only if missing),
# configures into build-TARGET, builds, checks that the library exports
# DedeZizod and nothing else, and runs ctest. It ends non-zero if any target
# fails, after trying them all.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ALL_TARGETS=(aarch64-linux-gnu arm-linux-gnueabihf i686-linux-gnu i686-linux-gnu-qemu x86_64-w64-mingw32 s390x-linux-gnu riscv64-linux-gnu wasm32-emscripten)
JOBS=${JOBS:-$(nproc)}
# Generous for one test under emulation; a hang must not eat CI's time.
TEST_TIMEOUT=${TEST_TIMEOUT:-300}

# The power-loss tests (ctest label power-loss) take their whole
# enumeration in the native run only; here a small sample of each cut's
# states, and of the repairs cut again.
export QUOBREL_POWER_LOSS_STATES=${QUOBREL_POWER_LOSS_STATES:-3}
export QUOBREL_POWER_LOSS_REPAIRS=${QUOBREL_POWER_LOSS_REPAIRS:-1}
export QUOBREL_POWER_LOSS_REPAIR_STATES=${QUOBREL_POWER_LOSS_REPAIR_STATES:-3}
# Debian's emscripten finds its acorn there.
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}

usage() {
  echo "usage: $0 TARGET...|all [-DNAME=VALUE...]" >&2
  echo "targets: ${ALL_TARGETS[*]}" >&2
  exit 2
}

packages_for() {
  local packages=(cmake make googletest libxxhash-dev)
  case $1 in
    aarch64-linux-gnu) packages+=(g++-aarch64-linux-gnu qemu-user) ;;
    arm-linux-gnueabihf) packages+=(g++-arm-linux-gnueabihf qemu-user) ;;
    i686-linux-gnu | i686-linux-gnu-qemu) packages+=(g++-i686-linux-gnu qemu-user) ;;
    x86_64-w64-mingw32) packages+=(g++-mingw-w64-x86-64-posix wine wine64) ;;
    s390x-linux-gnu) packages+=(g++-s390x-linux-gnu qemu-user) ;;
    riscv64-linux-gnu) packages+=(g++-riscv64-linux-gnu qemu-user) ;;
    wasm32-emscripten) packages+=(emscripten) ;;
    *) return 1 ;;
  esac
  echo "${packages[@]}"
}

# qemu-user-static brings the same emulators (as qemu-*-static) and
# conflicts with qemu-user: either will do.
ensure_packages() {
  local missing=() package
  for package in "$@"; do
    if [ "$package" = qemu-user ] && dpkg -s qemu-user-static >/dev/null 2>&1; then continue; fi
    missing+=("$package")
  done
  "$ROOT/scripts/install-deps.sh" "${missing[@]}"
}

# The library's exported symbols, one a line.
library_exports() {
  local target=$1 build=$2
  if [ "$target" = x86_64-w64-mingw32 ]; then
    # The name table of objdump's export section: "[Ordinal/Name Pointer] Table".
    "$target-objdump" -p "$build/Quobrel.dll" |
      awk '/\[Ordinal\/Name Pointer\] Table/ {table = 1; next} table && /^\t\[/ {print $NF; next} table {table = 0}'
  else
    "$target-nm" -D --defined-only "$build/libquobrel.so" | awk '$2 ~ /^[TtWwiDdBbRr]$/ {print $3}'
  fi
}

run_target() {
  local target=$1
  local toolchain=$ROOT/cmake/toolchains/${target%-qemu}.cmake
  # The i686 build runs both ways from one folder: the emulator is only how
  # its tests start, so switching it builds nothing anew.
  local build=$ROOT/build-${target%-qemu}
  local variant=()
  case $target in
    i686-linux-gnu-qemu) variant=(-DQUOBREL_I686_QEMU=ON) ;;
    i686-linux-gnu) variant=(-DQUOBREL_I686_QEMU=OFF) ;;
  esac
  local packages
  packages=$(packages_for "$target") || { echo "unknown target: $target" >&2; return 1; }
  # Called as an if-condition, where set -e does not hold: each step checks.
  # shellcheck disable=SC2086
  ensure_packages $packages || return 1

  if [ "$target" = x86_64-w64-mingw32 ]; then
    # A wine prefix of the build's own: nothing shared with other builds.
    export QUOBREL_WINEPREFIX=$build/wineprefix
  fi

  # The contraction experiment's cache entry must not outlive it: the option
  # is reset on every run unless given again.
  echo "== [$target] configure"
  mkdir -p "$build"
  cmake -S "$ROOT" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=ON -DQUOBREL_EXPERIMENT_ALLOW_CONTRACTION=OFF "${variant[@]}" "${CMAKE_ARGUMENTS[@]}" >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; return 1; }
  echo "== [$target] build"
  cmake --build "$build" -j "$JOBS" >"$build/build.log" 2>&1 || { cat "$build/build.log"; return 1; }

  # WebAssembly has no shared library to look into.
  if [ "$target" != wasm32-emscripten ]; then
    local exports
    exports=$(library_exports "${target%-qemu}" "$build") || return 1
    if [ "$exports" != DedeZizod ]; then
      echo "the library exports more or less than DedeZizod:" >&2
      echo "$exports" >&2
      return 1
    fi
    echo "== [$target] exports: $exports"
  fi

  echo "== [$target] test"
  if [ "$target" = x86_64-w64-mingw32 ]; then
    # The first wine start creates the prefix, which takes longer than a
    # test's discovery may: done once here, before ctest's timers run.
    "$ROOT/scripts/wine-run.sh" "$build/sample_image_test.exe" --gtest_list_tests >/dev/null 2>&1 || true
  fi
  local status=0
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$JOBS" --timeout "$TEST_TIMEOUT" || status=$?
  if [ "$target" = x86_64-w64-mingw32 ]; then
    WINEPREFIX=$QUOBREL_WINEPREFIX wineserver -k >/dev/null 2>&1 || true
  fi
  return $status
}

targets=()
CMAKE_ARGUMENTS=()
for argument in "$@"; do
  case $argument in
    all) targets+=("${ALL_TARGETS[@]}") ;;
    -D*) CMAKE_ARGUMENTS+=("$argument") ;;
    -*) usage ;;
    *) targets+=("$argument") ;;
  esac
done
[ ${#targets[@]} -ge 1 ] || usage

failed=()
for target in "${targets[@]}"; do
  start=$SECONDS
  if run_target "$target"; then
    echo "== [$target] passed ($((SECONDS - start)) s)"
  else
    echo "== [$target] FAILED ($((SECONDS - start)) s)"
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "== failed: ${failed[*]}" >&2
  exit 1
fi
echo "== passed: ${targets[*]}"
