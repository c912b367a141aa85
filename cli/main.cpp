// quobrel: the command-line tool around the clean-up engine.
//
//   quobrel [--force] SOURCE [DESTINATION]
//
// Without DESTINATION the recording is rewritten in place. The run's own lines
// go to the standard output as the engine prints them; the tool's messages go
// to the standard error. Exit status: 0 when the destination was written,
// 1 when the run or the tool refused or failed, 2 on a usage error.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/wav_header.h"
#include "engine/run.h"

static constexpr int kExitWritten = 0;
static constexpr int kExitFailed = 1;
static constexpr int kExitUsage = 2;

static const char kUsage[] =
    "Usage: quobrel [--force] SOURCE [DESTINATION]\n"
    "Cleans up a 16-bit stereo WAV voice recording: removes DC bias, normalizes,\n"
    "emphasizes high frequencies and normalizes again to the levels that only\n"
    "about 2 % of the samples exceed. Without DESTINATION, SOURCE is rewritten\n"
    "in place; it is replaced only once the complete result is safely written.\n"
    "\n"
    "  -f, --force    process a file whose header declares another format, or\n"
    "                 that has no RIFF header (raw 16-bit stereo data)\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "Exit status: 0 written, 1 refused or failed, 2 usage error.\n";

static const char kVersion[] = "quobrel 0.40 (clean-up engine V0.40)\n";

struct ToolOptions {
  bool force = false;
  std::vector<std::string> paths;
};

static int UsageError(const char* problem, const char* argument) {
  std::fprintf(stderr, "quobrel: %s%s\n", problem, argument);
  std::fprintf(stderr, "Try 'quobrel --help' for more information.\n");
  return kExitUsage;
}

// Returns -1 to go on, or the exit status to leave with.
static int ParseArguments(int argc, char** argv, ToolOptions& options) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (!optionsEnded && argument[0] == '-' && argument[1] != '\0') {
      if (std::strcmp(argument, "--") == 0) {
        optionsEnded = true;
      } else if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) {
        std::fputs(kUsage, stdout);
        return kExitWritten;
      } else if (std::strcmp(argument, "-V") == 0 || std::strcmp(argument, "--version") == 0) {
        std::fputs(kVersion, stdout);
        return kExitWritten;
      } else if (std::strcmp(argument, "-f") == 0 || std::strcmp(argument, "--force") == 0) {
        options.force = true;
      } else {
        return UsageError("unknown option ", argument);
      }
      continue;
    }
    options.paths.push_back(argument);
  }
  if (options.paths.empty()) return UsageError("missing SOURCE", "");
  if (options.paths.size() > 2) return UsageError("too many arguments: ", options.paths[2].c_str());
  return -1;
}

// Reads the header of a regular file and decides whether the engine may run.
// A source that cannot be opened, or is no regular file, is left for the run
// to refuse with its own message.
static bool HeaderAllowsRun(const std::string& source, bool force) {
  const int fd = open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return true;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return true;
  }
  std::vector<std::uint8_t> header(kWavHeaderWindow);
  std::size_t got = 0;
  while (got < header.size()) {
    const ssize_t n = pread(fd, header.data() + got, header.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);

  const WavHeaderCheck check = CheckWavHeader(header.data(), got);
  if (check.verdict == kWavStereo16) return true;
  if (force) {
    std::fprintf(stderr, "quobrel: %s: %s; processing it as 16-bit stereo anyway (--force)\n", source.c_str(),
                 check.reason.c_str());
    return true;
  }
  if (check.verdict == kWavNoRiff) {
    std::fprintf(stderr,
                 "quobrel: %s: refused: %s; use --force to process it as raw 16-bit stereo data. "
                 "The file was not changed.\n",
                 source.c_str(), check.reason.c_str());
  } else {
    std::fprintf(stderr,
                 "quobrel: %s: refused: the header declares %s, but only 16-bit stereo PCM can be "
                 "cleaned up (--force processes it anyway). The file was not changed.\n",
                 source.c_str(), check.reason.c_str());
  }
  return false;
}

static const char* OutcomeText(RunOutcome outcome) {
  switch (outcome) {
    case kRunDone: return "written";
    case kRunCouldNotOpen: return "could not be read";
    case kRunTooShort: return "is too short to be processed";
    case kRunNoMemory: return "does not fit in memory";
    case kRunCouldNotOverwrite: return "could not be written; the destination is unchanged";
  }
  return "failed";
}

int main(int argc, char** argv) {
  ToolOptions options;
  const int parsed = ParseArguments(argc, argv, options);
  if (parsed >= 0) return parsed;
  const std::string& source = options.paths[0];
  const std::string& destination = options.paths.size() > 1 ? options.paths[1] : source;

  // Past a file-size limit, a write must fail and be reported, not kill the
  // tool halfway.
  std::signal(SIGXFSZ, SIG_IGN);
  // Nor may a reader that goes away (quobrel memo.wav | head): the lines are
  // lost, the run goes on and its outcome is the exit status.
  std::signal(SIGPIPE, SIG_IGN);

  if (!HeaderAllowsRun(source, options.force)) return kExitFailed;

  RunRequest request;
  request.sourceName = source;
  request.source = source;
  request.destination = destination;
  const RunOutcome outcome = RunCleanup(request);
  if (outcome != kRunDone) {
    std::fprintf(stderr, "quobrel: %s: %s\n", outcome == kRunCouldNotOverwrite ? destination.c_str() : source.c_str(),
                 OutcomeText(outcome));
    return kExitFailed;
  }
  return kExitWritten;
}
