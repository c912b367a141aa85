#!/usr/bin/env bash
# Cross-compile the project for TARGET and run its tests under an emulator.
#
#   scripts/cross-test.sh TARGET [TARGET...]   # or: all
#
# TARGET is the name of a file in cmake/toolchains/ without .cmake:
#   aarch64-linux-gnu arm-linux-gnueabihf i686-linux-gnu x86_64-w64-mingw32
#
# For each target: installs the Debian packages it needs (only if missing),
# configures into build-TARGET at the repository root, builds with all cores,
# and runs ctest --output-on-failure. Exits non-zero if any target fails.
#
# Environment:
#   BUILD_TYPE       CMAKE_BUILD_TYPE (default Release)
#   JOBS             parallel build/test jobs (default: nproc)
#   CMAKE_ARGS       extra arguments for the configure step
#   CTEST_ARGS       extra arguments for ctest
#   CROSS_NO_INSTALL set to 1 to never call apt-get
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ALL_TARGETS=(aarch64-linux-gnu arm-linux-gnueabihf i686-linux-gnu x86_64-w64-mingw32)
BUILD_TYPE=${BUILD_TYPE:-Release}
JOBS=${JOBS:-$(nproc)}

usage() {
    echo "usage: $0 TARGET...|all" >&2
    echo "targets: ${ALL_TARGETS[*]}" >&2
    exit 2
}

packages_for() {
    # Common to all: the build tools and the GoogleTest sources.
    local pkgs=(cmake make googletest)
    case $1 in
        aarch64-linux-gnu)   pkgs+=(g++-aarch64-linux-gnu qemu-user) ;;
        arm-linux-gnueabihf) pkgs+=(g++-arm-linux-gnueabihf qemu-user) ;;
        i686-linux-gnu)      pkgs+=(g++-i686-linux-gnu qemu-user) ;;
        x86_64-w64-mingw32)  pkgs+=(g++-mingw-w64-x86-64-posix wine wine64) ;;
        *) echo "unknown target: $1" >&2; return 1 ;;
    esac
    echo "${pkgs[@]}"
}

# Installed means "install ok installed": plain `dpkg -s` also succeeds for a
# package that was removed but left its config files behind.
is_installed() {
    [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

# qemu-user-static provides the same emulators (as qemu-*-static); accept
# either so a machine that already has one doesn't pull in the other.
have_package() {
    case $1 in
        qemu-user) is_installed qemu-user || is_installed qemu-user-static ;;
        *)         is_installed "$1" ;;
    esac
}

ensure_packages() {
    local missing=() p
    for p in "$@"; do
        have_package "$p" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "${CROSS_NO_INSTALL:-0}" = 1 ]; then
        echo "missing packages (CROSS_NO_INSTALL=1): ${missing[*]}" >&2
        return 1
    fi
    echo "== installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    if ! DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get \
            -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${missing[@]}"; then
        # A stale package list is the usual cause; refresh once and retry.
        "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 update
        DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get \
            -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${missing[@]}"
    fi
}

run_target() {
    local target=$1
    local toolchain=$ROOT/cmake/toolchains/$target.cmake
    local build=$ROOT/build-$target
    [ -f "$toolchain" ] || { echo "no toolchain file: $toolchain" >&2; return 1; }
    packages_for "$target" >/dev/null || return 1

    # run_target is called as an if-condition, where set -e does not apply:
    # every step checks its own status.
    # shellcheck disable=SC2046
    ensure_packages $(packages_for "$target") || return 1

    if [ "$target" = x86_64-w64-mingw32 ]; then
        # Keep the wine prefix inside the build tree: no state shared with
        # other builds, and removing build-TARGET resets it.
        export QUOBREL_WINEPREFIX=$build/wineprefix
    fi

    echo "== [$target] configure"
    # shellcheck disable=SC2086
    cmake -S "$ROOT" -B "$build" \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE="$BUILD_TYPE" \
        ${CMAKE_ARGS:-} || return 1
    echo "== [$target] build"
    cmake --build "$build" -j "$JOBS" || return 1
    echo "== [$target] test"
    local rc=0
    # shellcheck disable=SC2086
    (cd "$build" && ctest --output-on-failure --no-tests=error -j "$JOBS" ${CTEST_ARGS:-}) || rc=$?
    if [ "$target" = x86_64-w64-mingw32 ] && command -v wineserver >/dev/null 2>&1; then
        # Don't leave this prefix's wineserver lingering after the run.
        WINEPREFIX=$QUOBREL_WINEPREFIX wineserver -k >/dev/null 2>&1 || true
        WINEPREFIX=$QUOBREL_WINEPREFIX wineserver -w >/dev/null 2>&1 || true
    fi
    return $rc
}

[ $# -ge 1 ] || usage
targets=()
for t in "$@"; do
    if [ "$t" = all ]; then targets+=("${ALL_TARGETS[@]}"); else targets+=("$t"); fi
done

failed=()
for t in "${targets[@]}"; do
    start=$SECONDS
    if run_target "$t"; then
        echo "== [$t] OK ($((SECONDS - start)) s)"
    else
        echo "== [$t] FAILED ($((SECONDS - start)) s)"
        failed+=("$t")
    fi
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "== failed targets: ${failed[*]}" >&2
    exit 1
fi
echo "== all targets passed: ${targets[*]}"
