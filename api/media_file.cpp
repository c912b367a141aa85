// SPDX-License-Identifier: MIT
// A decoded recording through the run (see media_file.h). measure settles
// everything before any audio is cleaned: the destination's format by its
// extension, the decode (only the headers when the call is refused anyway:
// in place, or a destination of no known format; refused for memory, as
// the WAV route's files are, where the headers' length would not fit, or
// once the decoded audio would not: MediaMemoryNeed), the source file's hash,
// and an existing separate destination (this source's own output is done;
// any other file is kept). fill puts the first channel pair into the
// image; write makes the image final, cleans any further pair on its own,
// builds the whole new file in memory (WAV, FLAC or a lossy encode, with
// the mark) and hands it to the safe replace.
#include "api/media_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "api/clean_request.h"
#include "api/memory_budget.h"
#include "api/wav_file.h"
#include "decode/media_decode.h"
#include "encode/media_encode.h"
#include "encode/wav_output.h"
#include "engine/run.h"
#include "engine/sample_image.h"
#include "flac/flac_codec.h"
#include "samples/channel_pairs.h"
#include "wav/wav_image.h"
#include "wav/wav_mark.h"

namespace {

constexpr std::size_t kHashBlock = std::size_t{1} << 20;
constexpr unsigned kSampleBits = 16;
constexpr std::uint32_t kFrontCover = 3;  // FLAC's picture type for a front cover
constexpr char kVendor[] = "Quobrel";

// What a destination's extension asks for.
enum MediaOutput { kOutputWav, kOutputFlac, kOutputLossy, kOutputUnknown };

struct MediaFile {
  // Set by the call.
  bool mark = true;
  bool again = false;
  bool dryRun = false;
  LineSink* lines = nullptr;
  const std::string* shownName = nullptr;
  const NativePath* separateDestination = nullptr;  // null: in place
  bool keepExisting = true;
  const std::string* wavRefusal = nullptr;
  MediaOutput output = kOutputUnknown;
  LossyFormat lossy = kLossyMp3;
  std::string outputName;  // of the output's format, for the route: "WAV", "MP3"
  std::string extension;   // the destination's, lower case, without the dot

  // Found while the run measures and writes.
  DecodedMedia media;
  std::uint64_t sourceHash = 0;
  std::vector<ChannelPair> pairs;
  WavImagePlan plan;  // of the first pair's image
  unsigned threads = 0;
  bool refused = false;
  bool refusedInPlace = false;
  bool skipped = false;
  bool destinationExists = false;
  std::string refusal;
  bool marked = false;
  // Refused before its audio was decoded, or as it was, as it would not
  // fit: the need (0: known only as it was decoded) and what was available.
  MemoryBudget budget;
  bool memoryRefused = false;
  std::uint64_t memoryNeeded = 0;
};

// The memory a decoded recording's clean-up holds at its peak, measured
// with /usr/bin/time -v on a 30-minute 44.1 kHz MP3 (stereo: 159 million
// samples; mono: 79 million) cleaned into each output: a 16-bit WAV file
// 672 MB stereo (4.2 bytes a sample) and 513 MB mono (6.5: the image
// doubles mono); FLAC 1.87 GB (11.8) and 1.14 GB (14.3); MP3 and M4A
// 1.01 GB (6.4); Opus, resampled to 48 kHz, 5.46 GB (34.4). The parts: the
// run's overhead; the decoded samples and the first pair's image, both
// held while the image is filled; a second image while each further pair
// is cleaned alone, and the samples as WAV bytes for a WAV output of more
// than two channels; then what the output's making adds per sample.
constexpr std::uint64_t kDecodedSampleBytes = sizeof(std::int16_t);
constexpr std::uint64_t kFlacMakingBytesPerSample = 9;   // 7.8 stereo, 8.3 mono, measured
constexpr std::uint64_t kLossyMakingBytesPerSample = 3;  // 2.4, measured
// A lossy encoder whose rate is not the source's first resamples the
// whole audio (swresample's buffers and the floats it gives), per sample
// at the encoder's rate: 25.2 measured.
constexpr std::uint64_t kResampledBytesPerSample = 26;

std::uint64_t MediaMemoryNeed(const MediaFile& file, std::uint64_t frames, unsigned channels, unsigned rate) {
  const std::vector<ChannelPair> pairs = PlanChannelPairs(channels);
  const unsigned width = pairs.front().mono ? 1 : 2;
  const std::uint64_t image = PlanImageFor(width, frames * width * kMonoSampleBytes).imageLength;
  const std::uint64_t samples = frames * channels;
  std::uint64_t need = kRunOverheadBytes + samples * kDecodedSampleBytes + (pairs.size() > 1 ? 2 * image : image);
  if (file.output == kOutputWav && pairs.size() > 1) need += samples * kDecodedSampleBytes;
  if (file.output == kOutputFlac) need += samples * kFlacMakingBytesPerSample;
  if (file.output == kOutputLossy) {
    need += samples * kLossyMakingBytesPerSample;
    const unsigned encoded = EncodedRate(file.lossy, rate);
    if (encoded != rate && rate != 0) need += samples * encoded / rate * kResampledBytesPerSample;
  }
  return need;
}

// The decoder's question: whether this much audio fits in the budget.
bool MediaFits(void* context, std::uint64_t frames, unsigned channels, unsigned rate) {
  const MediaFile& file = *static_cast<const MediaFile*>(context);
  return FitsInBudget(file.budget, MediaMemoryNeed(file, frames, channels, rate));
}

// The extension of a path's last name, lower case, without the dot.
std::string ExtensionOf(const NativePath& path) {
  std::string extension;
  for (std::size_t at = path.size(); at > 0; --at) {
    const unsigned long c = static_cast<unsigned long>(path[at - 1]);
    if (c == '/' || c == '\\') return std::string();
    if (c == '.') return at == 1 || path[at - 2] == '/' || path[at - 2] == '\\' ? std::string() : extension;
    if (c > 0x7Fu) return std::string();  // no extension we write has other letters
    const char letter = static_cast<char>(c);
    extension.insert(extension.begin(), letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter);
  }
  return std::string();
}

void ChooseOutput(MediaFile& file) {
  file.extension = ExtensionOf(*file.separateDestination);
  if (file.extension == "wav" || file.extension == "wave") {
    file.output = kOutputWav;
    file.outputName = "WAV";
  } else if (file.extension == "flac") {
    file.output = kOutputFlac;
    file.outputName = "FLAC";
  } else if (LossyFormatForExtension(file.extension, file.lossy)) {
    file.output = kOutputLossy;
    file.outputName = file.lossy == kLossyMp3 ? "MP3" : file.lossy == kLossyM4a ? "M4A (AAC)" : "Opus";
  }
}

bool ReadFromSource(void* context, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
  return ReadSourceAt(*static_cast<SourceFile*>(context), offset, out, length);
}

WavByteReader ReaderOver(SourceFile& source, std::uint64_t length) {
  WavByteReader reader;
  reader.read = ReadFromSource;
  reader.context = &source;
  reader.length = length;
  return reader;
}

// The source file's bytes, hashed whole.
bool HashFileBytes(SourceFile& source, std::uint64_t length, std::uint64_t& hash) {
  std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[kHashBlock]);
  if (!block) return false;
  AudioHash state;
  StartAudioHash(state);
  for (std::uint64_t done = 0; done < length;) {
    const std::size_t size = length - done < kHashBlock ? static_cast<std::size_t>(length - done) : kHashBlock;
    if (!ReadSourceAt(source, done, block.get(), size)) return false;
    AddToAudioHash(state, block.get(), size);
    done += size;
  }
  hash = FinishAudioHash(state);
  return true;
}

std::string Hex(const std::uint8_t* bytes, std::size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0xF]);
  }
  return text;
}

bool FromHex(const std::string& text, std::uint8_t* bytes, std::size_t length) {
  if (text.size() != 2 * length) return false;
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  for (std::size_t i = 0; i < length; ++i) {
    const int high = digit(text[2 * i]), low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

// Whether the compressed file at path carries a mark that names sourceHash.
bool TaggedOutputOf(const NativePath& path, std::uint64_t sourceHash) {
  SourceFile other;
  if (!OpenSource(path, other)) return false;
  std::uint64_t length = 0;
  DecodedMedia media;
  if (MeasureSource(other, length)) {
    DecodeLimits limits;
    limits.headersOnly = true;
    DecodeMedia(ReaderOver(other, length), limits, media);
  }
  CloseSource(other);
  std::uint8_t body[kMarkBodyBytes];
  if (media.verdict != kDecoded || !FromHex(media.markText, body, sizeof body)) return false;
  const WavMarkFound mark = ParseMarkBody(body, sizeof body, 0);
  return mark.hasSourceHash && mark.sourceHash == sourceHash;
}

bool IsOwnOutput(const MediaFile& file) {
  const NativePath& path = *file.separateDestination;
  return file.output == kOutputWav ? IsCleanedCopyOf(path, file.sourceHash, nullptr)
                                   : TaggedOutputOf(path, file.sourceHash);
}

RunOutcome Decline(MediaFile& file, bool refused, const std::string& why) {
  (refused ? file.refused : file.skipped) = true;
  file.refusal = why;
  errno = 0;
  return kRunRefused;
}

std::string ClassWords(const DecodedMedia& media) {
  return media.codecName + " audio (" + (media.lossy ? "lossy" : "lossless, compressed") + ")";
}

RunOutcome MeasureMedia(void* context, SourceFile& source, std::uint64_t fileLength, std::uint64_t& imageLength) {
  MediaFile& file = *static_cast<MediaFile*>(context);
  if (file.separateDestination != nullptr) ChooseOutput(file);
  // A call refused whatever the audio holds needs the headers only.
  DecodeLimits limits;
  limits.headersOnly = file.separateDestination == nullptr || file.output == kOutputUnknown;
  file.budget = ReadMemoryBudget();
  if (file.budget.known) {
    limits.fits = MediaFits;
    limits.fitsContext = &file;
  }
  DecodeMedia(ReaderOver(source, fileLength), limits, file.media);
  const DecodedMedia& media = file.media;
  if (media.verdict == kDecodeReadFailed) return kRunCouldNotOpen;
  if (media.verdict == kDecodeOverBudget) {
    file.memoryRefused = true;
    file.memoryNeeded =
        media.expectedFrames != 0 ? MediaMemoryNeed(file, media.expectedFrames, media.channels, media.rate) : 0;
    errno = ENOMEM;
    return kRunNoMemory;
  }
  if (media.verdict == kDecodeUnknownFormat) return Decline(file, true, *file.wavRefusal);
  if (media.verdict == kDecodeNotBuilt) {
    // What the WAV reader saw ("an MP3 file, not a WAV file"), without its
    // advice, and the build it needs.
    DecodedMedia named = media;
    named.description = file.wavRefusal->substr(0, file.wavRefusal->find("; "));
    return Decline(file, true, MediaRefusalText(named));
  }
  if (media.verdict != kDecoded) return Decline(file, true, MediaRefusalText(media));
  if (file.separateDestination == nullptr) {
    file.refusedInPlace = true;
    return Decline(file, true, NotInPlaceText(*file.shownName, media));
  }
  if (file.output == kOutputUnknown) {
    return Decline(file, true,
                   ClassWords(media) + ", to be cleaned into a new file whose name ends in .wav, .flac, .mp3, .m4a, "
                                       ".opus or .ogg (its format), not ." + file.extension);
  }
  if (file.output == kOutputFlac && !FlacBuilt()) {
    return Decline(file, true, ClassWords(media) + ", and a FLAC output needs a build with libFLAC: clean it into "
                                                   "a .wav file instead");
  }
  if (!HashFileBytes(source, fileLength, file.sourceHash)) return kRunCouldNotOpen;
  FileIdentity identity;
  bool regular = false;
  if (file.keepExisting && IdentityOfPath(*file.separateDestination, identity, regular) && regular) {
    if (!IsOwnOutput(file)) {
      file.destinationExists = true;
      return Decline(file, true, std::string());
    }
    if (!file.again) return Decline(file, false, std::string());
  }
  file.pairs = PlanChannelPairs(media.channels);
  const ChannelPair& first = file.pairs.front();
  const unsigned imageChannels = first.mono ? 1 : 2;
  file.plan = PlanImageFor(imageChannels, media.frames * imageChannels * kMonoSampleBytes);
  imageLength = file.plan.imageLength;
  file.lines->Release();
  return kRunDone;
}

void PutLittle16(std::uint8_t* at, std::int16_t sample) {
  const std::uint16_t bits = static_cast<std::uint16_t>(sample);
  at[0] = static_cast<std::uint8_t>(bits & 0xFFu);
  at[1] = static_cast<std::uint8_t>(bits >> 8);
}

std::int16_t TakeLittle16(const std::uint8_t* at) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] | (at[1] << 8)));
}

// A pair's samples as the image's audio in its file form (mono: one sample
// a frame), at audio.
void PutPair(const DecodedMedia& media, const ChannelPair& pair, std::uint8_t* audio) {
  const std::int16_t* samples = media.samples.data();
  const unsigned channels = media.channels;
  const unsigned width = pair.mono ? 1 : 2;
  for (std::uint64_t frame = 0; frame < media.frames; ++frame) {
    const std::int16_t* from = samples + frame * channels;
    PutLittle16(audio + (frame * width) * kMonoSampleBytes, from[pair.left]);
    if (!pair.mono) PutLittle16(audio + (frame * width + 1) * kMonoSampleBytes, from[pair.right]);
  }
}

// The cleaned pair back into the samples.
void TakePair(const std::uint8_t* audio, const ChannelPair& pair, DecodedMedia& media) {
  std::int16_t* samples = media.samples.data();
  const unsigned channels = media.channels;
  const unsigned width = pair.mono ? 1 : 2;
  for (std::uint64_t frame = 0; frame < media.frames; ++frame) {
    std::int16_t* to = samples + frame * channels;
    to[pair.left] = TakeLittle16(audio + (frame * width) * kMonoSampleBytes);
    if (!pair.mono) to[pair.right] = TakeLittle16(audio + (frame * width + 1) * kMonoSampleBytes);
  }
}

// Whether the image alone holds the output's audio in its file form: a WAV
// output of one or two channels (its data chunk is the image's audio once
// gathered), so that the decoded samples are not needed after the fill.
bool ImageIsTheAudio(const MediaFile& file) { return file.output == kOutputWav && file.pairs.size() == 1; }

bool FillMedia(void* context, SourceFile&, SampleImage& image, const ImageArrival& arrival) {
  MediaFile& file = *static_cast<MediaFile*>(context);
  std::memset(image.bytes, 0, kFrameRegionStart);
  PutPair(file.media, file.pairs.front(), image.bytes + kFrameRegionStart);
  if (ImageIsTheAudio(file)) std::vector<std::int16_t>().swap(file.media.samples);
  SpreadAudio(image.bytes, file.plan);
  TellArrived(arrival, image.length);
  return true;
}

void PrintNothing(void*, const char*, std::size_t) {}

struct OwnedImage {
  std::uint8_t* bytes = nullptr;
  ~OwnedImage() { ReleaseImage(bytes); }
};

// A further pair cleaned on an image of its own, silently.
bool CleanPairAlone(MediaFile& file, const ChannelPair& pair) {
  const unsigned width = pair.mono ? 1 : 2;
  const WavImagePlan plan = PlanImageFor(width, file.media.frames * width * kMonoSampleBytes);
  OwnedImage owned;
  owned.bytes = AllocateImage(plan.imageLength);
  if (owned.bytes == nullptr) return false;
  std::memset(owned.bytes, 0, kFrameRegionStart);
  PutPair(file.media, pair, owned.bytes + kFrameRegionStart);
  SpreadAudio(owned.bytes, plan);
  RunState state;
  state.printer.print = PrintNothing;
  state.threads = file.threads;
  state.image = SampleImage{owned.bytes, plan.imageLength};
  RunStages(state);
  GatherAudio(owned.bytes, plan);
  TakePair(owned.bytes + kFrameRegionStart, pair, file.media);
  return true;
}

void PutLittle32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (unsigned shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFFu));
}

void PutBig32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFFu));
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A FLAC file's VORBIS_COMMENT body: the tags (keys in upper case, as
// Vorbis comments are usually written), then the mark.
std::vector<std::uint8_t> VorbisCommentBody(const std::vector<MediaTag>& tags) {
  std::vector<std::uint8_t> body;
  PutLittle32(body, static_cast<std::uint32_t>(std::strlen(kVendor)));
  body.insert(body.end(), kVendor, kVendor + std::strlen(kVendor));
  PutLittle32(body, static_cast<std::uint32_t>(tags.size()));
  for (const MediaTag& tag : tags) {
    const std::string comment = Upper(tag.key) + "=" + tag.value;
    PutLittle32(body, static_cast<std::uint32_t>(comment.size()));
    body.insert(body.end(), comment.begin(), comment.end());
  }
  return body;
}

// A FLAC PICTURE body for the cover (its size and colours left unknown).
std::vector<std::uint8_t> PictureBody(const DecodedMedia& media) {
  std::vector<std::uint8_t> body;
  PutBig32(body, kFrontCover);
  PutBig32(body, static_cast<std::uint32_t>(media.coverMime.size()));
  body.insert(body.end(), media.coverMime.begin(), media.coverMime.end());
  for (int field = 0; field < 5; ++field) PutBig32(body, 0);  // description, width, height, depth, colours
  PutBig32(body, static_cast<std::uint32_t>(media.cover.size()));
  body.insert(body.end(), media.cover.begin(), media.cover.end());
  return body;
}

// The mark's body for the cleaned samples, as a tag's hex text.
std::string MarkTagText(const MediaFile& file) {
  std::vector<std::uint8_t> audio;
  AppendWavAudio(file.media.samples.data(), file.media.samples.size(), audio);
  AudioHash hash;
  StartAudioHash(hash);
  AddToAudioHash(hash, audio.data(), audio.size());
  std::uint8_t body[kMarkBodyBytes];
  FillMarkBody(body, FinishAudioHash(hash), audio.size(), file.sourceHash, quobrel_version());
  return Hex(body, sizeof body);
}

// A WAV output's header and mark for its data chunk's audio (the RIFF size
// counting the mark); false with why when it cannot be made.
bool WavFrame(const MediaFile& file, const std::uint8_t* audio, std::uint64_t audioBytes,
              std::vector<std::uint8_t>& header, std::uint8_t (&chunk)[kMarkChunkBytes], std::string& why) {
  const DecodedMedia& media = file.media;
  if (!WavOutputHeader(media.channels, media.rate, media.channelMask, media.frames, media.tags, header, why)) {
    return false;
  }
  if (!file.mark) return true;
  AudioHash hash;
  StartAudioHash(hash);
  AddToAudioHash(hash, audio, static_cast<std::size_t>(audioBytes));
  FillMarkChunk(chunk, kMarkBodyBytes, FinishAudioHash(hash), audioBytes, file.sourceHash, quobrel_version());
  const std::uint64_t riff = header.size() - kChunkHeaderBytes + audioBytes + kMarkChunkBytes;
  for (unsigned i = 0; i < 4; ++i) header[kRiffSizeOffset + i] = static_cast<std::uint8_t>((riff >> (8 * i)) & 0xFFu);
  return true;
}

// A compressed file; false with why when it cannot be made.
bool EncodeOutput(MediaFile& file, std::vector<std::uint8_t>& bytes, std::string& why) {
  const DecodedMedia& media = file.media;
  std::vector<MediaTag> tags = media.tags;
  if (file.mark && file.output == kOutputLossy && file.lossy == kLossyM4a) {
    std::string keywords = std::string(kMarkTagPrefix) + MarkTagText(file);
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (tags[i].key != kMarkHostTag) continue;
      keywords = tags[i].value + " " + keywords;
      tags.erase(tags.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
    tags.push_back(MediaTag{kMarkHostTag, keywords});
  } else if (file.mark) {
    tags.push_back(MediaTag{kMarkTagKey, MarkTagText(file)});
  }
  if (file.output == kOutputFlac) {
    FlacStream stream;
    stream.channels = media.channels;
    stream.bitsPerSample = kSampleBits;
    stream.sampleRate = media.rate;
    stream.frames = media.frames;
    stream.blocks.push_back(FlacBlock{kFlacStreamInfo, {}});
    stream.blocks.push_back(FlacBlock{kFlacVorbisComment, VorbisCommentBody(tags)});
    if (!media.cover.empty()) stream.blocks.push_back(FlacBlock{kFlacPicture, PictureBody(media)});
    const std::vector<std::int32_t> samples(media.samples.begin(), media.samples.end());
    return EncodeFlacInterleaved(stream, samples, bytes, why) == kFlacOk;
  }
  EncodeInput input;
  input.samples = media.samples.data();
  input.frames = media.frames;
  input.channels = media.channels;
  input.rate = media.rate;
  input.sourceBitRate = media.bitRate;
  input.tags = tags;
  input.cover = media.cover;
  input.coverMime = media.coverMime;
  EncodedMedia encoded;
  EncodeLossy(file.lossy, input, encoded);
  if (!encoded.encoded) {
    why = encoded.description;
    return false;
  }
  bytes.swap(encoded.bytes);
  return true;
}

ReplaceResult WriteMedia(void* context, const NativePath& destination, const SampleImage& image,
                         const FrameFinisher& finish, ReplaceRequest& request) {
  MediaFile& file = *static_cast<MediaFile*>(context);
  finish.through(finish.context, CountFrames(image));
  GatherAudio(image.bytes, file.plan);
  std::vector<std::uint8_t> bytes, header;
  std::uint8_t chunk[kMarkChunkBytes];
  const std::uint8_t* audio = image.bytes + kFrameRegionStart;
  std::uint64_t audioBytes = file.plan.audioBytes;
  std::string why;
  bool made = true;
  if (!ImageIsTheAudio(file)) {
    TakePair(audio, file.pairs.front(), file.media);
    for (std::size_t i = 1; i < file.pairs.size(); ++i) {
      if (!CleanPairAlone(file, file.pairs[i])) {
        errno = ENOMEM;
        return kReplaceFailed;
      }
    }
    if (file.output == kOutputWav) {
      AppendWavAudio(file.media.samples.data(), file.media.samples.size(), bytes);
      audio = bytes.data();
      audioBytes = bytes.size();
    } else {
      made = EncodeOutput(file, bytes, why);
    }
  }
  if (made && file.output == kOutputWav) made = WavFrame(file, audio, audioBytes, header, chunk, why);
  if (!made) {
    file.refusal = "cannot write " + file.outputName + ": " + why;
    errno = EINVAL;
    return kReplaceFailed;
  }
  // No old attribute survives: it would name another file's audio.
  request.attributeName = kMarkAttribute;
  request.attributeValue = nullptr;
  request.attributeLength = 0;
  const WritePiece wav[] = {{header.data(), header.size()}, {audio, audioBytes}, {chunk, file.mark ? kMarkChunkBytes : 0}};
  const WritePiece whole = {bytes.data(), bytes.size()};
  const bool isWav = file.output == kOutputWav;
  const ReplaceResult result = ReplaceDestinationChecked(destination, isWav ? wav : &whole, isWav ? 3 : 1, request);
  file.marked = result == kReplaced && file.mark;
  return result;
}

}  // namespace

bool MediaRouteTakes(const WavLayout& layout, bool separate) {
  return layout.verdict != kWavCleanable && (layout.problem == kWavNotRiff || (separate && layout.problem == kWavCompressed));
}

quobrel_status CleanMediaFile(const MediaCall& call, quobrel_report& report) {
  const quobrel_options& options = *call.options;
  LineSink lines;
  lines.options = &options;
  lines.holding = true;
  RunLookout lookout{&options, &report};
  MediaFile file;
  file.mark = options.mark != 0;
  file.again = options.again != 0;
  file.dryRun = options.dry_run != 0;
  file.lines = &lines;
  file.shownName = call.shownName;
  file.separateDestination = call.separate ? call.destination : nullptr;
  file.keepExisting = options.existing == QUOBREL_EXISTING_KEEP;
  file.wavRefusal = &call.wavRefusal;
  file.threads = options.threads;
  const RunMedium medium{MeasureMedia, FillMedia, WriteMedia, &file};

  RunNotes notes;
  RunRequest request = FileRunRequest(*call.source, *call.shownName, *call.destination, options, lines, lookout,
                                      report, notes);
  request.medium = &medium;
  const RunOutcome outcome = RunCleanup(request);
  quobrel_status status = StatusOf(outcome);
  TakeRunNotes(notes, report);
  if (notes.backupExists) status = QUOBREL_DESTINATION_EXISTS;
  if (file.refused || file.skipped || outcome != kRunDone) {
    lines.Drop();
  } else {
    lines.Release();
  }
  const DecodedMedia& media = file.media;
  report.channels = media.channels;
  report.sample_rate = media.rate;
  report.frames = media.frames;
  if (media.verdict == kDecoded && !file.outputName.empty()) {
    CopyReportText(ClassWords(media) + " decoded, written as " + file.outputName, report.route, sizeof report.route);
  }
  report.marked = file.marked || file.skipped ? 1 : 0;
  if (file.marked || file.skipped) report.mark_place = QUOBREL_MARK_IN_FILE;
  if (file.skipped) {
    status = QUOBREL_ALREADY_CLEANED;
    report.destination_done = 1;
  } else if (file.destinationExists) {
    status = QUOBREL_DESTINATION_EXISTS;
  } else if (file.refused) {
    status = file.refusedInPlace ? QUOBREL_REFUSED_LOSSY : QUOBREL_REFUSED_FORMAT;
  }
  if (!file.refusal.empty()) CopyReportText(file.refusal, report.refusal, sizeof report.refusal);
  if (file.memoryRefused) {
    report.memory_needed = file.memoryNeeded;
    report.memory_available = file.budget.available;
  }
  return status;
}
