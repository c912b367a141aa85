#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a Windows console program under wine, non-interactively.
# Used as CMAKE_CROSSCOMPILING_EMULATOR by the MinGW toolchain, so ctest and
# gtest_discover_tests call it as:  wine-run.sh prog.exe [args...]
#
# - quiet: WINEDEBUG=-all unless the caller set WINEDEBUG
# - private prefix: $QUOBREL_WINEPREFIX, else $WINEPREFIX, else one per user
#   under $TMPDIR; created on first use (a few seconds)
# - headless: DISPLAY is dropped and wineboot's Mono/Gecko installers are off
# - the program's exit status is passed through
#
# Why the warm-up below: the first wine process of a session spawns wine's
# background services (services.exe, explorer.exe, ...), and they inherit its
# stdout/stderr. Under ctest those are pipes, so ctest waits until the
# services are gone: ~2.5 s per test with Debian's default wineserver
# (-p0), or forever if a persistent wineserver keeps them alive. So we start
# the wineserver ourselves with a short linger time and bring the services up
# from a process whose output goes to /dev/null; the real program then reuses
# them and its pipes close as soon as it exits. The wineserver and services
# go away on their own $QUOBREL_WINE_LINGER seconds (default 30) after the
# last program ends; `WINEPREFIX=... wineserver -k` stops them at once.
set -eu

if [ "$#" -lt 1 ]; then
    echo "usage: $0 program.exe [args...]" >&2
    exit 2
fi

WINE=${QUOBREL_WINE:-wine}
WINESERVER=${QUOBREL_WINESERVER:-wineserver}
if ! command -v "$WINE" >/dev/null 2>&1; then
    echo "wine-run.sh: '$WINE' not found (apt-get install wine wine64)" >&2
    exit 127
fi

: "${QUOBREL_WINEPREFIX:=${WINEPREFIX:-${TMPDIR:-/tmp}/quobrel-wine-$(id -u)}}"
WINEPREFIX=$QUOBREL_WINEPREFIX
WINEDEBUG=${WINEDEBUG:--all}
WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree=;mshtml=}
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$(dirname "$WINEPREFIX")"
(
    # Serialised, so parallel ctest jobs neither race on creating the prefix
    # nor start the services attached to their own pipes.
    # The lock descriptor is closed for the wine processes: they outlive
    # this block and would otherwise keep the lock held.
    flock 9
    # Exit status 2 means a wineserver already runs for this prefix.
    "$WINESERVER" -p"${QUOBREL_WINE_LINGER:-30}" </dev/null >/dev/null 2>&1 9>&- || true
    # Creates the prefix if needed, else just makes sure services are up.
    "$WINE" wineboot </dev/null >/dev/null 2>&1 9>&- || true
) 9>"$WINEPREFIX.lock"

exec "$WINE" "$@"
