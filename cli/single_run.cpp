// SPDX-License-Identifier: MIT
// The single form, SOURCE [DESTINATION], and what its operands may be
// besides files: a folder as the destination takes the file under the
// source's own name (as cp does); "-" as the source reads the standard input
// to its end into a private temporary file, and "-" (or a name of the
// standard output) as the destination has the clean-up write a private
// temporary file whose bytes then go to the standard output, every write
// checked, so that the output holds the recording alone (the run's lines,
// with -v, go to the standard error then). The private folder holding these
// files (cli/pipe_folder.h) is made for the run, readable by its user
// alone, and removed afterwards or by an interrupt; its name holds
// ".quobrel-", as the library's temporaries do, so a folder walk skips it.
// While a stream is being copied an interrupt ends the tool at once. A
// folder as the source is not cleaned: the tool says how to clean the
// files in it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "cli/quote_name.h"
#include "cli/pipe_folder.h"
#include "cli/tool.h"
#include "cli/tool_guard.h"
#include "cli/tool_paths.h"

namespace {

// The names the messages give the standard streams.
const char kShownInput[] = "-";
const char kShownOutput[] = "-";

// The piece of a stream copied at a time.
constexpr std::size_t kCopyBlock = std::size_t{1} << 16;

int SingleUsageError(const std::string& problem) {
  std::fprintf(stderr, "quobrel: %s\n", problem.c_str());
  std::fprintf(stderr, "Try 'quobrel --help' for more information.\n");
  return kExitUsage;
}

int Interrupted() {
  std::fprintf(stderr, "quobrel: interrupted\n");
  return InterruptedStatus();
}

std::FILE* OpenFile(const std::string& path, bool write) {
#if defined(_WIN32)
  return _wfopen(ToolNativePath(path).c_str(), write ? L"wb" : L"rb");
#else
  return std::fopen(path.c_str(), write ? "wb" : "rb");
#endif
}

// Copies from to to, every read and write checked; an interrupt stops it.
// Returns an empty text, or what went wrong ("reading: ...", "writing: ...").
std::string CopyStream(std::FILE* from, std::FILE* to) {
  static char block[kCopyBlock];
  for (;;) {
    if (InterruptSignal() != 0) return "interrupted";
    const std::size_t got = std::fread(block, 1, sizeof block, from);
    if (got > 0 && std::fwrite(block, 1, got, to) != got) return std::string("writing: ") + std::strerror(errno);
    if (got < sizeof block) {
      if (std::ferror(from) != 0) return std::string("reading: ") + std::strerror(errno);
      break;
    }
  }
  if (std::fflush(to) != 0) return std::string("writing: ") + std::strerror(errno);
  return std::string();
}

// The standard input, read to its end into the private folder. An
// interrupt ends the tool at once meanwhile: the other side of a pipe may
// never send more, nor close it.
bool TakeStandardInput(const PipeFolder& folder) {
#if defined(_WIN32)
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  std::FILE* file = OpenFile(folder.Input(), true);
  if (file == nullptr) {
    std::fprintf(stderr, "quobrel: standard input: could not be kept in a temporary file (%s)\n", std::strerror(errno));
    return false;
  }
  EndAtOnceOnInterrupt(true);
  std::string problem = CopyStream(stdin, file);
  EndAtOnceOnInterrupt(false);
  if (std::fclose(file) != 0 && problem.empty()) problem = std::string("writing: ") + std::strerror(errno);
  if (!problem.empty() && InterruptSignal() == 0) {
    std::fprintf(stderr, "quobrel: standard input: could not be kept in a temporary file (%s)\n", problem.c_str());
    return false;
  }
  return true;
}

// The cleaned copy's bytes onto the standard output; an interrupt ends the
// tool at once meanwhile (the reader may never take more).
bool GiveStandardOutput(const std::string& path) {
  std::FILE* file = OpenFile(path, false);
  if (file == nullptr) {
    std::fprintf(stderr, "quobrel: standard output: nothing to write (%s)\n", std::strerror(errno));
    return false;
  }
  EndAtOnceOnInterrupt(true);
  const std::string problem = CopyStream(file, stdout);
  EndAtOnceOnInterrupt(false);
  std::fclose(file);
  if (!problem.empty() && InterruptSignal() == 0) {
    std::fprintf(stderr, "quobrel: standard output: the recording could not be written whole (%s)\n", problem.c_str());
    return false;
  }
  return true;
}

}  // namespace

int RunSingle(const ToolOptions& options) {
  FileJob job;
  job.run = options.run;
  job.source = options.paths[0];
  job.destination = options.paths.size() > 1 ? options.paths[1] : options.paths[0];
  const bool fromInput = job.source == kStandardStream;
  const bool toOutput =
      options.paths.size() > 1 && (job.destination == kStandardStream || IsStandardOutput(job.destination));
  if (toOutput && StandardOutputWasClosed()) {
    std::fprintf(stderr, "quobrel: the standard output is closed: the recording has nowhere to go\n");
    return kExitFailed;
  }
  if (!fromInput && IsFolder(job.source)) {
    const std::string source = QuotedName(job.source);
    return SingleUsageError(source + " is a folder: to clean its WAV files in place: quobrel --in-place " + source +
                            "; to write cleaned copies into DIR: quobrel --output-dir DIR " + source);
  }
  if (!toOutput && options.paths.size() > 1 && IsFolder(job.destination)) {
    if (fromInput) {
      return SingleUsageError("the standard input has no name to take in " + QuotedName(job.destination) +
                              ": name the file, as in quobrel - " + QuotedName(job.destination + "/NAME.wav"));
    }
    job.destination += "/" + options.OutputName(FileName(job.source));
  }
  // The command lines of the refusal of a foreign destination name real files.
  job.singleForm = !fromInput;

  PipeFolder folder;
  if ((fromInput || toOutput) && !folder.Make()) {
    std::fprintf(stderr, "quobrel: no private temporary folder could be made for the standard streams (%s)\n",
                 std::strerror(errno));
    return kExitFailed;
  }
  if (fromInput) {
    if (!TakeStandardInput(folder)) return InterruptSignal() != 0 ? Interrupted() : kExitFailed;
    job.source = folder.Input();
    job.shownSource = kShownInput;
  }
  if (toOutput) {
    job.destination = folder.Output();
    job.shownDestination = kShownOutput;
    job.linesToStderr = true;
  }

  const FileVerdict verdict = RunFile(job).verdict;
  if (InterruptSignal() != 0) return Interrupted();
  if (verdict != kFileProcessed && verdict != kFileSkipped) return kExitFailed;
  if (toOutput && !options.run.dryRun && !GiveStandardOutput(folder.Output())) {
    return InterruptSignal() != 0 ? Interrupted() : kExitFailed;
  }
  return kExitWritten;
}
