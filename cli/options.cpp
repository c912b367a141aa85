// SPDX-License-Identifier: MIT
// The tool's command line: the single form (SOURCE [DESTINATION]) and the
// batch forms (--in-place FILE..., --output-dir DIR FILE...), their options,
// help and version. Options may stand anywhere before "--"; a long option's
// value follows it as the next argument or after "="; short options combine
// as getopt reads them (-qj4: -q, then -j with the value 4).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/tool.h"

static const char kUsage[] =
    "Usage: quobrel [OPTION]... SOURCE [DESTINATION]\n"
    "       quobrel [OPTION]... [-j N] --in-place FILE...\n"
    "       quobrel [OPTION]... [-j N] --output-dir DIR FILE...\n"
    "Cleans up 16-bit PCM WAV voice recordings, mono or stereo: removes DC bias,\n"
    "normalizes, emphasizes high frequencies and normalizes again to the levels\n"
    "that only about 2 % of the samples exceed. Only the audio (the data chunk)\n"
    "changes; every other byte of the file stays as it was, and a small mark chunk\n"
    "records that the file is cleaned, so that a second run skips it. Without\n"
    "DESTINATION, SOURCE is rewritten in place; a file is replaced only once the\n"
    "complete result is safely written.\n"
    "\n"
    "  -i, --in-place        rewrite every FILE in place\n"
    "  -o, --output-dir DIR  write a cleaned copy of every FILE into DIR, under its\n"
    "                        own name (DIR is created if it does not exist)\n"
    "  -j, --jobs N          clean up N files at once (default: one per core)\n"
    "  -r, --report FILE.svg draw the recording before and after, the levels found\n"
    "                        and the clipped regions (one recording only)\n"
    "  -a, --again           clean a file even if its mark says it is cleaned\n"
    "  -n, --no-mark         write no mark into the cleaned file\n"
    "  -q, --quiet           leave out the engine's lines (messages and clip\n"
    "                        reports stay)\n"
    "  -f, --raw, --force    process the whole file as the library does: any bytes,\n"
    "                        as 16-bit stereo frames from byte 256 on (for headerless\n"
    "                        images and files of the library's host programs);\n"
    "                        no mark is written or read\n"
    "  -h, --help            show this help and exit\n"
    "  -V, --version         show the version and exit\n"
    "\n"
    "The run's lines go to the standard output; in a batch each file's lines come\n"
    "together after a line naming the file, in the order the files were given.\n"
    "Clip reports, refusals, progress and the batch summary go to the standard error.\n"
    "Short options may be combined (-qj4).\n"
    "\n"
    "Exit status: 0 every file written or already cleaned, 1 a file refused or\n"
    "failed, 2 usage error.\n";

static const char kVersion[] = "quobrel 0.41 (clean-up engine V0.40)\n";

// The most files a batch runs at once, whatever -j asks: each holds a whole
// recording in memory.
static constexpr unsigned long kMostJobs = 1024;

static int UsageError(const std::string& problem) {
  std::fprintf(stderr, "quobrel: %s\n", problem.c_str());
  std::fprintf(stderr, "Try 'quobrel --help' for more information.\n");
  return kExitUsage;
}

static bool ParseJobs(const std::string& text, unsigned& jobs) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (*end != '\0' || value < 1) return false;
  jobs = static_cast<unsigned>(value < kMostJobs ? value : kMostJobs);
  return true;
}

// An option: its letter, its long name, and whether it takes a value.
struct OptionName {
  char letter;
  const char* name;
  bool takesValue;
};

const OptionName kOptionNames[] = {
    {'h', "help", false},       {'V', "version", false}, {'f', "raw", false},      {'f', "force", false},
    {'i', "in-place", false},   {'a', "again", false},   {'n', "no-mark", false},  {'q', "quiet", false},
    {'o', "output-dir", true},  {'j', "jobs", true},     {'r', "report", true},
};

// Applies one option with its value. Returns -1 to go on, or an exit status.
static int ApplyOption(char letter, const std::string& value, ToolOptions& options) {
  switch (letter) {
    case 'h': std::fputs(kUsage, stdout); return kExitWritten;
    case 'V': std::fputs(kVersion, stdout); return kExitWritten;
    case 'f': options.raw = true; break;
    case 'i': options.inPlace = true; break;
    case 'a': options.again = true; break;
    case 'n': options.noMark = true; break;
    case 'q': options.quiet = true; break;
    case 'o':
      if (value.empty()) return UsageError("--output-dir needs a directory");
      options.outputDirectory = value;
      break;
    case 'j':
      if (!ParseJobs(value, options.jobs)) return UsageError("-j needs a number of files at once, at least 1");
      break;
    case 'r':
      if (value.empty()) return UsageError("--report needs a file name");
      options.reportPath = value;
      break;
    default: break;
  }
  return -1;
}

static const OptionName* FindLetter(char letter) {
  for (const OptionName& option : kOptionNames) {
    if (option.letter == letter) return &option;
  }
  return nullptr;
}

// "--name" or "--name=VALUE"; the value may also be the next argument.
static int ParseLongOption(int argc, char** argv, int& at, ToolOptions& options) {
  const std::string argument = argv[at] + 2;
  const std::size_t equals = argument.find('=');
  const std::string name = argument.substr(0, equals);
  for (const OptionName& option : kOptionNames) {
    if (name != option.name) continue;
    std::string value;
    if (!option.takesValue) {
      if (equals != std::string::npos) return UsageError("--" + name + " takes no value");
    } else if (equals != std::string::npos) {
      value = argument.substr(equals + 1);
    } else if (at + 1 < argc) {
      value = argv[++at];
    }
    return ApplyOption(option.letter, value, options);
  }
  return UsageError(std::string("unknown option ") + argv[at]);
}

// A cluster of short options, as getopt reads them: "-qi", "-j4", "-qj4",
// "-qj 4"; an option that takes a value takes the rest of the cluster, or
// the next argument when the cluster ends with it.
static int ParseShortOptions(int argc, char** argv, int& at, ToolOptions& options) {
  const char* cluster = argv[at] + 1;
  for (std::size_t i = 0; cluster[i] != '\0'; ++i) {
    const OptionName* option = FindLetter(cluster[i]);
    if (option == nullptr) return UsageError(std::string("unknown option -") + cluster[i]);
    std::string value;
    if (option->takesValue) {
      if (cluster[i + 1] != '\0') {
        value = cluster + i + 1;
      } else if (at + 1 < argc) {
        value = argv[++at];
      }
    }
    const int status = ApplyOption(option->letter, value, options);
    if (status >= 0 || option->takesValue) return status;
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
  for (int at = 1; at < argc; ++at) {
    const char* argument = argv[at];
    if (!optionsEnded && argument[0] == '-' && argument[1] != '\0') {
      if (std::strcmp(argument, "--") == 0) {
        optionsEnded = true;
        continue;
      }
      const int status = argument[1] == '-' ? ParseLongOption(argc, argv, at, options)
                                             : ParseShortOptions(argc, argv, at, options);
      if (status >= 0) return status;
      continue;
    }
    options.paths.push_back(argument);
  }
  return CheckCombination(options, options.jobs != 0);
}
