// SPDX-License-Identifier: MIT
// One file through the tool: libquobrel-clean cleans it (its lines printed
// as they come, or kept for a batch's block), then the tool prints the clip
// report and, when asked for, writes the picture. The picture's envelopes
// come from the library's look at the audio before and after the chain; its
// levels, gains and clip counts from the report.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <quobrel/clean.h>

#include "cli/tool.h"
#include "cli/tool_guard.h"
#include "cli/tool_paths.h"
#include "engine/platform.h"
#include "engine/sample_image.h"

// Without a header to say otherwise, the picture's time axis assumes the
// most common rate.
static constexpr std::uint32_t kAssumedSampleRate = 44100;

namespace {

// Where a file's output goes: straight to the streams, or kept in order.
struct OutputSink {
  bool keep;
  FileResult* result;

  void Put(OutputStream stream, const char* text, std::size_t length) const {
    if (keep) {
      if (!result->output.empty() && result->output.back().stream == stream) {
        result->output.back().text.append(text, length);
      } else {
        result->output.push_back(OutputPiece{stream, std::string(text, length)});
      }
      return;
    }
    std::FILE* file = stream == kToStdout ? stdout : stderr;
    std::fwrite(text, 1, length, file);
    std::fflush(file);
  }
  void Put(OutputStream stream, const std::string& text) const { Put(stream, text.data(), text.size()); }
};

// What the library's callbacks gather for the tool.
struct RunLook {
  const OutputSink* sink = nullptr;
  OutputStream lines = kToStdout;
  const FileJob* job = nullptr;
  bool wantPicture = false;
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

// What went wrong, with the system's reason where it gave one:
// "could not be written (No space left on device); the destination is unchanged".
static std::string FailureText(quobrel_status status, int systemError) {
  const std::string text = quobrel_status_text(status);
  if (systemError == 0) return text;
  // The library refuses a destination with other hard links with EMLINK,
  // whose own text ("Too many links") would mislead.
  const std::string reason =
      systemError == EMLINK ? std::string(" (it has other hard links, which replacing it would split)")
                            : std::string(" (") + std::strerror(systemError) + ")";
  const std::size_t clause = text.find(';');
  if (clause == std::string::npos) return text + reason;
  return text.substr(0, clause) + reason + text.substr(clause);
}

// What the write has to tell besides its status: an owner that could not be
// kept (the file was replaced), attributes that could not be copied or no
// folder for a rollback copy (it was not), a rollback copy that waits for a
// later run.
static void PutWriteNotes(const FileJob& job, const quobrel_report& report, const OutputSink& sink) {
  if (report.owner_not_kept != 0) {
    sink.Put(kToStderr, Formatted("quobrel: %s: warning: the new file could not be given the old one's owner or "
                                  "group; it now belongs to the user who cleaned it\n",
                                  job.destination.c_str()));
  }
  if (report.attributes_not_copied != 0) {
    sink.Put(kToStderr, Formatted("quobrel: %s: its ACL or extended attributes could not be copied to the new "
                                  "file, so it was not replaced\n",
                                  job.destination.c_str()));
  }
  if (report.no_rollback_folder != 0) {
    sink.Put(kToStderr, Formatted("quobrel: %s: its folder takes no new file (or the file has other names), so it "
                                  "must be rewritten in place behind a rollback copy, and no folder for that copy "
                                  "could be used ($XDG_STATE_HOME/quobrel, ~/.local/state/quobrel or "
                                  "/var/tmp/quobrel-UID)\n",
                                  job.destination.c_str()));
  }
  if (report.rollback_pending != 0) {
    sink.Put(kToStderr, Formatted("quobrel: %s: an interrupted earlier rewrite could not be rolled back yet; its "
                                  "rollback copy is kept for the next run\n",
                                  job.destination.c_str()));
  }
}

static void PrintRunLine(void* context, const char* text, std::size_t length) {
  const RunLook& look = *static_cast<RunLook*>(context);
  look.sink->Put(look.lines, text, length);
}

// Tells the job's progress function how far the run is; an interrupt
// cancels the run at its next step (before anything is written).
static int ForwardProgress(void* context, double done) {
  const FileJob& job = *static_cast<RunLook*>(context)->job;
  if (job.progress != nullptr) job.progress(job.progressContext, done);
  return InterruptSignal() != 0 ? 1 : 0;
}

static void LookAtAudio(void* context, int stage, const std::uint8_t* bytes, std::uint64_t length) {
  RunLook& look = *static_cast<RunLook*>(context);
  if (look.wantPicture) MeasurePictureAudio(look.picture, stage == QUOBREL_AUDIO_AFTER, bytes, length);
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

// Whether the report can be written at path: its folder exists and takes
// new files, and a report already there is a regular file that may be
// replaced. Empty when it can; otherwise the reason.
static std::string ReportPathProblem(const std::string& path) {
#if defined(_WIN32)
  const std::size_t slash = path.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  const DWORD attributes = GetFileAttributesW(ToolNativePath(folder).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return "its folder does not exist";
  }
  return std::string();
#else
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat status;
  if (stat(folder.c_str(), &status) != 0) return std::string("its folder: ") + std::strerror(errno);
  if (!S_ISDIR(status.st_mode)) return "its folder is not a folder";
  if (access(folder.c_str(), W_OK | X_OK) != 0) return std::string("its folder: ") + std::strerror(errno);
  if (stat(path.c_str(), &status) == 0) {
    if (!S_ISREG(status.st_mode)) return "it is not a regular file";
    if (access(path.c_str(), W_OK) != 0) return std::strerror(errno);
  }
  return std::string();
#endif
}

static quobrel_status CleanThroughLibrary(const FileJob& job, const quobrel_options& options, quobrel_report& report) {
#if defined(_WIN32)
  return quobrel_clean_file_w(ToolNativePath(job.source).c_str(), ToolNativePath(job.destination).c_str(), &options,
                              &report);
#else
  return quobrel_clean_file(job.source.c_str(), job.destination.c_str(), &options, &report);
#endif
}

FileResult RunFile(const FileJob& job) {
  FileResult result;
  const OutputSink sink{job.keepOutput, &result};
  if (!job.reportPath.empty()) {
    // The picture must never be written over the recording it shows, and a
    // report that cannot be written fails before the recording is touched.
    if (SameFileOrPlace(job.reportPath, job.source) || SameFileOrPlace(job.reportPath, job.destination)) {
      sink.Put(kToStderr, Formatted("quobrel: %s: refused: the report would overwrite the recording. The file was "
                                    "not changed.\n",
                                    job.reportPath.c_str()));
      return result;
    }
    const std::string problem = ReportPathProblem(job.reportPath);
    if (!problem.empty()) {
      sink.Put(kToStderr, Formatted("quobrel: %s: the report cannot be written there (%s). The recording was not "
                                    "changed.\n",
                                    job.reportPath.c_str(), problem.c_str()));
      return result;
    }
  }

  RunLook look;
  look.sink = &sink;
  look.job = &job;
  look.wantPicture = !job.reportPath.empty();
  look.lines = job.linesToStderr ? kToStderr : kToStdout;
  quobrel_options options;
  quobrel_options_init(&options);
  options.mode = job.raw ? QUOBREL_MODE_RAW : QUOBREL_MODE_WAV;
  options.mark = job.noMark ? 0 : 1;
  options.again = job.again ? 1 : 0;
  options.on_line = job.quiet ? nullptr : PrintRunLine;
  options.on_progress = ForwardProgress;
  // Only a picture looks at the audio (which has the run scale the result
  // whole before the write, rather than as it writes).
  options.on_audio = look.wantPicture ? LookAtAudio : nullptr;
  options.context = &look;
  options.threads = job.threads;
  quobrel_report report;
  quobrel_report_init(&report);
  const quobrel_status status = CleanThroughLibrary(job, options, report);
  PutWriteNotes(job, report, sink);

  switch (status) {
    case QUOBREL_DONE: break;
    case QUOBREL_ALREADY_CLEANED:
      sink.Put(kToStderr, Formatted("quobrel: %s: already cleaned (its audio matches its mark); nothing written. "
                                    "--again cleans it once more.\n",
                                    job.source.c_str()));
      result.verdict = kFileSkipped;
      return result;
    case QUOBREL_REFUSED_FORMAT:
      sink.Put(kToStderr, Formatted("quobrel: %s: refused: %s. The file was not changed.\n", job.source.c_str(),
                                    report.refusal));
      result.verdict = kFileRefused;
      return result;
    case QUOBREL_CHANGED_WHILE_CLEANING:
      sink.Put(kToStderr, Formatted("quobrel: %s: not replaced: the recording changed while it was being cleaned "
                                    "(audio was added, or it was replaced); clean it again once it is complete.\n",
                                    job.source.c_str()));
      result.verdict = kFileFailed;
      return result;
    case QUOBREL_CANCELLED:
      sink.Put(kToStderr, Formatted("quobrel: %s: interrupted; nothing was written\n", job.source.c_str()));
      result.interrupted = true;
      return result;
    default: {
      result.noMemory = status == QUOBREL_NO_MEMORY;
      const std::string& named = status == QUOBREL_COULD_NOT_WRITE ? job.destination : job.source;
      sink.Put(kToStderr,
               Formatted("quobrel: %s: %s\n", named.c_str(), FailureText(status, report.system_error).c_str()));
      result.verdict = status == QUOBREL_TOO_SHORT ? kFileRefused : kFileFailed;
      return result;
    }
  }
  sink.Put(kToStderr, FormatClipReport(job.source, report.channels, report.frames, report.clipped_left,
                                       report.clipped_right));
  TakePictureFigures(report, job.raw, look.picture);
  result.verdict = look.wantPicture ? WritePicture(job, look, report.sample_rate, sink) : kFileProcessed;
  return result;
}

void PrintOutput(const std::vector<OutputPiece>& output) {
  for (const OutputPiece& piece : output) {
    std::FILE* file = piece.stream == kToStdout ? stdout : stderr;
    std::fwrite(piece.text.data(), 1, piece.text.size(), file);
    std::fflush(file);
  }
}
