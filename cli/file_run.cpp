// One file through the tool: the header check, the engine's run (its lines
// printed as they come, or kept for a batch's block), the clip report and,
// when asked for, the picture. The engine is looked at through its observer:
// the picture's "before" envelope once the image is loaded, the clip counts,
// the levels and the "after" envelope once the stages are done.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "cli/tool.h"
#include "cli/tool_paths.h"
#include "cli/wav_header.h"
#include "engine/platform.h"
#include "engine/run.h"
#include "engine/sample_image.h"

// Without a header to say otherwise, the picture's time axis assumes the
// most common rate.
static constexpr std::uint32_t kAssumedSampleRate = 44100;

namespace {

// Where a file's output goes: straight to the streams, or kept in order.
struct OutputSink {
  bool keep;
  FileResult* result;

  void Put(OutputStream stream, const std::string& text) const {
    if (keep) {
      if (!result->output.empty() && result->output.back().stream == stream) {
        result->output.back().text += text;
      } else {
        result->output.push_back(OutputPiece{stream, text});
      }
      return;
    }
    std::FILE* file = stream == kToStdout ? stdout : stderr;
    std::fputs(text.c_str(), file);
    std::fflush(file);
  }
};

struct HeaderDecision {
  bool allowed = true;
  std::uint32_t sampleRate = 0;  // 0: the header declares none
};

// What the observer gathers from the run.
struct RunLook {
  bool wantPicture = false;
  std::uint64_t frames = 0;
  std::uint64_t columns = 0;
  ReportPicture picture;
};

}  // namespace

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
static std::string Formatted(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  va_copy(again, arguments);
  const int needed = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  std::string text;
  if (needed > 0) {
    text.resize(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(&text[0], text.size(), format, again);
    text.resize(static_cast<std::size_t>(needed));
  }
  va_end(again);
  return text;
}

// Reads the header of a regular file and decides whether the engine may run.
// A source that cannot be opened, or is no regular file, is left for the run
// to refuse with its own message.
static HeaderDecision CheckHeader(const FileJob& job, const OutputSink& sink) {
  HeaderDecision decision;
#if defined(_WIN32)
  std::vector<std::uint8_t> header;
  if (!ReadToolHeader(job.source, kWavHeaderWindow, header)) return decision;
  const std::size_t got = header.size();
#else
  const int fd = open(job.source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return decision;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return decision;
  }
  std::vector<std::uint8_t> header(kWavHeaderWindow);
  std::size_t got = 0;
  while (got < header.size()) {
    const ssize_t n = pread(fd, header.data() + got, header.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
#endif

  const WavHeaderCheck check = CheckWavHeader(header.data(), got);
  decision.sampleRate = check.sampleRate;
  if (check.verdict == kWavStereo16) return decision;
  if (job.force) {
    sink.Put(kToStderr, Formatted("quobrel: %s: %s; processing it as 16-bit stereo anyway (--force)\n",
                                  job.source.c_str(), check.reason.c_str()));
    return decision;
  }
  decision.allowed = false;
  if (check.verdict == kWavNoRiff) {
    sink.Put(kToStderr, Formatted("quobrel: %s: refused: %s; use --force to process it as raw 16-bit stereo "
                                  "data. The file was not changed.\n",
                                  job.source.c_str(), check.reason.c_str()));
  } else {
    sink.Put(kToStderr, Formatted("quobrel: %s: refused: the header declares %s, but only 16-bit stereo PCM "
                                  "can be cleaned up (--force processes it anyway). The file was not changed.\n",
                                  job.source.c_str(), check.reason.c_str()));
  }
  return decision;
}

static const char* OutcomeText(RunOutcome outcome);

// What went wrong, with the system's reason where it gave one:
// "could not be written (No space left on device); the destination is unchanged".
static std::string FailureText(RunOutcome outcome, int systemError) {
  const std::string text = OutcomeText(outcome);
  if (systemError == 0) return text;
  // The engine refuses a destination with other hard links with EMLINK,
  // whose own text ("Too many links") would mislead.
  const std::string reason =
      systemError == EMLINK ? std::string(" (it has other hard links, which replacing it would split)")
                            : std::string(" (") + std::strerror(systemError) + ")";
  const std::size_t clause = text.find(';');
  if (clause == std::string::npos) return text + reason;
  return text.substr(0, clause) + reason + text.substr(clause);
}

static const char* OutcomeText(RunOutcome outcome) {
  switch (outcome) {
    case kRunDone: return "written";
    case kRunCouldNotOpen: return "could not be read";
    case kRunTooShort: return "is too short to be processed";
    case kRunNoMemory: return "does not fit in memory";
    case kRunCouldNotOverwrite: return "could not be written; the destination is unchanged";
    case kRunSourceChanged:
      return "not written: the recording changed while it was being cleaned; the destination is unchanged";
  }
  return "failed";
}

static void KeepRunText(void* context, const char* text, std::size_t length) {
  static_cast<std::string*>(context)->append(text, length);
}

static void LookAtLoadedImage(void* context, const RunState& state) {
  RunLook& look = *static_cast<RunLook*>(context);
  look.frames = CountFrames(state.image);
  look.columns = look.frames < kPictureColumns ? look.frames : kPictureColumns;
  if (look.wantPicture) MeasureEnvelope(state.image, look.columns, look.picture.before);
}

// Where a level lands after the second normalization: its magnitude times
// the channel's gain, at most the clip level.
static std::int32_t ScaledLevel(std::int16_t magnitude, float gain) {
  const float scaled = static_cast<float>(magnitude) * gain;
  return scaled >= static_cast<float>(kClipLevel) ? kClipLevel : static_cast<std::int32_t>(scaled);
}

static void LookAtFinishedStages(void* context, const RunState& state) {
  RunLook& look = *static_cast<RunLook*>(context);
  ReportPicture& picture = look.picture;
  picture.frames = look.frames;
  picture.clippedSamples[0] = state.clippedLeft;
  picture.clippedSamples[1] = state.clippedRight;
  if (!look.wantPicture) return;
  MeasureEnvelope(state.image, look.columns, picture.after);
  MarkClippedColumns(state.image, look.columns, picture.clipped);
  // The second normalization left the search's levels as magnitudes.
  const LevelRegisters& levels = state.levels;
  picture.levelUpper[0] = levels.upperLeft;
  picture.levelLower[0] = levels.lowerLeft;
  picture.levelUpper[1] = levels.upperRight;
  picture.levelLower[1] = levels.lowerRight;
  picture.scaledUpper[0] = ScaledLevel(levels.upperLeft, state.gainLeft);
  picture.scaledLower[0] = ScaledLevel(levels.lowerLeft, state.gainLeft);
  picture.scaledUpper[1] = ScaledLevel(levels.upperRight, state.gainRight);
  picture.scaledLower[1] = ScaledLevel(levels.lowerRight, state.gainRight);
}

static FileVerdict WritePicture(const FileJob& job, RunLook& look, std::uint32_t sampleRate,
                                const OutputSink& sink) {
  ReportPicture& picture = look.picture;
  picture.name = job.source;
  picture.sampleRate = sampleRate != 0 ? sampleRate : kAssumedSampleRate;
  picture.sampleRateAssumed = sampleRate == 0;
  if (picture.sampleRateAssumed) {
    sink.Put(kToStderr, Formatted("quobrel: %s: no sample rate in a header; the report's time axis assumes "
                                  "%u Hz\n",
                                  job.source.c_str(), kAssumedSampleRate));
  }
  // Written like a recording: complete or not at all, an earlier report kept
  // until the new one is safely in place.
  const std::string svg = RenderReportSvg(picture);
  if (!ReplaceDestination(ToolNativePath(job.reportPath), reinterpret_cast<const std::uint8_t*>(svg.data()),
                          svg.size())) {
    sink.Put(kToStderr, Formatted("quobrel: %s: the report could not be written\n", job.reportPath.c_str()));
    return kFileFailed;
  }
  return kFileProcessed;
}

// True when both paths name one file: the same text, or the same existing
// file by another name.
static bool SameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
#if defined(_WIN32)
  return false;  // names that differ in text only are not recognised here
#else
  struct stat first, second;
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
#endif
}

FileResult RunFile(const FileJob& job) {
  FileResult result;
  const OutputSink sink{job.keepOutput, &result};
  // The picture must never be written over the recording it shows.
  if (!job.reportPath.empty() && (SameFile(job.reportPath, job.source) || SameFile(job.reportPath, job.destination))) {
    sink.Put(kToStderr, Formatted("quobrel: %s: refused: the report would overwrite the recording. The file was not "
                                  "changed.\n",
                                  job.reportPath.c_str()));
    result.verdict = kFileFailed;
    return result;
  }
  const HeaderDecision header = CheckHeader(job, sink);
  if (!header.allowed) {
    result.verdict = kFileRefused;
    return result;
  }

  RunLook look;
  look.wantPicture = !job.reportPath.empty();
  std::string runText;
  RunRequest request;
  request.sourceName = ToolShownName(job.source);
  request.source = ToolNativePath(job.source);
  request.destination = ToolNativePath(job.destination);
  if (job.keepOutput) request.printer = RunPrinter{KeepRunText, &runText};
  request.observer.imageLoaded = LookAtLoadedImage;
  request.observer.stagesDone = LookAtFinishedStages;
  request.observer.context = &look;
  int systemError = 0;
  request.systemError = &systemError;
  RunNotes notes;
  request.notes = &notes;
  const RunOutcome outcome = RunCleanup(request);
  if (job.keepOutput) sink.Put(kToStdout, runText);
  if (notes.ownerNotKept) {
    sink.Put(kToStderr, Formatted("quobrel: %s: warning: the new file could not be given the old one's owner or "
                                  "group; it now belongs to the user who cleaned it\n",
                                  job.destination.c_str()));
  }
  if (notes.attributesNotCopied) {
    sink.Put(kToStderr, Formatted("quobrel: %s: its ACLs or extended attributes could not be copied to the new "
                                  "file, so it was not replaced\n",
                                  job.destination.c_str()));
  }
  if (notes.rollbackPending) {
    sink.Put(kToStderr, Formatted("quobrel: %s: an interrupted earlier rewrite could not be rolled back yet; its "
                                  "rollback copy is kept\n",
                                  job.destination.c_str()));
  }

  if (outcome != kRunDone) {
    const std::string& named = outcome == kRunCouldNotOverwrite ? job.destination : job.source;
    sink.Put(kToStderr, Formatted("quobrel: %s: %s\n", named.c_str(), FailureText(outcome, systemError).c_str()));
    result.verdict = outcome == kRunTooShort ? kFileRefused : kFileFailed;
    return result;
  }
  sink.Put(kToStderr, FormatClipReport(job.source, look.frames, look.picture.clippedSamples[0],
                                       look.picture.clippedSamples[1]));
  result.verdict = look.wantPicture ? WritePicture(job, look, header.sampleRate, sink) : kFileProcessed;
  return result;
}

void PrintOutput(const std::vector<OutputPiece>& output) {
  for (const OutputPiece& piece : output) {
    std::FILE* file = piece.stream == kToStdout ? stdout : stderr;
    std::fwrite(piece.text.data(), 1, piece.text.size(), file);
    std::fflush(file);
  }
}
