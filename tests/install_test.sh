#!/usr/bin/env bash
# The installed tree as its users get it: cmake --install into a fresh
# prefix, then the layout (versioned library with its SONAME and link name,
# header, tool, manual page, CMake package, pkg-config file), a C host built
# against it both ways (find_package and pkg-config) and run on a copy of the
# bundled example, and the installed tool on another copy.
#
#   install_test.sh BUILD_DIR SOURCE_DIR LIBDIR
set -euo pipefail
build=$1
source=$2
libdir=$3
# Written by the C hosts, the library and the tool with --raw alike.
golden=8426deb3a3a9282b9d2e1a91dc574d1fa7c7a10f4992920a4422ba2f719076dd
# Written by the tool's WAV-aware default (the cleaned data chunk and the mark).
wav_golden=12709f09487b9c51219a8dccdff96a223626c67efd58c15c9a4dc3e9fba6e1a7

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

lib=$prefix/$libdir
for file in bin/quobrel include/quobrel/dede_zizod.h share/man/man1/quobrel.1 \
            "$libdir/cmake/Quobrel/QuobrelConfig.cmake" "$libdir/cmake/Quobrel/QuobrelConfigVersion.cmake" \
            "$libdir/pkgconfig/quobrel.pc"; do
  [ -f "$prefix/$file" ] || fail "not installed: $file"
done
[ "$(readlink "$lib/libquobrel.so")" = libquobrel.so.0 ] || fail "libquobrel.so does not point to libquobrel.so.0"
real=$(readlink "$lib/libquobrel.so.0")
[ -f "$lib/$real" ] && [ "${real#libquobrel.so.0.}" != "$real" ] || fail "libquobrel.so.0 does not point to a versioned file"
readelf -d "$lib/$real" | grep -q 'Library soname: \[libquobrel.so.0\]' || fail "SONAME is not libquobrel.so.0"
if command -v groff >/dev/null; then
  warnings=$(groff -man -Tutf8 -ww -z "$prefix/share/man/man1/quobrel.1" 2>&1)
  [ -z "$warnings" ] || fail "the manual page has warnings: $warnings"
fi

run_host() {  # run_host PROGRAM NAME: cleans a copy of the example, checks the bytes
  cp "$source/examples/voice_memo.wav" "$work/$2.wav"
  LD_LIBRARY_PATH=$lib "$1" "$work/$2.wav" >"$work/$2.log"
  grep -q '^Done !$' "$work/$2.log" || fail "$2: no 'Done !' in: $(cat "$work/$2.log")"
  [ "$(sha256sum <"$work/$2.wav" | cut -d' ' -f1)" = "$golden" ] || fail "$2: unexpected result bytes"
  echo "$2: Done !"
}

# The CMake package.
cmake -S "$source/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DQUOBREL_HOST_SOURCE="$source/examples/c_host.c" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/consumer" >/dev/null
run_host "$work/consumer/c_host" find_package

# pkg-config.
flags=$(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags --libs quobrel)
[ "$(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --modversion quobrel)" = 0.40.0 ] || fail "pkg-config version"
# shellcheck disable=SC2086 # the flags are words
cc -std=c99 -Wall -Wextra -Werror -o "$work/c_host_pc" "$source/examples/c_host.c" $flags
run_host "$work/c_host_pc" pkg-config

# The installed tool, through the installed libquobrel-clean: WAV-aware by
# default (the data chunk cleaned, a mark added), and with --raw byte for
# byte what the library's export writes.
cp "$source/examples/voice_memo.wav" "$work/tool.wav"
"$prefix/bin/quobrel" "$work/tool.wav" >/dev/null 2>&1 || fail "the installed tool failed"
[ "$(sha256sum <"$work/tool.wav" | cut -d' ' -f1)" = "$wav_golden" ] || fail "tool: unexpected result bytes"
cp "$source/examples/voice_memo.wav" "$work/tool-raw.wav"
"$prefix/bin/quobrel" --raw "$work/tool-raw.wav" >/dev/null 2>&1 || fail "the installed tool failed with --raw"
[ "$(sha256sum <"$work/tool-raw.wav" | cut -d' ' -f1)" = "$golden" ] || fail "tool --raw: unexpected result bytes"
echo "installed tool: Done !"
