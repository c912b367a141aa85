// SPDX-License-Identifier: MIT
// A batch: many files (and the recordings of the folders given, see
// cli/folder_walk.cpp), each rewritten in place (--in-place) or copied
// cleaned into a directory under its own name, a folder's tree mirrored
// there (--output-dir), N at once (-j). The
// files at once share the cores: each run's stages get cores / N threads
// (at least one), so the batch never asks for more threads than cores.
//
// Every file runs on its own, so an unreadable or refused file never stops
// the others. Each file's output (its one line, with -v a line naming it and
// the run's lines before) is kept and printed as one block, in the order the
// files were given: a block waits only for the blocks before it. While
// standard error is a terminal, a progress line (files done of total, the
// file last started) stays below the blocks. The summary counts processed,
// skipped (cleaned already), refused and failed files; the exit status is 0
// only when every file was written or skipped. -q leaves out all but the
// refusals and failures.
//
// Files are compared by identity: a file named twice is cleaned once, and
// an output directory that is the folder of a source (or would put a copy
// over its source) is refused before anything runs. Two sources that would
// land on one destination are both refused. The folders of a mirrored tree
// are made (as mkdir makes them: 0777 less the umask) before the files run,
// except in a dry run, which writes nothing. Each folder below the output
// folder is reached from its parent without following links, when it is
// made and again just before its file runs: a symbolic link there, or
// where the copy itself goes (either would take the cleaned copy outside
// the tree), refuses the file, saying so. No more files are in memory at once than fit (-j is capped
// by the available memory and the largest files); a file that fails for
// memory is tried again alone once the others are done. On SIGINT, SIGTERM
// or SIGHUP no new file starts, the files in hand end (their temporaries
// are gone), every block of a file already rewritten is printed, and the
// summary is marked "interrupted".
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <direct.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "cli/folder_beneath.h"
#include "cli/quote_name.h"
#include "cli/tool.h"
#include "cli/tool_guard.h"
#include "cli/tool_paths.h"

namespace {

struct BatchEntry {
  FileJob job;
  std::string folders;  // the folders of its destination below the output folder ("tree/x"); may be empty
  bool runs = true;  // false: refused before running (a name clash, a file named before)
  bool started = false;
  bool finished = false;
  bool retry = false;  // failed for memory beside other files: tried again alone
  FileResult result;
};

// The shared state of a running batch; every member behind the mutex but
// the work counter.
struct Batch {
  std::string outputDirectory;  // empty: in place
  std::vector<BatchEntry> entries;
  std::atomic<std::size_t> nextToRun{0};
  std::mutex lock;
  std::size_t nextToPrint = 0;
  std::size_t done = 0;
  std::string current;
  bool showProgress = false;
  bool retryMemory = false;  // more than one file at once
};

const char kEraseLine[] = "\r\033[K";

// Makes a folder that does not exist (its parent exists). False, said,
// when it cannot be made or something else has its name.
bool MakeFolder(const std::string& directory) {
#if defined(_WIN32)
  // The tool's arguments arrive as UTF-8; the folder is made by its wide name.
  const NativePath wide = ToolNativePath(directory);
  if (IsFolder(directory) || _wmkdir(wide.c_str()) == 0) return true;
#else
  if (IsFolder(directory) || mkdir(directory.c_str(), 0777) == 0) return true;
#endif
  if (errno == EEXIST) {
    std::fprintf(stderr, "quobrel: %s: not a directory\n", QuotedName(directory).c_str());
  } else {
    std::fprintf(stderr, "quobrel: %s: cannot create the output directory: %s\n", QuotedName(directory).c_str(),
                 std::strerror(errno));
  }
  return false;
}

// Whether anything has the name path.
bool PathTaken(const std::string& path) {
#if defined(_WIN32)
  struct _stat64 status;
  return _wstat64(ToolNativePath(path).c_str(), &status) == 0;
#else
  struct stat status;
  return stat(path.c_str(), &status) == 0;
#endif
}

// Whether the entry's folders under the output folder stand as folders
// (made where missing when make is set), its own name there no link;
// otherwise the result says why the file is not run. A folder not made yet
// is left to the run in a dry run.
bool FoldersStand(const std::string& outputDirectory, const BatchEntry& entry, bool make, FileResult& result) {
  if (outputDirectory.empty()) return true;  // in place
  const std::string source = QuotedName(entry.job.source), output = QuotedName(outputDirectory);
#if defined(_WIN32)
  if (entry.folders.empty()) return true;
  // Each level in turn, by its wide name.
  std::size_t at = 0;
  bool made = true;
  for (std::size_t slash = 0; made && slash != std::string::npos; at = slash + 1) {
    slash = entry.folders.find('/', at);
    if (make) made = MakeFolder(outputDirectory + "/" + entry.folders.substr(0, slash));
  }
  if (made) return true;
  result.verdict = kFileFailed;
  result.output.push_back(
      OutputPiece{kToStderr, "quobrel: " + source + ": failed: its folder under " + output + " could not be made\n"});
  return false;
#else
  std::string at;
  int error = 0;
  // The copy's own name is looked at too: a link there would take it
  // outside the tree as surely as a folder's.
  const std::string& destination = entry.job.destination;
  const std::string leaf = destination.substr(destination.rfind('/') + 1);
  const FoldersBeneath reached = ReachFoldersBeneath(outputDirectory, entry.folders, make, at, error, leaf);
  if (reached == kFoldersThere || reached == kFoldersMissing) return true;
  if (reached == kFolderIsLink) {
    result.verdict = kFileRefused;
    result.output.push_back(OutputPiece{
        kToStderr, "quobrel: " + source + ": refused: " + QuotedName(at) +
                       " is a symbolic link, and a cleaned copy is never written through one (it could land outside " +
                       output + "). Nothing was written.\n"});
    return false;
  }
  const std::string why = error == ENOTDIR || error == EEXIST ? std::string("not a directory") : std::strerror(error);
  result.verdict = kFileFailed;
  result.output.push_back(OutputPiece{kToStderr, "quobrel: " + source + ": failed: its folder under " + output +
                                                     " could not be made (" + QuotedName(at) + ": " + why + ")\n"});
  return false;
#endif
}

void Refuse(BatchEntry& entry, FileVerdict verdict, const std::string& message) {
  entry.runs = false;
  entry.result.verdict = verdict;
  entry.result.output.push_back(OutputPiece{kToStderr, message});
}

// The entries with their destinations. A file named twice (by any name) is
// cleaned once; two files bound for one destination are both refused.
std::vector<BatchEntry> PlanEntries(const ToolOptions& options, const std::vector<BatchSource>& sources) {
  std::vector<BatchEntry> entries(sources.size());
  std::map<std::string, std::size_t> bound;  // a destination under the output directory, its first entry
  for (std::size_t i = 0; i < entries.size(); ++i) {
    BatchEntry& entry = entries[i];
    entry.job.source = sources[i].path;
    entry.job.run = options.run;
    entry.job.keepOutput = true;
    if (!sources[i].problem.empty()) {
      Refuse(entry, kFileFailed, sources[i].problem);
      continue;
    }
    bool named = false;
    for (std::size_t earlier = 0; earlier < i && !named; ++earlier) {
      if (!entries[earlier].runs || !SameFileOrPlace(entries[earlier].job.source, entry.job.source)) continue;
      named = true;
      Refuse(entry, kFileSkipped,
             options.run.verbosity == kQuiet ? std::string()
                                             : "quobrel: " + QuotedName(entry.job.source) +
                                                   ": skipped: the same file as " +
                                                   QuotedName(entries[earlier].job.source) + ", cleaned once\n");
    }
    if (named) continue;
    if (options.inPlace) {
      entry.job.destination = entry.job.source;
      continue;
    }
    const std::string relative = options.OutputName(sources[i].relative);
    entry.job.destination = options.outputDirectory + "/" + relative;
    const std::size_t slash = relative.rfind('/');
    if (slash != std::string::npos) entry.folders = relative.substr(0, slash);
    const auto taken = bound.emplace(relative, i);
    if (taken.second) continue;
    BatchEntry& first = entries[taken.first->second];
    const std::string clash = " would both be cleaned into " + QuotedName(entry.job.destination) + ", so neither is\n";
    const std::string one = QuotedName(first.job.source), other = QuotedName(entry.job.source);
    if (first.runs) Refuse(first, kFileRefused, "quobrel: " + one + ": refused: it and " + other + clash);
    Refuse(entry, kFileRefused, "quobrel: " + other + ": refused: it and " + one + clash);
  }
  return entries;
}

// The terminal's width, so that the progress line never wraps (a wrapped
// line could not be erased).
std::size_t TerminalColumns() {
  static constexpr std::size_t kUsualColumns = 80;
#if !defined(_WIN32)
  struct winsize size;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
  return kUsualColumns;
}

bool ErrorIsTerminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) == 1;
#endif
}

// The end of text in at most room bytes, "..." in front when cut, never
// starting inside a UTF-8 sequence.
std::string Tail(const std::string& text, std::size_t room) {
  static const std::string kCut = "...";
  if (text.size() <= room) return text;
  if (room <= kCut.size()) return std::string();
  std::size_t from = text.size() - (room - kCut.size());
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return kCut + text.substr(from);
}

void DrawProgress(const Batch& batch) {
  if (!batch.showProgress) return;
  char count[64];
  std::snprintf(count, sizeof count, "[%zu/%zu] ", batch.done, batch.entries.size());
  const std::size_t columns = TerminalColumns();
  const std::size_t room = columns > std::strlen(count) + 1 ? columns - std::strlen(count) - 1 : 0;
  std::fprintf(stderr, "%s%s%s", kEraseLine, count, Tail(batch.current, room).c_str());
  std::fflush(stderr);
}

void EraseProgress(const Batch& batch) {
  if (!batch.showProgress) return;
  std::fputs(kEraseLine, stderr);
  std::fflush(stderr);
}

// Prints every finished block that no earlier unfinished file holds back.
// Called with the lock held.
void PrintReadyBlocks(Batch& batch) {
  bool erased = false;
  while (batch.nextToPrint < batch.entries.size() && batch.entries[batch.nextToPrint].finished) {
    if (!erased) EraseProgress(batch);
    erased = true;
    BatchEntry& entry = batch.entries[batch.nextToPrint];
    std::vector<OutputPiece> block;
    if (entry.job.run.verbosity == kVerbose) block.push_back(OutputPiece{kToStdout, "==> " + QuotedName(entry.job.source) + " <==\n"});
    block.insert(block.end(), entry.result.output.begin(), entry.result.output.end());
    PrintOutput(block);
    entry.result.output.clear();
    ++batch.nextToPrint;
  }
}

void Finish(Batch& batch, std::size_t index, FileResult result) {
  std::lock_guard<std::mutex> guard(batch.lock);
  BatchEntry& entry = batch.entries[index];
  if (entry.runs && result.noMemory && batch.retryMemory && !entry.retry) {
    entry.retry = true;  // finished once the others are done and memory is free
    return;
  }
  if (entry.runs) entry.result = std::move(result);
  entry.finished = true;
  ++batch.done;
  PrintReadyBlocks(batch);
  DrawProgress(batch);
}

// One file; a failure to allocate outside the library is a memory failure.
FileResult RunGuarded(const FileJob& job) {
  try {
    return RunFile(job);
  } catch (const std::bad_alloc&) {
    FileResult result;
    result.noMemory = true;
    result.output.push_back(OutputPiece{kToStderr, "quobrel: " + QuotedName(job.source) + ": does not fit in memory\n"});
    return result;
  }
}

void Work(Batch& batch) {
  for (;;) {
    if (InterruptSignal() != 0) return;  // no new file after an interrupt
    const std::size_t index = batch.nextToRun.fetch_add(1);
    if (index >= batch.entries.size()) return;
    BatchEntry& entry = batch.entries[index];
    entry.started = true;
    if (!entry.runs) {
      Finish(batch, index, FileResult());
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(batch.lock);
      batch.current = QuotedName(entry.job.source);
      DrawProgress(batch);
    }
    // Its folders looked at once more: a link may have been put there since
    // they were made.
    FileResult refused;
    if (!FoldersStand(batch.outputDirectory, entry, false, refused)) {
      Finish(batch, index, std::move(refused));
      continue;
    }
    Finish(batch, index, RunGuarded(entry.job));
  }
}

// The files that failed for memory beside others, each alone now.
void RetryAlone(Batch& batch) {
  for (std::size_t index = 0; index < batch.entries.size(); ++index) {
    if (!batch.entries[index].retry) continue;
    FileResult result;
    if (InterruptSignal() == 0) {
      result = RunGuarded(batch.entries[index].job);
    } else {
      result.interrupted = true;
    }
    Finish(batch, index, std::move(result));
  }
}

unsigned JobCount(const ToolOptions& options, const std::vector<BatchEntry>& entries) {
  unsigned jobs = options.jobs;
  if (jobs == 0) jobs = quobrel_share_of_cores(1);
  if (jobs > entries.size()) jobs = static_cast<unsigned>(entries.size());
  std::vector<std::string> sources;
  for (const BatchEntry& entry : entries) sources.push_back(entry.job.source);
  return JobsThatFit(jobs, sources);
}

// An output directory that holds one of the sources, or a copy that would
// land on its own source, would have the batch rewrite the originals under
// their own names.
bool OutputDirectoryHoldsASource(const ToolOptions& options, const std::vector<BatchEntry>& entries) {
  for (const BatchEntry& entry : entries) {
    if (!entry.runs) continue;
    if (!IsFolderOf(options.outputDirectory, entry.job.source) &&
        !SameFileOrPlace(entry.job.destination, entry.job.source)) {
      continue;
    }
    std::fprintf(stderr,
                 "quobrel: %s: refused: it is the folder of %s, so the cleaned copies would replace the originals; "
                 "use --in-place to rewrite them where they are. Nothing was changed.\n",
                 QuotedName(options.outputDirectory).c_str(), QuotedName(entry.job.source).c_str());
    return true;
  }
  return false;
}

// The folders of the mirrored tree, made unless make is clear (a dry run);
// an entry whose folder cannot be made, or is a link, is not run.
void MakeTreeFolders(const std::string& outputDirectory, std::vector<BatchEntry>& entries, bool make) {
  for (BatchEntry& entry : entries) {
    if (!entry.runs) continue;
    FileResult result;
    if (FoldersStand(outputDirectory, entry, make, result)) continue;
    entry.runs = false;
    entry.result = std::move(result);
  }
}

}  // namespace

int RunBatch(const ToolOptions& options) {
  const bool toFolder = !options.outputDirectory.empty();
  if (toFolder && !IsFolder(options.outputDirectory) && PathTaken(options.outputDirectory)) {
    std::fprintf(stderr, "quobrel: %s: not a directory\n", QuotedName(options.outputDirectory).c_str());
    return kExitFailed;
  }
  const std::vector<BatchSource> sources =
      ListBatchSources(options.paths, options.outputDirectory, options.run.backupSuffix);
  if (sources.empty()) {
    // Every file there is (none) is done: as cp -r of an empty folder.
    if (options.run.verbosity != kQuiet) {
      std::fprintf(stderr, "quobrel: no WAV files in the folders given; nothing to do\n");
    }
    return kExitWritten;
  }
  Batch batch;
  batch.outputDirectory = options.outputDirectory;
  batch.entries = PlanEntries(options, sources);
  if (toFolder && OutputDirectoryHoldsASource(options, batch.entries)) return kExitUsage;
  if (toFolder && !options.run.dryRun && !MakeFolder(options.outputDirectory)) return kExitFailed;
  if (toFolder) MakeTreeFolders(options.outputDirectory, batch.entries, !options.run.dryRun);
  const bool quiet = options.run.verbosity == kQuiet;
  batch.showProgress = !quiet && ErrorIsTerminal();
  std::vector<std::thread> workers;
  const unsigned jobs = JobCount(options, batch.entries);
  // -j files at once share the cores: each file's run gets its part.
  for (BatchEntry& entry : batch.entries) entry.job.threads = quobrel_share_of_cores(jobs);
  batch.retryMemory = jobs > 1;
  for (unsigned i = 1; i < jobs; ++i) {
    try {
      workers.emplace_back(Work, std::ref(batch));
    } catch (const std::exception&) {
      break;  // no more threads: the work goes on with those there are
    }
  }
  Work(batch);
  for (std::thread& worker : workers) worker.join();
  RetryAlone(batch);
  EraseProgress(batch);

  std::size_t counts[kFileVerdicts] = {};
  std::size_t notStarted = 0;
  for (const BatchEntry& entry : batch.entries) {
    if (!entry.started) {
      ++notStarted;
    } else {
      ++counts[entry.result.verdict];
    }
  }
  const bool interrupted = InterruptSignal() != 0;
  std::string left;
  if (interrupted) left = ", " + std::to_string(notStarted) + " not started; interrupted";
  if (options.run.dryRun) left += " (a dry run: nothing was written)";
  if (!quiet || interrupted) std::fprintf(stderr, "quobrel: %zu %s: %zu processed, %zu skipped, %zu refused, %zu failed%s\n",
               batch.entries.size(), batch.entries.size() == 1 ? "file" : "files", counts[kFileProcessed],
               counts[kFileSkipped], counts[kFileRefused], counts[kFileFailed], left.c_str());
  if (interrupted) return InterruptedStatus();
  return counts[kFileProcessed] + counts[kFileSkipped] == batch.entries.size() ? kExitWritten : kExitFailed;
}
