#!/usr/bin/env bash
# Makes the Debian package with CPack and checks it as a user of dpkg would
# meet it: its metadata and exact file list, then installs it, cleans a copy
# of the bundled example with the installed tool, builds a C host against
# the installed library through pkg-config, removes the package and checks
# that its files are gone. dpkg needs root (sudo is used otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh cmake g++ make dpkg-dev pkgconf binutils libxxhash-dev
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
fail() { echo "FAIL: $*" >&2; exit 1; }
# The example cleaned by the tool's WAV-aware default (its data chunk and
# the mark), and by the library's export (the C host).
tool_golden=12709f09487b9c51219a8dccdff96a223626c67efd58c15c9a4dc3e9fba6e1a7
golden=8426deb3a3a9282b9d2e1a91dc574d1fa7c7a10f4992920a4422ba2f719076dd

build=build-deb
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DQUOBREL_BUILD_TESTS=OFF -DQUOBREL_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/quobrel_*.deb)
echo "package: $deb"

# Metadata: the shared-library dependencies were found, the library's shlibs
# are declared.
info=$(dpkg-deb --info "$deb")
grep -q '^ Package: quobrel$' <<<"$info" || fail "package name"
grep -q '^ Version: 0.40.0$' <<<"$info" || fail "package version"
grep -q '^ Depends: .*libc6' <<<"$info" || fail "no dependency on libc6: $info"
dpkg-deb --ctrl-tarfile "$deb" | tar -tf - | grep -q '^\./shlibs$' || fail "no shlibs file"

# The exact file list: nothing more (no tests), nothing less.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=usr/lib/$multiarch
expected=$(sort <<EOF_LIST
usr/bin/quobrel
usr/include/quobrel/clean.h
usr/include/quobrel/dede_zizod.h
$lib/cmake/Quobrel/QuobrelConfig.cmake
$lib/cmake/Quobrel/QuobrelConfigVersion.cmake
$lib/cmake/Quobrel/QuobrelTargets-release.cmake
$lib/cmake/Quobrel/QuobrelTargets.cmake
$lib/libquobrel-clean.so -> libquobrel-clean.so.0
$lib/libquobrel-clean.so.0 -> libquobrel-clean.so.0.40.0
$lib/libquobrel-clean.so.0.40.0
$lib/libquobrel.so -> libquobrel.so.0
$lib/libquobrel.so.0 -> libquobrel.so.0.40.0
$lib/libquobrel.so.0.40.0
$lib/pkgconfig/quobrel.pc
usr/share/man/man1/quobrel.1
EOF_LIST
)
actual=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { $1=$2=$3=$4=$5=""; sub(/^ +\.\//, ""); print }' | sort)
[ "$actual" = "$expected" ] || fail "contents differ:
$(diff <(echo "$expected") <(echo "$actual"))"
echo "contents: as expected ($(wc -l <<<"$actual") entries)"

# Installed: the tool cleans the example; a host builds against the library.
"${as_root[@]}" dpkg -i "$deb" >/dev/null
cp examples/voice_memo.wav "$work/memo.wav"
/usr/bin/quobrel "$work/memo.wav" >"$work/run.log" 2>"$work/err.log" || fail "installed tool failed: $(cat "$work/err.log")"
grep -q '^Done !$' "$work/run.log" || fail "no 'Done !'"
[ "$(sha256sum <"$work/memo.wav" | cut -d' ' -f1)" = "$tool_golden" ] || fail "unexpected result bytes"
echo "installed tool: $(tail -n1 "$work/run.log") $(cat "$work/err.log")"
# shellcheck disable=SC2046 # the flags are words
cc -o "$work/c_host" examples/c_host.c $(pkg-config --cflags --libs quobrel)
cp examples/voice_memo.wav "$work/host.wav"
"$work/c_host" "$work/host.wav" | grep -q '^Done !$' || fail "C host against the installed library"
[ "$(sha256sum <"$work/host.wav" | cut -d' ' -f1)" = "$golden" ] || fail "C host: unexpected result bytes"
echo "C host via pkg-config: Done !"

# Removed: every file of the package is gone.
files=$(dpkg -L quobrel | while read -r path; do [ -d "$path" ] || echo "$path"; done)
"${as_root[@]}" dpkg -r quobrel >/dev/null
for path in $files; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "left behind after removal: $path"
done
dpkg -s quobrel 2>/dev/null | grep -q '^Status: install ok installed' && fail "still installed after removal"
# Removal keeps only the maintainer scripts for a purge; purge them too.
"${as_root[@]}" dpkg -P quobrel >/dev/null
dpkg -s quobrel >/dev/null 2>&1 && fail "still registered after purging"
echo "removed and purged: $(wc -w <<<"$files") files gone"
