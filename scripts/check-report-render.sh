#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Draws the report picture of the bundled example and checks that a real
# browser renders it: the SVG must be well-formed XML, headless Chromium
# takes a screenshot of it, and the screenshot must show the picture (its
# full size, many colours, the before and after waveform colours present).
# Also checks that docs/report-example.svg, the README's picture, is what the
# tool draws today; --update-docs rewrites it instead.
#
#   scripts/check-report-render.sh [--update-docs] [SCREENSHOT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
update_docs=false
if [ "${1:-}" = --update-docs ]; then update_docs=true; shift; fi
screenshot_out=${1:-}
scripts/install-deps.sh cmake g++ make chromium imagemagick libxml2-utils fonts-dejavu-core libxxhash-dev
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target quobrel_tool >/dev/null
tool=$PWD/build/quobrel

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp examples/voice_memo.wav "$work/voice_memo.wav"
(cd "$work" && "$tool" --report report.svg voice_memo.wav cleaned.wav >/dev/null 2>&1) || fail "the tool failed"
xmllint --noout "$work/report.svg" || fail "the SVG is not well-formed"
if $update_docs; then
  cp "$work/report.svg" docs/report-example.svg
  echo "docs/report-example.svg updated"
else
  cmp -s "$work/report.svg" docs/report-example.svg ||
    fail "docs/report-example.svg is out of date (scripts/check-report-render.sh --update-docs)"
fi

size=$(sed -n 's/^<svg [^>]* width="\([0-9]*\)" height="\([0-9]*\)".*/\1,\2/p' "$work/report.svg")
[ -n "$size" ] || fail "no size on the svg element"
browser=(chromium --headless --disable-gpu --no-first-run --disable-background-networking
         --disable-component-update --disable-sync --user-data-dir="$work/profile"
         --screenshot="$work/shot.png" --window-size="$size")
# Chromium's sandbox cannot start as root; elsewhere it stays on.
[ "$(id -u)" -eq 0 ] && browser+=(--no-sandbox)
timeout 120 "${browser[@]}" "file://$work/report.svg" >"$work/browser.log" 2>&1 ||
  fail "chromium failed: $(tail -n 5 "$work/browser.log")"
[ -s "$work/shot.png" ] || fail "no screenshot"

dimensions=$(identify -format '%w,%h' "$work/shot.png")
[ "$dimensions" = "$size" ] || fail "screenshot is $dimensions, the picture $size"
colours=$(identify -format '%k' "$work/shot.png")
[ "$colours" -ge 100 ] || fail "only $colours colours: the picture did not render"
histogram=$(convert "$work/shot.png" -format %c histogram:info:-)
# Each waveform is drawn twice, its peaks in a light tint and its RMS band
# inside them in the strong colour. The example is quiet before the clean-up
# (a thin band around zero), loud after it. The found levels are thin dashed
# lines with their labels; the clip marks are short bars along the edges.
for entry in "B4C8E6 100" "3F6FB0 100" "F3CBA3 200" "D9802B 200" "1F8A3B 40" "D62728 20"; do
  read -r colour least <<<"$entry"
  count=$(grep -i "#$colour" <<<"$histogram" | awk '{ sub(":", "", $1); print $1 }' | head -n1)
  [ "${count:-0}" -ge "$least" ] || fail "colour #$colour is (almost) missing: ${count:-0} pixels"
done
echo "rendered: ${dimensions/,/x}, $colours colours"
[ -z "$screenshot_out" ] || cp "$work/shot.png" "$screenshot_out"
