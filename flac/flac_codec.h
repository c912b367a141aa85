// SPDX-License-Identifier: MIT
// A FLAC file held in memory, decoded to integer samples and encoded again
// through libFLAC with its metadata kept. The metadata blocks are read here,
// byte for byte, so every block (VORBIS_COMMENT, PICTURE, CUESHEET,
// APPLICATION, PADDING, SEEKTABLE, and types this code does not know) is
// written back exactly as it was, in its order; only STREAMINFO (its MD5,
// frame and block sizes, from the encoder) and SEEKTABLE (the same seek
// points, their offsets found anew) change, and PADDING shrinks or grows by
// whatever the new SEEKTABLE's size differs by, so the audio starts where
// it did. An ID3v2 tag before the stream is kept as it is too.
//
// The compression level: FLAC does not record it, so the audio is encoded
// at libFLAC's default, level 5 (also the flac tool's), at the source's bit
// depth, sample rate and channel count. The source's MD5, where it has one,
// is checked while decoding: a stream whose audio does not match it is
// refused. Ogg FLAC is refused. Built without libFLAC (QUOBREL_WITH_FLAC
// off), every entry refuses with kFlacNotBuilt. No exception leaves an
// entry; running out of memory gives kFlacNoMemory.
#ifndef QUOBREL_FLAC_FLAC_CODEC_H
#define QUOBREL_FLAC_FLAC_CODEC_H

#include <cstddef>
#include <cstdint>
#include <string>

// What a build without libFLAC says of a FLAC file (the start of its refusal).
constexpr char kFlacNotBuiltText[] = "FLAC support was not built";
#include <vector>

enum FlacResult {
  kFlacOk,
  kFlacNotFlac,    // no fLaC stream at all
  kFlacOgg,        // FLAC inside an Ogg container
  kFlacBroken,     // its metadata or frames cannot be read, or its MD5 does not match
  kFlacNoMemory,
  kFlacNotBuilt,   // this build has no FLAC support
  kFlacEncodeFailed,
  kFlacOverBudget,  // decoding stopped: the clean-up would need more memory than it may take
};

// The block types FLAC defines.
enum FlacBlockType {
  kFlacStreamInfo = 0,
  kFlacPadding = 1,
  kFlacApplication = 2,
  kFlacSeekTable = 3,
  kFlacVorbisComment = 4,
  kFlacCueSheet = 5,
  kFlacPicture = 6,
};

struct FlacBlock {
  unsigned type = 0;
  std::vector<std::uint8_t> body;  // as in the file (its 4-byte header not included)
};

struct FlacStream {
  unsigned channels = 0;
  unsigned bitsPerSample = 0;
  unsigned sampleRate = 0;
  std::uint64_t frames = 0;  // samples per channel
  std::vector<std::uint8_t> prefix;  // an ID3v2 tag before "fLaC", kept as it is
  std::vector<FlacBlock> blocks;     // every metadata block in file order, STREAMINFO first
  std::uint64_t audioOffset = 0;     // the first frame's byte in the file
};

// Receives decoded frames: `frames` frames, sample i of channel c at
// channels[c][i], each a signed integer of the stream's bit depth.
typedef bool (*FlacFramesSink)(void* context, const std::int32_t* const* channels, unsigned frames);

// Supplies frames to encode: frames [first, first + count) interleaved
// into out (count * channels values).
typedef bool (*FlacFramesSource)(void* context, std::uint64_t first, unsigned count, std::int32_t* out);

// True when a file starting with these bytes (length of them) is a FLAC
// stream (after an ID3v2 tag, if any), and when it is Ogg FLAC.
bool LooksLikeFlac(const std::uint8_t* start, std::size_t length);
bool LooksLikeOggFlac(const std::uint8_t* start, std::size_t length);

// How many of a file's first bytes reach through its STREAMINFO block (an
// ID3v2 tag, "fLaC", the block's header and body), told by its first
// kFlacHeadProbeBytes bytes (all of them when the file is shorter).
constexpr std::size_t kFlacHeadProbeBytes = 10;
std::uint64_t FlacStreamInfoEnd(const std::uint8_t* start, std::size_t length);

// The channels, depth, rate and frames (0 when it gives no total) of the
// STREAMINFO block among a file's first bytes, through FlacStreamInfoEnd;
// false when they hold none. The rest of stream is left as it was.
bool ReadFlacStreamInfo(const std::uint8_t* bytes, std::uint64_t length, FlacStream& stream);

// Reads the metadata of bytes[0, length) into stream (no audio decoded).
FlacResult ReadFlacMetadata(const std::uint8_t* bytes, std::uint64_t length, FlacStream& stream,
                            std::string& message);

// Reads the metadata and decodes every frame to sink, checking the MD5.
FlacResult DecodeFlac(const std::uint8_t* bytes, std::uint64_t length, FlacStream& stream, FlacFramesSink sink,
                      void* sinkContext, std::string& message);

// The same into one interleaved buffer of stream.frames * channels values.
FlacResult DecodeFlacInterleaved(const std::uint8_t* bytes, std::uint64_t length, FlacStream& stream,
                                 std::vector<std::int32_t>& samples, std::string& message);

// Encodes stream.frames frames from source as a FLAC file with stream's
// prefix and blocks (STREAMINFO and SEEKTABLE made anew, PADDING resized),
// at stream's bit depth, rate and channels, into out.
FlacResult EncodeFlac(const FlacStream& stream, FlacFramesSource source, void* sourceContext,
                      std::vector<std::uint8_t>& out, std::string& message);

// The same from one interleaved buffer.
FlacResult EncodeFlacInterleaved(const FlacStream& stream, const std::vector<std::int32_t>& samples,
                                 std::vector<std::uint8_t>& out, std::string& message);

// True when this build can decode and encode FLAC.
bool FlacBuilt();

#endif  // QUOBREL_FLAC_FLAC_CODEC_H
