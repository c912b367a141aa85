// The run: the order of the stages and the run's own messages.
//
// The source is loaded whole and closed before any processing, so the
// destination may name the source itself; that in-place rewrite is the main
// use. The destination is written only at the end and only safely: a failure
// leaves it as it was and prints the could-not-overwrite line, never "Done !".
#include "engine/run.h"

#include <cerrno>


#include "engine/run_print.h"
#include "stages/stages.h"

const char kBanner[] = "\nQuobrel voice recording clean-up engine V0.40\n\n";

static constexpr char kDerivedNameMark = 'E';
static constexpr char kPathSeparator = '\\';

// Opens, measures, allocates and reads the source into state.image, printing
// the run's lines for each step.
// errno is cleared before each file service and taken right after a
// failure, so that the reason is that service's own.
static RunOutcome LoadImage(RunState& state, const NativePath& source) {
  SourceFile file;
  errno = 0;
  if (!OpenSource(source, file)) {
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
  CloseSource(file);
  if (!read) {
    PrintFormatted(state.printer, "Could not open %s !\n\n", state.pathBuffer.c_str());
    return kRunCouldNotOpen;
  }
  return kRunDone;
}

static RunOutcome WriteResult(RunState& state, const NativePath& destination) {
  PrintText(state.printer, "Updating file...\n");
  state.pathBuffer = DeriveName(state.pathBuffer);
  errno = 0;
  if (!ReplaceDestination(destination, state.image.bytes, state.image.length)) {
    state.systemError = errno;
    PrintFormatted(state.printer, "Could not overwrite %s !\n", state.pathBuffer.c_str());
    return kRunCouldNotOverwrite;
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

RunOutcome RunCleanup(const RunRequest& request) {
  RunState state;
  state.printer = request.printer;
  state.threads = request.threads;
  state.pathBuffer = request.sourceName;
  PrintText(state.printer, kBanner);
  PrintText(state.printer, "\n\n");

  const RunObserver& observer = request.observer;
  RunOutcome outcome = LoadImage(state, request.source);
  if (outcome == kRunDone) {
    if (observer.imageLoaded != nullptr) observer.imageLoaded(observer.context, state);
    RunStages(state);
    if (observer.stagesDone != nullptr) observer.stagesDone(observer.context, state);
    outcome = WriteResult(state, request.destination);
  }
  ReleaseImage(state.image.bytes);
  state.image = SampleImage();
  if (request.systemError != nullptr) *request.systemError = outcome == kRunDone ? 0 : state.systemError;
  return outcome;
}

std::string DeriveName(const std::string& pathBuffer) {
  std::string derived = pathBuffer;
  const std::size_t separator = derived.rfind(kPathSeparator);
  const std::size_t insertAt = separator == std::string::npos ? 0 : separator + 1;
  derived.insert(insertAt, 1, kDerivedNameMark);
  return derived;
}
