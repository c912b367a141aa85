// SPDX-License-Identifier: MIT
// The lossy outputs through FFmpeg's libraries. The muxer writes into a
// growing buffer through an AVIOContext with write and seek (the MP3
// muxer's Xing/LAME frame and the MP4 muxer's sizes are filled in by
// seeking back); nested opens are refused as when decoding. The 16-bit
// samples go to the encoder in its own sample format, converted exactly
// (16-bit planar or packed as they are, float as c / 32768); audio at a
// rate the encoder does not code is first resampled by swresample into
// floats at the chosen rate, which are then given to float encoders as
// they are and to 16-bit ones by the sample rule. Frames of the encoder's
// frame size (the last one shorter) carry their position in samples as
// their time; the encoder's delay and padding are left to the muxer,
// which records them (LAME's frame, the MP4 edit list, Opus pre-skip).
#include "encode/media_encode.h"

#include <cctype>
#include <cstring>
#include <new>

#include "samples/sample_encoding.h"

#if QUOBREL_WITH_FFMPEG
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/base64.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}
#endif

namespace {

// Bits per second in ascending order; ChosenBitRate takes the first step that is high enough, so
// the order matters in both ladders.
constexpr std::int64_t kMp3Ladder[] = {32000,  40000,  48000,  56000,  64000,  80000,  96000,
                                       112000, 128000, 160000, 192000, 224000, 256000, 320000};
// MPEG-2 and 2.5 (sample rates below 32 kHz).
constexpr std::int64_t kMp3LowLadder[] = {8000,  16000, 24000, 32000,  40000,  48000,  56000,
                                          64000, 80000, 96000, 112000, 128000, 144000, 160000};
// The bound is exclusive: 32000 Hz itself uses kMp3Ladder, 24000 Hz the low one.
constexpr unsigned kMp3LowRatesBelow = 32000;
// These three rate tables must stay in ascending order, because NextRate returns the first entry
// that is not below the source's rate.
constexpr unsigned kMp3Rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
constexpr unsigned kAacRates[] = {7350, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000};
constexpr unsigned kOpusRates[] = {8000, 12000, 16000, 24000, 48000};
// The most bits one channel may take in an AAC frame; with kAacFrameSamples it gives the highest
// bit rate at a given sample rate.
constexpr std::int64_t kAacBitsPerChannelFrame = 6144;
constexpr std::int64_t kAacFrameSamples = 1024;
constexpr std::int64_t kOpusMostPerChannel = 256000;
constexpr std::int64_t kOpusLeast = 6000;
constexpr std::int64_t kRateStep = 1000;  // AAC and Opus: whole kbit/s
#if QUOBREL_WITH_FFMPEG
constexpr unsigned kMp3MostChannels = 2;
constexpr unsigned kMostChannels = 8;
#endif

// For values of zero or more: 128001 with a step of 1000 gives 129000, and 128000 stays as it is.
std::int64_t RoundUp(std::int64_t value, std::int64_t step) { return (value + step - 1) / step * step; }

// Goes up where it can, so that no high frequencies are lost: 22051 becomes 24000 in the MP3
// table. A rate above the last entry comes down to it, as 96000 does to 48000.
template <std::size_t N>
unsigned NextRate(const unsigned (&rates)[N], unsigned rate) {
  for (unsigned taken : rates) {
    if (taken >= rate) return taken;
  }
  return rates[N - 1];
}

}  // namespace

// Returns false for other extensions and leaves format untouched. The extension is given without
// its dot, in any case.
bool LossyFormatForExtension(const std::string& extension, LossyFormat& format) {
  std::string lower = extension;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "mp3") {
    format = kLossyMp3;
  } else if (lower == "m4a") {
    format = kLossyM4a;
  } else if (lower == "opus" || lower == "ogg") {
    format = kLossyOpus;
  } else {
    return false;
  }
  return true;
}

// The rate the encoder will run at. When it equals the source's rate, no resampling is done: 44100
// stays for MP3 and M4A but becomes 48000 for Opus.
unsigned EncodedRate(LossyFormat format, unsigned rate) {
  switch (format) {
    case kLossyMp3: return NextRate(kMp3Rates, rate);
    case kLossyM4a: return NextRate(kAacRates, rate);
    case kLossyOpus: return NextRate(kOpusRates, rate);
  }
  return rate;
}

// rate is the encoder's rate, not the source's, so EncodedRate must be called first. A source bit
// rate of zero or less means unknown and is replaced by kDefaultBitRate.
std::int64_t ChosenBitRate(LossyFormat format, std::int64_t sourceBitRate, unsigned channels, unsigned rate) {
  const std::int64_t wanted = sourceBitRate > 0 ? sourceBitRate : kDefaultBitRate;
  switch (format) {
    case kLossyMp3: {
      const bool low = rate < kMp3LowRatesBelow;
      const std::int64_t* ladder = low ? kMp3LowLadder : kMp3Ladder;
      const std::size_t steps = low ? sizeof kMp3LowLadder / sizeof *kMp3LowLadder : sizeof kMp3Ladder / sizeof *kMp3Ladder;
      for (std::size_t i = 0; i < steps; ++i) {
        // The first step at or above the wanted rate: 100000 gives 112000. A wish above the
        // ladder, such as 500000, gets its last step, 320000 or 160000.
        if (ladder[i] >= wanted) return ladder[i];
      }
      return ladder[steps - 1];
    }
    case kLossyM4a: {
      // Computed in 64 bits, multiplying first: 8 channels at 96000 Hz already pass 32 bits.
      // Stereo at 44100 Hz gives 529200, cut down to 529000; mono at 8000 Hz gives 48000, so a
      // 128000 source is held to that.
      const std::int64_t most = kAacBitsPerChannelFrame * channels * rate / kAacFrameSamples / kRateStep * kRateStep;
      const std::int64_t chosen = RoundUp(wanted, kRateStep);
      return chosen < most ? chosen : most;
    }
    case kLossyOpus: {
      const std::int64_t most = kOpusMostPerChannel * channels;
      // The floor is applied before rounding and the ceiling after it: 2500 becomes 6000, and
      // 300000 in mono becomes 256000.
      const std::int64_t chosen = RoundUp(wanted < kOpusLeast ? kOpusLeast : wanted, kRateStep);
      return chosen < most ? chosen : most;
    }
  }
  return wanted;
}

#if !QUOBREL_WITH_FFMPEG

void EncodeLossy(LossyFormat, const EncodeInput&, EncodedMedia& output) {
  output = EncodedMedia();
  output.description = kNeedsFfmpegText;
}

#else

namespace {

constexpr int kIoBufferBytes = 1 << 16;
// The frame length used when the encoder reports a frame size of 0, meaning that it takes frames
// of any length.
constexpr int kVariableFrameSamples = 1024;
// Dividing by a power of two is exact in a float for every 16-bit value: -32768 becomes -1.0 and
// 16384 becomes 0.5.
constexpr double kFloatScale = 32768.0;
constexpr std::uint32_t kFrontCover = 3;  // the FLAC picture type

// The buffer the muxer writes, with its position.
struct Sink {
  std::vector<std::uint8_t> bytes;
  // Where the next write goes. It can lie before the end, when the muxer goes back to fill in a
  // field.
  std::uint64_t position = 0;
  // Remembers that memory ran out inside a callback, so that EncodeUnguarded can still report it
  // after the muxer has finished.
  bool failed = false;
};

int WriteSink(void* opaque, std::uint8_t* buffer, int size) {
  Sink& sink = *static_cast<Sink*>(opaque);
  if (size < 0) return AVERROR(EINVAL);
  const std::size_t count = static_cast<std::size_t>(size);
  const std::size_t at = static_cast<std::size_t>(sink.position);
  // The exception must be caught here: it may not pass through FFmpeg's C code, which called this
  // function.
  try {
    // The buffer grows only when the write passes its end. With 1000 bytes held, a write of 4 at
    // position 4 replaces bytes 4 to 7 and the size stays 1000. A gap left by a seek past the end
    // is filled with zeros.
    if (sink.bytes.size() < at + count) sink.bytes.resize(at + count);
  } catch (const std::bad_alloc&) {
    sink.failed = true;
    return AVERROR(ENOMEM);
  }
  // With nothing to copy the vector may be empty and its data pointer null, which memcpy does not
  // allow.
  if (count != 0) std::memcpy(sink.bytes.data() + at, buffer, count);
  sink.position += count;
  return size;
}

std::int64_t SeekSink(void* opaque, std::int64_t offset, int whence) {
  Sink& sink = *static_cast<Sink*>(opaque);
  const std::int64_t length = static_cast<std::int64_t>(sink.bytes.size());
  // The flag can accompany any whence value and would defeat the comparisons that follow.
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return length;
  const std::int64_t base =
      whence == SEEK_CUR ? static_cast<std::int64_t>(sink.position) : whence == SEEK_END ? length : 0;
  // An unknown whence was given base 0 above and is turned away here. Unlike the decoder's seek,
  // going past the end is allowed, since the next write extends the buffer.
  if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) || base + offset < 0) return AVERROR(EINVAL);
  sink.position = static_cast<std::uint64_t>(base + offset);
  return base + offset;
}

int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// Owns the FFmpeg objects of one encoding, so each early return frees them. Members not yet
// created stay null, which the freeing calls accept.
struct Muxer {
  AVFormatContext* format = nullptr;
  AVIOContext* io = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* resampler = nullptr;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  ~Muxer() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    swr_free(&resampler);
    avcodec_free_context(&codec);
    // The format context goes before io, because its pb points there. Nothing here flushes io: in
    // EncodeUnguarded the sink is declared later and is already gone when this runs.
    avformat_free_context(format);
    // FFmpeg may have replaced the buffer since it was allocated, so the context's current pointer
    // is the one to free.
    if (io != nullptr) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

// Asked for by name, because FFmpeg can have several encoders for one codec and the default need
// not be this one.
const char* EncoderName(LossyFormat format) {
  switch (format) {
    case kLossyMp3: return "libmp3lame";
    case kLossyM4a: return "aac";
    case kLossyOpus: return "libopus";
  }
  return "";
}

// "ipod" is FFmpeg's name for the MP4 variant used for M4A files. Opus goes into Ogg for both the
// .opus and .ogg extensions.
const char* MuxerName(LossyFormat format) {
  switch (format) {
    case kLossyMp3: return "mp3";
    case kLossyM4a: return "ipod";
    case kLossyOpus: return "ogg";
  }
  return "";
}

// The encoder's sample format: 16-bit where it takes them, else float.
AVSampleFormat PickSampleFormat(const AVCodec* encoder) {
  // In order of preference, packed before planar. FFmpeg's own AAC encoder takes only planar
  // floats and so gets the last entry. FillFrame handles exactly these four formats; adding
  // another here needs a branch there.
  const AVSampleFormat preferred[] = {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_FLTP};
  for (AVSampleFormat wanted : preferred) {
    for (const AVSampleFormat* taken = encoder->sample_fmts; taken != nullptr && *taken != AV_SAMPLE_FMT_NONE; ++taken) {
      if (*taken == wanted) return wanted;
    }
  }
  return AV_SAMPLE_FMT_NONE;
}

// FLAC picture blocks store their numbers with the highest byte first: 3 is written as 0, 0, 0, 3.
void PutBig32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The cover as the base64 of a FLAC PICTURE block, as Ogg's comments hold it.
std::string PictureComment(const EncodeInput& input) {
  // The order of the fields is fixed by the FLAC format: type, MIME length and text, description
  // length, four picture figures, data length, data. With "image/png" the fields before the data
  // take 41 bytes.
  std::vector<std::uint8_t> block;
  PutBig32(block, kFrontCover);
  PutBig32(block, static_cast<std::uint32_t>(input.coverMime.size()));
  block.insert(block.end(), input.coverMime.begin(), input.coverMime.end());
  PutBig32(block, 0);  // no description
  for (int field = 0; field < 4; ++field) PutBig32(block, 0);  // width, height, depth, colours: unknown
  PutBig32(block, static_cast<std::uint32_t>(input.cover.size()));
  block.insert(block.end(), input.cover.begin(), input.cover.end());
  // AV_BASE64_SIZE counts the closing zero byte that av_base64_encode writes; the resize to strlen
  // below removes it, so it does not end up in the text.
  std::string text(static_cast<std::size_t>(AV_BASE64_SIZE(block.size())), '\0');
  av_base64_encode(&text[0], static_cast<int>(text.size()), block.data(), static_cast<int>(block.size()));
  text.resize(std::strlen(text.c_str()));
  return text;
}

// The MIME type must match exactly. For any other type the result is NONE, and an MP3 or M4A file
// is then written without a cover; the Opus path does not ask this function.
AVCodecID PictureCodec(const std::string& mime) {
  if (mime == "image/jpeg") return AV_CODEC_ID_MJPEG;
  if (mime == "image/png") return AV_CODEC_ID_PNG;
  if (mime == "image/bmp") return AV_CODEC_ID_BMP;
  return AV_CODEC_ID_NONE;
}

// The samples to encode: the source's 16-bit ones, or resampled floats.
struct Feed {
  // Exactly one of the two pointers is set, and both are borrowed. FillFrame takes resampled when
  // it is not null, else samples.
  const std::int16_t* samples = nullptr;
  const float* resampled = nullptr;
  std::uint64_t frames = 0;
  unsigned channels = 0;
};

// Copies count frames, starting at frame first of the feed, into a frame whose format is set and
// whose buffers are allocated.
void FillFrame(const Feed& feed, std::uint64_t first, int count, AVFrame* frame) {
  const AVSampleFormat format = static_cast<AVSampleFormat>(frame->format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const bool floats = av_get_packed_sample_fmt(format) == AV_SAMPLE_FMT_FLT;
  const unsigned channels = feed.channels;
  for (unsigned channel = 0; channel < channels; ++channel) {
    std::uint8_t* plane = frame->extended_data[planar ? channel : 0];
    const std::size_t step = planar ? 1 : channels;
    const std::size_t offset = planar ? 0 : channel;
    for (int i = 0; i < count; ++i) {
      // The feed is interleaved in both forms. For stereo, first 1024, i 2 and channel 1, the
      // source index is 1026 * 2 + 1 = 2053; it goes to index 2 of plane 1, or to index 5 of a
      // packed frame.
      const std::size_t from = static_cast<std::size_t>((first + static_cast<std::uint64_t>(i)) * channels + channel);
      const std::size_t to = offset + static_cast<std::size_t>(i) * step;
      if (floats) {
        reinterpret_cast<float*>(plane)[to] = feed.resampled != nullptr
                                                  ? feed.resampled[from]
                                                  : static_cast<float>(feed.samples[from] / kFloatScale);
      } else {
        // Resampled floats come down to 16 bits by the sample rule; source samples are copied
        // unchanged.
        reinterpret_cast<std::int16_t*>(plane)[to] =
            feed.resampled != nullptr ? FloatTo16(static_cast<double>(feed.resampled[from])) : feed.samples[from];
      }
    }
  }
}

// Returns false so that callers can write "return Fail(...)". The bytes are cleared, while a rate
// and bit rate already chosen stay in output.
bool Fail(EncodedMedia& output, const std::string& why) {
  output.encoded = false;
  output.description = why;
  output.bytes.clear();
  return false;
}

// Every packet the encoder has ready, into the muxer.
bool DrainPackets(Muxer& muxer, AVStream* stream) {
  while (true) {
    const int received = avcodec_receive_packet(muxer.codec, muxer.packet);
    // Both answers mean that nothing more is ready: the encoder wants another frame, or it has
    // been flushed to its end. Neither is an error.
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return true;
    if (received < 0) return false;
    // The encoder counts in samples, but the muxer may have changed the stream's time base when it
    // wrote the header, so each packet's times and duration are converted.
    av_packet_rescale_ts(muxer.packet, muxer.codec->time_base, stream->time_base);
    muxer.packet->stream_index = stream->index;
    // The muxer takes over the packet's reference and leaves the packet blank, ready for the next
    // round.
    if (av_interleaved_write_frame(muxer.format, muxer.packet) < 0) return false;
  }
}

bool Resample(Muxer& muxer, const EncodeInput& input, unsigned rate, std::vector<float>& out, std::uint64_t& frames) {
  AVChannelLayout layout;
  av_channel_layout_default(&layout, static_cast<int>(input.channels));
  // The layout is the same on both sides, so only the rate and the sample format change and no
  // channels are mixed.
  const int made = swr_alloc_set_opts2(&muxer.resampler, &layout, AV_SAMPLE_FMT_FLT, static_cast<int>(rate), &layout,
                                       AV_SAMPLE_FMT_S16, static_cast<int>(input.rate), 0, nullptr);
  av_channel_layout_uninit(&layout);
  if (made < 0 || swr_init(muxer.resampler) < 0) return false;
  // An upper estimate plus a margin, for both the conversion and the flush below. The cast relies
  // on EncodeUnguarded having limited input.frames to INT32_MAX.
  const std::int64_t most = swr_get_out_samples(muxer.resampler, static_cast<int>(input.frames)) + 1024;
  if (most <= 0) return false;
  out.resize(static_cast<std::size_t>(most) * input.channels);
  std::uint8_t* to[] = {reinterpret_cast<std::uint8_t*>(out.data())};
  const std::uint8_t* from[] = {reinterpret_cast<const std::uint8_t*>(input.samples)};
  const int converted = swr_convert(muxer.resampler, to, static_cast<int>(most), from, static_cast<int>(input.frames));
  if (converted < 0) return false;
  // The flushed samples go directly behind the converted ones; the offset is in floats, hence the
  // factor of channels.
  std::uint8_t* rest[] = {reinterpret_cast<std::uint8_t*>(out.data() + static_cast<std::size_t>(converted) * input.channels)};
  // A null input makes the resampler give out what its filter still holds. Without this call the
  // end of the recording would be missing.
  const int flushed = swr_convert(muxer.resampler, rest, static_cast<int>(most - converted), nullptr, 0);
  if (flushed < 0) return false;
  frames = static_cast<std::uint64_t>(converted) + static_cast<std::uint64_t>(flushed);
  // Cuts the estimate down to what was really written, so that no unused zeros are encoded.
  out.resize(static_cast<std::size_t>(frames) * input.channels);
  return true;
}

bool EncodeUnguarded(LossyFormat format, const EncodeInput& input, EncodedMedia& output) {
  av_log_set_level(AV_LOG_QUIET);
  if (input.channels == 0 || input.rate == 0 || input.samples == nullptr) return Fail(output, "there is no audio");
  if (input.channels > (format == kLossyMp3 ? kMp3MostChannels : kMostChannels)) {
    return Fail(output, format == kLossyMp3 ? "MP3 holds at most 2 channels" : "this format holds at most 8 channels");
  }
  // FFmpeg's calls take sample counts as int, as the cast in Resample shows.
  if (input.frames > static_cast<std::uint64_t>(INT32_MAX)) return Fail(output, "the audio is too long to encode");
  const AVCodec* encoder = avcodec_find_encoder_by_name(EncoderName(format));
  if (encoder == nullptr) return Fail(output, std::string("this build of FFmpeg has no ") + EncoderName(format) + " encoder");
  Muxer muxer;
  Sink sink;
  if (muxer.frame == nullptr || muxer.packet == nullptr) return Fail(output, "out of memory");
  if (avformat_alloc_output_context2(&muxer.format, nullptr, MuxerName(format), nullptr) < 0) {
    return Fail(output, "the container cannot be written by this build of FFmpeg");
  }
  std::uint8_t* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
  if (buffer == nullptr) return Fail(output, "out of memory");
  // The 1 makes the context writable. On success it owns the buffer; on failure the buffer is
  // freed by hand below.
  muxer.io = avio_alloc_context(buffer, kIoBufferBytes, 1, &sink, nullptr, WriteSink, SeekSink);
  if (muxer.io == nullptr) {
    av_free(buffer);
    return Fail(output, "out of memory");
  }
  muxer.format->pb = muxer.io;
  muxer.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  muxer.format->io_open = RefuseNestedOpen;

  const unsigned rate = EncodedRate(format, input.rate);
  output.rate = rate;
  // Uses the encoder's rate found just above, since the MP3 ladder and the AAC ceiling depend on
  // it.
  output.bitRate = ChosenBitRate(format, input.sourceBitRate, input.channels, rate);
  muxer.codec = avcodec_alloc_context3(encoder);
  AVStream* stream = avformat_new_stream(muxer.format, nullptr);
  if (muxer.codec == nullptr || stream == nullptr) return Fail(output, "out of memory");
  muxer.codec->sample_fmt = PickSampleFormat(encoder);
  if (muxer.codec->sample_fmt == AV_SAMPLE_FMT_NONE) return Fail(output, "the encoder takes no sample format known here");
  muxer.codec->sample_rate = static_cast<int>(rate);
  av_channel_layout_default(&muxer.codec->ch_layout, static_cast<int>(input.channels));
  muxer.codec->bit_rate = output.bitRate;
  // One tick is one sample, so a frame's time below is simply the index of its first sample.
  muxer.codec->time_base = AVRational{1, static_cast<int>(rate)};
  // MP4 keeps the codec's setup data in its header and not in the packets. The flag must be set
  // before the encoder is opened, which is when that data is made.
  if ((muxer.format->oformat->flags & AVFMT_GLOBALHEADER) != 0) muxer.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(muxer.codec, encoder, nullptr) < 0) return Fail(output, "the encoder refused the audio's format");
  // Copied after the encoder is opened, because only then are its frame size, delay and setup data
  // known.
  if (avcodec_parameters_from_context(stream->codecpar, muxer.codec) < 0) return Fail(output, "out of memory");
  stream->time_base = muxer.codec->time_base;

  // Tags: the container's own (the Ogg muxer writes the stream's comments).
  AVDictionary** tags = format == kLossyOpus ? &stream->metadata : &muxer.format->metadata;
  // With flags of 0 a later tag replaces an earlier one with the same key. The dictionary copies
  // both strings.
  for (const MediaTag& tag : input.tags) av_dict_set(tags, tag.key.c_str(), tag.value.c_str(), 0);
  AVStream* picture = nullptr;
  const AVCodecID pictureCodec = PictureCodec(input.coverMime);
  if (!input.cover.empty() && format == kLossyOpus) {
    av_dict_set(tags, "METADATA_BLOCK_PICTURE", PictureComment(input).c_str(), 0);
  } else if (!input.cover.empty() && pictureCodec != AV_CODEC_ID_NONE) {
    // Created after the audio stream. Both must exist before the header is written, as must the
    // tags.
    picture = avformat_new_stream(muxer.format, nullptr);
    if (picture == nullptr) return Fail(output, "out of memory");
    picture->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    picture->codecpar->codec_id = pictureCodec;
    picture->disposition = AV_DISPOSITION_ATTACHED_PIC;
    // Neither APIC nor covr records the picture's size; the muxers only
    // ask that one be set.
    picture->codecpar->width = 1;
    picture->codecpar->height = 1;
    picture->time_base = AVRational{1, 1};
  }
  if (avformat_write_header(muxer.format, nullptr) < 0) return Fail(output, "the container's header could not be written");
  if (picture != nullptr) {
    // The shared packet is borrowed for the cover, before any audio is encoded. Writing it leaves
    // it blank again for DrainPackets.
    if (av_new_packet(muxer.packet, static_cast<int>(input.cover.size())) < 0) return Fail(output, "out of memory");
    std::memcpy(muxer.packet->data, input.cover.data(), input.cover.size());
    muxer.packet->stream_index = picture->index;
    muxer.packet->flags |= AV_PKT_FLAG_KEY;
    muxer.packet->pts = 0;
    muxer.packet->dts = 0;
    if (av_interleaved_write_frame(muxer.format, muxer.packet) < 0) return Fail(output, "the cover could not be written");
  }

  Feed feed;
  feed.channels = input.channels;
  std::vector<float> resampled;
  // At an unchanged rate the source's samples are used directly, without passing through the
  // resampler.
  if (rate != input.rate) {
    if (!Resample(muxer, input, rate, resampled, feed.frames)) return Fail(output, "the audio could not be resampled");
    feed.resampled = resampled.data();
  } else {
    feed.samples = input.samples;
    feed.frames = input.frames;
  }
  const int frameSamples = muxer.codec->frame_size > 0 ? muxer.codec->frame_size : kVariableFrameSamples;
  // The last frame may be shorter: 2500 frames at a frame size of 1152 go out as 1152, 1152 and
  // 196. With no frames the loop is skipped, but the encoder is still flushed and the file
  // finished.
  for (std::uint64_t first = 0; first < feed.frames; first += static_cast<std::uint64_t>(frameSamples)) {
    const std::uint64_t left = feed.frames - first;
    const int count = left < static_cast<std::uint64_t>(frameSamples) ? static_cast<int>(left) : frameSamples;
    // Each round gets new buffers, as the encoder may still hold a reference to the earlier ones.
    // This also clears the fields, so they are all set again below.
    av_frame_unref(muxer.frame);
    muxer.frame->format = muxer.codec->sample_fmt;
    muxer.frame->sample_rate = muxer.codec->sample_rate;
    muxer.frame->nb_samples = count;
    if (av_channel_layout_copy(&muxer.frame->ch_layout, &muxer.codec->ch_layout) < 0 ||
        av_frame_get_buffer(muxer.frame, 0) < 0) {
      return Fail(output, "out of memory");
    }
    FillFrame(feed, first, count, muxer.frame);
    muxer.frame->pts = static_cast<std::int64_t>(first);
    // Packets are taken out after each frame; left inside, they would in time make the encoder
    // refuse further input.
    if (avcodec_send_frame(muxer.codec, muxer.frame) < 0 || !DrainPackets(muxer, stream)) {
      return Fail(output, "the encoder failed");
    }
  }
  // The null frame ends the input. The encoder then gives out the packets it held back, which must
  // reach the muxer before the trailer.
  if (avcodec_send_frame(muxer.codec, nullptr) < 0 || !DrainPackets(muxer, stream)) {
    return Fail(output, "the encoder failed");
  }
  if (av_write_trailer(muxer.format) < 0) return Fail(output, "the container could not be finished");
  // Up to 64 KiB can still sit in the context's buffer. They must be in the sink before its bytes
  // are handed over.
  avio_flush(muxer.io);
  if (sink.failed || muxer.io->error < 0) return Fail(output, "out of memory");
  output.bytes.swap(sink.bytes);
  output.encoded = true;
  return true;
}

}  // namespace

void EncodeLossy(LossyFormat format, const EncodeInput& input, EncodedMedia& output) {
  output = EncodedMedia();
  try {
    // The result is not needed here, as output already holds either the bytes or the reason.
    // Memory failures in the vectors and strings arrive as exceptions; those of FFmpeg come as
    // return values and are handled inside.
    EncodeUnguarded(format, input, output);
  } catch (const std::bad_alloc&) {
    Fail(output, "out of memory");
  }
}

#endif  // QUOBREL_WITH_FFMPEG
