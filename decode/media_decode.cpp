// SPDX-License-Identifier: MIT
// The decoding route over FFmpeg's libraries. The run's reader sits behind
// an AVIOContext whose read and seek callbacks stay inside the file's
// length; the container is probed from the bytes alone (no name, so no
// extension hints), checked against the list, then opened with the same
// list as FFmpeg's own format whitelist, an empty protocol whitelist and an
// io_open that refuses every nested open. Packets of the chosen stream go
// to its decoder in order; every decoded frame is converted by the sample
// rule as it comes (planar or packed, by FFmpeg's sample format) and
// appended to the interleaved 16-bit samples. Errors of the decoder on one
// packet skip that packet; a demuxer error ends the input, as for the
// ffmpeg command. Everything FFmpeg allocates is freed on every path by the
// owners below. Without FFmpeg only the texts remain.
#include "decode/media_decode.h"

#include <cctype>
#include <cstring>
#include <exception>
#include <new>

#include "samples/sample_encoding.h"

#if QUOBREL_WITH_FFMPEG
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
}
#endif

namespace {

#if QUOBREL_WITH_FFMPEG
// Tags that describe the container or its writing, not the recording.
constexpr const char* const kTechnicalTags[] = {
    "encoder", "major_brand", "minor_version", "compatible_brands", "handler_name", "vendor_id",
    "duration", "itunsmpb", "itunnorm", "language", "encoded_by", "creation_time", "timecode"};

// Codec names people know, by FFmpeg's name; others use FFmpeg's long name.
struct CodecWords {
  // Matched with strcmp against the codec descriptor's name in CodecWordsFor, so the spelling and
  // case must be exactly FFmpeg's.
  const char* id;
  const char* words;
};
// CodecWordsFor returns the first match. Several ids may share the same words, as both wmav1 and
// wmav2 read "WMA"; the exact id is still kept in media.codecId.
constexpr CodecWords kCodecWords[] = {
    {"aac", "AAC"},          {"mp3", "MP3"},         {"mp2", "MP2"},         {"opus", "Opus"},
    {"vorbis", "Vorbis"},    {"wmav1", "WMA"},       {"wmav2", "WMA"},       {"wmapro", "WMA Pro"},
    {"wmavoice", "WMA Voice"}, {"wmalossless", "WMA Lossless"}, {"alac", "ALAC"}, {"ape", "APE"},
    {"wavpack", "WavPack"},  {"tta", "TTA"},         {"flac", "FLAC"},       {"ac3", "AC-3"},
    {"eac3", "E-AC-3"},      {"dts", "DTS"},         {"amr_nb", "AMR-NB"},   {"amr_wb", "AMR-WB"},
    {"speex", "Speex"},      {"gsm", "GSM"},         {"gsm_ms", "GSM"},      {"truehd", "TrueHD"},
};
#endif

// The encoders a lossy source's extension names (so the message can offer it).
constexpr const char* const kLossyOutputExtensions[] = {"mp3", "m4a", "opus", "ogg"};

// The cast to unsigned char matters: std::tolower is undefined for negative values, and bytes of
// UTF-8 text above 127 are negative where char is signed.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string MediaRefusalText(const DecodedMedia& media) {
  switch (media.verdict) {
    case kDecoded: return std::string();
    case kDecodeNotBuilt: return media.description + "; " + kNeedsFfmpegText;
    case kDecodeUnknownFormat:
    case kDecodeRefusedFormat:
    case kDecodeNoAudio:
    case kDecodeDamaged:
    case kDecodeTooLong:
    case kDecodeOverBudget:
    case kDecodeReadFailed: break;
  }
  return media.description;
}

std::string NotInPlaceText(const std::string& fileName, const DecodedMedia& media) {
  const std::size_t slash = fileName.find_last_of("/\\");
  const std::size_t dot = fileName.rfind('.');
  // The dot must come after the last slash and not directly behind it. In "take.v2/memo" the dot
  // is at 4 and the slash at 7, so there is no extension and the whole name becomes the stem,
  // giving "take.v2/memo.wav". In "dir/.memo" the dot directly follows the slash and also does not
  // count.
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  const std::string stem = hasExtension ? fileName.substr(0, dot) : fileName;
  const std::string extension = hasExtension ? Lower(fileName.substr(dot + 1)) : std::string();
  std::string others = ".flac";
  if (media.lossy) {
    // A lossy output is offered only if it is the source's own kind: "Memo.MP3" yields ".flac,
    // .mp3", since the extension was lowered first, while a .wma source is offered only .flac.
    for (const char* lossy : kLossyOutputExtensions) {
      if (extension == lossy) others += ", ." + extension;
    }
  }
  return fileName + " is " + media.codecName + " audio (" + (media.lossy ? "lossy" : "lossless, compressed") +
         "); cleaning it in place would encode it again. Clean it into a new file: quobrel " + fileName + " " +
         stem + ".wav (or " + others + ")";
}

#if !QUOBREL_WITH_FFMPEG

bool MediaDecodingBuilt() { return false; }

// The reader is never called in this build. The description is only half of the message;
// MediaRefusalText adds kNeedsFfmpegText to it for this verdict.
void DecodeMedia(const WavByteReader&, const DecodeLimits&, DecodedMedia& media) {
  media = DecodedMedia();
  media.verdict = kDecodeNotBuilt;
  media.description = "a compressed or foreign audio file";
}

#else

namespace {

constexpr int kIoBufferBytes = 1 << 16;
// A decoder that keeps failing while it gives out its last frames is given up on.
constexpr unsigned kMostDrainErrors = 64;
// The most decoded bytes reserved ahead for each byte of the file (Opus at
// 6 kbit/s gives 128 times its size as 48 kHz 16-bit audio), and the frames
// added for a decoder's padding.
constexpr std::uint64_t kMostSampleBytesPerFileByte = 128;
constexpr std::uint64_t kReserveExtraFrames = 8192;

// The reader behind FFmpeg's I/O context: a position inside the file.
struct ReaderCursor {
  // Borrowed from the caller. The cursor and the reader must both outlive the I/O context, which
  // calls back through them.
  const WavByteReader* reader = nullptr;
  std::uint64_t position = 0;
  // Set by a failed read and never cleared. FFmpeg may turn a read error into another error or
  // ignore it, so the code below tests this flag to tell an unreadable file from a damaged one.
  bool failed = false;
};

int ReadPacket(void* opaque, std::uint8_t* buffer, int size) {
  ReaderCursor& cursor = *static_cast<ReaderCursor*>(opaque);
  const std::uint64_t length = cursor.reader->length;
  if (size <= 0) return 0;
  // The end is reported as AVERROR_EOF, not as 0 bytes, which FFmpeg does not take as the end of a
  // stream.
  if (cursor.position >= length) return AVERROR_EOF;
  const std::uint64_t left = length - cursor.position;
  const std::uint64_t wanted = static_cast<std::uint64_t>(size);
  // The count is cut to what the file still holds. With a length of 100000, a position of 65536
  // and a request for 65536 bytes, 34464 are read and the next call reports the end.
  const std::size_t count = static_cast<std::size_t>(left < wanted ? left : wanted);
  if (!cursor.reader->read(cursor.reader->context, cursor.position, buffer, count)) {
    cursor.failed = true;
    return AVERROR(EIO);
  }
  // The position moves only after a successful read, so after a failure it still names the first
  // byte not delivered.
  cursor.position += count;
  return static_cast<int>(count);
}

std::int64_t SeekTo(void* opaque, std::int64_t offset, int whence) {
  ReaderCursor& cursor = *static_cast<ReaderCursor*>(opaque);
  const std::int64_t length = static_cast<std::int64_t>(cursor.reader->length);
  // FFmpeg may add this flag to any whence value; left in, it would make the comparisons below
  // miss.
  whence &= ~AVSEEK_FORCE;
  // A question about the size, not a move: the position stays as it is.
  if (whence == AVSEEK_SIZE) return length;
  std::int64_t base = 0;
  if (whence == SEEK_CUR) {
    base = static_cast<std::int64_t>(cursor.position);
  } else if (whence == SEEK_END) {
    base = length;
  } else if (whence != SEEK_SET) {
    return AVERROR(EINVAL);
  }
  // Offsets past either end of the file are refused before they can overflow.
  if ((offset > 0 && base > length - offset) || (offset < 0 && base < -offset)) return AVERROR(EINVAL);
  // The position is now between 0 and the length, both included. With a length of 1000, SEEK_END
  // and -128 give 872; a seek to 1000 itself is accepted, and the next read reports the end.
  cursor.position = static_cast<std::uint64_t>(base + offset);
  return base + offset;
}

// Every file or address a demuxer would open on its own is refused.
int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// Owners of what FFmpeg allocates.
struct IoOwner {
  AVIOContext* io = nullptr;
  ~IoOwner() {
    // The buffer is freed through the context and not through the pointer first allocated, because
    // FFmpeg may have replaced it, for example while probing.
    if (io != nullptr) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatOwner {
  AVFormatContext* format = nullptr;
  // Selects the way of freeing: a context that was only allocated must not go through
  // avformat_close_input, which is for opened inputs. DecodeMediaUnguarded sets it once the open
  // has succeeded.
  bool opened = false;
  ~FormatOwner() {
    if (opened) {
      avformat_close_input(&format);
    } else {
      avformat_free_context(format);
    }
  }
};
struct CodecOwner {
  // May stay null when allocation fails; avcodec_free_context accepts that.
  AVCodecContext* codec = nullptr;
  ~CodecOwner() { avcodec_free_context(&codec); }
};
struct PacketOwner {
  // The allocation can fail and leave null here, as in FrameOwner. DecodeOpened checks both before
  // its loop.
  AVPacket* packet = av_packet_alloc();
  ~PacketOwner() { av_packet_free(&packet); }
};
struct FrameOwner {
  AVFrame* frame = av_frame_alloc();
  ~FrameOwner() { av_frame_free(&frame); }
};
struct DictionaryOwner {
  AVDictionary* dictionary = nullptr;
  ~DictionaryOwner() { av_dict_free(&dictionary); }
};

// Drops the samples decoded so far and gives back their memory, so a refusal part-way through
// never leaves partial audio. The container, codec, tags and cover found before the refusal stay
// in media.
void Refuse(DecodedMedia& media, DecodeVerdict verdict, const std::string& description) {
  media.verdict = verdict;
  media.description = description;
  media.samples.clear();
  media.samples.shrink_to_fit();
  media.frames = 0;
}

// One FFmpeg demuxer can carry several names separated by commas: "matroska,webm" gives
// "matroska", which is the form kDecodeContainers lists.
std::string FirstName(const char* names) {
  const char* comma = std::strchr(names, ',');
  return comma == nullptr ? std::string(names) : std::string(names, static_cast<std::size_t>(comma - names));
}

bool ContainerListed(const std::string& name) {
  for (const char* listed : kDecodeContainers) {
    if (name == listed) return true;
  }
  return false;
}

// Joins the same table that ContainerListed searches, as "mp3,mov,ogg,...", so our check and
// FFmpeg's cannot drift apart.
std::string ContainerWhitelist() {
  std::string list;
  for (const char* listed : kDecodeContainers) list += (list.empty() ? "" : ",") + std::string(listed);
  return list;
}

// Prefers the table's words, then FFmpeg's long name, then its short name. A codec without a
// descriptor is "unknown".
std::string CodecWordsFor(const AVCodecDescriptor* descriptor) {
  if (descriptor == nullptr) return "unknown";
  for (const CodecWords& known : kCodecWords) {
    if (std::strcmp(descriptor->name, known.id) == 0) return known.words;
  }
  return descriptor->long_name != nullptr ? descriptor->long_name : descriptor->name;
}

// The key must already be in lower case, as the table is; AddTags lowers it first.
bool IsTechnical(const std::string& key) {
  for (const char* technical : kTechnicalTags) {
    if (key == technical) return true;
  }
  return false;
}

// Takes the mark's hex text out of a tag's value (with the space before it).
std::string TakeMark(std::string& value) {
  const std::size_t at = value.find(kMarkTagPrefix);
  if (at == std::string::npos) return std::string();
  const std::string mark = value.substr(at + std::strlen(kMarkTagPrefix));
  value.erase(at > 0 && value[at - 1] == ' ' ? at - 1 : at);
  return mark;
}

void AddTags(const AVDictionary* dictionary, DecodedMedia& media) {
  std::vector<MediaTag>& tags = media.tags;
  const AVDictionaryEntry* entry = nullptr;
  while ((entry = av_dict_get(dictionary, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    const std::string key = Lower(entry->key);
    std::string value = entry->value;
    if (key == kMarkTagKey) {
      if (media.markText.empty()) media.markText = value;
      continue;
    }
    if (key == kMarkHostTag) {
      const std::string mark = TakeMark(value);
      if (media.markText.empty()) media.markText = mark;
      if (value.empty()) continue;
    }
    if (IsTechnical(key) || key.empty()) continue;
    bool known = false;
    for (const MediaTag& tag : tags) known = known || tag.key == key;
    if (!known) tags.push_back(MediaTag{key, value});
  }
}

// Works from the codec of the picture stream, not from the picture's bytes. An unlisted codec
// still gives a cover, under the generic type.
const char* PictureMime(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_MJPEG: return "image/jpeg";
    case AV_CODEC_ID_PNG: return "image/png";
    case AV_CODEC_ID_GIF: return "image/gif";
    case AV_CODEC_ID_BMP: return "image/bmp";
    case AV_CODEC_ID_WEBP: return "image/webp";
    default: return "application/octet-stream";
  }
}

void ReadCover(const AVFormatContext* format, DecodedMedia& media) {
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    // A stream marked as a picture but holding no bytes is passed over, so a later one can still
    // supply the cover.
    if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0 || stream->attached_pic.size <= 0) continue;
    const std::uint8_t* bytes = stream->attached_pic.data;
    // The bytes are copied because the packet belongs to the format context, which is freed before
    // the caller sees the result.
    media.cover.assign(bytes, bytes + stream->attached_pic.size);
    media.coverMime = PictureMime(stream->codecpar->codec_id);
    return;
  }
}

// The frames the container says the audio holds at rate, with room for a
// decoder's padding; 0 when it says nothing, or more than the limit or
// than a file of its length could hold (kMostSampleBytesPerFileByte: a
// header may lie).
std::uint64_t ExpectedFrames(const AVFormatContext* format, const AVStream* stream, std::uint64_t fileLength,
                             const DecodeLimits& limits, unsigned rate, unsigned channels) {
  if (rate == 0 || channels == 0) return 0;
  std::int64_t frames = 0;
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    frames = av_rescale_q(stream->duration, stream->time_base, AVRational{1, static_cast<int>(rate)});
  } else if (format->duration > 0) {
    frames = av_rescale(format->duration, rate, AV_TIME_BASE);
  }
  if (frames <= 0 || static_cast<std::uint64_t>(frames) > limits.maxFrames) return 0;
  const std::uint64_t expected =
      static_cast<std::uint64_t>(frames) + static_cast<std::uint64_t>(frames) / 64 + kReserveExtraFrames;
  const std::uint64_t most = fileLength * kMostSampleBytesPerFileByte / sizeof(std::int16_t) / channels;
  return expected <= most ? expected : 0;
}

// Room for the samples the container says the audio holds, so that they
// are not moved as they grow; a reservation that fails is simply not made.
void ReserveSamples(const AVFormatContext* format, const AVStream* stream, std::uint64_t fileLength,
                    const DecodeLimits& limits, DecodedMedia& media) {
  const std::uint64_t frames = ExpectedFrames(format, stream, fileLength, limits, media.rate, media.channels);
  if (frames == 0) return;
  try {
    media.samples.reserve(static_cast<std::size_t>(frames * media.channels));
  } catch (const std::exception&) {
    // No room at once: the samples grow as they come.
  }
}

bool Fits(const DecodeLimits& limits, std::uint64_t frames, unsigned channels, unsigned rate) {
  return limits.fits == nullptr || limits.fits(limits.fitsContext, frames, channels, rate);
}

// Refused for the caller's memory, by the headers' length (0: as decoded).
void RefuseOverBudget(DecodedMedia& media, std::uint64_t expectedFrames) {
  Refuse(media, kDecodeOverBudget, "a file whose audio would not fit in the memory available");
  media.expectedFrames = expectedFrames;
}

// One decoded frame's samples, by the rule, appended in interleaved order.
bool AppendFrame(const AVFrame* frame, unsigned channels, DecodedMedia& media) {
  const AVSampleFormat format = static_cast<AVSampleFormat>(frame->format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const std::size_t count = static_cast<std::size_t>(frame->nb_samples);
  const std::size_t start = media.samples.size();
  // Room for the whole frame is made first, and each channel then fills every channels-th slot. In
  // stereo, channel 1 of a planar frame goes from plane 1, sample i, to slot 1 + 2i; in a packed
  // frame it comes from plane 0, sample 1 + 2i.
  media.samples.resize(start + count * channels);
  std::int16_t* out = media.samples.data() + start;
  for (unsigned channel = 0; channel < channels; ++channel) {
    // extended_data holds all the planes; the frame's data array has room for only 8, too few for
    // planar audio with more channels.
    const std::uint8_t* plane = frame->extended_data[planar ? channel : 0];
    const std::size_t step = planar ? 1 : channels;
    const std::size_t first = planar ? 0 : channel;
    std::int16_t* to = out + channel;
    // Planar and packed variants share a case, because step and first already account for the
    // layout.
    switch (av_get_packed_sample_fmt(format)) {
      case AV_SAMPLE_FMT_U8:
        for (std::size_t i = 0; i < count; ++i) {
          // Unsigned 8-bit audio has its zero at 128, so 0, 128 and 255 become -128, 0 and 127
          // before the rule is applied.
          to[i * channels] = IntegerTo16(static_cast<std::int32_t>(plane[first + i * step]) - 128, 8);
        }
        break;
      case AV_SAMPLE_FMT_S16: {
        const std::int16_t* in = reinterpret_cast<const std::int16_t*>(plane);
        for (std::size_t i = 0; i < count; ++i) to[i * channels] = in[first + i * step];
        break;
      }
      case AV_SAMPLE_FMT_S32: {
        const std::int32_t* in = reinterpret_cast<const std::int32_t*>(plane);
        for (std::size_t i = 0; i < count; ++i) to[i * channels] = IntegerTo16(in[first + i * step], 32);
        break;
      }
      case AV_SAMPLE_FMT_FLT: {
        const float* in = reinterpret_cast<const float*>(plane);
        for (std::size_t i = 0; i < count; ++i) to[i * channels] = FloatTo16(static_cast<double>(in[first + i * step]));
        break;
      }
      case AV_SAMPLE_FMT_DBL: {
        const double* in = reinterpret_cast<const double*>(plane);
        for (std::size_t i = 0; i < count; ++i) to[i * channels] = FloatTo16(in[first + i * step]);
        break;
      }
      // The samples have already been enlarged at this point; the caller must refuse the file,
      // which clears them.
      default: return false;  // 64-bit integers: no decoder in use gives them
    }
  }
  return true;
}

// The demuxer's choice of format from the bytes alone.
const AVInputFormat* Probe(AVIOContext* io) {
  const AVInputFormat* format = nullptr;
  // The empty name gives the probe no extension to go by. A null result covers both failed reads
  // and unknown content; the caller separates them by cursor.failed.
  if (av_probe_input_buffer2(io, &format, "", nullptr, 0, 0) < 0) return nullptr;
  return format;
}

// The end of the stream: the audio's average bit rate from its packets'
// bytes (the stream's own figure where none were counted).
void Finish(const AVStream* stream, std::uint64_t packetBytes, DecodedMedia& media) {
  // Having at least one frame also means that media.rate is set and not zero, since both come from
  // the first frame, so the division below is defined.
  if (media.frames == 0) return Refuse(media, kDecodeDamaged, "a file with no audio that can be decoded");
  media.bitRate = stream->codecpar->bit_rate;
  if (packetBytes != 0) {
    const double seconds = static_cast<double>(media.frames) / static_cast<double>(media.rate);
    // Bytes times 8 over the decoded length: 160000 bytes and 480000 frames at 48000 Hz make 10
    // seconds, so 128000 bits per second.
    media.bitRate = static_cast<std::int64_t>(static_cast<double>(packetBytes) * 8.0 / seconds);
  }
  media.verdict = kDecoded;
}

void DecodeOpened(AVFormatContext* format, const DecodeLimits& limits, const ReaderCursor& cursor,
                  DecodedMedia& media) {
  // As the ffmpeg command: a failure to learn every stream's parameters is
  // not fatal; the best audio stream may still decode.
  avformat_find_stream_info(format, nullptr);
  if (cursor.failed) return Refuse(media, kDecodeReadFailed, "a file that could not be read");
  const AVCodec* decoder = nullptr;
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (index == AVERROR_DECODER_NOT_FOUND) {
    return Refuse(media, kDecodeNoAudio, "a file whose audio codec this build of FFmpeg cannot decode");
  }
  if (index < 0 || decoder == nullptr) return Refuse(media, kDecodeNoAudio, "a file with no audio stream");
  const AVStream* stream = format->streams[index];
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(stream->codecpar->codec_id);
  media.codecId = descriptor != nullptr ? descriptor->name : "unknown";
  media.codecName = CodecWordsFor(descriptor);
  media.lossy = descriptor == nullptr || ((descriptor->props & AV_CODEC_PROP_LOSSLESS) == 0 &&
                                          (descriptor->props & AV_CODEC_PROP_LOSSY) != 0);
  AddTags(format->metadata, media);
  AddTags(stream->metadata, media);
  ReadCover(format, media);
  if (limits.headersOnly) {
    media.rate = static_cast<unsigned>(stream->codecpar->sample_rate);
    media.channels = static_cast<unsigned>(stream->codecpar->ch_layout.nb_channels);
    media.bitRate = stream->codecpar->bit_rate;
    media.verdict = kDecoded;
    return;
  }

  // A recording whose length the headers give is sized before any of it
  // is decoded.
  const unsigned headerChannels = static_cast<unsigned>(stream->codecpar->ch_layout.nb_channels);
  const unsigned headerRate = static_cast<unsigned>(stream->codecpar->sample_rate);
  const std::uint64_t expected =
      ExpectedFrames(format, stream, cursor.reader->length, limits, headerRate, headerChannels);
  if (expected != 0 && !Fits(limits, expected, headerChannels, headerRate)) {
    media.channels = headerChannels;
    media.rate = headerRate;
    return RefuseOverBudget(media, expected);
  }

  CodecOwner codec;
  codec.codec = avcodec_alloc_context3(decoder);
  if (codec.codec == nullptr || avcodec_parameters_to_context(codec.codec, stream->codecpar) < 0) {
    return Refuse(media, kDecodeDamaged, "a file whose audio decoder could not be set up");
  }
  codec.codec->pkt_timebase = stream->time_base;
  if (avcodec_open2(codec.codec, decoder, nullptr) < 0) {
    return Refuse(media, kDecodeDamaged, "a file whose " + media.codecName + " audio cannot be decoded");
  }

  PacketOwner packet;
  FrameOwner frame;
  if (packet.packet == nullptr || frame.frame == nullptr) return Refuse(media, kDecodeDamaged, "out of memory");
  std::uint64_t packetBytes = 0;
  bool draining = false;
  unsigned drainErrors = 0;
  while (true) {
    if (!draining) {
      const int read = av_read_frame(format, packet.packet);
      if (read < 0) {
        if (cursor.failed) return Refuse(media, kDecodeReadFailed, "a file that could not be read");
        media.endedEarly = read != AVERROR_EOF;
        draining = true;
        avcodec_send_packet(codec.codec, nullptr);
      } else {
        if (packet.packet->stream_index == index) {
          packetBytes += static_cast<std::uint64_t>(packet.packet->size);
          if (avcodec_send_packet(codec.codec, packet.packet) < 0) ++media.damagedPackets;
        }
        av_packet_unref(packet.packet);
      }
    }
    while (true) {
      const int received = avcodec_receive_frame(codec.codec, frame.frame);
      if (received == AVERROR(EAGAIN) && !draining) break;
      if (received == AVERROR_EOF || received == AVERROR(EAGAIN)) return Finish(stream, packetBytes, media);
      if (received < 0) {
        ++media.damagedPackets;
        if (draining && ++drainErrors > kMostDrainErrors) return Finish(stream, packetBytes, media);
        continue;
      }
      const unsigned channels = static_cast<unsigned>(frame.frame->ch_layout.nb_channels);
      const unsigned rate = static_cast<unsigned>(frame.frame->sample_rate);
      if (media.channels == 0) {
        if (channels == 0 || rate == 0) return Refuse(media, kDecodeDamaged, "a file whose audio has no channels");
        media.channels = channels;
        media.rate = rate;
        if (frame.frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE) media.channelMask = frame.frame->ch_layout.u.mask;
        ReserveSamples(format, stream, cursor.reader->length, limits, media);
      } else if (channels != media.channels || rate != media.rate) {
        return Refuse(media, kDecodeDamaged, "a file whose audio changes its rate or channel count part-way");
      }
      const std::uint64_t count = static_cast<std::uint64_t>(frame.frame->nb_samples);
      if (count > limits.maxFrames - media.frames) {
        return Refuse(media, kDecodeTooLong, "a file whose audio is longer than can be cleaned at once");
      }
      if (!Fits(limits, media.frames + count, channels, rate)) return RefuseOverBudget(media, 0);
      if (!AppendFrame(frame.frame, channels, media)) {
        return Refuse(media, kDecodeDamaged, "a file whose decoder gives 64-bit samples, which are not read");
      }
      media.frames += count;
      av_frame_unref(frame.frame);
    }
  }
}

void DecodeMediaUnguarded(const WavByteReader& reader, const DecodeLimits& limits, DecodedMedia& media) {
  // This setting is global to FFmpeg in the process, not limited to this call.
  av_log_set_level(AV_LOG_QUIET);
  ReaderCursor cursor;
  cursor.reader = &reader;
  IoOwner io;
  std::uint8_t* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
  if (buffer == nullptr) return Refuse(media, kDecodeDamaged, "out of memory");
  // On success the context takes over the buffer and io frees it; on failure it is still ours and
  // is freed below.
  io.io = avio_alloc_context(buffer, kIoBufferBytes, 0, &cursor, ReadPacket, nullptr, SeekTo);
  if (io.io == nullptr) {
    av_free(buffer);
    return Refuse(media, kDecodeDamaged, "out of memory");
  }
  const AVInputFormat* probed = Probe(io.io);
  // Tested before the null check, as a failed read also leaves the probe without a format and
  // would otherwise be reported as an unknown file.
  if (cursor.failed) return Refuse(media, kDecodeReadFailed, "a file that could not be read");
  if (probed == nullptr) return Refuse(media, kDecodeUnknownFormat, "not an audio or video file that FFmpeg knows");
  media.container = FirstName(probed->name);
  if (!ContainerListed(media.container)) {
    const std::string kind = probed->long_name != nullptr ? probed->long_name : probed->name;
    return Refuse(media, kDecodeRefusedFormat,
                  "a file of a kind that is not read (" + kind +
                      "): only audio and video containers are, never lists or playlists that name other files");
  }
  // Back to the start: the probe read ahead through the context's buffer.
  if (avio_seek(io.io, 0, SEEK_SET) != 0) return Refuse(media, kDecodeReadFailed, "a file that could not be read");

  // Declared after io so that it is destroyed first: the format context must be closed while its
  // I/O context still exists.
  FormatOwner format;
  format.format = avformat_alloc_context();
  if (format.format == nullptr) return Refuse(media, kDecodeDamaged, "out of memory");
  format.format->pb = io.io;
  // Tells FFmpeg that pb belongs to the caller, so closing the format leaves it for IoOwner to
  // free.
  format.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format.format->io_open = RefuseNestedOpen;
  DictionaryOwner options;
  av_dict_set(&options.dictionary, "format_whitelist", ContainerWhitelist().c_str(), 0);
  av_dict_set(&options.dictionary, "protocol_whitelist", "none", 0);
  // The demuxer that passed the check is handed in, so the open does not probe again and pick
  // another. Options that FFmpeg does not consume stay in the dictionary, which its owner frees.
  const int opened = avformat_open_input(&format.format, "", probed, &options.dictionary);
  if (opened < 0) {
    // avformat_open_input freed the context on failure.
    format.format = nullptr;
    if (cursor.failed) return Refuse(media, kDecodeReadFailed, "a file that could not be read");
    return Refuse(media, kDecodeDamaged, "a damaged " + media.container + " file that cannot be opened");
  }
  format.opened = true;
  DecodeOpened(format.format, limits, cursor, media);
}

}  // namespace

bool MediaDecodingBuilt() { return true; }

void DecodeMedia(const WavByteReader& reader, const DecodeLimits& limits, DecodedMedia& media) {
  // Starts from defaults, so an object used for an earlier file carries nothing over. DecodeOpened
  // relies on channels and frames being 0.
  media = DecodedMedia();
  try {
    DecodeMediaUnguarded(reader, limits, media);
  } catch (const std::bad_alloc&) {
    Refuse(media, kDecodeDamaged, "a file too large to decode in this memory");
  }
}

#endif  // QUOBREL_WITH_FFMPEG
