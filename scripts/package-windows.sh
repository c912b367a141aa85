#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the download for Windows users, quobrel-VERSION-windows-x86_64.zip,
# from the MinGW-w64 Release build: one folder of that name holding
#   bin/quobrel.exe, bin/Quobrel.dll, bin/QuobrelClean.dll   (stripped)
#   include/quobrel/clean.h, include/quobrel/dede_zizod.h
#   lib/libQuobrel.dll.a, lib/libQuobrelClean.dll.a          (MinGW import libraries)
#   LICENSE, README.txt                                      (CRLF line ends)
# and any MinGW runtime DLL the programs import (none while the toolchain
# links the GCC runtime statically: each program's imports are checked, and
# one that is neither Windows' own, nor the build's, nor found beside the
# compiler stops the script).
#
#   scripts/package-windows.sh [--output DIR] [-DNAME=VALUE...]
#
# The build is build-x86_64-w64-mingw32/, the folder scripts/cross-test.sh
# uses: reused when it exists (configured again as a Release build without
# the contraction experiment, then only the tool and the two libraries are
# brought up to date), else configured without the tests. -D arguments go to
# CMake's configure step. The zip goes to DIR (default dist/); the script
# prints its path last.
#
# The zip is reproducible: the same sources and toolchain give the same
# bytes, wherever they are built. The programs' own time stamp and each
# entry's time are the last commit's (or SOURCE_DATE_EPOCH); the entries
# come in byte order of their names, with fixed permissions and no owner or
# extra fields.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TARGET=x86_64-w64-mingw32
BUILD=$ROOT/build-$TARGET
JOBS=${JOBS:-$(nproc)}
# What Windows itself provides; anything else a program imports must be in
# the zip.
WINDOWS_DLLS='^(kernel32|msvcrt|ucrtbase|ntdll|advapi32|user32|shell32|ole32|ws2_32|bcrypt|api-ms-win-.*)\.dll$'

fail() { echo "package-windows.sh: $*" >&2; exit 1; }
usage() { echo "usage: $0 [--output DIR] [-DNAME=VALUE...]" >&2; exit 2; }

output=$ROOT/dist
cmake_arguments=()
while [ $# -gt 0 ]; do
  case $1 in
    --output) [ $# -ge 2 ] || usage; output=$2; shift 2 ;;
    --output=*) output=${1#--output=}; shift ;;
    -D*) cmake_arguments+=("$1"); shift ;;
    *) usage ;;
  esac
done

# The formats this build takes, for README.txt: one line each.
build_formats() {
  echo "  - WAV: 16-bit PCM, mono or stereo (RIFF or RF64, any other chunks kept)"
}

"$ROOT/scripts/install-deps.sh" cmake make libxxhash-dev g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 zip

# 1. The build.
if [ -f "$BUILD/CMakeCache.txt" ]; then
  grep -q "^CMAKE_TOOLCHAIN_FILE:[A-Z]*=.*/$TARGET.cmake\$" "$BUILD/CMakeCache.txt" ||
    fail "$BUILD is not a $TARGET build"
else
  cmake_arguments=(-DBUILD_TESTING=OFF "${cmake_arguments[@]}")
fi
mkdir -p "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/$TARGET.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DQUOBREL_EXPERIMENT_ALLOW_CONTRACTION=OFF "${cmake_arguments[@]}" \
  >"$BUILD/package-configure.log" 2>&1 || { cat "$BUILD/package-configure.log"; fail "configure"; }
cmake --build "$BUILD" -j "$JOBS" --target quobrel_tool quobrel quobrel_clean \
  >"$BUILD/package-build.log" 2>&1 || { cat "$BUILD/package-build.log"; fail "build"; }
version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$BUILD/QuobrelConfigVersion.cmake")
[ -n "$version" ] || fail "no version in $BUILD/QuobrelConfigVersion.cmake"
name=quobrel-$version-windows-x86_64

# 2. The files, through the build's own installation rules. The link leaves
# the programs' time stamp empty and strip writes SOURCE_DATE_EPOCH there.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || true)}
[ -n "$epoch" ] || fail "no commit time: set SOURCE_DATE_EPOCH"
export SOURCE_DATE_EPOCH=$epoch
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$BUILD" --prefix "$work/installed" --strip >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "install"; }
stage=$work/$name
mkdir -p "$stage/bin" "$stage/include/quobrel" "$stage/lib"
cp "$work/installed/bin/quobrel.exe" "$work/installed/bin/Quobrel.dll" "$work/installed/bin/QuobrelClean.dll" "$stage/bin/"
cp "$work/installed/include/quobrel/"*.h "$stage/include/quobrel/"
cp "$work/installed/lib/"*.dll.a "$stage/lib/"
cp "$ROOT/LICENSE" "$stage/LICENSE"

# Every DLL a program of bin/ imports is Windows' own or in bin/; a MinGW
# runtime DLL is copied there (and its own imports checked in turn).
compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$BUILD"/CMakeFiles/*/CMakeCXXCompiler.cmake | head -n 1)
[ -x "$compiler" ] || fail "no compiler found in $BUILD"
runtime_dlls=()
pending=("$stage"/bin/*)
while [ ${#pending[@]} -gt 0 ]; do
  program=${pending[0]}
  pending=("${pending[@]:1}")
  imports=$("$TARGET-objdump" -p "$program" | sed -n 's/^\tDLL Name: //p')
  for dll in $imports; do
    lower=$(tr '[:upper:]' '[:lower:]' <<<"$dll")
    [ ! -e "$stage/bin/$dll" ] || continue
    grep -Eq "$WINDOWS_DLLS" <<<"$lower" && continue
    runtime=$("$compiler" -print-file-name="$dll")
    if [ "$runtime" = "$dll" ] || [ ! -f "$runtime" ]; then
      fail "$(basename "$program") needs $dll, which is neither Windows' nor MinGW's"
    fi
    runtime=$(readlink -f "$runtime")
    echo "runtime DLL: $runtime"
    "$TARGET-strip" --strip-unneeded -o "$stage/bin/$dll" "$runtime"
    runtime_dlls+=("$dll")
    pending+=("$stage/bin/$dll")
  done
done

# README.txt, in Windows' line ends.
contents=$(
  entry() { printf '  %-24s %s\n' "$1" "$2"; }
  entry 'bin\quobrel.exe' 'the tool'
  entry 'bin\QuobrelClean.dll' 'the host library the tool runs on (quobrel/clean.h)'
  entry 'bin\Quobrel.dll' 'the classic library, exporting DedeZizod (quobrel/dede_zizod.h)'
  for dll in "${runtime_dlls[@]}"; do entry "bin\\$dll" 'the MinGW-w64 runtime'; done
  entry "include\\quobrel\\" 'the C headers, for programs of your own'
  entry 'lib\*.dll.a' 'import libraries for MinGW-w64 (GCC or clang)'
  entry 'LICENSE' 'the licence (MIT)'
)
title="Quobrel $version for Windows (64-bit x86)"
sed 's/$/\r/' >"$stage/README.txt" <<EOF_README
$title
${title//?/=}

Quobrel cleans up voice recordings, such as a memo from a handheld recorder
that came out too quiet, with a DC offset and a dull sound: it removes the
offset, normalizes each channel, emphasizes the high frequencies for
intelligibility and normalizes again. Only the audio changes; every other
byte of the file is kept, and a small mark records that the file is cleaned,
so that a second run skips it.

This build takes:
$(build_formats)
Anything else is refused and left as it was, with a message saying what the
file is and how to convert it.

Running it
----------
Unzip the folder anywhere; nothing needs installing. quobrel.exe is in its
bin folder with the two DLLs it needs: keep the three together. It is a
command-line tool: open Command Prompt or PowerShell in the folder with your
recordings and call it by its full path, or put its bin folder on PATH for
the session:

  Command Prompt:  set PATH=C:\\Tools\\$name\\bin;%PATH%
  PowerShell:      \$env:Path = "C:\\Tools\\$name\\bin;" + \$env:Path

Examples:

  quobrel memo.wav memo-clean.wav            write a cleaned copy, keep memo.wav
  quobrel memo.wav                           clean memo.wav in place
  quobrel --output-dir cleaned a.wav b.wav   cleaned copies into the folder "cleaned"
  quobrel --help                             every option

A file is replaced only once the complete result is safely written. Neither
Command Prompt nor PowerShell expands *.wav for the tool; in PowerShell,
  quobrel --output-dir cleaned (Get-ChildItem *.wav).FullName
gives it every WAV file of the folder. Exit status: 0 every file written or
already cleaned, 1 a file refused or failed, 2 a usage error.

What is in this folder
----------------------
$contents

The programs need no DLL beyond these and Windows' own.
EOF_README

# 3. The zip: fixed times, permissions and order, no extra fields.
find "$stage" -type d -exec chmod 755 {} +
find "$stage" -type f -exec chmod 644 {} +
chmod 755 "$stage"/bin/*
find "$stage" -exec touch -h -d "@$epoch" {} +
mkdir -p "$output"
zip_file=$(cd "$output" && pwd)/$name.zip
(cd "$work" && find "$name" -type f | LC_ALL=C sort | TZ=UTC zip -X -D -9 -q "$name.zip" -@) || fail "zip"
# Complete or not at all under its name.
mv "$work/$name.zip" "$zip_file.partial"
mv "$zip_file.partial" "$zip_file"
echo "$zip_file"
