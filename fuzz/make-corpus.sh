#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the fuzzers' seed corpora: OUT/chain for the processing chain, OUT/header
# for the WAV unit's layout reader, OUT/media for the decoding route (small
# files of each kind the ffmpeg command writes, where it is installed, and
# lists that name other files). The seeds are cut from the bundled example
# recording or built from fixed byte patterns, so every run makes the same
# files; the fuzzers grow their own corpora from these.
#
#   fuzz/make-corpus.sh OUT
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
example="$here/../examples/voice_memo.wav"
out=${1:?usage: make-corpus.sh OUT}
chain="$out/chain"
header="$out/header"
media="$out/media"
mkdir -p "$chain" "$header" "$media"

# The first 256 bytes of every built seed: the example's own header and
# first frames, as a recorder leaves them.
head -c 256 "$example" > "$out/.front"

# Writes FILE: the front, then the frames given as hex bytes (one frame or a
# few, repeated), cut to LENGTH bytes in all.
pattern() {
  local file=$1 length=$2 frame=$3 block="$out/.block"
  printf "$frame" > "$block"
  while [ "$(stat -c %s "$block")" -lt "$length" ]; do
    cat "$block" "$block" > "$block.twice" && mv "$block.twice" "$block"
  done
  cat "$out/.front" "$block" | head -c "$length" > "$file"
  rm -f "$block"
}

# Sizes around the shortest processed length and the frame boundaries: the
# 1 to 3 tail bytes past the last whole frame must pass through unchanged.
for length in 0 255 256 259 260 261 20000 20001 20002 20003 30001; do
  head -c "$length" "$example" > "$chain/memo-$length"
done
pattern "$chain/silence" 20000 '\x00\x00\x00\x00'
pattern "$chain/dc-100" 20000 '\x64\x00\x64\x00'
pattern "$chain/dc-minus-60" 20003 '\xc4\xff\xc4\xff'
pattern "$chain/all-minimum" 20000 '\x00\x80\x00\x80'
pattern "$chain/all-maximum" 20000 '\xff\x7f\xff\x7f'
pattern "$chain/alternating-full-scale" 20002 '\xff\x7f\xff\x7f\x00\x80\x00\x80'
pattern "$chain/square-10000" 24001 '\x10\x27\xf0\xd8\xf0\xd8\x10\x27'
pattern "$chain/one-click" 20000 '\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\x7f\x00\x80'

# Headers: the example's own, and copies with single fields changed, so that
# the fuzzer starts from every branch of the reader.
head -c 4096 "$example" > "$header/stereo-16"
# Overwrites bytes at OFFSET of a copy of the example's header.
variant() {
  local name=$1 offset=$2 bytes=$3
  cp "$header/stereo-16" "$header/$name"
  printf "$bytes" | dd of="$header/$name" bs=1 seek="$offset" conv=notrunc status=none
}
variant mono 22 '\x01\x00'
variant 8-bit 34 '\x08\x00'
variant float 20 '\x03\x00'
variant adpcm 20 '\x11\x00'
variant extensible 16 '\x28\x00\x00\x00\xfe\xff\x02\x00\x22\x56\x00\x00\x88\x58\x01\x00\x04\x00\x10\x00\x16\x00\x10\x00\x03\x00\x00\x00\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71'
variant rf64 0 'RF64'
variant rifx 0 'RIFX'
variant not-wave 8 'AVI '
variant junk-first 12 'JUNK\x04\x00\x00\x00\x00\x00\x00\x00fmt '
variant lying-size 16 '\xf0\xff\xff\x7f'
variant data-first 12 'data'
head -c 11 "$example" > "$header/eleven-bytes"

# Whole small WAV files, as the layout reader meets them: sizes that match,
# chunks after the audio, mono, an odd data size with its pad byte, a mark.
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
# Sets the RIFF size and the data size of the plain 44-byte header of FILE,
# whose data chunk holds DATA bytes.
sizes() {
  local file=$1 data=$2 length
  length=$(stat -c %s "$file")
  printf "$(le32 $((length - 8)))" | dd of="$file" bs=1 seek=4 conv=notrunc status=none
  printf "$(le32 "$data")" | dd of="$file" bs=1 seek=40 conv=notrunc status=none
}
head -c 4096 "$example" > "$header/whole"
sizes "$header/whole" 4052
{ cat "$header/whole"; printf 'LIST\x0e\x00\x00\x00INFOINAM\x02\x00\x00\x00a\x00'; } > "$header/list-after"
sizes "$header/list-after" 4052
cp "$header/whole" "$header/mono-whole"
printf '\x01\x00' | dd of="$header/mono-whole" bs=1 seek=22 conv=notrunc status=none
printf '\x02\x00' | dd of="$header/mono-whole" bs=1 seek=32 conv=notrunc status=none
{ head -c 4095 "$header/whole"; printf '\x00'; printf 'JUNK\x02\x00\x00\x00\x00\x00'; } > "$header/odd-data"
sizes "$header/odd-data" 4051
{ cat "$header/whole"; printf 'qbrl\x20\x00\x00\x00'; head -c 16 /dev/zero; printf '0.40.0'; head -c 10 /dev/zero; } > "$header/marked"
sizes "$header/marked" 4052
cp "$chain/silence" "$header/raw-silence"
# Media: half a second of the example in each container and codec, and the
# lists the decoder must refuse.
if ffmpeg -version >/dev/null 2>&1; then
  for made in "mp3 -c:a libmp3lame -b:a 32k" "m4a -c:a aac -b:a 32k" "opus -ac 1 -c:a libopus -b:a 12k" \
              "ogg -c:a libvorbis -q:a 0" "wma -c:a wmav2 -b:a 32k" "mka -c:a flac" "caf -c:a alac" \
              "wv -c:a wavpack" "tta -c:a tta" "aac -c:a aac -b:a 24k -f adts"; do
    read -r extension options <<<"$made"
    # shellcheck disable=SC2086
    ffmpeg -nostdin -v error -y -i "$example" -t 0.5 -metadata title=Seed $options "$media/seed.$extension" ||
      rm -f "$media/seed.$extension"
  done
fi
printf 'ffconcat version 1.0\nfile seed.mp3\n' > "$media/list.ffconcat"
printf '#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nseed.mp3\n#EXT-X-ENDLIST\n' > "$media/list.m3u8"
head -c 4096 "$example" > "$media/memo.wav"
rm -f "$out/.front"
echo "seed corpus: $(ls "$chain" | wc -l) chain seeds in $chain, $(ls "$header" | wc -l) header seeds in $header," \
  "$(ls "$media" | wc -l) media seeds in $media"
