#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages the way the distribution does and checks them as
# their users meet them:
#  1. dpkg-buildpackage -us -uc -b on a copy of the tree in a temporary
#     folder (the tree itself is left exactly as it was); the test suite is
#     not run again there (nocheck: scripts/test.sh runs it);
#  2. lintian on the results: any error or warning fails;
#  3. the exact file list of libquobrel0, libquobrel-dev and quobrel, and
#     libquobrel0's dependency on libFLAC;
#  4. installs the three, cleans a copy of the example with /usr/bin/quobrel,
#     runs the WAV layout tests of the build tree (BUILD, default build/,
#     when it has them) against /usr/bin/quobrel, builds the examples' C
#     hosts against the installed -dev package both ways (pkg-config and
#     CMake's find_package) and runs them;
#  5. purges all three and checks that nothing of them is left.
# Packages of these names installed before it ran are left as they were:
# they are saved with dpkg-repack and purged before step 4, and put back
# afterwards (their versions, selections and apt's automatic marks), also
# when a step fails.
# dpkg needs root (sudo is used otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh cmake g++ make dpkg-dev debhelper lintian pkgconf binutils libxxhash-dev libflac-dev \
  dh-python python3-all python3-setuptools pybuild-plugin-pyproject python3-numpy
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
fail() { echo "FAIL: $*" >&2; exit 1; }
# The example cleaned by the tool's WAV-aware default (its data chunk and
# the mark), and by the library's export (the classic C host).
tool_golden=02d2712e9361e7cd137bfaee65108e5b7d33dd3bbfb4562a665b4b6ff07979bb
golden=8426deb3a3a9282b9d2e1a91dc574d1fa7c7a10f4992920a4422ba2f719076dd
packages=(libquobrel0 libquobrel-dev quobrel python3-quobrel)

work=$(mktemp -d)
# The packages of these names installed before: saved under $work/saved,
# put back on the way out.
saved_packages=()
restore_saved() {
  [ ${#saved_packages[@]} -gt 0 ] || return 0
  local package registered=()
  for package in "${packages[@]}"; do
    if dpkg -s "$package" >/dev/null 2>&1; then registered+=("$package"); fi
  done
  [ ${#registered[@]} -eq 0 ] || "${as_root[@]}" dpkg -P "${registered[@]}" >/dev/null || true
  "${as_root[@]}" dpkg -i "$work"/saved/*.deb >/dev/null || {
    echo "FAIL: could not put back ${saved_packages[*]}: the saved packages are in $work/saved" >&2
    trap - EXIT; exit 1; }
  "${as_root[@]}" dpkg --set-selections <"$work/saved/selections"
  if [ -s "$work/saved/automatic" ]; then
    xargs "${as_root[@]}" apt-mark auto <"$work/saved/automatic" >/dev/null
  fi
  [ "$(dpkg-query -W -f='${Package} ${Version} ${Status}\n' "${saved_packages[@]}")" = "$(cat "$work/saved/state")" ] || {
    echo "FAIL: ${saved_packages[*]} were put back in another state than before" >&2; exit 1; }
  echo "put back as they were: $(tr '\n' ';' <"$work/saved/state")"
}
on_exit() {
  local status=$?
  restore_saved || status=1
  rm -rf "$work"
  exit "$status"
}
trap on_exit EXIT
tree_before=$(git status --porcelain --ignored=no)

# 1. The build, outside the tree: its files as they are now, committed or not.
version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
src=$work/quobrel-$version
mkdir "$src"
git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf - -- | tar -xf - -C "$src"
start=$SECONDS
# Debian's own python3 for pybuild: the first one on PATH may be another.
(cd "$src" && PATH=/usr/sbin:/usr/bin:/sbin:/bin DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc -b -Pnocheck) \
  >"$work/build.log" 2>&1 || { tail -n 60 "$work/build.log"; fail "dpkg-buildpackage"; }
echo "built in $((SECONDS - start)) s: $(cd "$work" && echo ./*.deb)"
[ "$(git status --porcelain --ignored=no)" = "$tree_before" ] || fail "the package build changed the source tree"

# 2. lintian, its output shown as it is.
changes=$work/quobrel_${version}_$arch.changes
lintian_log=$work/lintian.log
lintian --fail-on error,warning --display-info --show-overrides "$changes" >"$lintian_log" 2>&1 || {
  cat "$lintian_log"; fail "lintian"; }
if grep -qE '^[EW]: ' "$lintian_log"; then cat "$lintian_log"; fail "lintian reports errors or warnings"; fi
echo "lintian: $(grep -cE '^[A-Z]: ' "$lintian_log" || true) tags, none an error or warning"
sed 's/^/  /' "$lintian_log"

# 3. The exact file lists: nothing more (no tests, no licence copy), nothing
# less.
lib=usr/lib/$multiarch
deb_of() {  # the Python package is the same for every architecture
  local package_arch=$arch
  [ "$1" != python3-quobrel ] || package_arch=all
  echo "$work/${1}_${version}_$package_arch.deb"
}
contents_of() {
  dpkg-deb --contents "$(deb_of "$1")" | awk '$1 !~ /^d/ { $1=$2=$3=$4=$5=""; sub(/^ +\.\//, ""); print }' | sort
}
expect_contents() {  # expect_contents PACKAGE <<list
  local expected actual
  expected=$(sort)
  actual=$(contents_of "$1")
  [ "$actual" = "$expected" ] || fail "$1: contents differ:
$(diff <(echo "$expected") <(echo "$actual"))"
  echo "$1: $(wc -l <<<"$actual") files as expected"
}
expect_contents libquobrel0 <<EOF_LIST
$lib/libquobrel.so.0 -> libquobrel.so.$version
$lib/libquobrel.so.$version
$lib/libquobrel-clean.so.0 -> libquobrel-clean.so.$version
$lib/libquobrel-clean.so.$version
usr/share/doc/libquobrel0/changelog.gz
usr/share/doc/libquobrel0/copyright
EOF_LIST
# libFLAC, which libquobrel-clean links for FLAC files, reaches the run-time
# package's Depends through shlibs.
depends=$(dpkg-deb -f "$(deb_of libquobrel0)" Depends)
grep -q 'libflac' <<<"$depends" || fail "libquobrel0 does not depend on libFLAC: $depends"
echo "libquobrel0 depends on: $depends"
expect_contents libquobrel-dev <<EOF_LIST
usr/include/quobrel/clean.h
usr/include/quobrel/dede_zizod.h
$lib/cmake/Quobrel/QuobrelConfig.cmake
$lib/cmake/Quobrel/QuobrelConfigVersion.cmake
$lib/cmake/Quobrel/QuobrelTargets-none.cmake
$lib/cmake/Quobrel/QuobrelTargets.cmake
$lib/libquobrel.so -> libquobrel.so.0
$lib/libquobrel-clean.so -> libquobrel-clean.so.0
$lib/pkgconfig/quobrel.pc
$lib/pkgconfig/quobrel-clean.pc
usr/share/doc/libquobrel-dev/changelog.gz
usr/share/doc/libquobrel-dev/copyright
EOF_LIST
expect_contents quobrel <<EOF_LIST
usr/bin/quobrel
usr/share/doc/quobrel/changelog.gz
usr/share/doc/quobrel/copyright
usr/share/man/man1/quobrel.1.gz
EOF_LIST
python=usr/lib/python3/dist-packages
expect_contents python3-quobrel <<EOF_LIST
$python/quobrel/__init__.py
$python/quobrel/__main__.py
$python/quobrel/_clean.py
$python/quobrel/_errors.py
$python/quobrel/_library.py
$python/quobrel/_report.py
$python/quobrel/_version.py
$python/quobrel/dask/__init__.py
$python/quobrel/dask/__main__.py
$python/quobrel/py.typed
$python/quobrel-$version.dist-info/METADATA
$python/quobrel-$version.dist-info/RECORD
$python/quobrel-$version.dist-info/WHEEL
$python/quobrel-$version.dist-info/top_level.txt
usr/share/doc/python3-quobrel/changelog.gz
usr/share/doc/python3-quobrel/copyright
EOF_LIST
dpkg-deb --ctrl-tarfile "$(deb_of libquobrel0)" | tar -xOf - ./symbols >"$work/symbols"
grep -q '^libquobrel-clean.so.0 libquobrel0 ' "$work/symbols" || fail "no symbols for libquobrel-clean.so.0"
grep -q '^ DedeZizod@' "$work/symbols" || fail "no symbols for libquobrel.so.0"

# 4. Installed: the tool, and the C hosts against the -dev package. First
# any of the packages installed before is saved and purged, then the
# packages' paths that exist before are noted (shared folders such as
# /usr/bin).
for package in "${packages[@]}"; do
  if [[ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)" == *" installed" ]]; then
    saved_packages+=("$package")
  fi
done
if [ ${#saved_packages[@]} -gt 0 ]; then
  scripts/install-deps.sh dpkg-repack
  mkdir "$work/saved"
  dpkg-query -W -f='${Package} ${Version} ${Status}\n' "${saved_packages[@]}" >"$work/saved/state"
  dpkg --get-selections "${saved_packages[@]}" >"$work/saved/selections"
  apt-mark showauto "${saved_packages[@]}" >"$work/saved/automatic"
  (cd "$work/saved" && "${as_root[@]}" dpkg-repack "${saved_packages[@]}" >"$work/saved/repack.log" 2>&1) ||
    fail "could not save the installed ${saved_packages[*]}: $(tail -n 5 "$work/saved/repack.log")"
  "${as_root[@]}" dpkg -P "${saved_packages[@]}" >/dev/null
  echo "installed before, saved and purged for the check: $(tr '\n' ';' <"$work/saved/state")"
fi
paths=$(for package in "${packages[@]}"; do
  dpkg-deb --contents "$(deb_of "$package")" | awk '{ $1=$2=$3=$4=$5=""; sub(/^ +\./, ""); sub(/ -> .*/, ""); print }'
done | sed 's#/$##' | grep -v '^$' | sort -u)
new_paths=$(while read -r path; do [ -e "$path" ] || [ -L "$path" ] || echo "$path"; done <<<"$paths")
"${as_root[@]}" dpkg -i "$(deb_of libquobrel0)" "$(deb_of libquobrel-dev)" "$(deb_of quobrel)" \
  "$(deb_of python3-quobrel)" >/dev/null
cp examples/voice_memo.wav "$work/memo.wav"
/usr/bin/quobrel -v "$work/memo.wav" >"$work/run.log" 2>"$work/err.log" || fail "installed tool failed: $(cat "$work/err.log")"
grep -q '^Done !$' "$work/run.log" || fail "installed tool: no 'Done !'"
[ "$(sha256sum <"$work/memo.wav" | cut -d' ' -f1)" = "$tool_golden" ] || fail "installed tool: unexpected result bytes"
echo "installed tool: $(tail -n1 "$work/run.log") $(cat "$work/err.log")"
# Every real-world layout and format, refusal and the mark, the table of command
# lines and the compressed sources, through the installed tool.
for table in wav_layout_test command_line_test media_route_test; do
  table_test=${BUILD:-build}/tests/$table
  if [ -x "$table_test" ]; then
    QUOBREL_TOOL=/usr/bin/quobrel "$table_test" --gtest_brief=1 >"$work/$table.log" 2>&1 ||
      fail "$table through the installed tool: $(tail -n 20 "$work/$table.log")"
    echo "installed tool: $table $(grep -o '[0-9]* tests\? from [0-9]* test suites\? ran' "$work/$table.log" | head -n1), all passed"
  else
    echo "installed tool: no $table_test (build the tests first) - $table was not run against it"
  fi
done
# The Python package finds the installed library by itself (no
# QUOBREL_LIBRARY, nothing of the tree on the path) and writes the tool's bytes.
cp examples/voice_memo.wav "$work/memo-python.wav"
(cd "$work" && env -u QUOBREL_LIBRARY -u PYTHONPATH /usr/bin/python3 -c '
import sys, quobrel
report = quobrel.clean_file(sys.argv[1])
assert report.status == quobrel.Status.DONE and quobrel.library_version() == quobrel.__version__, report
' memo-python.wav) || fail "python3-quobrel: clean_file"
cmp -s "$work/memo.wav" "$work/memo-python.wav" || fail "python3-quobrel: not the installed tool's bytes"
echo "python3-quobrel: clean_file through the installed library wrote the tool's bytes"

run_hosts() {  # run_hosts DIR HOW
  cp examples/voice_memo.wav "$work/$2-classic.wav"
  "$1/c_host" "$work/$2-classic.wav" | grep -q '^Done !$' || fail "$2: c_host"
  [ "$(sha256sum <"$work/$2-classic.wav" | cut -d' ' -f1)" = "$golden" ] || fail "$2: c_host wrote unexpected bytes"
  "$1/clean_file" examples/voice_memo.wav "$work/$2-clean.wav" | grep -q '^status: done$' || fail "$2: clean_file"
  "$1/clean_samples" | grep -q '^status: done$' || fail "$2: clean_samples"
  echo "C hosts via $2: c_host Done !, clean_file and clean_samples status: done"
}
mkdir "$work/pc"
# shellcheck disable=SC2046 # the flags are words
cc -std=c99 -Wall -Wextra -Werror -o "$work/pc/c_host" examples/c_host.c $(pkg-config --cflags --libs quobrel)
for host in clean_file clean_samples; do
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -Werror -o "$work/pc/$host" "examples/$host.c" $(pkg-config --cflags --libs quobrel-clean)
done
run_hosts "$work/pc" pkg-config
cmake -S tests/consumer -B "$work/cmake" -DQUOBREL_EXAMPLES_DIR="$PWD/examples" >/dev/null
cmake --build "$work/cmake" >/dev/null
run_hosts "$work/cmake" find_package

# 5. Purged: none of the packages is registered, and every file and folder
# they brought is gone.
"${as_root[@]}" dpkg -P "${packages[@]}" >/dev/null
for package in "${packages[@]}"; do
  ! dpkg -s "$package" >/dev/null 2>&1 || fail "$package is still registered after purging"
done
left=$(while read -r path; do [ ! -e "$path" ] && [ ! -L "$path" ] || echo "$path"; done <<<"$new_paths")
[ -z "$left" ] || fail "left behind after purging: $left"
echo "purged: the $(wc -l <<<"$new_paths") files and folders the packages brought are gone"
