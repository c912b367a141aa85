// A batch: many files, each rewritten in place (--in-place) or copied cleaned
// into a directory under its own name (--output-dir), N at once (-j).
//
// Every file runs on its own, so an unreadable or refused file never stops
// the others. Each file's output (a line naming it, the run's lines, its clip
// report or refusal) is kept and printed as one block, in the order the files
// were given: a block waits only for the blocks before it. While standard
// error is a terminal, a progress line (files done of total, the file last
// started) stays below the blocks. The summary counts processed, skipped
// (cleaned already), refused and failed files; the exit status is 0 only
// when every file was written or skipped.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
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

#include "cli/tool.h"
#include "cli/tool_paths.h"

namespace {

struct BatchEntry {
  FileJob job;
  bool runs = true;  // false: refused before running (a name clash)
  bool finished = false;
  FileResult result;
};

// The shared state of a running batch; every member behind the mutex but
// the work counter.
struct Batch {
  std::vector<BatchEntry> entries;
  std::atomic<std::size_t> nextToRun{0};
  std::mutex lock;
  std::size_t nextToPrint = 0;
  std::size_t done = 0;
  std::string current;
  bool showProgress = false;
};

const char kEraseLine[] = "\r\033[K";

#if defined(_WIN32)
const char kSeparators[] = "/\\";
#else
const char kSeparators[] = "/";
#endif

std::string FileName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && std::strchr(kSeparators, trimmed.back()) != nullptr) trimmed.pop_back();
  const std::size_t slash = trimmed.find_last_of(kSeparators);
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

bool MakeOutputDirectory(const std::string& directory) {
#if defined(_WIN32)
  // The tool's arguments arrive as UTF-8; the folder is made by its wide name.
  struct _stat64 status;
  const NativePath wide = ToolNativePath(directory);
  if (_wstat64(wide.c_str(), &status) == 0) {
    if ((status.st_mode & _S_IFDIR) != 0) return true;
    std::fprintf(stderr, "quobrel: %s: not a directory\n", directory.c_str());
    return false;
  }
  if (_wmkdir(wide.c_str()) == 0) return true;
#else
  struct stat status;
  if (stat(directory.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return true;
    std::fprintf(stderr, "quobrel: %s: not a directory\n", directory.c_str());
    return false;
  }
  if (mkdir(directory.c_str(), 0777) == 0) return true;
#endif
  std::fprintf(stderr, "quobrel: %s: cannot create the output directory: %s\n", directory.c_str(),
               std::strerror(errno));
  return false;
}

// The entries with their destinations. Two files of the same name cannot
// both go to one output directory: the later ones are refused, not run.
std::vector<BatchEntry> PlanEntries(const ToolOptions& options) {
  std::vector<BatchEntry> entries(options.paths.size());
  std::set<std::string> names;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    BatchEntry& entry = entries[i];
    entry.job.source = options.paths[i];
    entry.job.raw = options.raw;
    entry.job.again = options.again;
    entry.job.noMark = options.noMark;
    entry.job.quiet = options.quiet;
    entry.job.reportPath = options.reportPath;
    entry.job.keepOutput = true;
    if (options.inPlace) {
      entry.job.destination = entry.job.source;
      continue;
    }
    const std::string name = FileName(entry.job.source);
    entry.job.destination = options.outputDirectory + "/" + name;
    if (!names.insert(name).second) {
      entry.runs = false;
      entry.result.verdict = kFileFailed;
      entry.result.output.push_back(OutputPiece{
          kToStderr, "quobrel: " + entry.job.source + ": skipped: an earlier file of the same name already goes to " +
                         entry.job.destination + "\n"});
    }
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
    block.push_back(OutputPiece{kToStdout, "==> " + entry.job.source + " <==\n"});
    block.insert(block.end(), entry.result.output.begin(), entry.result.output.end());
    PrintOutput(block);
    entry.result.output.clear();
    ++batch.nextToPrint;
  }
}

void Finish(Batch& batch, std::size_t index, FileResult result) {
  std::lock_guard<std::mutex> guard(batch.lock);
  BatchEntry& entry = batch.entries[index];
  if (entry.runs) entry.result = std::move(result);
  entry.finished = true;
  ++batch.done;
  PrintReadyBlocks(batch);
  DrawProgress(batch);
}

void Work(Batch& batch) {
  for (;;) {
    const std::size_t index = batch.nextToRun.fetch_add(1);
    if (index >= batch.entries.size()) return;
    BatchEntry& entry = batch.entries[index];
    if (!entry.runs) {
      Finish(batch, index, FileResult());
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(batch.lock);
      batch.current = entry.job.source;
      DrawProgress(batch);
    }
    Finish(batch, index, RunFile(entry.job));
  }
}

unsigned JobCount(const ToolOptions& options, std::size_t files) {
  unsigned jobs = options.jobs;
  if (jobs == 0) jobs = std::thread::hardware_concurrency();
  if (jobs == 0) jobs = 1;
  if (jobs > files) jobs = static_cast<unsigned>(files);
  return jobs;
}

}  // namespace

int RunBatch(const ToolOptions& options) {
  if (!options.outputDirectory.empty() && !MakeOutputDirectory(options.outputDirectory)) return kExitFailed;

  Batch batch;
  batch.entries = PlanEntries(options);
  batch.showProgress = ErrorIsTerminal();
  std::vector<std::thread> workers;
  const unsigned jobs = JobCount(options, batch.entries.size());
  for (unsigned i = 1; i < jobs; ++i) workers.emplace_back(Work, std::ref(batch));
  Work(batch);
  for (std::thread& worker : workers) worker.join();
  EraseProgress(batch);

  std::size_t counts[kFileVerdicts] = {};
  for (const BatchEntry& entry : batch.entries) ++counts[entry.result.verdict];
  std::fprintf(stderr, "quobrel: %zu %s: %zu processed, %zu skipped, %zu refused, %zu failed\n",
               batch.entries.size(), batch.entries.size() == 1 ? "file" : "files", counts[kFileProcessed],
               counts[kFileSkipped], counts[kFileRefused], counts[kFileFailed]);
  return counts[kFileProcessed] + counts[kFileSkipped] == batch.entries.size() ? kExitWritten : kExitFailed;
}
