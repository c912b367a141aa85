// SPDX-License-Identifier: MIT
// Options, report, lines, progress and statuses of libquobrel-clean. The
// structures are read and written only as far as the host's size field
// says, so hosts built against an older or newer header both work.
#include "api/clean_request.h"

#include <cstring>

#include "engine/sample_image.h"

// Carries a host's call into an engine run and the run's results back out. ReadOptions lays the
// host's options over the defaults, and FileRunRequest builds the request from them, with small
// static callbacks that find the host again through a context pointer. During the run those
// callbacks pass on lines, progress and audio, and FillFigures writes each image's figures into
// the library's own report. Afterwards StatusOf and TakeRunNotes translate the outcome and notes,
// and DeliverReport copies the report out. The request holds addresses, not copies, of the
// options, sink, lookout, report and notes, so these must outlive the run.
bool ReadOptions(const quobrel_options* given, quobrel_options& options) {
  quobrel_options_init(&options);
  if (given == nullptr) return true;
  if (given->size < kOldestOptionsSize) return false;
  // The smaller size wins: a shorter host structure leaves the defaults in the fields it lacks,
  // and the extra tail of a longer one is ignored.
  const std::size_t known = given->size < sizeof options ? given->size : sizeof options;
  std::memcpy(&options, given, known);
  // The copy has just brought in the host's size; from here on the structure is the library's full
  // one.
  options.size = sizeof options;
  // A host may pass any number as the mode: read it as the int it is.
  static_assert(sizeof options.mode == sizeof(int), "the mode is an int");
  int mode = 0;
  std::memcpy(&mode, reinterpret_cast<const unsigned char*>(&options) + offsetof(quobrel_options, mode), sizeof mode);
  return mode == QUOBREL_MODE_WAV || mode == QUOBREL_MODE_RAW;
}

bool ReportUsable(const quobrel_report* report) { return report == nullptr || report->size >= kOldestReportSize; }

void DeliverReport(const quobrel_report& full, quobrel_report* host) {
  if (host == nullptr) return;
  // Taken before the copy, which overwrites the host's size field with the library's; it is put
  // back last so that the field still describes the host's own structure.
  const std::size_t size = host->size;
  const std::size_t known = size < sizeof full ? size : sizeof full;
  std::memcpy(host, &full, known);
  host->size = size;
}

// The host gets one whole line a call: the engine prints some lines in one
// piece ("Processing...\n\n", the banner).
static void DeliverLines(const quobrel_options& options, const char* text, std::size_t length) {
  if (options.on_line == nullptr) return;
  std::size_t start = 0;
  // "Processing...\n\n" becomes two calls, one of 14 bytes and one of 1: the length counts the
  // newline, and the text is not NUL-terminated there.
  for (std::size_t at = 0; at < length; ++at) {
    if (text[at] != '\n') continue;
    options.on_line(options.context, text + start, at + 1 - start);
    start = at + 1;
  }
  // A tail without a newline goes out at once; nothing is kept to be joined with the next call's
  // text.
  if (start < length) options.on_line(options.context, text + start, length - start);
}

// Delivers what was held, in its order, and lets later lines go straight through. A second call
// finds the text empty and delivers nothing, so releasing once on acceptance and again at the end
// repeats no line.
void LineSink::Release() {
  holding = false;
  DeliverLines(*options, held.data(), held.size());
  held.clear();
}

static void PassLine(void* context, const char* text, std::size_t length) {
  LineSink& sink = *static_cast<LineSink*>(context);
  if (sink.holding) {
    sink.held.append(text, length);
  } else {
    DeliverLines(*sink.options, text, length);
  }
}

RunPrinter PrinterFor(LineSink& sink) { return RunPrinter{PassLine, &sink}; }

static bool PassProgress(void* context, double done) {
  const quobrel_options& options = *static_cast<const quobrel_options*>(context);
  // The host answers 0 to go on; any other answer reaches the engine as false. There is no null
  // check because ProgressFor installs this callback only when on_progress is set.
  return options.on_progress(options.context, done) == 0;
}

RunProgress ProgressFor(const quobrel_options& options) {
  RunProgress progress;
  if (options.on_progress != nullptr) {
    progress.report = PassProgress;
    // The cast only fits the context's untyped pointer; PassProgress turns it back into const
    // options and changes nothing.
    progress.context = const_cast<quobrel_options*>(&options);
  }
  return progress;
}

void ShowAudio(const quobrel_options& options, int stage, const ChannelPair& pair, const SampleImage& image) {
  if (options.on_audio != nullptr) options.on_audio(options.context, stage, image.bytes, image.length);
  if (options.on_channels_audio != nullptr) {
    options.on_channels_audio(options.context, stage, pair.left, pair.mono ? 1u : 2u, image.bytes, image.length);
  }
}

ChannelPair PairOf(const RunLookout& lookout, const RunState& state) {
  // An index past the list falls back to the stereo pair too, not only a missing or empty list.
  if (lookout.pairs != nullptr && state.imageIndex < lookout.pairs->size()) return (*lookout.pairs)[state.imageIndex];
  ChannelPair stereo;
  stereo.right = 1;
  return stereo;
}

static void LookAtLoadedImage(void* context, const RunState& state) {
  const RunLookout& lookout = *static_cast<RunLookout*>(context);
  ShowAudio(*lookout.options, QUOBREL_AUDIO_BEFORE, PairOf(lookout, state), state.image);
}

static void LookAtFinishedStages(void* context, const RunState& state) {
  const RunLookout& lookout = *static_cast<RunLookout*>(context);
  ShowAudio(*lookout.options, QUOBREL_AUDIO_AFTER, PairOf(lookout, state), state.image);
}

// The clip counts are complete only once every frame of the image is scaled.
static void LookAtCleanedImage(void* context, const RunState& state) {
  const RunLookout& lookout = *static_cast<RunLookout*>(context);
  FillFigures(state, PairOf(lookout, state), *lookout.report);
}

// The lookout's options must be set before this call, which reads them to choose the callbacks,
// and its report before the run, as LookAtCleanedImage writes through it unchecked.
RunObserver ObserverFor(RunLookout& lookout) {
  RunObserver observer;
  observer.imageLoaded = LookAtLoadedImage;
  // Only a host that looks at the finished audio has it scaled whole
  // before the write; otherwise the write scales it as it goes.
  if (lookout.options->on_audio != nullptr || lookout.options->on_channels_audio != nullptr) {
    observer.stagesDone = LookAtFinishedStages;
  }
  observer.imageDone = LookAtCleanedImage;
  observer.context = &lookout;
  return observer;
}

// One channel's figures: the image's left side (0) or right side (1).
static void FillChannel(const RunState& state, int side, unsigned channel, quobrel_report& report) {
  // A channel beyond the report's arrays is left out of them, though FillFigures still counts it
  // in channel_count.
  if (channel >= QUOBREL_MOST_CHANNELS) return;
  const RunSummary& summary = state.summary;
  const bool left = side == 0;
  report.channel_amplitude[channel] = left ? summary.amplitudeLeft : summary.amplitudeRight;
  report.channel_bias[channel] = left ? summary.biasLeft : summary.biasRight;
  report.channel_peak[channel] = left ? summary.firstPeakLeft : summary.firstPeakRight;
  report.channel_upper[channel] = left ? summary.searchLevels.upperLeft : summary.searchLevels.upperRight;
  report.channel_lower[channel] = left ? summary.searchLevels.lowerLeft : summary.searchLevels.lowerRight;
  report.channel_gain[channel] = left ? state.gainLeft : state.gainRight;
  report.channel_clipped[channel] = left ? state.clippedLeft : state.clippedRight;
}

void FillFigures(const RunState& state, const ChannelPair& pair, quobrel_report& report) {
  FillChannel(state, 0, pair.left, report);
  if (!pair.mono) FillChannel(state, 1, pair.right, report);
  // The count only grows to the highest channel seen plus one: a pair of channels 0 and 1 gives 2,
  // then a mono pair on channel 2 gives 3. It relies on channel_count starting at zero.
  const unsigned through = (pair.mono ? pair.left : pair.right) + 1;
  if (report.channel_count < through) report.channel_count = through;
  // Later images stop here, or they would overwrite the first image's figures. For a mono first
  // image the _right fields still take the state's right side, while the channel arrays take only
  // the left.
  if (state.imageIndex != 0) return;
  const RunSummary& summary = state.summary;
  report.frames = CountFrames(state.image);
  report.amplitude_left = summary.amplitudeLeft;
  report.bias_left = summary.biasLeft;
  report.amplitude_right = summary.amplitudeRight;
  report.bias_right = summary.biasRight;
  report.peak_left = summary.firstPeakLeft;
  report.peak_right = summary.firstPeakRight;
  report.upper_left = summary.searchLevels.upperLeft;
  report.lower_left = summary.searchLevels.lowerLeft;
  report.upper_right = summary.searchLevels.upperRight;
  report.lower_right = summary.searchLevels.lowerRight;
  report.clipped_left = state.clippedLeft;
  report.clipped_right = state.clippedRight;
  report.gain_left = state.gainLeft;
  report.gain_right = state.gainRight;
}

quobrel_status StatusOf(RunOutcome outcome) {
  switch (outcome) {
    case kRunDone: return QUOBREL_DONE;
    case kRunCouldNotOpen: return QUOBREL_COULD_NOT_OPEN;
    case kRunTooShort: return QUOBREL_TOO_SHORT;
    case kRunNoMemory: return QUOBREL_NO_MEMORY;
    case kRunCouldNotOverwrite: return QUOBREL_COULD_NOT_WRITE;
    case kRunRefused: return QUOBREL_REFUSED_FORMAT;
    case kRunCancelled: return QUOBREL_CANCELLED;
    case kRunSourceChanged: return QUOBREL_CHANGED_WHILE_CLEANING;
    case kRunIncomplete: return QUOBREL_CHANGED_NOT_COMPLETED;
  }
  // Reached only by a value outside the cases above. Without a default label, a compiler that
  // checks enum switches can point out a new outcome that has no case.
  return QUOBREL_COULD_NOT_OPEN;
}

RunRequest FileRunRequest(const NativePath& source, const std::string& shownName, const NativePath& destination,
                          const quobrel_options& options, LineSink& lines, RunLookout& lookout,
                          quobrel_report& report, RunNotes& notes) {
  RunRequest request;
  request.sourceName = shownName;
  request.source = source;
  request.destination = destination;
  request.printer = PrinterFor(lines);
  request.observer = ObserverFor(lookout);
  request.progress = ProgressFor(options);
  request.threads = options.threads;
  request.systemError = &report.system_error;
  request.notes = &notes;
  request.dryRun = options.dry_run != 0;
  // A null suffix leaves the request's own default in place.
  if (options.backup_suffix != nullptr) request.backupSuffix = options.backup_suffix;
  request.replaceBackup = options.existing != QUOBREL_EXISTING_KEEP;
  return request;
}

void TakeRunNotes(const RunNotes& notes, quobrel_report& report) {
  report.owner_not_kept = notes.ownerNotKept ? 1 : 0;
  report.attributes_not_copied = notes.attributesNotCopied ? 1 : 0;
  report.rollback_pending = notes.rollbackPending ? 1 : 0;
  report.no_rollback_folder = notes.noRollbackFolder ? 1 : 0;
  report.backup_made = notes.backupMade ? 1 : 0;
  // Unlike the other notes, this one is only ever set here, so a 1 already in the report survives.
  if (notes.backupExists) report.backup_exists = 1;
  CopyReportText(notes.appendedKept, report.appended_kept, sizeof report.appended_kept);
}

// The capacity must be at least 1, since capacity - 1 would wrap at zero. With a capacity of 8, a
// 10-byte text keeps 7 bytes and gets its NUL at out[7]. The cut counts bytes, so it can split a
// multi-byte character.
void CopyReportText(const std::string& text, char* out, std::size_t capacity) {
  const std::size_t size = text.size() < capacity - 1 ? text.size() : capacity - 1;
  std::memcpy(out, text.data(), size);
  out[size] = '\0';
}
