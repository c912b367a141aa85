// SPDX-License-Identifier: MIT
// A WAV file through the run. measure reads the file's structure (refusing
// what the clean-up cannot take) and, when the file carries a mark and the
// caller does not ask to clean it again, hashes its audio to see whether it
// is cleaned already. fill reads the audio straight into the image after its
// 256 bytes of header space, a chunk at a time and telling the run after
// each (mono read to the image's second half, each chunk doubled forwards
// into its frames before it is told), then the bytes before and after the
// audio into their own buffers. write hands the pieces (the bytes
// before the audio, the audio, the bytes after it, an added mark) to the
// safe replace, whose prepare hook finishes the audio a stretch at a time
// just before each is written: the run's final scaling, mono brought back
// to its file form in place, and the mark's hash fed in order. The mark is
// filled in when its piece comes, once all the audio is final; a mark
// placed before the audio has the whole audio finished before the first
// byte is written.
#include "api/wav_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/platform.h"
#include "engine/sample_image.h"
#include "wav/wav_mark.h"

static constexpr std::size_t kHashBlock = std::size_t{1} << 20;

static bool ReadFromSource(void* context, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
  return ReadSourceAt(*static_cast<SourceFile*>(context), offset, out, length);
}

// Hashes the data chunk as the file holds it.
static bool HashFileAudio(SourceFile& source, const WavLayout& layout, std::uint64_t& hash) {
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

static RunOutcome MeasureWav(void* context, SourceFile& source, std::uint64_t fileLength, std::uint64_t& imageLength) {
  WavFile& file = *static_cast<WavFile*>(context);
  file.fileLength = fileLength;
  WavByteReader reader;
  reader.read = ReadFromSource;
  reader.context = &source;
  reader.length = fileLength;
  if (!ReadWavLayout(reader, file.layout)) return kRunCouldNotOpen;
  if (file.layout.verdict != kWavCleanable) {
    file.refused = true;
    errno = 0;
    return kRunRefused;
  }
  if (file.layout.mark.present && !file.again) {
    std::uint64_t hash = 0;
    if (!HashFileAudio(source, file.layout, hash)) return kRunCouldNotOpen;
    if (MarkMatches(file.layout.mark, hash, file.layout.dataLength)) {
      file.skipped = true;
      errno = 0;
      return kRunRefused;
    }
  }
  file.plan = PlanImage(file.layout);
  imageLength = file.plan.imageLength;
  file.lines->Release();
  return kRunDone;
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

// Reads the audio a chunk at a time (mono to where it is doubled forwards
// from, each chunk doubled once read), telling arrival after each chunk how
// far the image is final.
static bool ReadAudio(SourceFile& source, const WavFile& file, SampleImage& image, const ImageArrival& arrival) {
  const WavImagePlan& plan = file.plan;
  std::uint64_t doubled = 0;  // mono samples in their frames
  auto chunkDone = [&](std::uint64_t done) {
    if (plan.channels != 1) return TellArrived(arrival, kImageHeaderSpace + done);
    const std::uint64_t samples = done / kMonoSampleBytes;
    SpreadAudioForward(image.bytes, plan, doubled, samples);
    doubled = samples;
    TellArrived(arrival, kImageHeaderSpace + samples * kStereoFrameBytes);
  };
  return ReadInChunks(source, file.layout.dataOffset, image.bytes + AudioReadOffset(plan), plan.audioBytes, chunkDone);
}

static bool FillWav(void* context, SourceFile& source, SampleImage& image, const ImageArrival& arrival) {
  WavFile& file = *static_cast<WavFile*>(context);
  const WavLayout& layout = file.layout;
  std::memset(image.bytes, 0, kImageHeaderSpace);
  if (!ReadAudio(source, file, image, arrival)) return false;
  return ReadRange(source, 0, layout.dataOffset, file.before) &&
         ReadRange(source, layout.dataOffset + file.plan.audioBytes, file.fileLength, file.after);
}

static void Write32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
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
  std::uint8_t* image;
  FrameFinisher finish;
  MarkPlan mark;
  WavPiece markPiece;        // the piece that holds the mark chunk
  std::uint64_t finalBytes;  // audio bytes in their file form (and hashed) so far
  bool markFilled;
  AudioHash hash;
  std::uint8_t chunk[kMarkChunkBytes];
};

// Makes the audio's bytes 0 to through final and adds them to the hash.
static void FinishAudio(WavWrite& write, std::uint64_t through) {
  const WavImagePlan& plan = write.file->plan;
  if (through > plan.audioBytes) through = plan.audioBytes;
  if (through <= write.finalBytes) return;
  std::uint64_t finalBytes = 0;
  if (plan.channels == 1) {
    const std::uint64_t frames = (through + kMonoSampleBytes - 1) / kMonoSampleBytes;
    write.finish.through(write.finish.context, frames);
    GatherAudioFrames(write.image, plan, write.finalBytes / kMonoSampleBytes, frames);
    finalBytes = frames * kMonoSampleBytes;
  } else {
    // A partial last frame is never scaled: its bytes are final as read.
    const std::uint64_t frames = FramesBelow(kImageHeaderSpace + through);
    write.finish.through(write.finish.context, frames);
    finalBytes = frames * kStereoFrameBytes < plan.audioBytes ? frames * kStereoFrameBytes : plan.audioBytes;
  }
  if (write.mark.placement != kMarkNone) {
    AddToAudioHash(write.hash, write.image + kImageHeaderSpace + write.finalBytes,
                   static_cast<std::size_t>(finalBytes - write.finalBytes));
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
  FillMarkChunk(write.chunk, FinishAudioHash(write.hash), file.layout.dataLength, quobrel_version());
  if (write.mark.placement == kMarkRewritten) {
    std::memcpy(KeptBytesAt(file, write.mark.chunkOffset), write.chunk, sizeof write.chunk);
  }
  write.markFilled = true;
}

static void PrepareWavPiece(void* context, std::size_t piece, std::uint64_t through) {
  WavWrite& write = *static_cast<WavWrite*>(context);
  if (piece == kAudioPiece) {
    FinishAudio(write, through);
  } else if (write.mark.placement != kMarkNone && piece == write.markPiece && !write.markFilled) {
    FillMark(write);
  }
}

static ReplaceResult WriteWav(void* context, const NativePath& destination, const SampleImage& image,
                              const FrameFinisher& finish, ReplaceRequest& request) {
  WavFile& file = *static_cast<WavFile*>(context);
  WavWrite write;
  write.file = &file;
  write.image = image.bytes;
  write.finish = finish;
  write.mark = file.mark ? PlanMark(file.layout, file.fileLength) : MarkPlan();
  write.finalBytes = 0;
  write.markFilled = false;
  std::memset(write.chunk, 0, sizeof write.chunk);
  // A mark before the audio (one rewritten where an earlier run put it)
  // needs the whole audio final before the first byte is written.
  write.markPiece = write.mark.placement == kMarkAppended                  ? kMarkPiece
                    : write.mark.chunkOffset < file.layout.dataOffset ? kBeforePiece
                                                                           : kAfterPiece;
  if (write.mark.placement != kMarkNone) StartAudioHash(write.hash);
  if (write.mark.placement == kMarkAppended) Write32(file.before.data() + kRiffSizeOffset, write.mark.newRiffSize);
  request.prepare = PrepareWavPiece;
  request.prepareContext = &write;
  const WritePiece pieces[] = {
      {file.before.data(), file.before.size()},
      {image.bytes + kImageHeaderSpace, file.plan.audioBytes},
      {file.after.data(), file.after.size()},
      {write.chunk, write.mark.placement == kMarkAppended ? kMarkChunkBytes : 0},
  };
  const ReplaceResult result = ReplaceDestinationChecked(destination, pieces, sizeof pieces / sizeof pieces[0], request);
  file.marked = result == kReplaced && write.mark.placement != kMarkNone;
  return result;
}

RunMedium MediumFor(WavFile& file) { return RunMedium{MeasureWav, FillWav, WriteWav, &file}; }
