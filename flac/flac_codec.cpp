// SPDX-License-Identifier: MIT
// FLAC through libFLAC's stream decoder and encoder over bytes in memory.
// The metadata is parsed here from the file's bytes (a 4-byte header per
// block: the last-block flag and type, then a 24-bit length), so blocks are
// kept as bytes, never rebuilt from libFLAC's objects. Decoding starts after
// any ID3v2 tag, checks every frame's depth and channel count against
// STREAMINFO, treats any decoder error (lost sync, a bad CRC) as a broken
// file, and lets libFLAC check the MD5. Encoding hands libFLAC only a
// SEEKTABLE template with the source's seek points (libFLAC fills in their
// offsets as it writes); the encoder's own STREAMINFO and SEEKTABLE are then
// taken from its output and put in the source's blocks' places, and its
// frames follow them.
#include "flac/flac_codec.h"

#include <cstring>
#include <new>

#if QUOBREL_HAVE_FLAC
#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>
#endif

namespace {

constexpr std::size_t kMagicBytes = 4;
constexpr std::size_t kBlockHeaderBytes = 4;
constexpr std::uint8_t kLastBlockFlag = 0x80;
constexpr std::uint8_t kBlockTypeMask = 0x7F;
// ParseMetadata refuses this type outright. FLAC reserves it so that a metadata header cannot be
// mistaken for a frame's sync code.
constexpr unsigned kInvalidBlockType = 127;
constexpr std::size_t kStreamInfoBytes = 34;
constexpr std::size_t kId3HeaderBytes = 10;
// Set in the tag's flags byte when a footer, as long as the header, follows the tag's body.
// Id3Claimed then adds a second 10 bytes.
constexpr std::uint8_t kId3FooterFlag = 0x10;
constexpr std::size_t kOggFlacSearchBytes = 80;
// A cap on the values reserved ahead of decoding: 2^28 values of 4 bytes are 1 GiB. A stream that
// claims more starts with no reservation, and its buffer grows as frames arrive.
constexpr std::uint64_t kMostReservedValues = std::uint64_t{1} << 28;

// The length an ID3v2 tag at the start of bytes gives itself, or 0.
std::uint64_t Id3Claimed(const std::uint8_t* bytes, std::uint64_t length) {
  // From here on the ten header bytes can be read without another check.
  if (length < kId3HeaderBytes || std::memcmp(bytes, "ID3", 3) != 0) return 0;
  std::uint64_t size = 0;
  // An ID3v2 size has 7 useful bits a byte, the top bit being clear, hence the shift by 7. Bytes
  // 00 00 02 01 give 2 * 128 + 1 = 257, and with the header the tag takes 267 bytes.
  for (int i = 6; i < 10; ++i) size = (size << 7) | (bytes[i] & 0x7Fu);
  return size + kId3HeaderBytes + ((bytes[5] & kId3FooterFlag) != 0 ? kId3HeaderBytes : 0);
}

// The length of an ID3v2 tag at the start of bytes, or 0.
std::uint64_t Id3Length(const std::uint8_t* bytes, std::uint64_t length) {
  const std::uint64_t size = Id3Claimed(bytes, length);
  // A tag that claims more bytes than there are counts as no tag. The result therefore never
  // exceeds length, and callers can subtract it from length without wrapping.
  return size <= length ? size : 0;
}

// Reads count bytes as one big-endian number, the order of FLAC's metadata fields. A count above 8
// would push the first bytes out of the result; the caller must know that count bytes are there.
std::uint64_t Big(const std::uint8_t* at, unsigned count) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < count; ++i) value = (value << 8) | at[i];
  return value;
}

// The stream's figures from a STREAMINFO block's body.
void TakeStreamInfo(const std::uint8_t* body, FlacStream& stream) {
  // The first 10 bytes hold the smallest and largest block and frame sizes, which are not needed
  // here. The packed fields follow: 20 bits of rate, 3 of channels less one, 5 of depth less one
  // and 36 of total frames. Bytes 0A C4 42 F0 read as 44100 Hz, 2 channels and 16 bits, with the
  // top four bits of the total 0.
  const std::uint8_t* info = body + 10;
  stream.sampleRate = static_cast<unsigned>(Big(info, 3) >> 4);
  stream.channels = ((info[2] >> 1) & 0x7u) + 1;
  stream.bitsPerSample = (((info[2] & 0x1u) << 4) | (info[3] >> 4)) + 1;
  // The total's top 4 bits share a byte with the depth, and the other 32 follow. 0 means that the
  // total is unknown, which DecodeFlac allows for.
  stream.frames = (static_cast<std::uint64_t>(info[3] & 0xFu) << 32) | Big(info + 4, 4);
}

// Walks the block headers from the magic to the block flagged as last, copying each body, and
// leaves audioOffset at the first frame. May throw std::bad_alloc, which the public callers catch.
// On a failure the stream may hold the blocks read so far.
FlacResult ParseMetadata(const std::uint8_t* bytes, std::uint64_t length, FlacStream& stream, std::string& message) {
  stream = FlacStream();
  const std::uint64_t prefix = Id3Length(bytes, length);
  // With a tag at the start, the magic is looked for right after it; Ogg is tried only when the
  // magic is not there.
  if (length - prefix < kMagicBytes || std::memcmp(bytes + prefix, "fLaC", kMagicBytes) != 0) {
    if (LooksLikeOggFlac(bytes, static_cast<std::size_t>(length < kOggFlacSearchBytes ? length : kOggFlacSearchBytes))) {
      message = "an Ogg FLAC file";
      return kFlacOgg;
    }
    message = "not a FLAC file (no fLaC header)";
    return kFlacNotFlac;
  }
  // The tag is kept byte for byte so that Assemble can put it back. Its size also tells DecodeFlac
  // where to start feeding libFLAC.
  stream.prefix.assign(bytes, bytes + prefix);
  std::uint64_t at = prefix + kMagicBytes;
  for (bool last = false; !last;) {
    // The position never passes length, since each block's size is checked against what is left
    // before it is added. The subtraction therefore cannot wrap.
    if (length - at < kBlockHeaderBytes) {
      message = "a FLAC file whose metadata runs past its end";
      return kFlacBroken;
    }
    const unsigned type = bytes[at] & kBlockTypeMask;
    last = (bytes[at] & kLastBlockFlag) != 0;
    const std::uint64_t size = Big(bytes + at + 1, 3);
    at += kBlockHeaderBytes;
    const bool first = stream.blocks.empty();
    // One test holds three rules: a block must fit in the bytes left, STREAMINFO must be the first
    // block and appear only once, and it must be exactly 34 bytes. TakeStreamInfo and Assemble
    // rely on blocks[0] being that block.
    if (size > length - at || type == kInvalidBlockType ||
        first != (type == kFlacStreamInfo) || (type == kFlacStreamInfo && size != kStreamInfoBytes)) {
      message = "a FLAC file whose metadata blocks cannot be read";
      return kFlacBroken;
    }
    FlacBlock block;
    block.type = type;
    block.body.assign(bytes + at, bytes + at + size);
    stream.blocks.push_back(std::move(block));
    at += size;
  }
  stream.audioOffset = at;
  TakeStreamInfo(stream.blocks[0].body.data(), stream);
  // FLAC can store a rate of 0, but such a stream is refused here, before anything is decoded.
  if (stream.sampleRate == 0) {
    message = "a FLAC file whose STREAMINFO gives no sample rate";
    return kFlacBroken;
  }
  return kFlacOk;
}

}  // namespace

// Needs the whole tag and the magic within the bytes given. If only part of a tag is there,
// Id3Length gives 0 and the answer is false.
bool LooksLikeFlac(const std::uint8_t* start, std::size_t length) {
  const std::uint64_t prefix = Id3Length(start, length);
  return length - prefix >= kMagicBytes && std::memcmp(start + prefix, "fLaC", kMagicBytes) == 0;
}

// How many bytes from the start of the file are needed to see STREAMINFO whole: 4 + 4 + 34 = 42
// without a tag, 309 after a tag of 267 bytes. It uses the tag's claimed length even when that
// passes the bytes at hand, so the result can be larger than length.
std::uint64_t FlacStreamInfoEnd(const std::uint8_t* start, std::size_t length) {
  return Id3Claimed(start, length) + kMagicBytes + kBlockHeaderBytes + kStreamInfoBytes;
}

// Fills in only the four figures and copies no blocks, so a file's first bytes are enough. The
// stream is left as it was when this returns false.
bool ReadFlacStreamInfo(const std::uint8_t* bytes, std::uint64_t length, FlacStream& stream) {
  const std::uint64_t at = Id3Length(bytes, length) + kMagicBytes;
  // The order matters: the magic is compared only once length is known to reach past it, and the
  // block header is read only once header and body are known to fit.
  if (length < at || std::memcmp(bytes + at - kMagicBytes, "fLaC", kMagicBytes) != 0 ||
      length - at < kBlockHeaderBytes + kStreamInfoBytes || (bytes[at] & kBlockTypeMask) != kFlacStreamInfo ||
      Big(bytes + at + 1, 3) != kStreamInfoBytes) {
    return false;
  }
  TakeStreamInfo(bytes + at + kBlockHeaderBytes, stream);
  return true;
}

bool LooksLikeOggFlac(const std::uint8_t* start, std::size_t length) {
  static const std::uint8_t kOggFlacPacket[5] = {0x7F, 'F', 'L', 'A', 'C'};
  if (length < kMagicBytes || std::memcmp(start, "OggS", kMagicBytes) != 0) return false;
  // The packet's place depends on the length of the Ogg page header, so every offset is tried.
  // Adding to i, rather than subtracting 5 from length, keeps the test right when only 4 bytes are
  // given.
  for (std::size_t i = 0; i + sizeof kOggFlacPacket <= length; ++i) {
    if (std::memcmp(start + i, kOggFlacPacket, sizeof kOggFlacPacket) == 0) return true;
  }
  return false;
}

FlacResult ReadFlacMetadata(const std::uint8_t* bytes, std::uint64_t length, FlacStream& stream,
                            std::string& message) {
  try {
    return ParseMetadata(bytes, length, stream, message);
  } catch (const std::bad_alloc&) {
    message = "not enough memory for the FLAC file's metadata";
    return kFlacNoMemory;
  }
}

namespace {

struct Interleaver {
  std::vector<std::int32_t>* samples;
  unsigned channels;
};

// Turns libFLAC's one array per channel into frames in order: left 1, 2 and right 7, 8 are stored
// as 1, 7, 2, 8.
bool Interleave(void* context, const std::int32_t* const* channels, unsigned frames) {
  Interleaver& to = *static_cast<Interleaver*>(context);
  for (unsigned i = 0; i < frames; ++i) {
    for (unsigned c = 0; c < to.channels; ++c) to.samples->push_back(channels[c][i]);
  }
  return true;
}

struct FromInterleaved {
  const std::vector<std::int32_t>* samples;
  unsigned channels;
};

// The FlacFramesSource counterpart of Interleave. A range that passes the end of the samples gives
// false, which makes RunEncoder stop and report a failure instead of encoding a short block.
bool CopyInterleaved(void* context, std::uint64_t first, unsigned count, std::int32_t* out) {
  const FromInterleaved& from = *static_cast<FromInterleaved*>(context);
  const std::uint64_t begin = first * from.channels;
  const std::uint64_t values = static_cast<std::uint64_t>(count) * from.channels;
  if (begin + values > from.samples->size()) return false;
  std::memcpy(out, from.samples->data() + begin, static_cast<std::size_t>(values) * sizeof(std::int32_t));
  return true;
}

}  // namespace

FlacResult DecodeFlacInterleaved(const std::uint8_t* bytes, std::uint64_t length, FlacStream& stream,
                                 std::vector<std::int32_t>& samples, std::string& message) {
  // Without libFLAC this returns DecodeFlac's own refusal. The null sink is never called there.
  if (!FlacBuilt()) return DecodeFlac(bytes, length, stream, nullptr, nullptr, message);
  try {
    samples.clear();
    // The metadata is parsed here only to size the buffer. DecodeFlac parses it again and fills
    // the stream afresh.
    const FlacResult read = ParseMetadata(bytes, length, stream, message);
    if (read != kFlacOk) return read;
    // The header's count only as a hint, so that one that lies costs nothing.
    const std::uint64_t values = stream.frames * stream.channels;
    if (values <= kMostReservedValues) samples.reserve(static_cast<std::size_t>(values));
    Interleaver to{&samples, stream.channels};
    return DecodeFlac(bytes, length, stream, Interleave, &to, message);
  } catch (const std::bad_alloc&) {
    message = "not enough memory for the FLAC file's samples";
    return kFlacNoMemory;
  }
}

// Takes stream.frames frames from samples, so a vector shorter than frames * channels values fails
// through CopyInterleaved, and values beyond that are ignored.
FlacResult EncodeFlacInterleaved(const FlacStream& stream, const std::vector<std::int32_t>& samples,
                                 std::vector<std::uint8_t>& out, std::string& message) {
  FromInterleaved from{&samples, stream.channels};
  return EncodeFlac(stream, CopyInterleaved, &from, out, message);
}

#if QUOBREL_HAVE_FLAC

namespace {

constexpr unsigned kCompressionLevel = 5;  // libFLAC's and the flac tool's default
constexpr std::size_t kSeekPointBytes = 18;
// The largest size that a block header's 24-bit length can hold.
constexpr std::int64_t kMostBlockBytes = 0xFFFFFF;
// The frames asked of the source and handed to libFLAC at a time, which also sets the size of
// RunEncoder's buffer.
constexpr unsigned kEncodeBlockFrames = 4096;
constexpr unsigned kMostSubsetBits = 24;
constexpr unsigned kMostSubsetRate = 655350;

// Writes the one-byte flag and type, the 24-bit big-endian length and the body; 1018 bytes have
// the length 00 03 FA. The body must not exceed kMostBlockBytes, as higher bits of its size would
// be lost. The caller decides which block is last, since the flags read from the source are not
// kept.
void AppendBlock(std::vector<std::uint8_t>& out, unsigned type, const std::vector<std::uint8_t>& body, bool last) {
  out.push_back(static_cast<std::uint8_t>((last ? kLastBlockFlag : 0) | type));
  const std::size_t size = body.size();
  out.push_back(static_cast<std::uint8_t>(size >> 16));
  out.push_back(static_cast<std::uint8_t>(size >> 8));
  out.push_back(static_cast<std::uint8_t>(size));
  out.insert(out.end(), body.begin(), body.end());
}

// Shared by the decoder's callbacks during one DecodeFlac call. The callbacks can only tell
// libFLAC to stop, so the reason is noted here and turned into a result afterwards.
struct DecodeState {
  const std::uint8_t* bytes;
  std::uint64_t length;
  std::uint64_t position;
  const FlacStream* stream;
  FlacFramesSink sink;
  void* sinkContext;
  std::uint64_t frames;
  bool mismatch;  // a frame of another depth or channel count
  bool sinkFailed;
  bool streamError;
};

// Feeds libFLAC from memory. On entry *bytes is the room in its buffer, on return the number of
// bytes copied; a shorter last piece is fine, and the end is reported by the next call, which
// finds nothing left.
FLAC__StreamDecoderReadStatus ReadMemory(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                         void* context) {
  DecodeState& state = *static_cast<DecodeState*>(context);
  const std::uint64_t left = state.length - state.position;
  if (left == 0) {
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  const std::size_t size = left < *bytes ? static_cast<std::size_t>(left) : *bytes;
  std::memcpy(buffer, state.bytes + state.position, size);
  state.position += size;
  *bytes = size;
  return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus WriteFrames(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                           const FLAC__int32* const buffer[], void* context) {
  DecodeState& state = *static_cast<DecodeState*>(context);
  // Must come before the sink, which reads as many channel arrays as STREAMINFO promised. A frame
  // with fewer would send it past the end of the list.
  if (frame->header.channels != state.stream->channels ||
      frame->header.bits_per_sample != state.stream->bitsPerSample) {
    state.mismatch = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  if (!state.sink(state.sinkContext, buffer, frame->header.blocksize)) {
    state.sinkFailed = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  // Counts only the frames that the sink took. DecodeFlac compares the sum with STREAMINFO's
  // total.
  state.frames += frame->header.blocksize;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// libFLAC looks for the next frame after an error and may still reach the end with success. The
// flag makes DecodeFlac refuse the file all the same.
void NoteError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* context) {
  static_cast<DecodeState*>(context)->streamError = true;
}

// The encoder's output as a file in memory. The write position is kept apart from the vector's
// size because libFLAC goes back at the end to fill in STREAMINFO and the seek table.
struct EncodeState {
  std::vector<std::uint8_t>* bytes;
  std::uint64_t position;
  bool failed;
};

FLAC__StreamEncoderWriteStatus WriteEncoded(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                            uint32_t, uint32_t, void* context) {
  EncodeState& state = *static_cast<EncodeState*>(context);
  try {
    std::vector<std::uint8_t>& out = *state.bytes;
    // Grows only when the write passes the end, so a write after a seek back replaces bytes and
    // leaves the frames behind it alone. A failed allocation must be caught here, as it may not
    // pass through libFLAC's C code.
    if (state.position + bytes > out.size()) out.resize(static_cast<std::size_t>(state.position + bytes));
    std::memcpy(out.data() + state.position, buffer, bytes);
    state.position += bytes;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  } catch (const std::bad_alloc&) {
    state.failed = true;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  }
}

FLAC__StreamEncoderSeekStatus SeekEncoded(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* context) {
  EncodeState& state = *static_cast<EncodeState*>(context);
  // Seeking to the very end is allowed, but not beyond it, where the next write would leave a gap.
  if (offset > state.bytes->size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  state.position = offset;
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus TellEncoded(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* context) {
  *offset = static_cast<EncodeState*>(context)->position;
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

// The source's first SEEKTABLE as a template for libFLAC: the same sample
// numbers (placeholders kept), offsets to be found. Null when it has none
// (seekTable stays null) or on a failure (false).
bool SeekTemplate(const FlacStream& stream, FLAC__StreamMetadata*& seekTable) {
  seekTable = nullptr;
  for (const FlacBlock& block : stream.blocks) {
    if (block.type != kFlacSeekTable) continue;
    // A seek point is 8 bytes of sample number, 8 of offset and 2 of frame length. Leftover bytes
    // are ignored: a body of 40 bytes gives 2 points.
    const unsigned points = static_cast<unsigned>(block.body.size() / kSeekPointBytes);
    seekTable = FLAC__metadata_object_new(FLAC__METADATA_TYPE_SEEKTABLE);
    // On false the table may already exist; it stays in seekTable, and EncodeFlac deletes it.
    if (seekTable == nullptr || !FLAC__metadata_object_seektable_resize_points(seekTable, points)) return false;
    for (unsigned i = 0; i < points; ++i) {
      FLAC__StreamMetadata_SeekPoint& point = seekTable->data.seek_table.points[i];
      point.sample_number = Big(block.body.data() + i * kSeekPointBytes, 8);
      point.stream_offset = 0;
      point.frame_samples = 0;
    }
    return FLAC__metadata_object_seektable_template_sort(seekTable, true) != 0;  // sorted, duplicates merged
  }
  return true;
}

// The encoder's frames for the stream's samples, with its STREAMINFO and
// SEEKTABLE, into encoded.
FlacResult RunEncoder(const FlacStream& stream, FlacFramesSource source, void* sourceContext,
                      FLAC__StreamMetadata* seekTable, std::vector<std::uint8_t>& encoded, std::string& message) {
  FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
  if (encoder == nullptr) return kFlacNoMemory;
  // The streamable subset limits what a stream may use, and libFLAC refuses to start on one
  // outside those limits while the setting is on. Deeper or faster streams are therefore encoded
  // without it.
  const bool subset = stream.bitsPerSample <= kMostSubsetBits && stream.sampleRate <= kMostSubsetRate;
  FLAC__stream_encoder_set_channels(encoder, stream.channels);
  FLAC__stream_encoder_set_bits_per_sample(encoder, stream.bitsPerSample);
  FLAC__stream_encoder_set_sample_rate(encoder, stream.sampleRate);
  FLAC__stream_encoder_set_compression_level(encoder, kCompressionLevel);
  FLAC__stream_encoder_set_streamable_subset(encoder, subset);
  FLAC__stream_encoder_set_total_samples_estimate(encoder, stream.frames);
  FLAC__StreamMetadata* metadata[1] = {seekTable};
  // libFLAC keeps the pointers, not a copy, and writes the found offsets into the table. Both the
  // array and the table must outlive the encoder.
  if (seekTable != nullptr) FLAC__stream_encoder_set_metadata(encoder, metadata, 1);
  EncodeState state{&encoded, 0, false};
  // All settings must be made before this call, since libFLAC ignores them afterwards. The seek
  // and tell callbacks let it come back to complete the header.
  if (FLAC__stream_encoder_init_stream(encoder, WriteEncoded, SeekEncoded, TellEncoded, nullptr, &state) !=
      FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    FLAC__stream_encoder_delete(encoder);
    message = "the FLAC encoder does not take this stream's depth, rate or channels";
    return kFlacEncodeFailed;
  }
  // The largest value at this depth: 8388607 for 24 bits, with -8388608 as the smallest.
  // EncodeFlac has refused a depth of 0, which would make the shift negative.
  const std::int64_t most = (std::int64_t{1} << (stream.bitsPerSample - 1)) - 1;
  std::vector<std::int32_t> block(static_cast<std::size_t>(kEncodeBlockFrames) * stream.channels);
  bool ok = true;
  // The stream's frame count sets the length, so it must be the true count, as DecodeFlac leaves
  // it. 10000 frames go in as 4096, 4096 and 1808. The first failure ends the loop.
  for (std::uint64_t first = 0; ok && first < stream.frames; first += kEncodeBlockFrames) {
    const std::uint64_t left = stream.frames - first;
    const unsigned count = left < kEncodeBlockFrames ? static_cast<unsigned>(left) : kEncodeBlockFrames;
    ok = source(sourceContext, first, count, block.data());
    // A value outside the depth's range fails the whole encode before libFLAC sees the block.
    for (std::size_t i = 0; ok && i < static_cast<std::size_t>(count) * stream.channels; ++i) {
      ok = block[i] <= most && block[i] >= -most - 1;
    }
    ok = ok && FLAC__stream_encoder_process_interleaved(encoder, block.data(), count);
  }
  // Called after a failure too. It flushes the last frames and rewrites STREAMINFO through the
  // callbacks, so state.failed can still change here and is read only afterwards.
  const bool finished = FLAC__stream_encoder_finish(encoder) != 0;
  FLAC__stream_encoder_delete(encoder);
  // Tested first because a failed allocation also makes ok or finished false, and would otherwise
  // be reported as an encoder failure.
  if (state.failed) return kFlacNoMemory;
  if (!ok || !finished) {
    message = "the FLAC encoder failed on the cleaned samples";
    return kFlacEncodeFailed;
  }
  return kFlacOk;
}

// The source's blocks around the encoder's STREAMINFO and SEEKTABLE, then
// its frames.
FlacResult Assemble(const FlacStream& stream, const std::vector<std::uint8_t>& encoded, std::vector<std::uint8_t>& out,
                    std::string& message) {
  FlacStream made;
  // The encoder's output is itself a whole FLAC file, so the same parser finds its blocks and the
  // start of its frames. Only its STREAMINFO, seek table and frames are used; its other blocks are
  // dropped in favour of the source's.
  if (ParseMetadata(encoded.data(), encoded.size(), made, message) != kFlacOk) {
    message = "the FLAC encoder's output cannot be read back";
    return kFlacEncodeFailed;
  }
  const std::vector<std::uint8_t>* newSeekTable = nullptr;
  for (const FlacBlock& block : made.blocks) {
    if (block.type == kFlacSeekTable) newSeekTable = &block.body;
  }
  std::vector<const FlacBlock*> kept;
  std::int64_t growth = 0;  // of the blocks' bytes, which the first PADDING takes up
  bool seekTableDone = false;
  for (const FlacBlock& block : stream.blocks) {
    if (block.type == kFlacSeekTable) {
      if (seekTableDone || newSeekTable == nullptr) continue;  // a second table is dropped
      seekTableDone = true;
      // Merged duplicates can make the new table shorter: 10 points become 9, and growth is -18.
      growth += static_cast<std::int64_t>(newSeekTable->size()) - static_cast<std::int64_t>(block.body.size());
    }
    kept.push_back(&block);
  }
  out.clear();
  out.insert(out.end(), stream.prefix.begin(), stream.prefix.end());
  // Everything before the frames may change in length without harm to the seek table, whose
  // offsets count from the first frame.
  out.insert(out.end(), {'f', 'L', 'a', 'C'});
  bool paddingDone = false;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const FlacBlock& block = *kept[i];
    // Worked out from the kept blocks, because a dropped seek table may have been the one flagged
    // last in the source.
    const bool last = i + 1 == kept.size();
    if (block.type == kFlacStreamInfo) {
      AppendBlock(out, kFlacStreamInfo, made.blocks[0].body, last);
    } else if (block.type == kFlacSeekTable) {
      AppendBlock(out, kFlacSeekTable, *newSeekTable, last);
    } else if (block.type == kFlacPadding && !paddingDone) {
      paddingDone = true;
      // The padding absorbs the table's change in size: with growth -18, 1000 bytes become 1018
      // and the table and padding together take the same room as before. Where the padding is too
      // small it goes down to 0 and the metadata gets longer. Later PADDING blocks are copied as
      // they are.
      std::int64_t size = static_cast<std::int64_t>(block.body.size()) - growth;
      if (size < 0) size = 0;
      if (size > kMostBlockBytes) size = kMostBlockBytes;
      const std::size_t padding = static_cast<std::size_t>(size);
      AppendBlock(out, kFlacPadding, std::vector<std::uint8_t>(padding, 0), last);
    } else {
      AppendBlock(out, block.type, block.body, last);
    }
  }
  out.insert(out.end(), encoded.begin() + static_cast<std::ptrdiff_t>(made.audioOffset), encoded.end());
  return kFlacOk;
}

}  // namespace

bool FlacBuilt() { return true; }

FlacResult DecodeFlac(const std::uint8_t* bytes, std::uint64_t length, FlacStream& stream, FlacFramesSink sink,
                      void* sinkContext, std::string& message) {
  try {
    const FlacResult read = ParseMetadata(bytes, length, stream, message);
    if (read != kFlacOk) return read;
  } catch (const std::bad_alloc&) {
    message = "not enough memory for the FLAC file's metadata";
    return kFlacNoMemory;
  }
  FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
  if (decoder == nullptr) return kFlacNoMemory;
  // Reading starts at the magic, past the tag. libFLAC then reads the metadata for itself, as it
  // needs STREAMINFO for the MD5.
  DecodeState state{bytes, length, stream.prefix.size(), &stream, sink, sinkContext, 0, false, false, false};
  // Has to be set before the decoder is initialised; it is off by default.
  FLAC__stream_decoder_set_md5_checking(decoder, true);
  // The null callbacks are seek, tell, length and end-of-file. Decoding runs straight through, and
  // ReadMemory's status reports the end.
  if (FLAC__stream_decoder_init_stream(decoder, ReadMemory, nullptr, nullptr, nullptr, nullptr, WriteFrames, nullptr,
                                       NoteError, &state) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    FLAC__stream_decoder_delete(decoder);
    return kFlacNoMemory;
  }
  const bool processed = FLAC__stream_decoder_process_until_end_of_stream(decoder) != 0;
  // With checking on, finish returns false when the decoded samples do not match the stored MD5.
  // The verdict waits, because damaged or missing frames are reported first and more precisely.
  const bool md5Matches = FLAC__stream_decoder_finish(decoder) != 0;
  FLAC__stream_decoder_delete(decoder);
  // Comes before the test of processed, since a sink that refuses frames also aborts the decode
  // and the file would be called damaged.
  if (state.sinkFailed) {
    message = "the decoded FLAC samples could not be kept";
    return kFlacNoMemory;
  }
  if (!processed || state.streamError || state.mismatch) {
    message = "a FLAC file whose frames cannot be decoded (damaged or cut short)";
    return kFlacBroken;
  }
  if (stream.frames != 0 && state.frames != stream.frames) {
    message = state.frames < stream.frames ? "a FLAC file cut short (fewer samples than its STREAMINFO gives)"
                                           : "a FLAC file holding more samples than its STREAMINFO gives";
    return kFlacBroken;
  }
  if (!md5Matches) {
    message = "a FLAC file whose audio does not match its MD5 signature";
    return kFlacBroken;
  }
  // Replaces an unknown total of 0 with the real count, which RunEncoder needs to know how many
  // frames to ask for.
  stream.frames = state.frames;
  return kFlacOk;
}

FlacResult EncodeFlac(const FlacStream& stream, FlacFramesSource source, void* sourceContext,
                      std::vector<std::uint8_t>& out, std::string& message) {
  // The stream must come from a successful parse: Assemble writes blocks in the source's order and
  // needs STREAMINFO first.
  if (stream.blocks.empty() || stream.blocks[0].type != kFlacStreamInfo || stream.channels == 0 ||
      stream.bitsPerSample == 0) {
    message = "no FLAC stream to encode";
    return kFlacEncodeFailed;
  }
  // Declared outside the try block so that it is freed on every path, after RunEncoder has
  // finished with the encoder that points to it.
  FLAC__StreamMetadata* seekTable = nullptr;
  // The starting value is also the answer when SeekTemplate returns false, which skips the
  // encoding.
  FlacResult result = kFlacNoMemory;
  try {
    if (SeekTemplate(stream, seekTable)) {
      std::vector<std::uint8_t> encoded;
      result = RunEncoder(stream, source, sourceContext, seekTable, encoded, message);
      // Until the encoder has succeeded, out is not touched.
      if (result == kFlacOk) result = Assemble(stream, encoded, out, message);
    }
  } catch (const std::bad_alloc&) {
    result = kFlacNoMemory;
  }
  if (seekTable != nullptr) FLAC__metadata_object_delete(seekTable);
  if (result == kFlacNoMemory) message = "not enough memory to encode the FLAC file";
  return result;
}

#else  // no libFLAC


bool FlacBuilt() { return false; }

// Leaves the stream as it was. ReadFlacAudio relies on that, as it describes the file from the
// metadata it has already read, which needs no libFLAC.
FlacResult DecodeFlac(const std::uint8_t*, std::uint64_t, FlacStream&, FlacFramesSink, void*, std::string& message) {
  message = kFlacNotBuiltText;
  return kFlacNotBuilt;
}

// Asks the source for nothing and leaves out alone.
FlacResult EncodeFlac(const FlacStream&, FlacFramesSource, void*, std::vector<std::uint8_t>&, std::string& message) {
  message = kFlacNotBuiltText;
  return kFlacNotBuilt;
}

#endif
