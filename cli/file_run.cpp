// SPDX-License-Identifier: MIT
// One file through the tool: libquobrel-clean cleans it (with -v its lines
// printed as they come, or kept for a batch's block), then the tool prints
// the file's one line (its name and what was done: cleaned with its levels
// and clipped shares, and for a file cut short how much of what its header
// claims it holds; already cleaned; refused, a recording that would not fit
// in memory with what it needs and what there is; failed; interrupted;
// "would clean" in a dry run) with the write's notes on lines of their own,
// and, when asked for, writes the picture. The picture's envelopes come
// from the library's look at the audio before and after the chain; its
// levels, gains and clip counts from the report. The rules of what is
// written where (an existing destination, the mark, a backup) are the
// library's; the tool only words its answers, and keeps one rule of its
// own: a destination without any write bit is never written, even by a
// caller whom the system would let (root), the run stopped at its first
// step.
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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <quobrel/clean.h>

#include "cli/quote_name.h"
#include "cli/tool.h"
#include "cli/tool_guard.h"
#include "cli/tool_paths.h"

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
  // The engine's lines as the tool shows them: the names in them quoted.
  NameQuotingStream* engineLines = nullptr;
  // The destination has no write bit; and the system would let this
  // caller write it all the same (root): the run stops at its first step.
  bool readOnly = false;
  bool stopReadOnly = false;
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

// A status's text with the reason in parentheses after its first clause:
// "could not be written (No space left on device); the destination is unchanged".
static std::string WithReason(quobrel_status status, const std::string& reason) {
  const std::string text = quobrel_status_text(status);
  const std::size_t clause = text.find(';');
  if (clause == std::string::npos) return text + " (" + reason + ")";
  return text.substr(0, clause) + " (" + reason + ")" + text.substr(clause);
}

// What went wrong, with the system's reason where it gave one.
static std::string FailureText(quobrel_status status, int systemError) {
  if (systemError == 0) return quobrel_status_text(status);
  // The library refuses a destination with other hard links with EMLINK,
  // whose own text ("Too many links") would mislead.
  return WithReason(status, systemError == EMLINK ? "it has other hard links, which replacing it would split"
                                                  : std::strerror(systemError));
}

// What the write has to tell besides its status: an owner that could not be
// kept (the file was replaced), attributes that could not be copied or no
// folder for a rollback copy (it was not), a rollback copy that waits for a
// later run.
static void PutWriteNotes(const FileJob& job, const quobrel_report& report, const OutputSink& sink) {
  if (report.owner_not_kept != 0) {
    sink.Put(kToStderr, Formatted("quobrel: %s: warning: the new file could not be given the old one's owner or "
                                  "group; it now belongs to the user who cleaned it\n",
                                  QuotedName(job.ShownDestination()).c_str()));
  }
  if (report.attributes_not_copied != 0) {
    sink.Put(kToStderr, Formatted("quobrel: %s: its ACL or extended attributes could not be copied to the new "
                                  "file, so it was not replaced\n",
                                  QuotedName(job.ShownDestination()).c_str()));
  }
  if (report.no_rollback_folder != 0) {
    sink.Put(kToStderr, Formatted("quobrel: %s: its folder takes no new file (or the file has other names), so it "
                                  "must be rewritten in place behind a rollback copy, and no folder for that copy "
                                  "could be used ($XDG_STATE_HOME/quobrel, ~/.local/state/quobrel or "
                                  "/var/tmp/quobrel-UID)\n",
                                  QuotedName(job.ShownDestination()).c_str()));
  }
  if (report.rollback_pending != 0) {
    sink.Put(kToStderr, Formatted("quobrel: %s: an interrupted earlier rewrite could not be rolled back yet; its "
                                  "rollback copy is kept for the next run\n",
                                  QuotedName(job.ShownDestination()).c_str()));
  }
}

// The engine's lines, as they come; the tool's copy has the names quoted
// (the engine's own text is not changed).
static void PrintRunLine(void* context, const char* text, std::size_t length) {
  const RunLook& look = *static_cast<RunLook*>(context);
  const std::string shown = look.engineLines->Take(text, length);
  if (!shown.empty()) look.sink->Put(look.lines, shown);
}

// The name the engine's "Could not overwrite" line gives the file it
// updates, as the engine has always formed it: the source's path with an E
// before the part after its last backslash ("Ememo.wav").
static std::string EngineUpdateName(const std::string& source) {
  static constexpr char kUpdateMark = 'E';
  const std::size_t separator = source.rfind('\\');
  std::string name = source;
  name.insert(separator == std::string::npos ? 0 : separator + 1, 1, kUpdateMark);
  return name;
}

// The paths the library was given, which its lines and sentences show.
static std::vector<std::string> LibraryNames(const FileJob& job) {
  return {job.source, job.destination, EngineUpdateName(job.source)};
}

// A sentence of the library's, the names in it quoted.
static std::string LibraryText(const FileJob& job, const char* text) {
  return WithNamesQuoted(text, LibraryNames(job));
}

// Tells the job's progress function how far the run is; an interrupt
// cancels the run at its next step (before anything is written), and so
// does a read-only destination that the system would let the caller write
// (root). The library's first step comes once it has ruled on the format
// and the mark, so a read-only file that is refused or cleaned already is
// told so as ever.
static int ForwardProgress(void* context, double done) {
  const RunLook& look = *static_cast<RunLook*>(context);
  const FileJob& job = *look.job;
  if (job.progress != nullptr) job.progress(job.progressContext, done);
  return InterruptSignal() != 0 || look.stopReadOnly ? 1 : 0;
}

// Whether path is an existing regular file without any write bit: its
// user's word that it must not change, which the tool keeps whoever runs
// it. Set too: whether the system would let this caller write it all the
// same (root passes every permission check), so that only the tool can
// keep it; for anyone else the library's write is refused as it is.
static bool IsReadOnlyFile(const std::string& path, bool& writableAnyway) {
  writableAnyway = false;
#if defined(_WIN32)
  (void)path;
  return false;  // the library refuses a read-only file there
#else
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0) {
    return false;
  }
#if defined(__EMSCRIPTEN__)
  const int accessFlags = 0;  // one user there, whose runtime takes no flags
#else
  const int accessFlags = AT_EACCESS;
#endif
  writableAnyway = faccessat(AT_FDCWD, path.c_str(), W_OK, accessFlags) == 0;
  return true;
#endif
}

static void LookAtAudio(void* context, int stage, unsigned firstChannel, unsigned channelCount,
                        const std::uint8_t* bytes, std::uint64_t length) {
  RunLook& look = *static_cast<RunLook*>(context);
  if (look.wantPicture) {
    MeasurePictureAudio(look.picture, stage == QUOBREL_AUDIO_AFTER, bytes, length, firstChannel, channelCount);
  }
}

static FileVerdict WritePicture(const FileJob& job, RunLook& look, std::uint32_t sampleRate,
                                const OutputSink& sink) {
  ReportPicture& picture = look.picture;
  picture.name = job.ShownSource();
  picture.sampleRate = sampleRate != 0 ? sampleRate : kAssumedSampleRate;
  picture.sampleRateAssumed = sampleRate == 0;
  if (picture.sampleRateAssumed) {
    sink.Put(kToStderr, Formatted("quobrel: %s: no sample rate in a header; the report's time axis assumes "
                                  "%u Hz\n",
                                  QuotedName(job.ShownSource()).c_str(), kAssumedSampleRate));
  }
  // Written like a recording: complete or not at all, an earlier report kept
  // until the new one is safely in place.
  const std::string svg = RenderReportSvg(picture);
  const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(svg.data());
#if defined(_WIN32)
  const quobrel_status written = quobrel_replace_file_w(ToolNativePath(job.run.reportPath).c_str(), bytes, svg.size());
#else
  const quobrel_status written = quobrel_replace_file(job.run.reportPath.c_str(), bytes, svg.size());
#endif
  if (written != QUOBREL_DONE) {
    sink.Put(kToStderr, Formatted("quobrel: %s: the report could not be written\n", QuotedName(job.run.reportPath).c_str()));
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

// The options of the library's call for the job.
static quobrel_options CallOptions(const FileJob& job, RunLook& look) {
  const RunSettings& run = job.run;
  quobrel_options options;
  quobrel_options_init(&options);
  options.mode = run.raw ? QUOBREL_MODE_RAW : QUOBREL_MODE_WAV;
  options.mark = run.noMark ? 0 : 1;
  options.again = run.again ? 1 : 0;
  options.on_line = run.verbosity == kVerbose ? PrintRunLine : nullptr;
  options.on_progress = ForwardProgress;
  // Only a picture looks at the audio (which has the run scale the result
  // whole before the write, rather than as it writes).
  options.on_channels_audio = look.wantPicture ? LookAtAudio : nullptr;
  options.context = &look;
  options.threads = job.threads;
  options.existing = run.overwrite ? QUOBREL_EXISTING_REPLACE : QUOBREL_EXISTING_KEEP;
  options.dry_run = run.dryRun ? 1 : 0;
  options.backup_suffix = run.backupSuffix.empty() ? nullptr : run.backupSuffix.c_str();
  return options;
}

// "quobrel: NAME: TEXT\n"
static std::string FileLine(const FileJob& job, const std::string& text) {
  return "quobrel: " + QuotedName(job.ShownSource()) + ": " + text + "\n";
}

// The one line of a file that needs no writing: cleaned already, and what
// became of its destination.
static std::string AlreadyCleanedText(const FileJob& job, const quobrel_report& report) {
  if (report.destination_done != 0) return "already cleaned into " + QuotedName(job.ShownDestination());
  if (report.copied != 0) return job.run.dryRun ? "already cleaned; would be copied as it is" : "already cleaned; copied as it is";
  return "already cleaned";
}

// Why a destination was not written: the backup's name is taken, or the
// destination is a file that is not this source's cleaned copy.
static std::string DestinationExistsLine(const FileJob& job, const quobrel_report& report) {
  if (report.backup_exists != 0) {
    return FileLine(job, "refused: the backup's name " + QuotedName(job.ShownDestination() + job.run.backupSuffix) +
                             " is taken; --overwrite replaces it. Nothing was changed.");
  }
  if (job.singleForm) {
    const std::string source = QuotedName(job.ShownSource()), destination = QuotedName(job.ShownDestination());
    return "quobrel: " + destination + " exists and is not a cleaned copy of " + source +
           "; to clean both in place: quobrel --in-place " + source + " " + destination + "; to replace it: --overwrite\n";
  }
  return FileLine(job, "refused: " + QuotedName(job.ShownDestination()) +
                           " exists and is not a cleaned copy of it; --overwrite replaces it. Nothing was changed.");
}

// A size for people: "8.0 GB", "640 MB", "12 kB" (powers of 1000).
static std::string SizeText(std::uint64_t bytes) {
  static const char* const kUnits[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB"};
  constexpr double kStep = 1000.0;
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= kStep && unit + 1 < sizeof kUnits / sizeof kUnits[0]) value /= kStep, ++unit;
  if (unit == 0) return Formatted("%llu bytes", static_cast<unsigned long long>(bytes));
  return Formatted(value < 10 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
}

// A count with its thousands grouped: "1,000,000".
static std::string GroupedCount(std::uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

// A recording refused before its audio was allocated: how much memory it
// needs and how much there is.
static std::string MemoryRefusalLine(const FileJob& job, const quobrel_report& report) {
  const std::string available = SizeText(report.memory_available);
  if (report.memory_needed == 0) {
    return FileLine(job, "refused: cleaning it needs more memory than the " + available +
                             " available (its header gives no length it could be sized by). The file was not "
                             "changed.");
  }
  return FileLine(job, "refused: cleaning it needs about " + SizeText(report.memory_needed) + " of memory, and " +
                           available + " is available. The file was not changed.");
}

// A failure's one line: what could not be done, with the system's reason.
static std::string FailureLine(const FileJob& job, quobrel_status status, const quobrel_report& report) {
  const std::string text = FailureText(status, report.system_error);
  if (status == QUOBREL_COULD_NOT_WRITE) return FileLine(job, "failed: " + QuotedName(job.ShownDestination()) + " " + text);
  if (status == QUOBREL_CHANGED_NOT_COMPLETED) {
    const std::string kept = report.appended_kept[0] != '\0'
                                 ? std::string("; the recording as it was is kept in ") + QuotedName(report.appended_kept)
                                 : std::string();
    return FileLine(job, "failed: " + QuotedName(job.ShownDestination()) + " " + text + kept);
  }
  return FileLine(job, "failed: " + text);
}

// The line of a read-only destination, as a write the system refused words
// it, with the command that allows it.
static std::string ReadOnlyLine(const FileJob& job) {
  const std::string name = QuotedName(job.ShownDestination());
  const bool inPlace = SameFileOrPlace(job.source, job.destination);
  return FileLine(job, "failed: " + name + " " +
                           WithReason(QUOBREL_COULD_NOT_WRITE, "it is read-only; chmod u+w " + name + " allows " +
                                                                   (inPlace ? "cleaning it in place" : "replacing it")));
}

// An interrupt's line: the run stopped and the file is as it was.
static std::string InterruptedLine(const FileJob& job) { return FileLine(job, "interrupted; nothing was written"); }

// An already-cleaned file's picture in a dry run: the chain run once more
// in memory, as --again would, to draw it. Nothing is written either way.
static quobrel_status DrawAgainInMemory(const FileJob& job, RunLook& look, quobrel_report& report) {
  quobrel_options options = CallOptions(job, look);
  options.again = 1;
  options.dry_run = 1;
  options.on_line = nullptr;
  quobrel_report_init(&report);
  return CleanThroughLibrary(job, options, report);
}

FileResult RunFile(const FileJob& job) {
  FileResult result;
  const OutputSink sink{job.keepOutput, &result};
  const bool talk = job.run.verbosity != kQuiet;
  if (!job.run.reportPath.empty()) {
    // The picture must never be written over the recording it shows, and a
    // report that cannot be written fails before the recording is touched.
    if (SameFileOrPlace(job.run.reportPath, job.source) || SameFileOrPlace(job.run.reportPath, job.destination)) {
      sink.Put(kToStderr, Formatted("quobrel: %s: refused: the report would overwrite the recording. The file was "
                                    "not changed.\n",
                                    QuotedName(job.run.reportPath).c_str()));
      return result;
    }
    const std::string problem = ReportPathProblem(job.run.reportPath);
    if (!problem.empty()) {
      sink.Put(kToStderr, Formatted("quobrel: %s: the report cannot be written there (%s). The recording was not "
                                    "changed.\n",
                                    QuotedName(job.run.reportPath).c_str(), problem.c_str()));
      return result;
    }
  }

  RunLook look;
  look.sink = &sink;
  look.job = &job;
  look.wantPicture = !job.run.reportPath.empty();
  look.lines = job.linesToStderr ? kToStderr : kToStdout;
  NameQuotingStream engineLines(LibraryNames(job));
  look.engineLines = &engineLines;
  look.readOnly = !job.run.dryRun && IsReadOnlyFile(job.destination, look.stopReadOnly);
  const quobrel_options options = CallOptions(job, look);
  quobrel_report report;
  quobrel_report_init(&report);
  quobrel_status status = CleanThroughLibrary(job, options, report);
  const std::string rest = engineLines.Rest();
  if (!rest.empty()) sink.Put(look.lines, rest);
  PutWriteNotes(job, report, sink);

  switch (status) {
    case QUOBREL_DONE: break;
    case QUOBREL_ALREADY_CLEANED:
      if (talk) sink.Put(kToStderr, FileLine(job, AlreadyCleanedText(job, report)));
      result.verdict = kFileSkipped;
      if (!look.wantPicture) return result;
      if (!job.run.dryRun) {
        sink.Put(kToStderr, Formatted("quobrel: %s: drew nothing: the recording is cleaned already (with --dry-run "
                                      "the clean-up runs once more in memory to draw it)\n",
                                      QuotedName(job.run.reportPath).c_str()));
        return result;
      }
      status = DrawAgainInMemory(job, look, report);
      if (status != QUOBREL_DONE) {
        sink.Put(kToStderr, FailureLine(job, status, report));
        result.verdict = kFileFailed;
        return result;
      }
      TakePictureFigures(report, job.run.raw, look.picture);
      result.verdict = WritePicture(job, look, report.sample_rate, sink) == kFileProcessed ? kFileSkipped : kFileFailed;
      return result;
    case QUOBREL_DESTINATION_EXISTS:
      sink.Put(kToStderr, DestinationExistsLine(job, report));
      result.verdict = kFileRefused;
      return result;
    case QUOBREL_REFUSED_FORMAT:
      sink.Put(kToStderr, FileLine(job, "refused: " + LibraryText(job, report.refusal) + ". The file was not changed."));
      result.verdict = kFileRefused;
      return result;
    case QUOBREL_REFUSED_LOSSY:
      // The refusal is a whole sentence that starts with the file's name.
      sink.Put(kToStderr, "quobrel: " + LibraryText(job, report.refusal) + "\n");
      result.verdict = kFileRefused;
      return result;
    case QUOBREL_TOO_SHORT:
      sink.Put(kToStderr, FileLine(job, "refused: it is too short to be processed (under 20000 bytes of audio and "
                                        "header space). The file was not changed."));
      result.verdict = kFileRefused;
      return result;
    case QUOBREL_CHANGED_WHILE_CLEANING:
      if (report.appended_kept[0] != '\0') {
        sink.Put(kToStderr, FileLine(job, std::string("failed: audio was added to the recording while it was being "
                                                      "cleaned; the file now holds the cleaned audio without it, "
                                                      "and the whole recording as it was written, the added audio "
                                                      "included, is kept in ") +
                                              QuotedName(report.appended_kept) + ". Clean that file once it is complete."));
        result.verdict = kFileFailed;
        return result;
      }
      sink.Put(kToStderr, FileLine(job, "failed: the recording changed while it was being cleaned (audio was added, "
                                        "or it was replaced), so nothing was replaced; clean it again once it is "
                                        "complete."));
      result.verdict = kFileFailed;
      return result;
    case QUOBREL_CANCELLED:
      if (InterruptSignal() == 0 && look.stopReadOnly) {
        sink.Put(kToStderr, ReadOnlyLine(job));
        return result;
      }
      sink.Put(kToStderr, InterruptedLine(job));
      result.interrupted = true;
      return result;
    case QUOBREL_NO_MEMORY:
      // Tried again alone in a batch, once the others are done.
      result.noMemory = true;
      if (report.memory_available == 0 && report.memory_needed == 0) {
        sink.Put(kToStderr, FailureLine(job, status, report));
        result.verdict = kFileFailed;
        return result;
      }
      sink.Put(kToStderr, MemoryRefusalLine(job, report));
      result.verdict = kFileRefused;
      return result;
    case QUOBREL_COULD_NOT_WRITE:
      // An interrupt removes the temporaries: a write under way then fails,
      // the file as it was.
      if (InterruptSignal() != 0) {
        sink.Put(kToStderr, InterruptedLine(job));
        result.interrupted = true;
        return result;
      }
      sink.Put(kToStderr, look.readOnly ? ReadOnlyLine(job) : FailureLine(job, status, report));
      return result;
    default:
      sink.Put(kToStderr, FailureLine(job, status, report));
      result.verdict = kFileFailed;
      return result;
  }
  if (talk) {
    const std::string levels =
        FormatLevels(report.channel_count, report.frames, report.channel_upper, report.channel_clipped);
    const char* verb = job.run.dryRun ? "would clean" : "cleaned";
    const char* resolution = report.converted != 0 ? " at 16-bit resolution" : "";
    const std::string route = report.route[0] != '\0' ? std::string("; ") + report.route : std::string();
    std::string cut;
    if (report.audio_bytes_claimed != 0) {
      cut = "; the file holds " + GroupedCount(report.audio_bytes_held) + " of the " +
            GroupedCount(report.audio_bytes_claimed) + " bytes its header claims; " +
            (job.run.dryRun ? "would clean" : "cleaned") + " what is there";
    }
    sink.Put(kToStderr, FileLine(job, std::string(verb) + resolution + ": " + levels + route + cut));
    if (report.no_mark_reason[0] != '\0') {
      sink.Put(kToStderr, FileLine(job, (job.run.dryRun ? "would write no mark: " : "no mark written: ") +
                                            std::string(report.no_mark_reason) + "; a second run would clean it again"));
    }
  }
  TakePictureFigures(report, job.run.raw, look.picture);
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
