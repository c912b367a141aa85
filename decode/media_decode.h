// SPDX-License-Identifier: MIT
// Compressed and foreign recordings (MP3, M4A/AAC, Opus and Vorbis in Ogg,
// WMA, the audio of a video file, ALAC, WavPack, APE, TTA...) decoded by
// FFmpeg's libraries into the chain's 16-bit samples. The input is read only
// through the caller's bounded reader (a custom I/O context with read and
// seek): FFmpeg is never given a file name, every nested open it asks for is
// refused, and only the containers of kDecodeContainers below are read; all
// others are refused, among them every demuxer that follows names written
// inside the input (hls, dash, concat, image sequences, playlists, reference
// movies) and the network protocols. The stream decoded is the one
// av_find_best_stream picks among the audio streams. It is decoded at the
// decoder's own rate and channel count (nothing is resampled or remixed),
// with the encoder's delay and padding dropped as the libraries report them
// (the skip and discard side data the demuxers attach, which the decoder
// applies), so that the samples are those `ffmpeg -i FILE -f f32le -`
// prints; each is brought to 16 bits by the sample rule of
// samples/sample_encoding.h (floats by floor(x * 32768 + 0.5), saturated;
// never FFmpeg's own conversion to 16 bits). Packets the decoder rejects
// are skipped and counted, as the ffmpeg command skips them; a file that
// ends early gives the audio up to its end. The caller's memory is asked
// first by the length the headers give, then as the samples grow
// (DecodeLimits::fits), so that a recording too large for it is refused
// before, or as soon as, it would not fit.
//
// Besides the samples: the codec's name and whether it is lossy, the
// source's tags (the container's, then the audio stream's own such as
// Ogg's stream comments, keys in lower case, the containers' technical
// entries left out), the first attached picture (cover art) and the audio's
// bit rate. Built without FFmpeg (QUOBREL_WITH_FFMPEG off), every input is
// refused with kNeedsFfmpegText. No exception leaves this unit.
#ifndef QUOBREL_DECODE_MEDIA_DECODE_H
#define QUOBREL_DECODE_MEDIA_DECODE_H

#include <cstdint>
#include <string>
#include <vector>

#include "wav/wav_layout.h"

constexpr const char kNeedsFfmpegText[] = "this format needs a build with FFmpeg";

// The containers read, by the first of FFmpeg's names for each demuxer.
constexpr const char* const kDecodeContainers[] = {
    "mp3",  "mov",  "ogg", "matroska", "wav", "w64", "aiff", "flac",  "asf",   "aac",  "wv",   "ape",
    "tta",  "caf",  "avi", "mpegts",   "mpeg", "flv", "amr", "amrnb", "amrwb", "au",   "ac3",  "eac3",
    "dts",  "mpc",  "mpc8", "truehd",  "mlp",  "loas", "dsf", "iff",  "voc",  "rm",   "xwma", "tak",
};

// A cleaned compressed output carries the mark as a tag: key kMarkTagKey
// (a TXXX frame in MP3, a Vorbis comment in Ogg and FLAC) whose value is the
// mark's body in hex. MP4's iTunes atoms have no free key that FFmpeg
// writes (and it writes its own name in the encoder atom), so an M4A file
// holds kMarkTagPrefix and the hex in its keywords atom (kMarkHostTag, a
// podcast field players do not show), after any keywords of the source.
constexpr const char kMarkTagKey[] = "quobrel_mark";
constexpr const char kMarkHostTag[] = "keywords";
constexpr const char kMarkTagPrefix[] = "QUOBREL_MARK=";

enum DecodeVerdict {
  kDecoded,
  kDecodeNotBuilt,       // this build has no FFmpeg
  kDecodeUnknownFormat,  // nothing the libraries recognize
  kDecodeRefusedFormat,  // a container outside the list above
  kDecodeNoAudio,        // no audio stream, or no decoder for it
  kDecodeDamaged,        // no audio could be decoded, or its format changes part-way
  kDecodeTooLong,        // more frames than the caller's limit
  kDecodeOverBudget,     // more audio than the caller's memory holds (DecodeLimits::fits)
  kDecodeReadFailed,     // the caller's reader failed
};

struct MediaTag {
  std::string key;  // lower case: title, artist, album, date, comment, genre, track...
  std::string value;
};

struct DecodedMedia {
  DecodeVerdict verdict = kDecodeNotBuilt;
  // A refusal as a noun phrase for "NAME is ...", as the WAV unit's
  // descriptions are (empty when decoded).
  std::string description;
  std::vector<std::int16_t> samples;  // interleaved frames of `channels` samples
  std::uint64_t frames = 0;
  unsigned channels = 0;
  unsigned rate = 0;
  std::uint64_t channelMask = 0;  // the speakers as WAVE_FORMAT_EXTENSIBLE's mask; 0 when unknown
  std::string container;          // the demuxer's first name: "mov", "ogg", "mp3"
  std::string codecId;            // FFmpeg's codec name: "aac", "opus", "mp3"
  std::string codecName;          // for people: "AAC", "Opus", "MP3", "WavPack"
  bool lossy = false;
  std::int64_t bitRate = 0;  // bits per second of the audio stream (0 when unknown)
  std::vector<MediaTag> tags;     // without the mark's tag
  // A cleaned output's mark as its tag holds it (the hex text of a
  // kMarkTagKey tag, or after kMarkTagPrefix in the kMarkHostTag tag,
  // which keeps only what comes before it); empty when there is none.
  std::string markText;
  std::vector<std::uint8_t> cover;  // the attached picture's bytes, if any
  std::string coverMime;            // "image/jpeg", "image/png"
  std::uint64_t damagedPackets = 0;  // packets skipped because the decoder rejected them
  bool endedEarly = false;           // the container could not be read to its end
  // kDecodeOverBudget: the frames the headers give (with room for a
  // decoder's padding), by which it was refused before anything was
  // decoded; 0 when it was stopped as it was decoded (the headers give no
  // length, or a wrong one).
  std::uint64_t expectedFrames = 0;
};

struct DecodeLimits {
  // More decoded frames than this refuse the file (a short file can claim
  // hours of audio); the default is 24 hours at 48 kHz.
  std::uint64_t maxFrames = std::uint64_t{24} * 3600 * 48000;
  // Only what the headers say (codec, lossy, tags, cover, the mark): no
  // audio is decoded, frames stays 0 and the verdict is kDecoded.
  bool headersOnly = false;
  // The caller's memory: fits(fitsContext, frames, channels, rate) tells
  // whether a recording of that many frames can be cleaned. It is asked before
  // anything is decoded, with the frames the headers give (where they give
  // a length the file could hold), and again as the decoded samples grow;
  // a no refuses the file (kDecodeOverBudget), whatever was decoded freed.
  // Null: no limit.
  bool (*fits)(void* context, std::uint64_t frames, unsigned channels, unsigned rate) = nullptr;
  void* fitsContext = nullptr;
};

// Whether this build decodes through FFmpeg.
bool MediaDecodingBuilt();

// Decodes the file the reader reads. Never throws.
void DecodeMedia(const WavByteReader& reader, const DecodeLimits& limits, DecodedMedia& media);

// The refusal after "NAME is ", with what to do about it.
std::string MediaRefusalText(const DecodedMedia& media);

// Why a decoded file is not cleaned in place, and the command that cleans
// it into a new file: "memo.m4a is AAC audio (lossy); cleaning it in place
// would encode it again. Clean it into a new file: quobrel memo.m4a
// memo.wav (or .flac, .m4a)". fileName is the name as the user gave it.
std::string NotInPlaceText(const std::string& fileName, const DecodedMedia& media);

#endif  // QUOBREL_DECODE_MEDIA_DECODE_H
