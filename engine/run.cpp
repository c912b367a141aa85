// The run: the order of the stages and the run's own messages.
//
// The source is loaded whole and closed before any processing, so the
// destination may name the source itself; that in-place rewrite is the main
// use. The destination is written only at the end and only safely: a failure
// leaves it as it was and prints the could-not-overwrite line, never "Done !".
// It is not written either when the source changed while the run worked
// (a recorder still appending to it). The destination is locked for the
// whole run, and an interrupted rewrite found on the way is rolled back
// before anything is read.
#include "engine/run.h"

#include <cerrno>
#include <new>

#include "engine/run_print.h"
#include "stages/stages.h"

const char kBanner[] = "\nQuobrel voice recording clean-up engine V0.40\n\n";

static constexpr char kDerivedNameMark = 'E';
static constexpr char kPathSeparator = '\\';

// Opens, measures, allocates and reads the source into state.image, printing
// the run's lines for each step.
// errno is cleared before each file service and taken right after a
// failure, so that the reason is that service's own.
static RunOutcome LoadImage(RunState& state, const NativePath& source, FileIdentity& identity) {
  SourceFile file;
  errno = 0;
  if (!RecoverInterruptedRewrite(source) || !OpenSource(source, file)) {
    state.systemError = errno;
    PrintFormatted(state.printer, "Could not open %s !\n\n", state.pathBuffer.c_str());
    return kRunCouldNotOpen;
  }
  std::uint64_t length = 0;
  errno = 0;
  if (!MeasureSource(file, length)) {
    state.systemError = errno;
    CloseSource(file);
    PrintFormatted(state.printer, "Could not open %s !\n\n", state.pathBuffer.c_str());
    return kRunCouldNotOpen;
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
  errno = 0;
  const bool read = ReadSource(file, state.image.bytes, length);
  if (!read) state.systemError = errno;
  identity = file.identity;
  CloseSource(file);
  if (!read) {
    PrintFormatted(state.printer, "Could not open %s !\n\n", state.pathBuffer.c_str());
    return kRunCouldNotOpen;
  }
  return kRunDone;
}

static RunOutcome WriteResult(RunState& state, const RunRequest& request, const FileIdentity& sourceIdentity,
                              RunNotes& notes) {
  PrintText(state.printer, "Updating file...\n");
  state.pathBuffer = DeriveName(state.pathBuffer);
  ReplaceRequest replace;
  replace.source = &request.source;
  replace.sourceIdentity = sourceIdentity;
  errno = 0;
  ReplaceResult result = kReplaceFailed;
  if (RecoverInterruptedRewrite(request.destination)) {
    const WritePiece whole = {state.image.bytes, state.image.length};
    result = ReplaceDestinationChecked(request.destination, &whole, 1, replace);
  } else {
    notes.rollbackPending = true;
  }
  notes.ownerNotKept = replace.ownerNotKept;
  notes.attributesNotCopied = result == kReplaceAttributesFailed;
  if (result != kReplaced) {
    state.systemError = result == kReplaceSourceChanged ? 0 : errno;
    PrintFormatted(state.printer, "Could not overwrite %s !\n", state.pathBuffer.c_str());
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
  PrintText(state.printer, "Analyze - Second Step...\n");
  PrintText(state.printer, "Attempt to improve via equalization (HF strong boost)...\n");
  EmphasizeHighs(state);
  PrintText(state.printer, "Post normalization is requested...\n");
  SearchLevels(state);
  NormalizePeaks(state);
}

// The run itself; RunCleanup adds the lock and catches what may be thrown.
static RunOutcome RunLocked(const RunRequest& request, RunState& state, RunNotes& notes) {
  PrintText(state.printer, kBanner);
  PrintText(state.printer, "\n\n");

  const RunObserver& observer = request.observer;
  FileIdentity sourceIdentity;
  RunOutcome outcome = LoadImage(state, request.source, sourceIdentity);
  if (outcome == kRunDone) {
    if (observer.imageLoaded != nullptr) observer.imageLoaded(observer.context, state);
    RunStages(state);
    if (observer.stagesDone != nullptr) observer.stagesDone(observer.context, state);
    outcome = WriteResult(state, request, sourceIdentity, notes);
  }
  return outcome;
}

RunOutcome RunCleanup(const RunRequest& request) {
  RunState state;
  RunNotes notes;
  RunOutcome outcome = kRunNoMemory;
  FileLock lock;
  LockFile(request.destination, lock);
  try {
    state.printer = request.printer;
    state.pathBuffer = request.sourceName;
    outcome = RunLocked(request, state, notes);
  } catch (...) {
    // Only an allocation can throw here (a path, a line, a look by the
    // tool); nothing has been written then.
    PrintText(state.printer, "Not enough available memory !\n");
    outcome = kRunNoMemory;
  }
  UnlockFile(lock);
  ReleaseImage(state.image.bytes);
  state.image = SampleImage();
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
