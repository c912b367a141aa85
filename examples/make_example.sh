#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes examples/voice_memo.wav: a few seconds of synthetic speech as a small
# recorder would leave it: 16-bit stereo at 22050 Hz, recorded far too quietly
# and with a DC offset in each channel (positive on the left, negative on the
# right), so that every stage of the clean-up has work to do.
# Needs espeak-ng and sox (Debian packages of the same names).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

text="Quobrel test memo. Call the workshop on Tuesday about the broken hinge."
espeak-ng -v en -s 150 -w "$work/speech.wav" "$text"

# Left: quiet, offset up by about 390; right: quieter, a little later, offset
# down by about 200.
sox -D "$work/speech.wav" -r 22050 -b 16 "$work/left.wav" gain -20 dcshift 0.012
sox -D "$work/speech.wav" -r 22050 -b 16 "$work/right.wav" gain -23 delay 0.0004 dcshift -0.006
sox -D -M "$work/left.wav" "$work/right.wav" -b 16 -e signed-integer "$here/voice_memo.wav"
soxi "$here/voice_memo.wav"
