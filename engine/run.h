// SPDX-License-Identifier: MIT
// The whole run of one clean-up, in the order in which it prints its lines:
// load the source, run the four stages, write the destination. The survey,
// the first stage, begins while the source is still being read: it walks
// each part of the image as the read makes it final, and finishes (and
// prints) only after the read, in its place among the stages.
#ifndef QUOBREL_ENGINE_RUN_H
#define QUOBREL_ENGINE_RUN_H

#include <string>

#include "engine/platform.h"
#include "engine/run_state.h"

// How a run ended. The export reports none of it (it returns 999 always);
// the tool turns it into its exit status.
enum RunOutcome {
  kRunDone,               // the destination holds the processed image
  kRunCouldNotOpen,       // the source could not be opened or read
  kRunTooShort,           // the source is below 20000 bytes
  kRunNoMemory,           // the image could not be allocated
  kRunCouldNotOverwrite,  // the destination could not be written; it is as it was
  kRunRefused,            // the caller's medium declined the source (its format, or cleaned already)
  kRunCancelled,          // the progress function asked to stop; nothing written
  kRunSourceChanged,      // the source changed while the run worked; nothing was written
  kRunIncomplete,         // the destination was changed, but a step after that failed
};

// What a run has to tell besides its outcome, for the tool's own messages.
struct RunNotes {
  bool written = false;              // the destination holds the result
  bool ownerNotKept = false;         // the new file could not get the old one's owner or group
  bool attributesNotCopied = false;  // an ACL or attribute could not be copied: nothing was written
  bool rollbackPending = false;      // a rollback copy of an interrupted rewrite could not be applied
  bool noRollbackFolder = false;     // a rewrite in place found no folder for its rollback copy
  bool backupMade = false;           // the destination's old content was kept under the backup name
  bool backupExists = false;         // the backup's name was taken: nothing was written
  std::string appendedKept;          // the old file with audio appended during the run, kept beside it
};

// Optional looks at the run for the tool (a report, a picture): called with
// the state once the image is loaded, once the stages are done (before the
// destination is written), and once the write has been tried. They must not
// change the state.
//
// Without a stagesDone look the final normalization is left to the write,
// which scales each stretch just before it writes it; with one, the image is
// scaled whole first, so that stagesDone sees the finished image and its
// clip counts (and the write then overlaps no scaling). writeDone is called
// whatever the write's outcome (not when the run ended before it: a
// refusal, a cancel); the last normalization's clip counts are complete
// there either way.
typedef void (*RunObserveFunction)(void* context, const RunState& state);

//
// A run of several images (a medium's channel pairs) calls imageLoaded and
// stagesDone for each image (state.imageIndex tells which), and imageDone
// once each image's clip counts are complete: before the next image is
// filled, and for the last one just before writeDone (or where a dry run
// would write).
struct RunObserver {
  RunObserveFunction imageLoaded = nullptr;
  RunObserveFunction stagesDone = nullptr;
  RunObserveFunction writeDone = nullptr;
  RunObserveFunction imageDone = nullptr;
  void* context = nullptr;
};

// Makes the image's frames 0 to frameEnd final (at most the image's end):
// the run's final scaling, applied to those frames it has not reached yet.
// A medium's write calls it from its prepare hook before it writes them.
struct FrameFinisher {
  void (*through)(void* context, std::uint64_t frameEnd);
  void* context;
};

// How a fill tells the run how far the image is read: once it has called
// arrived(context, through), bytes 0 to through - 1 of the image hold their
// final content, and the fill neither writes nor moves them again. The
// calls come in increasing order of through; a fill may make none at all.
struct ImageArrival {
  void (*arrived)(void* context, std::uint64_t through) = nullptr;
  void* context = nullptr;
};

inline void TellArrived(const ImageArrival& arrival, std::uint64_t through) {
  if (arrival.arrived != nullptr) arrival.arrived(arrival.context, through);
}

// The image is read a chunk of this many bytes at a time, so that the survey
// can walk each chunk while the next ones are still coming.
constexpr std::uint64_t kReadChunkBytes = std::uint64_t{1} << 20;

// Reads length bytes of the source from offset on into bytes, a chunk at a
// time, calling chunkDone(done) after each chunk with the bytes read so far;
// false (errno set) at the first read that fails.
template <typename ChunkDone>
bool ReadInChunks(SourceFile& file, std::uint64_t offset, std::uint8_t* bytes, std::uint64_t length,
                  ChunkDone chunkDone) {
  for (std::uint64_t done = 0; done < length;) {
    const std::uint64_t size = length - done < kReadChunkBytes ? length - done : kReadChunkBytes;
    if (!ReadSourceAt(file, offset + done, bytes + done, size)) return false;
    done += size;
    chunkDone(done);
  }
  return true;
}

// How the image is made from the open source and how the result is written,
// for a caller whose image is not the whole file (a WAV file's data chunk).
// Without one the run is the classic one: the whole file is the image and is
// written whole. measure settles the image's length from the open source
// (kRunDone to go on, or the outcome to end with); fill reads the image,
// which the run has allocated at that length, in order from its start,
// telling arrival as each part is final (the run's survey walks it
// meanwhile, on another thread); write puts the result in the destination
// through ReplaceDestinationChecked, handing it the request the run prepared
// (the source's identity, to be checked before the replace) with a prepare
// hook of its own that has `finish` make the frames behind each stretch
// final before the stretch is written. fill reports a failed read with false
// and errno set, write a failed write with its result and errno set.
//
// A medium may clean a recording as several images of the same length, one
// after another (a file's channel pairs, each a stereo image): images, when
// set, gives their number once measure has accepted the source; fill reads
// the first (keeping whatever it needs of the source in memory, for the
// source is closed after it); after each image but the last, once its
// stages are done and it is scaled whole, next(context, image, index) keeps
// that image's cleaned audio in the medium and puts image index's audio in
// the image. The run then cleans it anew, and writes once, after the last
// image, with the source check and the lock covering the whole run.
struct RunMedium {
  RunOutcome (*measure)(void* context, SourceFile& file, std::uint64_t fileLength, std::uint64_t& imageLength);
  bool (*fill)(void* context, SourceFile& file, SampleImage& image, const ImageArrival& arrival);
  ReplaceResult (*write)(void* context, const NativePath& destination, const SampleImage& image,
                         const FrameFinisher& finish, ReplaceRequest& request);
  void* context;
  unsigned (*images)(void* context) = nullptr;  // null: one image
  void (*next)(void* context, SampleImage& image, unsigned index) = nullptr;
};

// The classic image and write as a medium: the run's own where a request
// names none, for a caller that looks at the file before the run reads it
// whole. Its functions take no context.
extern const RunMedium kWholeFileMedium;

struct RunRequest {
  std::string sourceName;  // multibyte form of the source: shown in messages
  NativePath source;       // the source as it is opened
  NativePath destination;  // the destination as it is opened
  RunPrinter printer;
  RunObserver observer;
  const RunMedium* medium = nullptr;  // null: the classic image and write
  RunProgress progress;               // null function: no progress, no cancel
  // The threads the run may use (0: one per core); a caller running several
  // files at once gives each its share of the cores.
  unsigned threads = 0;
  // When set, receives the system's error code for a failed open, read or
  // write (0 when the failure gave none: a file that shrank, a refusal).
  int* systemError = nullptr;
  // When set, receives the run's notes.
  RunNotes* notes = nullptr;
  // A dry run reads and cleans the image and writes nothing: no rollback
  // copy is applied (one that waits ends the run, noted as pending), and
  // the write is left out.
  bool dryRun = false;
  // When not empty, the destination's old content is kept under its name
  // plus this suffix (see ReplaceRequest).
  std::string backupSuffix;
  bool replaceBackup = false;
};

// The smallest file a run processes.
constexpr std::uint64_t kMinimumLength = 20000;

// The banner: an empty line, the title line and another empty line.
extern const char kBanner[];

// Runs the whole clean-up and reports how it ended. The destination is
// locked for the whole run (a second run on it waits), and a rewrite of the
// source or the destination that an earlier run left interrupted is rolled
// back first. No exception leaves it: a failed allocation anywhere gives the
// run's "Not enough available memory !" line.
RunOutcome RunCleanup(const RunRequest& request);

// The processing chain alone, on an image already in state.image: the
// survey, both normalizations, the emphasis and the level search, with their
// lines. Touches nothing outside the image. With state.deferScale set, the
// final normalization's samples are left to ScaleFramesThrough.
void RunStages(RunState& state);

// The name shown when the destination cannot be written: an E inserted after
// the last backslash, or in front when there is none.
std::string DeriveName(const std::string& pathBuffer);

#endif  // QUOBREL_ENGINE_RUN_H
