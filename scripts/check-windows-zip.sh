#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the Windows download as its users meet it:
#  1. scripts/package-windows.sh makes the zip twice from the same build, a
#     second apart, in two time zones and under two umasks: the two are the
#     same bytes;
#  2. the zip is sound and holds exactly the expected files, README.txt in
#     Windows' line ends and naming the version;
#  3. it is unpacked into a fresh folder and the tool is run from there
#     under wine (scripts/wine-run.sh) on a copy of examples/voice_memo.wav
#     in a folder of its own (a space in its name), as
#     quobrel SOURCE DESTINATION: exit 0, the source unchanged, and the
#     cleaned copy byte for byte the native tool's (build/quobrel, brought up
#     to date, or built first when there is no native build).
# Nothing of the tool's printed text is relied on.
#
#   scripts/check-windows-zip.sh [-DNAME=VALUE...]
#
# -D arguments go to scripts/package-windows.sh (CMake's configure step of
# the MinGW build, build-x86_64-w64-mingw32/, reused when it exists). Wine
# runs in that build's own prefix, as for scripts/cross-test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
fail() { echo "FAIL: $*" >&2; exit 1; }
for argument in "$@"; do
  case $argument in
    -D*) ;;
    *) echo "usage: $0 [-DNAME=VALUE...]" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh cmake g++ make libxxhash-dev unzip wine wine64
export QUOBREL_WINEPREFIX=$ROOT/build-x86_64-w64-mingw32/wineprefix
work=$(mktemp -d)
stop_wine() { WINEPREFIX=$QUOBREL_WINEPREFIX wineserver -k >/dev/null 2>&1 || true; }
trap 'stop_wine; rm -rf "$work"' EXIT

# 1. Twice, the same bytes: a second later (time stamps count seconds), in
# another time zone and under another umask.
zip_file=$(scripts/package-windows.sh --output "$work/first" "$@" | tail -n 1)
sleep 1
again=$(umask 077 && TZ=Pacific/Kiritimati scripts/package-windows.sh --output "$work/second" "$@" | tail -n 1)
cmp -s "$zip_file" "$again" || fail "the zip differs when made again from the same build"
name=$(basename "$zip_file" .zip)
echo "$name.zip: $(stat -c %s "$zip_file") bytes, reproducible"

# 2. Sound, and exactly these files.
unzip -tqq "$zip_file" || fail "unzip finds the zip damaged"
expected=$(LC_ALL=C sort <<EOF_LIST
$name/LICENSE
$name/README.txt
$name/bin/Quobrel.dll
$name/bin/QuobrelClean.dll
$name/bin/quobrel.exe
$name/include/quobrel/clean.h
$name/include/quobrel/dede_zizod.h
$name/lib/libQuobrel.dll.a
$name/lib/libQuobrelClean.dll.a
EOF_LIST
)
actual=$(unzip -Z1 "$zip_file")
[ "$actual" = "$expected" ] || fail "the zip's files differ (or their order):
$(diff <(echo "$expected") <(echo "$actual"))"
echo "files as expected, in order: $(wc -l <<<"$actual")"
readme=$(unzip -p "$zip_file" "$name/README.txt")
if grep -qv $'\r$' <<<"$readme"; then fail "README.txt has a line without CRLF"; fi
version=${name#quobrel-}
version=${version%-windows-x86_64}
grep -qF "Quobrel $version for Windows" <<<"$readme" || fail "README.txt does not name version $version"

# 3. Unpacked into a fresh folder, run from there under wine.
unpacked=$work/unpacked
mkdir "$unpacked"
(cd "$unpacked" && unzip -q "$zip_file")
tool=$unpacked/$name/bin/quobrel.exe
recordings="$work/my recordings"
mkdir "$recordings"
cp examples/voice_memo.wav "$recordings/voice_memo.wav"
before=$(sha256sum <"$recordings/voice_memo.wav")
status=0
(cd "$recordings" && "$ROOT/scripts/wine-run.sh" "$tool" voice_memo.wav voice_memo.cleaned.wav) \
  >"$work/wine.out" 2>"$work/wine.err" || status=$?
[ "$status" -eq 0 ] || fail "quobrel.exe under wine ended with $status:
$(cat "$work/wine.err")"
[ "$(sha256sum <"$recordings/voice_memo.wav")" = "$before" ] || fail "quobrel.exe changed its source"
[ -f "$recordings/voice_memo.cleaned.wav" ] || fail "quobrel.exe wrote no cleaned copy"

# The native tool on its own copy.
if [ -f build/CMakeCache.txt ]; then
  cmake --build build -j "$JOBS" --target quobrel_tool >"$work/native-build.log" 2>&1 ||
    { cat "$work/native-build.log"; fail "the native tool did not build"; }
else
  { cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF &&
    cmake --build build -j "$JOBS" --target quobrel_tool; } >"$work/native-build.log" 2>&1 ||
    { cat "$work/native-build.log"; fail "the native tool did not build"; }
fi
mkdir "$work/native"
cp examples/voice_memo.wav "$work/native/voice_memo.wav"
build/quobrel "$work/native/voice_memo.wav" "$work/native/voice_memo.cleaned.wav" >"$work/native.out" 2>"$work/native.err" ||
  fail "the native tool failed: $(cat "$work/native.err")"
cmp "$recordings/voice_memo.cleaned.wav" "$work/native/voice_memo.cleaned.wav" ||
  fail "quobrel.exe's cleaned copy differs from the native tool's"
echo "quobrel.exe from the unpacked zip under wine: the example cleaned, byte for byte as the native tool" \
  "($(sha256sum <"$recordings/voice_memo.cleaned.wav" | cut -c1-16)...)"
