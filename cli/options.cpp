// The tool's command line: the single form (SOURCE [DESTINATION]) and the
// batch forms (--in-place FILE..., --output-dir DIR FILE...), their options,
// help and version. Options may stand anywhere before "--"; an option's value
// may follow it as the next argument or after "=" (-j also as -j4).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/tool.h"

static const char kUsage[] =
    "Usage: quobrel [--force] SOURCE [DESTINATION]\n"
    "       quobrel [--force] [-j N] --in-place FILE...\n"
    "       quobrel [--force] [-j N] --output-dir DIR FILE...\n"
    "Cleans up 16-bit stereo WAV voice recordings: removes DC bias, normalizes,\n"
    "emphasizes high frequencies and normalizes again to the levels that only\n"
    "about 2 % of the samples exceed. Without DESTINATION, SOURCE is rewritten\n"
    "in place; a file is replaced only once the complete result is safely written.\n"
    "\n"
    "  -f, --force           process a file whose header declares another format,\n"
    "                        or that has no RIFF header (raw 16-bit stereo data)\n"
    "  -i, --in-place        rewrite every FILE in place\n"
    "  -o, --output-dir DIR  write a cleaned copy of every FILE into DIR, under its\n"
    "                        own name (DIR is created if it does not exist)\n"
    "  -j, --jobs N          clean up N files at once (default: one per core)\n"
    "  -r, --report FILE.svg draw the recording before and after, the levels found\n"
    "                        and the clipped regions (one recording only)\n"
    "  -h, --help            show this help and exit\n"
    "  -V, --version         show the version and exit\n"
    "\n"
    "The run's lines go to the standard output; in a batch each file's lines come\n"
    "together after a line naming the file, in the order the files were given.\n"
    "Clip reports, refusals, progress and the batch summary go to the standard error.\n"
    "\n"
    "Exit status: 0 every file written, 1 a file refused or failed, 2 usage error.\n";

static const char kVersion[] = "quobrel 0.40 (clean-up engine V0.40)\n";

// The most files a batch runs at once, whatever -j asks: each holds a whole
// recording in memory.
static constexpr unsigned long kMostJobs = 1024;

static int UsageError(const std::string& problem) {
  std::fprintf(stderr, "quobrel: %s\n", problem.c_str());
  std::fprintf(stderr, "Try 'quobrel --help' for more information.\n");
  return kExitUsage;
}

// Matches "-s", "--long" and "--long=VALUE"; takes the value from the next
// argument when the option needs one and none was attached.
struct ArgumentCursor {
  int argc;
  char** argv;
  int at;
};

static bool Matches(const char* argument, const char* shortName, const char* longName) {
  if (std::strcmp(argument, shortName) == 0 || std::strcmp(argument, longName) == 0) return true;
  const std::size_t longLength = std::strlen(longName);
  return std::strncmp(argument, longName, longLength) == 0 && argument[longLength] == '=';
}

// The option's value: after "=", glued to a short option (-j4), or the next
// argument. False when there is none.
static bool TakeValue(ArgumentCursor& cursor, const char* shortName, std::string& value) {
  const char* argument = cursor.argv[cursor.at];
  const char* equals = std::strchr(argument, '=');
  if (argument[1] == '-' && equals != nullptr) {
    value = equals + 1;
    return true;
  }
  const std::size_t shortLength = std::strlen(shortName);
  if (std::strncmp(argument, shortName, shortLength) == 0 && argument[shortLength] != '\0') {
    value = argument + shortLength;
    return true;
  }
  if (cursor.at + 1 >= cursor.argc) return false;
  value = cursor.argv[++cursor.at];
  return true;
}

static bool ParseJobs(const std::string& text, unsigned& jobs) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (*end != '\0' || value < 1) return false;
  jobs = static_cast<unsigned>(value < kMostJobs ? value : kMostJobs);
  return true;
}

// Parses one option at the cursor. Returns -1 to go on, or an exit status.
static int ParseOption(ArgumentCursor& cursor, ToolOptions& options) {
  const char* argument = cursor.argv[cursor.at];
  std::string value;
  if (Matches(argument, "-h", "--help")) {
    std::fputs(kUsage, stdout);
    return kExitWritten;
  }
  if (Matches(argument, "-V", "--version")) {
    std::fputs(kVersion, stdout);
    return kExitWritten;
  }
  if (Matches(argument, "-f", "--force")) {
    options.force = true;
  } else if (Matches(argument, "-i", "--in-place")) {
    options.inPlace = true;
  } else if (Matches(argument, "-o", "--output-dir") || std::strncmp(argument, "-o", 2) == 0) {
    if (!TakeValue(cursor, "-o", value) || value.empty()) return UsageError("--output-dir needs a directory");
    options.outputDirectory = value;
  } else if (Matches(argument, "-j", "--jobs") || std::strncmp(argument, "-j", 2) == 0) {
    if (!TakeValue(cursor, "-j", value) || !ParseJobs(value, options.jobs)) {
      return UsageError("-j needs a number of files at once, at least 1");
    }
  } else if (Matches(argument, "-r", "--report") || std::strncmp(argument, "-r", 2) == 0) {
    if (!TakeValue(cursor, "-r", value) || value.empty()) return UsageError("--report needs a file name");
    options.reportPath = value;
  } else {
    return UsageError(std::string("unknown option ") + argument);
  }
  return -1;
}

static int CheckCombination(const ToolOptions& options, bool jobsGiven) {
  if (options.inPlace && !options.outputDirectory.empty()) {
    return UsageError("--in-place and --output-dir exclude each other");
  }
  if (options.Batch()) {
    if (options.paths.empty()) return UsageError("missing FILE");
    if (!options.reportPath.empty() && options.paths.size() > 1) {
      return UsageError("--report draws one recording; give one FILE with it");
    }
    return -1;
  }
  if (jobsGiven) return UsageError("-j needs --in-place or --output-dir");
  if (options.paths.empty()) return UsageError("missing SOURCE");
  if (options.paths.size() > 2) return UsageError("too many arguments: " + options.paths[2]);
  return -1;
}

int ParseArguments(int argc, char** argv, ToolOptions& options) {
  bool optionsEnded = false;
  ArgumentCursor cursor{argc, argv, 1};
  for (; cursor.at < argc; ++cursor.at) {
    const char* argument = argv[cursor.at];
    if (!optionsEnded && argument[0] == '-' && argument[1] != '\0') {
      if (std::strcmp(argument, "--") == 0) {
        optionsEnded = true;
        continue;
      }
      const int status = ParseOption(cursor, options);
      if (status >= 0) return status;
      continue;
    }
    options.paths.push_back(argument);
  }
  return CheckCombination(options, options.jobs != 0);
}
