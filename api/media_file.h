// SPDX-License-Identifier: MIT
// A recording the WAV route does not read as it is (MP3, M4A/AAC, Opus and
// Vorbis in Ogg, WMA, a video file's voice track, ALAC, WavPack, a WAV file
// of compressed audio...) through the run: decoded with FFmpeg's libraries
// (decode/media_decode.h), cleaned a channel pair at a time through the
// chain's own entry, and written into a new file. Such a file is never
// rewritten in place: a second encode would lose quality, and the original
// may be the only copy of the recording (QUOBREL_REFUSED_LOSSY, with a text
// that says how to clean it into a new file; lossless compressed sources
// too, since their in-place rewrite would need the same encoder).
//
// The destination's extension decides what is written (DestinationFormat):
// .wav a 16-bit PCM WAV file with the source's tags as RIFF INFO; .flac a
// 16-bit FLAC file with them as Vorbis comments (where the build has
// libFLAC); .mp3, .m4a, .opus and .ogg the lossy encoders of
// encode/media_encode.h, at no less than the source's bit rate. Any other
// extension is refused before the source is decoded.
//
// The mark: its source hash is an XXH3-64 hash of the source file's bytes
// (not of its decoded audio, which a newer FFmpeg may decode a few samples
// differently). A WAV output gets the mark chunk after its data, as any
// cleaned WAV file; a compressed output gets the mark's body as a tag
// (kMarkTagKey, see media_decode.h), whose audio hash is of the cleaned
// 16-bit samples before they were encoded (the encoded file's audio cannot
// be checked against it). A separate destination that exists is this
// source's own output when its mark names the source's hash: then it is
// done (unless cleaned again), and any other file is kept.
//
// The chain: the first channel pair is the run's image (its lines, report
// figures, progress and the look at the audio are the run's); further
// pairs of a recording of more than two channels are cleaned just before
// the write, each on an image of its own through RunStages, silently.
#ifndef QUOBREL_API_MEDIA_FILE_H
#define QUOBREL_API_MEDIA_FILE_H

#include <string>

#include "api/quobrel/clean.h"
#include "engine/platform.h"
#include "wav/wav_layout.h"

// Whether a file the WAV route refused is one for this route to try: no
// WAV file at all, or, with a separate destination, a WAV file holding
// compressed audio (in place that keeps the WAV route's refusal, whose
// advice is the command that decodes it).
bool MediaRouteTakes(const WavLayout& layout, bool separate);

// One call of quobrel_clean_file on such a file.
struct MediaCall {
  const NativePath* source = nullptr;
  const std::string* shownName = nullptr;  // the source as the caller named it
  const NativePath* destination = nullptr;
  bool separate = true;                    // the destination is not the source itself
  const quobrel_options* options = nullptr;
  // The WAV route's refusal, which stands for a file FFmpeg does not know.
  std::string wavRefusal;
};

// Runs the call and fills report (already reset) as quobrel_clean_file's.
quobrel_status CleanMediaFile(const MediaCall& call, quobrel_report& report);

#endif  // QUOBREL_API_MEDIA_FILE_H
