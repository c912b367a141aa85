// SPDX-License-Identifier: MIT
// A recording file through the run: a WAV file, an AIFF or AIFF-C file (its
// sample frames taken as the data chunk), or a FLAC file (decoded whole in
// measure, its samples taken as the data chunk), told by its first bytes.
// measure reads the file's structure (refusing
// what the clean-up cannot take) and, when the file carries a mark (a chunk,
// or the attribute) and the caller does not ask to clean it again, hashes
// its audio to see whether it is cleaned already. Before anything large is
// allocated it refuses a recording whose clean-up would need more memory
// than is available (api/memory_budget.h), by the route's own buffers as
// measured: a FLAC file by its STREAMINFO before it is read whole, and
// again as it is decoded. A separate destination
// that exists is looked at before anything runs: this source's cleaned copy
// counts as done, any other file is kept (unless the caller replaces
// existing files). A cleaned source with a separate destination is copied
// there as it is. fill reads the audio straight into the image after its
// 256 bytes of header space, a chunk at a time and telling the run after
// each (mono read to the image's second half, each chunk doubled forwards
// into its frames before it is told; audio in another encoding converted
// chunk by chunk into the image's 16-bit frames), then the bytes before and
// after the audio into their own buffers. write hands the pieces (the bytes
// before the audio, the audio, the bytes after it, an added mark) to the
// safe replace, whose prepare hook finishes the audio a stretch at a time
// just before each is written: the run's final scaling, mono brought back
// to its file form in place (converted audio encoded back into a buffer of
// its own, the file's audio size: no other whole copy), and the mark's
// hash fed in order. The mark is
// filled in when its piece comes, once all the audio is final; a mark
// placed before the audio has the whole audio finished before the first
// byte is written.
//
// Audio of another encoding or of more than two channels is kept in memory
// in the file's encoding; the run cleans its channel pairs one after
// another (images and next), each pair brought back into it before the
// next one is taken out. A FLAC file, and a destination whose name asks
// for another format, are written whole at the end: every frame scaled,
// the last pair brought back, the audio hashed for the mark, then encoded
// (FLAC) or put behind a new header (WAV, AIFF).
#include "api/wav_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "aiff/aiff_audio.h"
#include "api/memory_budget.h"
#include "engine/platform.h"
#include "engine/work_pool.h"
#include "flac/flac_audio.h"
#include "flac/flac_mark.h"
#include "engine/sample_image.h"
#include "samples/sample_encoding.h"
#include "wav/wav_mark.h"

static constexpr std::size_t kHashBlock = std::size_t{1} << 20;

// The files this medium cleans: 16-bit PCM of 1 or 2 channels, and audio
// of up to kMostChannels channels in another encoding or of more than two
// channels, converted to the images' 16 bits a pair of channels at a time
// and back.
static bool MediumTakes(const WavLayout& layout) {
  return layout.verdict == kWavCleanable ||
         (layout.verdict == kWavConvertible && layout.encoding.channels <= kMostChannels);
}

static bool ReadFromSource(void* context, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
  return ReadSourceAt(*static_cast<SourceFile*>(context), offset, out, length);
}

// Hashes the data chunk as the file holds it (a FLAC file's: its decoded
// samples, given).
static bool HashFileAudio(SourceFile& source, const WavLayout& layout, const AudioBytes* decoded,
                          std::uint64_t& hash) {
  if (decoded != nullptr) {
    AudioHash state;
    StartAudioHash(state);
    AddToAudioHash(state, decoded->data(), decoded->size());
    hash = FinishAudioHash(state);
    return true;
  }
  std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[kHashBlock]);
  if (!block) return false;
  AudioHash state;
  StartAudioHash(state);
  for (std::uint64_t done = 0; done < layout.dataLength;) {
    const std::uint64_t left = layout.dataLength - done;
    const std::size_t size = left < kHashBlock ? static_cast<std::size_t>(left) : kHashBlock;
    if (!ReadSourceAt(source, layout.dataOffset + done, block.get(), size)) return false;
    AddToAudioHash(state, block.get(), size);
    done += size;
  }
  hash = FinishAudioHash(state);
  return true;
}

// Reads [offset, end) of the source into bytes.
static bool ReadRange(SourceFile& source, std::uint64_t offset, std::uint64_t end, std::vector<std::uint8_t>& bytes) {
  if (end - offset > SIZE_MAX) {
    errno = ENOMEM;  // more than this system can hold in memory
    return false;
  }
  bytes.resize(static_cast<std::size_t>(end - offset));
  return bytes.empty() || ReadSourceAt(source, offset, bytes.data(), bytes.size());
}

// The sample rule's passes over frames [from, to) of a pair, a stretch at a
// time on the pool: from the interleaved audio (its frames counted from 0)
// into the image's frames, or back. A pass made of many calls (a chunk at a
// time as the file is read, a stretch at a time as it is written) keeps
// one pool for all of them, so that no threads start for each.
enum PairDirection { kIntoImage, kIntoAudio };

static void ConvertOnPool(WorkPool& pool, const SampleEncoding& encoding, std::uint8_t* audio, std::uint8_t* frames,
                          std::uint64_t from, std::uint64_t to, const ChannelPair& pair, PairDirection direction) {
  const std::uint64_t frameBytes = FrameBytes(encoding);
  auto work = [&](std::uint64_t first, std::uint64_t last) {
    std::uint8_t* const samples = audio + first * frameBytes;
    std::uint8_t* const image = frames + first * kStereoFrameBytes;
    if (direction == kIntoImage) {
      DecodePair(encoding, samples, last - first, pair, image);
    } else {
      EncodePair(encoding, image, last - first, pair, samples);
    }
  };
  ForEachStretch(pool, from, to, kStretchFrames, work);
}

// Sizes an audio buffer and has its pages touched first on every thread of
// the pool, where the system clears them, a stretch each.
static constexpr std::size_t kClaimStretchBytes = std::size_t{2} << 20;
static constexpr std::size_t kPageBytes = 4096;  // the smallest page of the systems built for

static void SizeOnPool(WorkPool& pool, AudioBytes& bytes, std::size_t size) {
  bytes.resize(size);
  std::uint8_t* const at = bytes.data();
  auto claim = [&](std::size_t part) {
    const std::size_t first = part * kClaimStretchBytes;
    const std::size_t last = size - first > kClaimStretchBytes ? first + kClaimStretchBytes : size;
    for (std::size_t page = first; page < last; page += kPageBytes) at[page] = 0;
  };
  pool.ForEach((size + kClaimStretchBytes - 1) / kClaimStretchBytes, claim);
}

// A pool for passes over `frames` frames under the file's thread budget.
static unsigned PoolThreads(const WavFile& file, std::uint64_t frames) {
  return ThreadsFor(file.threads, (frames + kStretchFrames - 1) / kStretchFrames);
}

// One whole pass over all the frames, on a pool of its own.
static void ConvertWhole(const WavFile& file, const SampleEncoding& encoding, std::uint8_t* audio, std::uint8_t* frames,
                         const ChannelPair& pair, PairDirection direction) {
  WorkPool pool(PoolThreads(file, file.plan.frames));
  ConvertOnPool(pool, encoding, audio, frames, 0, file.plan.frames, pair, direction);
}

// A mark kept in the attribute, where the file has no mark chunk.
static void ReadAttributeMark(SourceFile& source, WavLayout& layout) {
  if (layout.mark.present) return;
  std::uint8_t body[kMarkBodyBytes];
  const std::size_t size = ReadSourceAttribute(source, kMarkAttribute, body, sizeof body);
  if (!IsMarkBodySize(size)) return;
  layout.mark = ParseMarkBody(body, size, 0);
  layout.mark.inAttribute = true;
}

static bool IsAiff(const AiffLayout& aiff) { return aiff.verdict != kAiffNotAiff; }

// Reads an AIFF file's structure, in the medium's terms, and the mark in
// its own chunk.
static bool ReadAiffLayoutAndMark(const WavByteReader& reader, SourceFile& source, WavLayout& layout,
                                  AiffLayout& aiff) {
  if (!ReadAiffLayout(reader, aiff)) return false;
  layout = MediumLayoutOfAiff(aiff);
  std::uint64_t offset = 0, size = 0;
  if (!MediumTakes(layout) || !AiffMarkBody(aiff, offset, size)) return true;
  std::uint8_t body[kMarkBodyBytes];
  if (!ReadSourceAt(source, offset, body, static_cast<std::size_t>(size))) return false;
  layout.mark = ParseMarkBody(body, size, aiff.ownChunkOffset);
  return true;
}

// What a file was found to be besides its layout: an AIFF file's own
// layout, a FLAC file's metadata and decoded samples. A FLAC file is read
// whole and decoded only while its clean-up fits in the budget; otherwise
// it is left (overBudget) with what it needs (0: more than the budget,
// known only as it was decoded).
struct FoundForm {
  AiffLayout& aiff;
  bool& flac;
  FlacStream& stream;
  AudioBytes& decoded;
  const MemoryBudget& budget;
  bool& overBudget;
  std::uint64_t& needed;
};

// The most of a FLAC file's first bytes read for its STREAMINFO before the
// whole file is (an ID3v2 tag before it may hold pictures); past it only
// the decoding itself is watched.
static constexpr std::uint64_t kMostFlacHeadBytes = std::uint64_t{16} << 20;

// What a FLAC file's clean-up needs by its STREAMINFO, before the file is
// read whole: by its total, or at least its bytes' share where it gives
// none (total unset). need stays 0 where the head is no FLAC stream's.
static bool FlacNeedByHeader(SourceFile& source, std::uint64_t fileLength, std::uint64_t& need, bool& total) {
  need = 0;
  total = false;
  std::uint8_t probe[kFlacHeadProbeBytes];
  const std::size_t probed = fileLength < sizeof probe ? static_cast<std::size_t>(fileLength) : sizeof probe;
  if (!ReadSourceAt(source, 0, probe, probed)) return false;
  const std::uint64_t end = FlacStreamInfoEnd(probe, probed);
  if (end > fileLength || end > kMostFlacHeadBytes) return true;
  std::vector<std::uint8_t> head;
  if (!ReadRange(source, 0, end, head)) return false;
  FlacStream stream;
  if (!ReadFlacStreamInfo(head.data(), head.size(), stream)) return true;
  total = stream.frames != 0;
  const std::uint64_t decoded = total ? stream.frames * stream.channels * kFlacDecodedSampleBytes : 0;
  need = kRunOverheadBytes +
         FlacMemoryNeed(decoded, stream.channels, fileLength, FlacReservesSamples(stream.frames, stream.channels));
  return true;
}

// Reads a whole file that may be FLAC and decodes it; true with flac unset
// when it is none.
static bool ReadFlacLayoutAndMark(SourceFile& source, std::uint64_t fileLength, WavLayout& layout,
                                  const FoundForm& form) {
  const MemoryBudget& budget = form.budget;
  if (budget.known) {
    std::uint64_t need = 0;
    bool total = false;
    if (!FlacNeedByHeader(source, fileLength, need, total)) return false;
    if (!FitsInBudget(budget, need)) {
      form.flac = form.overBudget = true;
      form.needed = total ? need : 0;
      return true;
    }
  }
  std::vector<std::uint8_t> bytes;
  if (!ReadRange(source, 0, fileLength, bytes)) return false;
  const std::uint64_t mayTake = BudgetForAudio(budget);
  const FlacResult result = ReadFlacAudio(bytes.data(), bytes.size(), layout, form.stream, form.decoded, mayTake);
  if (result == kFlacNoMemory) {
    errno = ENOMEM;
    return false;
  }
  if (result == kFlacOverBudget) {
    form.decoded = AudioBytes();
    form.overBudget = true;
    form.needed = 0;
  }
  form.flac = result != kFlacNotFlac;
  return true;
}

// Reads a file's structure (a WAV, AIFF or FLAC file, by its first bytes)
// and its mark.
static bool ReadLayoutAndMark(SourceFile& source, std::uint64_t fileLength, WavLayout& layout, const FoundForm& form) {
  WavByteReader reader;
  reader.read = ReadFromSource;
  reader.context = &source;
  reader.length = fileLength;
  form.aiff = AiffLayout();
  form.flac = false;
  std::uint8_t preamble[kFormPreambleBytes];
  bool aiffForm = false;
  if (fileLength >= sizeof preamble) {
    if (!ReadSourceAt(source, 0, preamble, sizeof preamble)) return false;
    aiffForm = LooksLikeAiff(preamble, sizeof preamble);
    if (MayBeFlac(preamble, sizeof preamble) && !ReadFlacLayoutAndMark(source, fileLength, layout, form)) return false;
  }
  if (form.flac) {
    // The mark is in the file's comment, never in the attribute.
  } else if (aiffForm ? !ReadAiffLayoutAndMark(reader, source, layout, form.aiff) : !ReadWavLayout(reader, layout)) {
    return false;
  } else if (MediumTakes(layout)) {
    ReadAttributeMark(source, layout);
  }
  return true;
}

bool IsCleanedCopyOf(const NativePath& path, std::uint64_t sourceHash, const std::uint64_t* audioHash) {
  SourceFile other;
  if (!OpenSource(path, other)) return false;
  std::uint64_t length = 0;
  WavLayout layout;
  AiffLayout aiff;
  bool flac = false;
  FlacStream stream;
  AudioBytes decoded;
  std::uint64_t hash = 0;
  const MemoryBudget unlimited;
  bool overBudget = false;
  std::uint64_t needed = 0;
  const FoundForm form{aiff, flac, stream, decoded, unlimited, overBudget, needed};
  const bool intact = MeasureSource(other, length) && ReadLayoutAndMark(other, length, layout, form) &&
                      MediumTakes(layout) && layout.mark.present &&
                      HashFileAudio(other, layout, flac ? &decoded : nullptr, hash) &&
                      MarkMatches(layout.mark, hash, layout.dataLength);
  CloseSource(other);
  if (!intact) return false;
  if (layout.mark.hasSourceHash && layout.mark.sourceHash == sourceHash) return true;
  return audioHash != nullptr && hash == *audioHash;
}

// The source's data chunk hashed as it is in the file, once.
static bool HashSource(SourceFile& source, WavFile& file) {
  if (file.haveSourceHash) return true;
  if (!HashFileAudio(source, file.layout, file.flac ? &file.audio : nullptr, file.sourceHash)) return false;
  file.haveSourceHash = true;
  return true;
}

// Copies a cleaned source as it is (its bytes, and a mark in the attribute)
// to the separate destination.
static bool CopyCleanedSource(SourceFile& source, WavFile& file) {
  std::vector<std::uint8_t> bytes;
  if (!ReadRange(source, 0, file.fileLength, bytes)) return false;
  std::uint8_t body[kMarkBodyBytes];
  const std::size_t bodySize = ReadSourceAttribute(source, kMarkAttribute, body, sizeof body);
  ReplaceRequest request;
  request.attributeName = kMarkAttribute;
  request.attributeValue = IsMarkBodySize(bodySize) ? body : nullptr;
  request.attributeLength = bodySize;
  request.backupSuffix = file.backupSuffix;
  request.replaceBackup = !file.keepExisting;
  const WritePiece whole = {bytes.data(), bytes.size()};
  file.copyResult = ReplaceDestinationChecked(*file.separateDestination, &whole, 1, request);
  file.backupMade = request.backupMade;
  return file.copyResult == kReplaced;
}

// Ends the measure with a skip or a refusal, nothing read into an image.
static RunOutcome Decline(WavFile& file, bool refused) {
  (refused ? file.refused : file.skipped) = true;
  errno = 0;
  return kRunRefused;
}

// A separate destination that exists: this source's cleaned copy is done
// (or cleaned anew when asked again), any other file is kept. False to go
// on with the run.
static bool DestinationSettles(SourceFile& source, WavFile& file, RunOutcome& outcome, bool& failed) {
  failed = false;
  FileIdentity identity;
  bool regular = false;
  if (file.separateDestination == nullptr || !file.keepExisting ||
      !IdentityOfPath(*file.separateDestination, identity, regular) || !regular) {
    return false;
  }
  if (!HashSource(source, file)) {
    failed = true;
    return true;
  }
  if (IsCleanedCopyOf(*file.separateDestination, file.sourceHash, nullptr)) {
    if (file.again) return false;
    file.destinationDone = true;
    outcome = Decline(file, false);
    return true;
  }
  file.destinationExists = true;
  outcome = Decline(file, true);
  return true;
}

// A source that its mark says is cleaned: skipped in place; copied as it is
// to a separate destination (unless that is its copy already, or another
// file that is kept).
static RunOutcome SettleCleanedSource(SourceFile& source, WavFile& file) {
  if (file.separateDestination == nullptr) return Decline(file, false);
  if (file.newFormat && !IsCleanedCopyOf(*file.separateDestination, file.sourceHash, nullptr)) {
    // Its bytes would not make a file of the destination's format, and
    // cleaning it again would clean it twice.
    file.refusalText = file.layout.description + " that is cleaned already; its destination's name asks for another "
                       "format, which a copy as it is cannot give. Convert the cleaned file instead, for example: "
                       "ffmpeg -i cleaned.wav out.flac";
    return Decline(file, true);
  }
  FileIdentity identity;
  bool regular = false;
  if (IdentityOfPath(*file.separateDestination, identity, regular) && regular) {
    if (IsCleanedCopyOf(*file.separateDestination, file.sourceHash, &file.sourceHash)) {
      file.destinationDone = true;
      return Decline(file, false);
    }
    if (file.keepExisting) {
      file.destinationExists = true;
      return Decline(file, true);
    }
  }
  if (file.dryRun) return Decline(file, false);
  if (!CopyCleanedSource(source, file)) return kRunCouldNotOverwrite;
  file.copied = true;
  return Decline(file, false);
}

// The source's own format.
static FileFormat OwnFormat(const WavFile& file) {
  return file.flac ? kFormatFlac : IsAiff(file.aiff) ? kFormatAiff : kFormatWav;
}

// The memory the rest of the run holds at its peak, by the route's own
// buffers (as measured): the image, a converted or decoded file's audio
// in its own encoding, the bytes kept around the audio, a new format's
// audio (twice it while a FLAC file is encoded from it), a FLAC file's
// encoding.
static std::uint64_t RunMemoryNeed(const WavFile& file) {
  const WavImagePlan& plan = file.plan;
  std::uint64_t need = kRunOverheadBytes + plan.imageLength;
  if (file.flac && !file.newFormat) {
    return kRunOverheadBytes + FlacMemoryNeed(file.audio.size(), file.layout.encoding.channels, file.fileLength, true);
  }
  if (file.flac) {
    need += file.audio.size();
  } else {
    need += (plan.converted ? plan.audioBytes : 0) + (file.fileLength - plan.audioBytes);
  }
  if (file.newFormat) {
    const std::uint64_t target = plan.frames * FrameBytes(file.target.encoding);
    need += file.target.format == kFormatFlac ? 2 * target : target;
  }
  return need;
}

// Ends the measure for memory: the audio would not fit (nothing allocated).
static RunOutcome RefuseForMemory(WavFile& file, const MemoryBudget& budget, std::uint64_t needed) {
  file.memoryRefused = true;
  file.memoryNeeded = needed;
  file.memoryAvailable = budget.available;
  file.audio = AudioBytes();
  errno = ENOMEM;
  return kRunNoMemory;
}

static RunOutcome MeasureWav(void* context, SourceFile& source, std::uint64_t fileLength, std::uint64_t& imageLength) {
  WavFile& file = *static_cast<WavFile*>(context);
  file.fileLength = fileLength;
  const MemoryBudget budget = ReadMemoryBudget();
  std::uint64_t needed = 0;
  const FoundForm form{file.aiff, file.flac, file.flacStream, file.audio, budget, file.memoryRefused, needed};
  if (!ReadLayoutAndMark(source, fileLength, file.layout, form)) return kRunCouldNotOpen;
  if (file.memoryRefused) return RefuseForMemory(file, budget, needed);
  if (!MediumTakes(file.layout)) return Decline(file, true);
  file.newFormat = file.separateDestination != nullptr && file.namedFormat != kFormatOwn &&
                   file.namedFormat != OwnFormat(file);
  if (file.newFormat) {
    file.target = ChooseTarget(file.namedFormat, file.layout.encoding, file.flac ? file.layout.format.bitsPerSample : 0);
  }
  if (file.flac && !file.newFormat && file.mark) {
    // Its own blocks are written again, the mark among its comments.
    const std::string problem = FlacMarkProblem(file.flacStream, kMarkBodyBytes);
    if (!problem.empty()) {
      file.refusalText = file.layout.description + " " + problem + "; no mark can go into it. Clean it with "
                         "--no-mark, or export it again: ffmpeg -i in.flac out.flac";
      return Decline(file, true);
    }
  }
  if (file.layout.mark.present && !file.again) {
    if (!HashSource(source, file)) return kRunCouldNotOpen;
    if (MarkMatches(file.layout.mark, file.sourceHash, file.layout.dataLength)) return SettleCleanedSource(source, file);
  }
  RunOutcome settled = kRunDone;
  bool failed = false;
  if (DestinationSettles(source, file, settled, failed)) return failed ? kRunCouldNotOpen : settled;
  file.plan = file.newFormat ? PlanConvertedImage(file.layout.encoding, file.layout.dataLength) : PlanImage(file.layout);
  file.pairs = PlanChannelPairs(file.plan.channels);
  const std::uint64_t need = RunMemoryNeed(file);
  if (!FitsInBudget(budget, need)) return RefuseForMemory(file, budget, need);
  if (file.newFormat) {
    const std::uint64_t bytes = file.plan.frames * FrameBytes(file.target.encoding);
    if (bytes > SIZE_MAX) {
      errno = ENOMEM;
      return kRunNoMemory;
    }
    WorkPool pool(PoolThreads(file, file.plan.frames));
    SizeOnPool(pool, file.targetAudio, static_cast<std::size_t>(bytes));
  }
  file.pairIndex = 0;
  imageLength = file.plan.imageLength;
  file.lines->Release();
  return kRunDone;
}


// Reads the audio a chunk at a time (mono to where it is doubled forwards
// from, each chunk doubled once read), telling arrival after each chunk how
// far the image is final.
static bool ReadAudio(SourceFile& source, WavFile& file, SampleImage& image, const ImageArrival& arrival,
                      AudioHash* hash) {
  const WavImagePlan& plan = file.plan;
  std::uint8_t* const read = image.bytes + AudioReadOffset(plan);
  std::uint64_t doubled = 0;  // mono samples in their frames
  std::uint64_t hashed = 0;   // bytes of the source's audio hashed, before any is doubled over
  auto chunkDone = [&](std::uint64_t done) {
    if (hash != nullptr) AddToAudioHash(*hash, read + hashed, static_cast<std::size_t>(done - hashed));
    hashed = done;
    if (plan.channels != 1) return TellArrived(arrival, kFrameRegionStart + done);
    const std::uint64_t samples = done / kMonoSampleBytes;
    SpreadAudioForward(image.bytes, plan, doubled, samples);
    doubled = samples;
    TellArrived(arrival, kFrameRegionStart + samples * kStereoFrameBytes);
  };
  return ReadInChunks(source, file.layout.dataOffset, read, plan.audioBytes, chunkDone);
}

// Reads audio in another encoding (or of more than two channels) into the
// file's audio buffer a chunk of whole frames at a time, converting each
// chunk's first pair into the image's frames, telling arrival after each
// how far the image is final.
static bool ReadConvertedAudio(SourceFile& source, WavFile& file, SampleImage& image, const ImageArrival& arrival,
                               AudioHash* hash) {
  const WavImagePlan& plan = file.plan;
  if (plan.audioBytes > SIZE_MAX) {
    errno = ENOMEM;  // more than this system can hold in memory
    return false;
  }
  const SampleEncoding& encoding = file.layout.encoding;
  const std::uint64_t frameBytes = FrameBytes(encoding);
  const std::uint64_t chunkFrames = kReadChunkBytes / frameBytes > 0 ? kReadChunkBytes / frameBytes : 1;
  WorkPool pool(PoolThreads(file, plan.frames));
  SizeOnPool(pool, file.audio, static_cast<std::size_t>(plan.audioBytes));
  for (std::uint64_t done = 0; done < plan.frames;) {
    const std::uint64_t frames = plan.frames - done < chunkFrames ? plan.frames - done : chunkFrames;
    const std::size_t size = static_cast<std::size_t>(frames * frameBytes);
    std::uint8_t* const chunk = file.audio.data() + done * frameBytes;
    if (!ReadSourceAt(source, file.layout.dataOffset + done * frameBytes, chunk, size)) return false;
    if (hash != nullptr) AddToAudioHash(*hash, chunk, size);
    ConvertOnPool(pool, encoding, file.audio.data(), image.bytes + kFrameRegionStart, done, done + frames,
                  file.pairs.front(), kIntoImage);
    done += frames;
    TellArrived(arrival, kFrameRegionStart + done * kStereoFrameBytes);
  }
  return true;
}

static unsigned WavImages(void* context) {
  return static_cast<unsigned>(static_cast<WavFile*>(context)->pairs.size());
}

// The pair just cleaned (its image scaled whole) back into the file's audio
// in its encoding (a new format's audio in its own), and the next pair's
// channels into the image.
static void NextWavPair(void* context, SampleImage& image, unsigned index) {
  WavFile& file = *static_cast<WavFile*>(context);
  std::uint8_t* const frames = image.bytes + kFrameRegionStart;
  if (file.newFormat) {
    ConvertWhole(file, file.target.encoding, file.targetAudio.data(), frames, file.pairs[file.pairIndex], kIntoAudio);
  } else {
    ConvertWhole(file, file.layout.encoding, file.audio.data(), frames, file.pairs[file.pairIndex], kIntoAudio);
  }
  file.pairIndex = index;
  ConvertWhole(file, file.layout.encoding, file.audio.data(), frames, file.pairs[index], kIntoImage);
}

// A FLAC file's first pair from its decoded samples, which are all there
// is of it to keep: it is written anew whole.
static bool FillFlac(SourceFile& source, WavFile& file, SampleImage& image, const ImageArrival& arrival) {
  std::memset(image.bytes, 0, kFrameRegionStart);
  if (file.mark && !HashSource(source, file)) return false;
  ConvertWhole(file, file.layout.encoding, file.audio.data(), image.bytes + kFrameRegionStart, file.pairs.front(),
               kIntoImage);
  TellArrived(arrival, image.length);
  return true;
}

// Reads the image and the kept bytes around it; the source's data chunk is
// hashed as it arrives when the mark needs it and it is not known yet.
static bool FillWav(void* context, SourceFile& source, SampleImage& image, const ImageArrival& arrival) {
  WavFile& file = *static_cast<WavFile*>(context);
  if (file.flac) return FillFlac(source, file, image, arrival);
  const WavLayout& layout = file.layout;
  std::memset(image.bytes, 0, kFrameRegionStart);
  AudioHash hash;
  const bool hashing = file.mark && !file.haveSourceHash;
  if (hashing) StartAudioHash(hash);
  const bool read = file.plan.converted ? ReadConvertedAudio(source, file, image, arrival, hashing ? &hash : nullptr)
                                        : ReadAudio(source, file, image, arrival, hashing ? &hash : nullptr);
  if (!read) return false;
  if (!ReadRange(source, 0, layout.dataOffset, file.before) ||
      !ReadRange(source, layout.dataOffset + file.plan.audioBytes, file.fileLength, file.after)) {
    return false;
  }
  if (hashing) {
    // The data chunk's bytes past the image's audio (a mono file's odd last byte).
    AddToAudioHash(hash, file.after.data(), static_cast<std::size_t>(layout.dataLength - file.plan.audioBytes));
    file.sourceHash = FinishAudioHash(hash);
    file.haveSourceHash = true;
  }
  return true;
}

static void WriteLittle(std::uint8_t* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

static void WriteBig(std::uint8_t* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
}

// The bytes of the kept pieces at a file offset outside the audio.
static std::uint8_t* KeptBytesAt(WavFile& file, std::uint64_t offset) {
  if (offset < file.before.size()) return file.before.data() + offset;
  return file.after.data() + (offset - file.layout.dataOffset - file.plan.audioBytes);
}

// The pieces of the written file, in order.
enum WavPiece { kBeforePiece, kAudioPiece, kAfterPiece, kMarkPiece };

// One write of a WAV file, as its prepare hook finishes it: the audio is
// made final (scaled, mono gathered) and hashed a stretch at a time, in
// order; the mark is filled in once all the audio is final.
struct WavWrite {
  WavFile* file;
  WorkPool* pool;  // converted audio's passes, a stretch at a time
  std::uint8_t* image;
  FrameFinisher finish;
  MarkPlan mark;
  bool marking;              // a mark is written (in the file or the attribute)
  WavPiece markPiece;        // the piece that holds the mark chunk
  std::uint64_t finalBytes;  // audio bytes in their file form (and hashed) so far
  bool markFilled;
  AudioHash hash;
  std::uint8_t chunk[kAiffMarkChunkBytes];  // a WAV mark chunk, or an AIFF one (longer by its signature)
  std::size_t chunkBytes;                   // the whole chunk's, header included
  std::size_t bodyAt;                       // where its body starts (the attribute's value)
};

// Makes the audio's bytes 0 to through final and adds them to the hash.
static void FinishAudio(WavWrite& write, std::uint64_t through) {
  const WavImagePlan& plan = write.file->plan;
  if (through > plan.audioBytes) through = plan.audioBytes;
  if (through <= write.finalBytes) return;
  std::uint64_t finalBytes = 0;
  std::uint8_t* const audio = plan.converted ? write.file->audio.data() : write.image + kFrameRegionStart;
  if (plan.converted) {
    const SampleEncoding& encoding = write.file->layout.encoding;
    const std::uint64_t frameBytes = FrameBytes(encoding);
    const std::uint64_t from = write.finalBytes / frameBytes;
    const std::uint64_t frames = (through + frameBytes - 1) / frameBytes;
    write.finish.through(write.finish.context, frames);
    ConvertOnPool(*write.pool, encoding, audio, write.image + kFrameRegionStart, from, frames,
                  write.file->pairs[write.file->pairIndex], kIntoAudio);
    finalBytes = frames * frameBytes;
  } else if (plan.channels == 1) {
    const std::uint64_t frames = (through + kMonoSampleBytes - 1) / kMonoSampleBytes;
    write.finish.through(write.finish.context, frames);
    GatherAudioFrames(write.image, plan, write.finalBytes / kMonoSampleBytes, frames);
    finalBytes = frames * kMonoSampleBytes;
  } else {
    // A partial last frame is never scaled: its bytes are final as read.
    const std::uint64_t frames = FramesBelow(kFrameRegionStart + through);
    write.finish.through(write.finish.context, frames);
    finalBytes = frames * kStereoFrameBytes < plan.audioBytes ? frames * kStereoFrameBytes : plan.audioBytes;
  }
  if (write.marking) {
    AddToAudioHash(write.hash, audio + write.finalBytes, static_cast<std::size_t>(finalBytes - write.finalBytes));
  }
  write.finalBytes = finalBytes;
}

// Fills in the mark once the whole audio is final.
static void FillMark(WavWrite& write) {
  WavFile& file = *write.file;
  FinishAudio(write, file.plan.audioBytes);
  // The data chunk as it is in the file: the audio and, for mono, an odd
  // last byte kept in the bytes after it.
  AddToAudioHash(write.hash, file.after.data(), static_cast<std::size_t>(file.layout.dataLength - file.plan.audioBytes));
  const std::uint64_t audioHash = FinishAudioHash(write.hash);
  if (IsAiff(file.aiff)) {
    FillAiffMarkChunk(write.chunk, write.mark.bodyBytes, audioHash, file.layout.dataLength, file.sourceHash,
                      quobrel_version());
  } else {
    FillMarkChunk(write.chunk, write.mark.bodyBytes, audioHash, file.layout.dataLength, file.sourceHash,
                  quobrel_version());
  }
  if (write.mark.placement == kMarkRewritten) {
    std::memcpy(KeptBytesAt(file, write.mark.chunkOffset), write.chunk, write.bodyAt + write.mark.bodyBytes);
  }
  write.markFilled = true;
}

static void PrepareWavPiece(void* context, std::size_t piece, std::uint64_t through) {
  WavWrite& write = *static_cast<WavWrite*>(context);
  if (piece == kAudioPiece) {
    FinishAudio(write, through);
    // A mark in the attribute is set once the content is written: the
    // audio's last stretch completes it.
    const bool last = write.finalBytes == write.file->plan.audioBytes;
    if (write.marking && write.mark.placement == kMarkAttributeOnly && last && !write.markFilled) FillMark(write);
  } else if (write.marking && piece == write.markPiece && !write.markFilled) {
    FillMark(write);
  }
}

// A FLAC file written whole: every frame scaled, the last pair back in the
// samples, the samples hashed for the mark and encoded with the file's
// blocks. The attribute is dropped (the mark is in the comment).
static ReplaceResult WriteFlac(WavFile& file, const NativePath& destination, const SampleImage& image,
                               const FrameFinisher& finish, ReplaceRequest& request) {
  finish.through(finish.context, file.plan.frames);
  ConvertWhole(file, file.layout.encoding, file.audio.data(), image.bytes + kFrameRegionStart, file.pairs[file.pairIndex],
               kIntoAudio);
  SettleToDepth(file.audio, file.layout.format.bitsPerSample);
  std::uint8_t body[kMarkBodyBytes];
  if (file.mark) {
    AudioHash hash;
    StartAudioHash(hash);
    AddToAudioHash(hash, file.audio.data(), file.audio.size());
    FillMarkBody(body, FinishAudioHash(hash), file.layout.dataLength, file.sourceHash, quobrel_version());
  }
  std::vector<std::uint8_t> bytes;
  std::string message;
  const FlacResult encoded = WriteFlacAudio(file.flacStream, file.audio, file.mark ? body : nullptr, sizeof body,
                                            bytes, message);
  if (encoded != kFlacOk) {
    errno = encoded == kFlacNoMemory ? ENOMEM : EIO;
    return kReplaceFailed;
  }
  request.attributeName = kMarkAttribute;
  const WritePiece whole = {bytes.data(), bytes.size()};
  const ReplaceResult result = ReplaceDestinationChecked(destination, &whole, 1, request);
  file.marked = result == kReplaced && file.mark;
  return result;
}

// A destination of another format, written whole: every frame scaled, the
// last pair brought into the new format's audio, hashed for the mark; then
// a new WAV or AIFF file (header, audio, pad byte, mark chunk) or a new
// FLAC stream.
static ReplaceResult WriteNewFormat(WavFile& file, const NativePath& destination, const SampleImage& image,
                                    const FrameFinisher& finish, ReplaceRequest& request) {
  finish.through(finish.context, file.plan.frames);
  AudioBytes& audio = file.targetAudio;
  ConvertWhole(file, file.target.encoding, audio.data(), image.bytes + kFrameRegionStart, file.pairs[file.pairIndex],
               kIntoAudio);
  const bool flac = file.target.format == kFormatFlac;
  if (flac) SettleToDepth(audio, file.target.flacBits);
  AudioHash hash;
  StartAudioHash(hash);
  AddToAudioHash(hash, audio.data(), audio.size());
  const std::uint64_t audioHash = FinishAudioHash(hash);
  std::uint8_t body[kMarkBodyBytes];
  FillMarkBody(body, audioHash, audio.size(), file.sourceHash, quobrel_version());
  std::uint8_t chunk[kAiffMarkChunkBytes];
  std::size_t chunkBytes = 0;
  std::vector<std::uint8_t> header, encoded;
  const std::uint8_t pad = 0;
  if (flac) {
    std::string message;
    const FlacResult result = WriteFlacAudio(NewFlacStream(file.target, file.layout.format.sampleRate, file.plan.frames),
                                             audio, file.mark ? body : nullptr, sizeof body, encoded, message);
    if (result != kFlacOk) {
      errno = result == kFlacNoMemory ? ENOMEM : EIO;
      return kReplaceFailed;
    }
  } else {
    if (file.mark && file.target.format == kFormatAiff) {
      chunkBytes = kAiffMarkChunkBytes;
      FillAiffMarkChunk(chunk, kMarkBodyBytes, audioHash, audio.size(), file.sourceHash, quobrel_version());
    } else if (file.mark) {
      chunkBytes = kMarkChunkBytes;
      FillMarkChunk(chunk, kMarkBodyBytes, audioHash, audio.size(), file.sourceHash, quobrel_version());
    }
    if (!NewFileHeader(file.target, file.layout.format.sampleRate, audio.size(), chunkBytes, header)) {
      errno = EFBIG;  // a WAV or AIFF file holds at most 4 GiB
      return kReplaceFailed;
    }
  }
  request.attributeName = kMarkAttribute;  // an old file's attribute would no longer match
  const WritePiece pieces[] = {
      {header.data(), header.size()},
      {flac ? encoded.data() : audio.data(), flac ? encoded.size() : audio.size()},
      {&pad, flac ? 0 : audio.size() & 1u},
      {chunk, chunkBytes},
  };
  const ReplaceResult result = ReplaceDestinationChecked(destination, pieces, sizeof pieces / sizeof pieces[0], request);
  file.marked = result == kReplaced && file.mark;
  return result;
}

static ReplaceResult WriteWav(void* context, const NativePath& destination, const SampleImage& image,
                              const FrameFinisher& finish, ReplaceRequest& request) {
  WavFile& file = *static_cast<WavFile*>(context);
  if (file.newFormat) return WriteNewFormat(file, destination, image, finish, request);
  if (file.flac) return WriteFlac(file, destination, image, finish, request);
  WavWrite write;
  write.file = &file;
  // Only converted audio's passes need threads as the stretches go.
  WorkPool pool(file.plan.converted ? PoolThreads(file, file.plan.frames) : 1);
  write.pool = &pool;
  write.image = image.bytes;
  write.finish = finish;
  const bool aiff = IsAiff(file.aiff);
  write.mark = aiff ? PlanAiffMark(file.aiff, file.layout.mark, file.fileLength) : PlanMark(file.layout, file.fileLength);
  write.chunkBytes = aiff ? kAiffMarkChunkBytes : kMarkChunkBytes;
  write.bodyAt = write.chunkBytes - kMarkBodyBytes;
  write.marking = file.mark;
  write.finalBytes = 0;
  write.markFilled = false;
  std::memset(write.chunk, 0, sizeof write.chunk);
  // A mark before the audio (one rewritten where an earlier run put it)
  // needs the whole audio final before the first byte is written.
  write.markPiece = write.mark.placement == kMarkAppended                  ? kMarkPiece
                    : write.mark.chunkOffset < file.layout.dataOffset ? kBeforePiece
                                                                           : kAfterPiece;
  if (write.marking) StartAudioHash(write.hash);
  if (write.marking && write.mark.placement == kMarkAppended) {
    // The form's size counts the added chunk: RIFF's little-endian, FORM's
    // big-endian.
    std::uint8_t* const formSize = file.before.data() + write.mark.formSizeOffset;
    if (aiff) {
      WriteBig(formSize, write.mark.newFormSize, 4);
    } else {
      WriteLittle(formSize, write.mark.newFormSize, write.mark.formSize64 ? 8 : 4);
    }
  }
  // The attribute holds the mark where no chunk can; any other write drops
  // an old file's attribute, which would no longer match.
  request.attributeName = kMarkAttribute;
  const bool inAttribute = write.marking && write.mark.placement == kMarkAttributeOnly;
  request.attributeValue = inAttribute ? write.chunk + write.bodyAt : nullptr;
  request.attributeLength = inAttribute ? kMarkBodyBytes : 0;
  request.prepare = PrepareWavPiece;
  request.prepareContext = &write;
  const WritePiece pieces[] = {
      {file.before.data(), file.before.size()},
      {file.plan.converted ? file.audio.data() : image.bytes + kFrameRegionStart, file.plan.audioBytes},
      {file.after.data(), file.after.size()},
      {write.chunk, write.marking && write.mark.placement == kMarkAppended ? write.chunkBytes : 0},
  };
  const ReplaceResult result = ReplaceDestinationChecked(destination, pieces, sizeof pieces / sizeof pieces[0], request);
  file.markInAttribute = inAttribute && request.attributeWritten;
  file.marked = result == kReplaced && write.marking && (!inAttribute || request.attributeWritten);
  if (result == kReplaced && inAttribute && !request.attributeWritten) file.noMarkReason = write.mark.whyNot;
  return result;
}

std::string MediumRefusalText(const WavFile& file) {
  if (!file.refusalText.empty()) return file.refusalText;
  if (file.flac) return file.layout.description;  // the whole text, advice included
  return IsAiff(file.aiff) ? AiffMediumRefusal(file.aiff) : WavRefusalText(file.layout);
}

bool MediumConverts(const WavFile& file) {
  if (file.flac) return file.layout.format.bitsPerSample != 16;
  const SampleEncoding& encoding = file.layout.encoding;
  return file.plan.converted && !(encoding.coding == kSampleSigned && encoding.bytes == 2);
}

RunMedium MediumFor(WavFile& file) { return RunMedium{MeasureWav, FillWav, WriteWav, &file, WavImages, NextWavPair}; }
