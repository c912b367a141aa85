// SPDX-License-Identifier: MIT
// A WAV file through the run. measure reads the file's structure (refusing
// what the clean-up cannot take) and, when the file carries a mark and the
// caller does not ask to clean it again, hashes its audio to see whether it
// is cleaned already. fill reads the audio straight into the image after its
// 256 bytes of header space, a chunk at a time and telling the run after
// each (mono read to the image's second half, each chunk doubled forwards
// into its frames before it is told), then the bytes before and after the
// audio into their own buffers. write brings the audio back to its
// file form in place, updates or adds the mark, and hands the pieces to the
// safe replace as they are.
#include "api/wav_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/platform.h"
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

static ReplaceResult WriteWav(void* context, const NativePath& destination, const SampleImage& image,
                              ReplaceRequest& request) {
  WavFile& file = *static_cast<WavFile*>(context);
  GatherAudio(image.bytes, file.plan);
  const std::uint8_t* audio = image.bytes + kImageHeaderSpace;
  std::uint8_t chunk[kMarkChunkBytes];
  const MarkPlan mark = file.mark ? PlanMark(file.layout, file.fileLength) : MarkPlan();
  if (mark.placement != kMarkNone) {
    // The data chunk as it will be in the file: the audio and, for mono, an
    // odd last byte kept in the bytes after it.
    AudioHash hash;
    StartAudioHash(hash);
    AddToAudioHash(hash, audio, static_cast<std::size_t>(file.plan.audioBytes));
    AddToAudioHash(hash, file.after.data(), static_cast<std::size_t>(file.layout.dataLength - file.plan.audioBytes));
    FillMarkChunk(chunk, FinishAudioHash(hash), file.layout.dataLength, quobrel_version());
    if (mark.placement == kMarkRewritten) {
      std::memcpy(KeptBytesAt(file, mark.chunkOffset), chunk, sizeof chunk);
    } else {
      Write32(file.before.data() + kRiffSizeOffset, mark.newRiffSize);
    }
  }
  const WritePiece pieces[] = {
      {file.before.data(), file.before.size()},
      {audio, file.plan.audioBytes},
      {file.after.data(), file.after.size()},
      {chunk, mark.placement == kMarkAppended ? kMarkChunkBytes : 0},
  };
  const ReplaceResult result = ReplaceDestinationChecked(destination, pieces, sizeof pieces / sizeof pieces[0], request);
  file.marked = result == kReplaced && mark.placement != kMarkNone;
  return result;
}

RunMedium MediumFor(WavFile& file) { return RunMedium{MeasureWav, FillWav, WriteWav, &file}; }
