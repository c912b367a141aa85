// SPDX-License-Identifier: MIT
// The run: the order of the stages and the run's own messages.
//
// The source is read a chunk at a time, and a second thread (when the run
// may use one and the image has more than one chunk) walks the survey over
// each chunk the read has finished, so that little of the survey is left
// when the read ends. The survey finishes after the read, in its place
// among the stages, and prints its lines only then: nothing is printed
// during the read. Without that thread the survey runs whole after the read.
//
// The source is loaded whole and closed before any processing, so the
// destination may name the source itself; that in-place rewrite is the main
// use. The chain runs on the image up to the final normalization's gains;
// that normalization's samples are scaled by the write, a stretch at a time
// just before each stretch is written, so the device stores the first
// stretches while the later ones are scaled (a look at the finished image
// before the write has it scaled whole first; a write that ends early has
// the rest scaled in memory, for complete clip counts). The destination is
// written only at the end and only safely: a failure leaves it as it was
// and prints the could-not-overwrite line, never "Done !".
// It is not written either when the source changed while the run worked
// (a recorder still appending to it). The destination is locked for the
// whole run, and an interrupted rewrite found on the way (of the source or
// the destination) is rolled back before anything is read or refused.
#include "engine/run.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>

#include "engine/run_print.h"
#include "engine/sample_image.h"
#include "engine/work_pool.h"
#include "stages/stages.h"

const char kBanner[] = "\nQuobrel voice recording clean-up engine V0.40\n\n";

static constexpr char kDerivedNameMark = 'E';
static constexpr char kPathSeparator = '\\';

// Progress points between the run's steps, as shares of the whole run.
static constexpr double kProgressLoaded = 0.1;
static constexpr double kProgressSurveyed = 0.3;
static constexpr double kProgressEmphasized = 0.55;
static constexpr double kProgressSearched = 0.9;
static constexpr double kProgressWritten = 1.0;

// Tells the progress function how far the run is (done of the current
// image, which has its share of a run of several); false once it asked to
// stop.
static bool ContinueAfter(RunState& state, double done) {
  const double whole = state.imageCount > 1 ? (state.imageIndex + done) / state.imageCount : done;
  if (state.progress.report != nullptr && !state.cancelled && !state.progress.report(state.progress.context, whole)) {
    state.cancelled = true;
  }
  return !state.cancelled;
}

// The image's pages are claimed (faulted in and cleared by the system) on
// every thread the run may use before the source is read into them: on one
// thread, inside the read, that costs more than the copy itself.
static constexpr std::uint64_t kClaimStretch = std::uint64_t{2} << 20;
static constexpr std::uint64_t kPageStride = 4096;  // the smallest page of the systems built for

static void ClaimImagePages(const SampleImage& image, unsigned threads) {
  const std::uint64_t parts = (image.length + kClaimStretch - 1) / kClaimStretch;
  WorkPool pool(ThreadsFor(threads, parts));
  auto claim = [&](std::size_t part) {
    const std::uint64_t first = part * kClaimStretch;
    const std::uint64_t last = image.length - first > kClaimStretch ? first + kClaimStretch : image.length;
    for (std::uint64_t at = first; at < last; at += kPageStride) image.bytes[at] = 0;
  };
  pool.ForEach(static_cast<std::size_t>(parts), claim);
}

// The classic image: the whole file, read as one block.
static RunOutcome MeasureWholeFile(void*, SourceFile&, std::uint64_t fileLength, std::uint64_t& imageLength) {
  imageLength = fileLength;
  return kRunDone;
}

static bool ReadWholeFile(void*, SourceFile& file, SampleImage& image, const ImageArrival& arrival) {
  return ReadInChunks(file, 0, image.bytes, image.length, [&](std::uint64_t done) { TellArrived(arrival, done); });
}

// Bytes below 256 never change; the frames behind the first `through`
// bytes are scaled.
static void PrepareWholeImage(void* context, std::size_t, std::uint64_t through) {
  const FrameFinisher& finish = *static_cast<const FrameFinisher*>(context);
  finish.through(finish.context, FramesBelow(through));
}

static ReplaceResult WriteWholeImage(void*, const NativePath& destination, const SampleImage& image,
                                     const FrameFinisher& finish, ReplaceRequest& request) {
  FrameFinisher finisher = finish;
  request.prepare = PrepareWholeImage;
  request.prepareContext = &finisher;
  const WritePiece whole = {image.bytes, image.length};
  return ReplaceDestinationChecked(destination, &whole, 1, request);
}

const RunMedium kWholeFileMedium = {MeasureWholeFile, ReadWholeFile, WriteWholeImage, nullptr, nullptr, nullptr};

// The survey beside the read. The reading thread tells how far the image is
// final; the walker follows it a piece at a time, and stops at the first
// piece boundary after the read has ended, however it ended: what is left
// is the survey's finishing part, which may use every thread.
static constexpr std::uint64_t kWalkPieceBytes = std::uint64_t{256} << 10;

struct SurveyFeed {
  SurveyFeed(const SampleImage& walked, SurveyProgress& walk) : image(walked), progress(walk) {}
  const SampleImage& image;
  SurveyProgress& progress;
  std::mutex lock;
  std::condition_variable moved;
  std::uint64_t through = 0;       // the image is final below it (under lock)
  std::atomic<bool> ended{false};  // the read is over (set under lock)
};

static void FeedArrived(void* context, std::uint64_t through) {
  SurveyFeed& feed = *static_cast<SurveyFeed*>(context);
  {
    std::lock_guard<std::mutex> guard(feed.lock);
    feed.through = through;
  }
  feed.moved.notify_one();
}

static void EndFeed(SurveyFeed& feed) {
  {
    std::lock_guard<std::mutex> guard(feed.lock);
    feed.ended.store(true, std::memory_order_release);
  }
  feed.moved.notify_one();
}

static void WalkFeed(SurveyFeed& feed) {
  std::uint64_t walked = 0;
  for (;;) {
    std::uint64_t through = 0;
    {
      std::unique_lock<std::mutex> guard(feed.lock);
      feed.moved.wait(guard, [&] { return feed.ended.load(std::memory_order_relaxed) || feed.through > walked; });
      if (feed.ended.load(std::memory_order_relaxed)) return;
      through = feed.through;
    }
    while (walked < through && !feed.ended.load(std::memory_order_acquire)) {
      walked = through - walked > kWalkPieceBytes ? walked + kWalkPieceBytes : through;
      SurveyThrough(feed.image, feed.progress, walked);
    }
  }
}

// Reads the image through the medium, with the walker beside it on a second
// thread when the budget allows one and the image has more than one chunk.
// Whatever the fill does (it may throw), the walker is told the read is
// over before the pool joins it. errno is the fill's own afterwards.
static bool FillImage(RunState& state, const RunMedium& medium, SourceFile& file) {
  const std::uint64_t chunks = (state.image.length + kReadChunkBytes - 1) / kReadChunkBytes;
  WorkPool pool(ThreadsFor(state.threads, chunks) > 1 ? 2 : 1);
  if (pool.Threads() < 2) {
    errno = 0;
    return medium.fill(medium.context, file, state.image, ImageArrival());
  }
  SurveyFeed feed(state.image, state.survey);
  bool read = false;
  int error = 0;
  std::exception_ptr thrown;
  auto part = [&](std::size_t thread) {
    if (thread != 0) return WalkFeed(feed);
    try {
      ImageArrival arrival;
      arrival.arrived = FeedArrived;
      arrival.context = &feed;
      errno = 0;
      read = medium.fill(medium.context, file, state.image, arrival);
      error = errno;
    } catch (...) {
      thrown = std::current_exception();
    }
    EndFeed(feed);
  };
  pool.OnEachThread(part);
  if (thrown) std::rethrow_exception(thrown);
  errno = error;
  return read;
}

// Opens, measures, allocates and reads the source into state.image, printing
// the run's lines for each step.
// errno is cleared before each file service and taken right after a
// failure, so that the reason is that service's own.
// Closes the source however the load ends (a medium may throw).
struct OpenedSource {
  SourceFile file;
  ~OpenedSource() { CloseSource(file); }
};

static RunOutcome LoadImage(RunState& state, const NativePath& source, const RunMedium& medium,
                            FileIdentity& identity, bool dryRun) {
  OpenedSource opened;
  SourceFile& file = opened.file;
  errno = 0;
  const bool whole = dryRun ? !RollbackPending(source) : RecoverInterruptedRewrite(source);
  if (!whole || !OpenSource(source, file)) {
    state.systemError = errno;
    PrintFormatted(state.printer, "Could not open %s !\n\n", state.pathBuffer.c_str());
    return kRunCouldNotOpen;
  }
  std::uint64_t fileLength = 0;
  std::uint64_t length = 0;
  errno = 0;
  RunOutcome measured = kRunCouldNotOpen;
  if (MeasureSource(file, fileLength)) measured = medium.measure(medium.context, file, fileLength, length);
  if (measured != kRunDone) {
    state.systemError = errno;
    CloseSource(file);
    if (measured == kRunCouldNotOpen) PrintFormatted(state.printer, "Could not open %s !\n\n", state.pathBuffer.c_str());
    return measured;
  }
  if (length < kMinimumLength) {
    PrintText(state.printer, "This sample is too short for being processed !\n");
    CloseSource(file);
    return kRunTooShort;
  }
  std::uint8_t* bytes = AllocateImage(length);
  if (bytes == nullptr) {
    PrintText(state.printer, "Not enough available memory !\n");
    CloseSource(file);
    return kRunNoMemory;
  }
  state.image.bytes = bytes;
  state.image.length = length;
  PrintText(state.printer, "Processing...\n\n");
  ClaimImagePages(state.image, state.threads);
  const bool read = FillImage(state, medium, file);
  if (!read) state.systemError = errno;
  identity = file.identity;
  CloseSource(file);
  if (!read) {
    PrintFormatted(state.printer, "Could not open %s !\n\n", state.pathBuffer.c_str());
    return kRunCouldNotOpen;
  }
  return kRunDone;
}

static void FinishFrames(void* context, std::uint64_t frameEnd) {
  ScaleFramesThrough(*static_cast<RunState*>(context), frameEnd);
}

static RunOutcome WriteResult(RunState& state, const RunRequest& request, const RunMedium& medium,
                              const FileIdentity& sourceIdentity, RunNotes& notes) {
  PrintText(state.printer, "Updating file...\n");
  state.pathBuffer = DeriveName(state.pathBuffer);
  ReplaceRequest replace;
  replace.source = &request.source;
  replace.sourceIdentity = sourceIdentity;
  replace.backupSuffix = request.backupSuffix;
  replace.replaceBackup = request.replaceBackup;
  const FrameFinisher finish = {FinishFrames, &state};
  errno = 0;
  ReplaceResult result = kReplaceFailed;
  if (RecoverInterruptedRewrite(request.destination)) {
    result = medium.write(medium.context, request.destination, state.image, finish, replace);
  } else {
    notes.rollbackPending = true;
  }
  const int reason = errno;
  notes.written = result == kReplaced;
  notes.ownerNotKept = replace.ownerNotKept;
  notes.noRollbackFolder = replace.noRollbackFolder;
  notes.attributesNotCopied = result == kReplaceAttributesFailed;
  notes.backupMade = replace.backupMade;
  notes.backupExists = result == kReplaceBackupExists;
  notes.appendedKept = replace.appendedKept;
  // A write that ended early left frames unscaled: they are scaled now (in
  // memory only), so that the clip counts are complete whatever the outcome.
  ScaleFramesThrough(state, CountFrames(state.image));
  const RunObserver& observer = request.observer;
  if (observer.imageDone != nullptr) observer.imageDone(observer.context, state);
  if (observer.writeDone != nullptr) observer.writeDone(observer.context, state);
  if (result != kReplaced) {
    state.systemError = result == kReplaceSourceChanged ? 0 : reason;
    PrintFormatted(state.printer, "Could not overwrite %s !\n", state.pathBuffer.c_str());
    if (result == kReplaceIncomplete) return kRunIncomplete;
    return result == kReplaceSourceChanged ? kRunSourceChanged : kRunCouldNotOverwrite;
  }
  PrintText(state.printer, "Done !\n");
  return kRunDone;
}

void RunStages(RunState& state) {
  // The bias removal and the first normalization are applied as the
  // emphasis reads each sample: two passes over the image fewer.
  state.fusePasses = true;
  PrintText(state.printer, "Analyze - First Step ...\n");
  SurveyLevels(state);
  NormalizePeaks(state);
  state.summary.firstPeakLeft = state.peakLeft;
  state.summary.firstPeakRight = state.peakRight;
  if (!ContinueAfter(state, kProgressSurveyed)) return;
  PrintText(state.printer, "Analyze - Second Step...\n");
  PrintText(state.printer, "Attempt to improve via equalization (HF strong boost)...\n");
  EmphasizeHighs(state);
  if (!ContinueAfter(state, kProgressEmphasized)) return;
  PrintText(state.printer, "Post normalization is requested...\n");
  SearchLevels(state);
  state.summary.searchLevels = state.levels;
  NormalizePeaks(state);
  ContinueAfter(state, kProgressSearched);
}

// The next of a run's images, on a fresh state: the run's own settings and
// the image carry over, every figure of the stages starts anew.
static void StartNextImage(RunState& state, const RunMedium& medium) {
  RunState next;
  next.printer = state.printer;
  next.progress = state.progress;
  next.threads = state.threads;
  next.pathBuffer = state.pathBuffer;
  next.image = state.image;
  next.imageIndex = state.imageIndex + 1;
  next.imageCount = state.imageCount;
  state = next;
  medium.next(medium.context, state.image, state.imageIndex);
}

// Cleans the loaded image and, for a medium of several images, each next
// one in turn; every image but the last is scaled whole and handed back to
// the medium before the next one is filled.
static void CleanImages(RunState& state, const RunMedium& medium, const RunObserver& observer) {
  state.imageCount = medium.images != nullptr ? medium.images(medium.context) : 1;
  for (;;) {
    if (!ContinueAfter(state, kProgressLoaded)) return;
    if (observer.imageLoaded != nullptr) observer.imageLoaded(observer.context, state);
    const bool last = state.imageIndex + 1 >= state.imageCount;
    // A look at the finished image needs it scaled whole before the write,
    // and so does every image that another follows.
    state.deferScale = observer.stagesDone == nullptr && last;
    RunStages(state);
    if (state.cancelled) return;
    if (observer.stagesDone != nullptr) observer.stagesDone(observer.context, state);
    if (last) return;
    ScaleFramesThrough(state, CountFrames(state.image));
    if (observer.imageDone != nullptr) observer.imageDone(observer.context, state);
    StartNextImage(state, medium);
  }
}

// The run itself; RunCleanup adds the lock and catches what may be thrown.
static RunOutcome RunLocked(const RunRequest& request, RunState& state, RunNotes& notes) {
  const RunMedium& medium = request.medium != nullptr ? *request.medium : kWholeFileMedium;
  PrintText(state.printer, kBanner);
  PrintText(state.printer, "\n\n");

  const RunObserver& observer = request.observer;
  FileIdentity sourceIdentity;
  // A separate destination's interrupted rewrite is rolled back before
  // anything may refuse it (the write looks again, and reports a rollback
  // that could not be applied).
  if (!request.dryRun && request.destination != request.source) (void)RecoverInterruptedRewrite(request.destination);
  RunOutcome outcome = LoadImage(state, request.source, medium, sourceIdentity, request.dryRun);
  if (outcome == kRunCouldNotOpen && RollbackPending(request.source)) notes.rollbackPending = true;
  if (outcome == kRunDone) CleanImages(state, medium, observer);
  if (outcome == kRunDone && state.cancelled) outcome = kRunCancelled;
  if (outcome == kRunDone && request.dryRun) {
    // Nothing is written: the final scaling is done in memory only, so that
    // the clip counts are those a real run would report.
    ScaleFramesThrough(state, CountFrames(state.image));
    if (observer.imageDone != nullptr) observer.imageDone(observer.context, state);
    if (observer.writeDone != nullptr) observer.writeDone(observer.context, state);
    if (RollbackPending(request.destination)) notes.rollbackPending = true;
    return kRunDone;
  }
  if (outcome == kRunDone) outcome = WriteResult(state, request, medium, sourceIdentity, notes);
  if (outcome == kRunDone) ContinueAfter(state, kProgressWritten);
  return outcome;
}

// Holds the run's lock and image until the run ends, however it ends.
struct RunHold {
  FileLock lock;
  RunState& state;
  ~RunHold() {
    UnlockFile(lock);
    ReleaseImage(state.image.bytes);
    state.image = SampleImage();
  }
};

RunOutcome RunCleanup(const RunRequest& request) {
  RunState state;
  RunNotes notes;
  RunOutcome outcome = kRunNoMemory;
  {
    RunHold hold{FileLock(), state};
    LockFile(request.destination, hold.lock);
    try {
      state.printer = request.printer;
      state.threads = request.threads;
      state.progress = request.progress;
      state.pathBuffer = request.sourceName;
      outcome = RunLocked(request, state, notes);
    } catch (...) {
      // Only an allocation can throw here (a path, a line, a look by the
      // tool). A destination already replaced stays a success.
      outcome = notes.written ? kRunDone : kRunNoMemory;
      try {
        if (!notes.written) PrintText(state.printer, "Not enough available memory !\n");
      } catch (...) {
        // Not even the line fits; the outcome says it.
      }
    }
  }
  if (request.systemError != nullptr) *request.systemError = outcome == kRunDone ? 0 : state.systemError;
  if (request.notes != nullptr) *request.notes = notes;
  return outcome;
}

std::string DeriveName(const std::string& pathBuffer) {
  std::string derived = pathBuffer;
  const std::size_t separator = derived.rfind(kPathSeparator);
  const std::size_t insertAt = separator == std::string::npos ? 0 : separator + 1;
  derived.insert(insertAt, 1, kDerivedNameMark);
  return derived;
}
