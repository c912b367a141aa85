#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed tree as its users get it: cmake --install into a staging
# prefix that is then moved elsewhere (nothing may depend on where it was
# installed), then the layout (both versioned libraries with their SONAMEs,
# link names and exports, the headers, the tool, the manual page, the CMake
# package, the pkg-config files, the licence), the C hosts built against it
# both ways (find_package and pkg-config) and run, the host API's test built
# against it and run, and the installed tool on a copy of the example.
# Programs find the libraries of this private prefix through LD_LIBRARY_PATH.
#
#   install_test.sh BUILD_DIR SOURCE_DIR LIBDIR
set -euo pipefail
build=$1
source=$2
libdir=$3
# DedeZizod's result on the bundled example: the classic C host and the tool
# with --raw write it.
golden=8426deb3a3a9282b9d2e1a91dc574d1fa7c7a10f4992920a4422ba2f719076dd
# Written by the tool's WAV-aware default (the cleaned data chunk and the mark).
wav_golden=02d2712e9361e7cd137bfaee65108e5b7d33dd3bbfb4562a665b4b6ff07979bb

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/stage" >/dev/null
grep -rlF "$work/stage" "$work/stage" && fail "the files above name the prefix they were installed to"
mv "$work/stage" "$work/prefix"
prefix=$work/prefix
lib=$prefix/$libdir
export LD_LIBRARY_PATH=$lib

for file in bin/quobrel include/quobrel/dede_zizod.h include/quobrel/clean.h share/man/man1/quobrel.1 \
            share/doc/Quobrel/LICENSE "$libdir/cmake/Quobrel/QuobrelConfig.cmake" \
            "$libdir/cmake/Quobrel/QuobrelConfigVersion.cmake" \
            "$libdir/pkgconfig/quobrel.pc" "$libdir/pkgconfig/quobrel-clean.pc"; do
  [ -f "$prefix/$file" ] || fail "not installed: $file"
done

check_library() {  # check_library NAME EXPORT_PATTERN: links, SONAME, exports
  local name=$1 pattern=$2 real exports
  [ "$(readlink "$lib/lib$name.so")" = "lib$name.so.0" ] || fail "lib$name.so does not point to lib$name.so.0"
  real=$(readlink "$lib/lib$name.so.0")
  [ -f "$lib/$real" ] && [ "${real#"lib$name.so.0."}" != "$real" ] || fail "lib$name.so.0 does not point to a versioned file"
  readelf -d "$lib/$real" | grep -q "Library soname: \[lib$name.so.0\]" || fail "the SONAME of lib$name is not lib$name.so.0"
  exports=$(nm -D --defined-only "$lib/$real" | awk '$2 ~ /^[TtWwiDdBbRr]$/ {print $3}')
  [ -n "$exports" ] || fail "lib$name exports nothing"
  ! grep -vE "$pattern" <<<"$exports" || fail "lib$name exports more than $pattern"
  echo "lib$name: $(wc -l <<<"$exports") exports"
}
check_library quobrel '^DedeZizod$'
check_library quobrel-clean '^quobrel_'

if command -v groff >/dev/null; then
  warnings=$(groff -man -Tutf8 -ww -z "$prefix/share/man/man1/quobrel.1" 2>&1)
  [ -z "$warnings" ] || fail "the manual page has warnings: $warnings"
fi

run_classic_host() {  # run_classic_host PROGRAM NAME: cleans a copy of the example, checks the bytes
  cp "$source/examples/voice_memo.wav" "$work/$2.wav"
  "$1" "$work/$2.wav" >"$work/$2.log"
  grep -q '^Done !$' "$work/$2.log" || fail "$2: no 'Done !' in: $(cat "$work/$2.log")"
  [ "$(sha256sum <"$work/$2.wav" | cut -d' ' -f1)" = "$golden" ] || fail "$2: unexpected result bytes"
  echo "$2: Done !"
}
run_clean_hosts() {  # run_clean_hosts DIR NAME: the host API's two C hosts
  "$1/clean_file" "$source/examples/voice_memo.wav" "$work/$2-clean.wav" >"$work/$2.log" ||
    fail "$2 clean_file: $(cat "$work/$2.log")"
  grep -q '^status: done$' "$work/$2.log" || fail "$2 clean_file: $(cat "$work/$2.log")"
  "$1/clean_samples" >"$work/$2-samples.log" || fail "$2 clean_samples: $(cat "$work/$2-samples.log")"
  grep -q '^status: done$' "$work/$2-samples.log" || fail "$2 clean_samples: $(cat "$work/$2-samples.log")"
  echo "$2 clean_file, clean_samples: status: done"
}

# The CMake package, and the host API's test built against it.
cmake -S "$source/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DQUOBREL_EXAMPLES_DIR="$source/examples" -DQUOBREL_HOST_TEST_SOURCE="$source/tests/clean_host_test.cpp" \
  -DQUOBREL_EXAMPLE_RECORDING="$source/examples/voice_memo.wav" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/consumer" >/dev/null
run_classic_host "$work/consumer/c_host" find_package
run_clean_hosts "$work/consumer" find_package
"$work/consumer/clean_host_test" >"$work/host_test.log" 2>&1 || { cat "$work/host_test.log"; fail "the host API's test"; }
echo "host API test against the installed library: $(grep -E '^\[  PASSED  \]' "$work/host_test.log")"

# pkg-config.
export PKG_CONFIG_PATH=$lib/pkgconfig
for pc in quobrel quobrel-clean; do
  [ "$(pkg-config --modversion $pc)" = 0.41.0 ] || fail "pkg-config version of $pc"
done
mkdir "$work/pc"
# shellcheck disable=SC2046 # the flags are words
cc -std=c99 -Wall -Wextra -Werror -o "$work/pc/c_host" "$source/examples/c_host.c" $(pkg-config --cflags --libs quobrel)
for host in clean_file clean_samples; do
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -Werror -o "$work/pc/$host" "$source/examples/$host.c" $(pkg-config --cflags --libs quobrel-clean)
done
run_classic_host "$work/pc/c_host" pkg-config
run_clean_hosts "$work/pc" pkg-config
cmp -s "$work/find_package-clean.wav" "$work/pkg-config-clean.wav" || fail "clean_file wrote different bytes when built the other way"

# The installed tool, through the installed libquobrel-clean (found from the
# tool's own place, without LD_LIBRARY_PATH): WAV-aware by default (the data
# chunk cleaned, a mark added: what clean_file writes too), and with --raw
# byte for byte what the library's export writes.
cp "$source/examples/voice_memo.wav" "$work/tool.wav"
env -u LD_LIBRARY_PATH "$prefix/bin/quobrel" "$work/tool.wav" >/dev/null 2>&1 || fail "the installed tool failed"
[ "$(sha256sum <"$work/tool.wav" | cut -d' ' -f1)" = "$wav_golden" ] || fail "tool: unexpected result bytes"
cmp -s "$work/tool.wav" "$work/find_package-clean.wav" || fail "the tool and clean_file wrote different bytes"
cp "$source/examples/voice_memo.wav" "$work/tool-raw.wav"
env -u LD_LIBRARY_PATH "$prefix/bin/quobrel" --raw "$work/tool-raw.wav" >/dev/null 2>&1 ||
  fail "the installed tool failed with --raw"
[ "$(sha256sum <"$work/tool-raw.wav" | cut -d' ' -f1)" = "$golden" ] || fail "tool --raw: unexpected result bytes"
echo "installed tool: Done !"
