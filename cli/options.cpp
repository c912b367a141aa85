// SPDX-License-Identifier: MIT
// The tool's command line: the single form (SOURCE [DESTINATION]), the batch
// forms (--in-place FILE..., --output-dir DIR FILE..., or FILE... DIR with an
// existing folder last, as cp takes it), their options, help and version.
// Options may stand anywhere before "--"; a long option's value follows it
// as the next argument or after "=" (--backup's only after "="); short
// options combine as getopt reads them (-qj4: -q, then -j with the value 4).
// Some spellings that mean something else in other tools (-f, --force, -i)
// are refused with what to type instead, never taken for an option that
// could change a file.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "cli/quote_name.h"
#include "cli/tool.h"
#include "cli/tool_paths.h"

// Turns the argument vector into a ToolOptions, or into an exit status when the run ends here.
// ParseArguments goes through the arguments in order and hands options to ParseLongOption or
// ParseShortOptions, which look them up in kOptionNames, collect a value and pass both to
// ApplyOption to be stored; the rest are gathered as operands. Only when all are read does
// CheckCombination judge them together, because an option may follow the operands it concerns.
// These steps share one convention: -1 means go on, and zero or more is an exit status to be
// returned at once.
static const char kUsage[] =
    "Usage: quobrel [OPTION]... SOURCE [DESTINATION]\n"
    "       quobrel [OPTION]... SOURCE... FOLDER\n"
    "       quobrel [OPTION]... [-j N] --in-place FILE|FOLDER...\n"
    "       quobrel [OPTION]... [-j N] --output-dir DIR FILE|FOLDER...\n"
    "Cleans up 16-bit PCM WAV voice recordings, mono or stereo: removes DC bias,\n"
    "normalizes, emphasizes high frequencies and normalizes again to the levels\n"
    "that only about 2 % of the samples exceed. Only the audio (the data chunk)\n"
    "changes; every other byte of the file stays as it was, and a small mark\n"
    "records that the file is cleaned, so that a second run skips it. Without\n"
    "DESTINATION, SOURCE is rewritten in place; a file is replaced only once the\n"
    "complete result is safely written. An existing DESTINATION is never replaced\n"
    "unless it is this tool's cleaned copy of SOURCE (then it is skipped as done)\n"
    "or --overwrite is given. A FOLDER as DESTINATION takes the file under its own\n"
    "name. SOURCE - reads the standard input, DESTINATION - writes the standard\n"
    "output. The WAV files of a FOLDER given with --in-place or --output-dir are\n"
    "cleaned, its tree mirrored under DIR.\n"
    "\n"
    "Compressed recordings and video files (MP3, M4A/AAC, Opus, Ogg Vorbis, WMA,\n"
    "MP4...) are decoded and cleaned into a new file only, never in place: the\n"
    "DESTINATION's extension says its format (.wav, .flac, .mp3, .m4a, .opus,\n"
    ".ogg), with the source's tags; under --output-dir their copies are .wav\n"
    "files unless --format says otherwise.\n"
    "\n"
    "      --in-place        rewrite every FILE in place\n"
    "  -o, --output-dir DIR  write a cleaned copy of every FILE into DIR, under its\n"
    "                        own name (DIR is created if it does not exist)\n"
    "  -j, --jobs N          clean up N files at once (default: one per core)\n"
    "  -n, --dry-run         run the whole clean-up in memory and say what it would\n"
    "                        do; write nothing, not even a mark\n"
    "  -y, --overwrite       replace an existing destination (a backup's name too)\n"
    "  -b, --backup[=SUFFIX] keep the original under its name plus SUFFIX\n"
    "                        (default ~), as a hard link where it can\n"
    "  -a, --again           clean a file even if its mark says it is cleaned\n"
    "      --no-mark         write no mark into the cleaned file\n"
    "  -r, --report FILE.svg draw the recording before and after, the levels found\n"
    "                        and the clipped regions (one recording only)\n"
    "      --format EXT      under --output-dir, write the cleaned copies of\n"
    "                        compressed files (MP3, M4A, Opus...) as EXT: wav\n"
    "                        (default), flac, mp3, m4a, opus or ogg\n"
    "  -v, --verbose         print the engine's lines too, on the standard output\n"
    "  -q, --quiet           print only refusals and failures\n"
    "      --raw             process the whole file as the library does: any bytes,\n"
    "                        as 16-bit stereo frames from byte 256 on (for headerless\n"
    "                        images and files of the library's host programs);\n"
    "                        no mark is written or read\n"
    "  -h, --help            show this help and exit\n"
    "  -V, --version         show the version and exit\n"
    "\n"
    "Each file gives one line on the standard error: its name and what was done\n"
    "(\"cleaned: levels 10983/9763, 0.12 % / 0.48 % clipped\": the level about 2 %\n"
    "of each channel's samples exceed, before the final gain, and the share of\n"
    "each channel clipped; one figure of each for mono), then a batch's summary\n"
    "and, on a terminal, its progress line. With -v the engine's lines of each\n"
    "file come together on the standard output, in a batch after a line naming\n"
    "the file. Short options may be combined (-qj4).\n"
    "\n"
    "Exit status: 0 every file written or already cleaned (or, with --dry-run,\n"
    "would be), 1 a file refused or failed, 2 usage error.\n";

static const char kVersion[] = "quobrel 0.41 (clean-up engine V0.40)\n";

// The most files a batch runs at once, whatever -j asks: each holds a whole
// recording in memory.
static constexpr unsigned long kMostJobs = 1024;

// --backup without a suffix, as GNU cp and mv.
static const char kDefaultBackupSuffix[] = "~";

// The report is a picture of this kind, whatever the case of its name.
static const char kReportExtension[] = ".svg";

// Shown for both -f and --force, which share one entry in kOptionNames.
static const char kForceIsGone[] =
    "--force is gone: --again cleans a cleaned file once more, --raw treats a file as a headerless image";
static const char kNoLetterI[] =
    "-i is not an option: to clean files in place use --in-place; to clean in.wav into out.wav: quobrel in.wav "
    "out.wav";

// Returns the exit status as well as printing, so a caller can refuse with a single return
// statement. The status must not be negative, or the callers would read it as "go on".
static int UsageError(const std::string& problem) {
  std::fprintf(stderr, "quobrel: %s\n", problem.c_str());
  std::fprintf(stderr, "Try 'quobrel --help' for more information.\n");
  return kExitUsage;
}

// Reads a whole decimal number of at least 1 and caps it at kMostJobs: "4" gives 4, "5000" gives
// 1024, while "0", "4x" and an empty text are refused. On refusal jobs keeps its value.
static bool ParseJobs(const std::string& text, unsigned& jobs) {
  // strtoul would skip leading blanks and accept a sign, turning "-1" into a huge number, so the
  // first character has to be a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  // Anything left after the digits refuses the text. A number too large for unsigned long comes
  // back as ULONG_MAX and is capped below like other large ones.
  if (*end != '\0' || value < 1) return false;
  jobs = static_cast<unsigned>(value < kMostJobs ? value : kMostJobs);
  return true;
}

// Only text is lowered, so end must be given in lower case. A text equal to end matches too.
static bool EndsWithNoCase(const std::string& text, const char* end) {
  const std::size_t length = std::strlen(end);
  if (text.size() < length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    // tolower is undefined for negative values other than EOF, which a plain char beyond ASCII may
    // be, hence the unsigned char.
    const unsigned char c = static_cast<unsigned char>(text[text.size() - length + i]);
    if (std::tolower(c) != end[i]) return false;
  }
  return true;
}

// The two kOptionGone entries are spellings recognized only to be refused with their own advice
// instead of "unknown option".
enum OptionId {
  kOptionHelp, kOptionVersion, kOptionRaw, kOptionInPlace, kOptionAgain, kOptionNoMark, kOptionDryRun, kOptionOverwrite, kOptionVerbose, kOptionQuiet,
  kOptionBackup, kOptionOutputDir, kOptionJobs, kOptionReport, kOptionFormat, kOptionGoneForce, kOptionGoneLetterI
};

// How an option takes a value.
enum ValueKind {
  kNoValue,
  kValue,          // after "=" or as the next argument (or the rest of a short cluster)
  kValueAfterEquals // only after "=" (--backup=SUFFIX); -b takes none
};

// An option: its letter (0: long form only), its long name (null: short
// form only), what it is and how it takes a value.
struct OptionName {
  char letter;
  const char* name;
  OptionId id;
  ValueKind value;
};

// Both parsers search this table, so a new option needs an entry here and a case in ApplyOption. A
// letter or name must appear once, as the first match wins.
const OptionName kOptionNames[] = {
    {'h', "help", kOptionHelp, kNoValue},
    {'V', "version", kOptionVersion, kNoValue},
    {0, "raw", kOptionRaw, kNoValue},
    {0, "in-place", kOptionInPlace, kNoValue},
    {'a', "again", kOptionAgain, kNoValue},
    {0, "no-mark", kOptionNoMark, kNoValue},
    {'n', "dry-run", kOptionDryRun, kNoValue},
    {'y', "overwrite", kOptionOverwrite, kNoValue},
    {'v', "verbose", kOptionVerbose, kNoValue},
    {'q', "quiet", kOptionQuiet, kNoValue},
    {'b', "backup", kOptionBackup, kValueAfterEquals},
    {'o', "output-dir", kOptionOutputDir, kValue},
    {'j', "jobs", kOptionJobs, kValue},
    {'r', "report", kOptionReport, kValue},
    {0, "format", kOptionFormat, kValue},
    {'f', "force", kOptionGoneForce, kNoValue},
    {'i', nullptr, kOptionGoneLetterI, kNoValue},
};

// Applies one option with its value (hasValue: one was given). Returns -1
// to go on, or an exit status.
static int ApplyOption(OptionId id, bool hasValue, const std::string& value, ToolOptions& options) {
  RunSettings& run = options.run;
  switch (id) {
    // Help and version end the parsing at once: arguments after them are not looked at, while a
    // mistake before them has already been reported.
    case kOptionHelp: std::fputs(kUsage, stdout); return kExitWritten;
    case kOptionVersion: std::fputs(kVersion, stdout); return kExitWritten;
    case kOptionRaw: run.raw = true; break;
    case kOptionInPlace: options.inPlace = true; break;
    case kOptionAgain: run.again = true; break;
    case kOptionNoMark: run.noMark = true; break;
    case kOptionDryRun: run.dryRun = true; break;
    case kOptionOverwrite: run.overwrite = true; break;
    case kOptionVerbose:
      // Each of the pair checks for the other, so the clash is found in either order; repeating
      // the same one is harmless.
      if (run.verbosity == kQuiet) return UsageError("-q and -v exclude each other");
      run.verbosity = kVerbose;
      break;
    case kOptionQuiet:
      if (run.verbosity == kVerbose) return UsageError("-q and -v exclude each other");
      run.verbosity = kQuiet;
      break;
    case kOptionBackup:
      // An empty suffix would give the backup the original's own name. Without hasValue the
      // default is used, which is how -b and a plain --backup get "~".
      if (hasValue && value.empty()) return UsageError("--backup= needs a suffix (or give --backup alone for ~)");
      run.backupSuffix = hasValue ? value : std::string(kDefaultBackupSuffix);
      break;
    case kOptionOutputDir:
      // Also catches an option that ends the command line: the parsers then pass an empty value,
      // and each option that needs one refuses it here or in its own case.
      if (value.empty()) return UsageError("--output-dir needs a directory");
      options.outputDirectory = value;
      break;
    case kOptionJobs:
      if (!ParseJobs(value, options.jobs)) return UsageError("-j needs a number of files at once, at least 1");
      break;
    case kOptionReport:
      if (value.empty()) return UsageError("--report needs a file name");
      if (!EndsWithNoCase(value, kReportExtension)) {
        return UsageError("--report draws an SVG picture: give it a name ending in .svg, not " + QuotedName(value));
      }
      run.reportPath = value;
      break;
    case kOptionFormat: {
      // One leading dot is dropped and the case ignored, so ".MP3" becomes "mp3". A lone "." is
      // kept and fails the lookup below.
      std::string format = value.size() > 1 && value[0] == '.' ? value.substr(1) : value;
      for (char& c : format) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      bool known = false;
      for (const char* output : kOutputFormats) known = known || format == output;
      if (!known) return UsageError("--format takes wav, flac, mp3, m4a, opus or ogg, not " + QuotedName(value));
      options.outputFormat = format;
      break;
    }
    case kOptionGoneForce: return UsageError(kForceIsGone);
    case kOptionGoneLetterI: return UsageError(kNoLetterI);
  }
  return -1;
}

static const OptionName* FindLetter(char letter) {
  for (const OptionName& option : kOptionNames) {
    // The test for 0 keeps entries that have only a long form from ever matching a letter.
    if (option.letter != 0 && option.letter == letter) return &option;
  }
  return nullptr;
}

// "--name" or "--name=VALUE"; a value may also be the next argument.
static int ParseLongOption(int argc, char** argv, int& at, ToolOptions& options) {
  const std::string argument = argv[at] + 2;
  // The first "=" splits the argument, so "--output-dir=a=b" has the value "a=b". Without one,
  // equals is npos and the substr below takes the whole text as the name.
  const std::size_t equals = argument.find('=');
  const std::string name = argument.substr(0, equals);
  for (const OptionName& option : kOptionNames) {
    // Names must match in full; unlike getopt_long, no abbreviation such as "--verb" is accepted.
    if (option.name == nullptr || name != option.name) continue;
    // Comes before the value checks, so "--force=x" gets the advice too and not a complaint about
    // its value.
    if (option.id == kOptionGoneForce) return ApplyOption(option.id, false, std::string(), options);
    std::string value;
    bool hasValue = equals != std::string::npos;
    if (option.value == kNoValue) {
      if (hasValue) return UsageError(QuotedName("--" + name) + " takes no value");
    } else if (hasValue) {
      value = argument.substr(equals + 1);
    } else if (option.value == kValue && at + 1 < argc) {
      // Moves the caller's position as well, so ParseArguments does not read the value again as an
      // operand. The next argument is taken whatever it looks like, even when it starts with a
      // dash.
      value = argv[++at];
      hasValue = true;
    }
    return ApplyOption(option.id, hasValue, value, options);
  }
  return UsageError("unknown option " + QuotedName(argv[at]));
}

// A cluster of short options, as getopt reads them: "-qn", "-j4", "-qj4",
// "-qj 4"; an option that takes a value takes the rest of the cluster, or
// the next argument when the cluster ends with it.
static int ParseShortOptions(int argc, char** argv, int& at, ToolOptions& options) {
  // ParseArguments sends only arguments with something after the dash, so the cluster has at least
  // one letter.
  const char* cluster = argv[at] + 1;
  for (std::size_t i = 0; cluster[i] != '\0'; ++i) {
    const OptionName* option = FindLetter(cluster[i]);
    if (option == nullptr) return UsageError("unknown option " + QuotedName(std::string("-") + cluster[i]));
    std::string value;
    bool hasValue = false;
    // Letters of the other kinds take nothing from the cluster: in "-bq" the q is the next option,
    // not a suffix for -b.
    if (option->value == kValue) {
      if (cluster[i + 1] != '\0') {
        // The rest is taken as it stands, with no "=" removed: "-j=4" gives "=4", which ParseJobs
        // refuses.
        value = cluster + i + 1;
        hasValue = true;
      } else if (at + 1 < argc) {
        value = argv[++at];
        hasValue = true;
      }
    }
    const int status = ApplyOption(option->id, hasValue, value, options);
    // After an option with a value the cluster is used up, so the loop must stop. In "-qj4", q is
    // applied and the loop goes on, then j takes "4" and -1 is returned; going on would read the 4
    // as an option.
    if (status >= 0 || option->value == kValue) return status;
  }
  return -1;
}

// Follows links, so a link to a folder counts as one. A path that cannot be examined, missing or
// not, gives false, and ListBatchSources then takes it as a file.
bool IsFolder(const std::string& path) {
#if defined(_WIN32)
  struct _stat64 status;
  return _wstat64(ToolNativePath(path).c_str(), &status) == 0 && (status.st_mode & _S_IFDIR) != 0;
#else
  // stat, not lstat: the user named this path, so a link in it is followed as OpenNamedFolder
  // does.
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
#endif
}

static bool NamesStandardStream(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (path == kStandardStream) return true;
  }
  return false;
}

// Returns -1 when the options and operands fit together, else the usage status. It may change
// options: the form "SOURCE... FOLDER" is rewritten here as if --output-dir had been given.
static int CheckCombination(ToolOptions& options, bool jobsGiven) {
  if (options.inPlace && !options.outputDirectory.empty()) {
    return UsageError("--in-place and --output-dir exclude each other");
  }
  // More than two operands and no batch option: as cp, an existing folder
  // last takes the others; anything else would be a guess.
  if (!options.Batch() && options.paths.size() > 2) {
    // The standard stream is ruled out first, so "-" in the last place is not looked up as a
    // folder of that name.
    if (options.paths.back() == kStandardStream || !IsFolder(options.paths.back())) {
      // The third operand is named because it is the first that SOURCE DESTINATION has no room
      // for; the size check above guarantees it exists.
      return UsageError("too many arguments: " + QuotedName(options.paths[2]) +
                        "; to clean several files in place use --in-place FILE..., to put cleaned copies into a "
                        "folder use --output-dir DIR FILE... (or give an existing folder last)");
    }
    // "a.wav b.wav out" becomes the output folder out with two files left. Copy before pop_back,
    // which destroys the string. With just two operands this is not reached, and a folder in
    // second place stays a DESTINATION.
    options.outputDirectory = options.paths.back();
    options.paths.pop_back();
  }
  if (options.Batch()) {
    if (options.paths.empty()) return UsageError("missing FILE");
    // Asked after the rewrite above, so a "-" among the sources of "SOURCE... FOLDER" is refused
    // too.
    if (NamesStandardStream(options.paths) || options.outputDirectory == kStandardStream) {
      return UsageError("- (the standard input or output) takes the single form: quobrel - OUT.wav, quobrel IN.wav -");
    }
    if (!options.outputFormat.empty() && options.outputDirectory.empty()) {
      return UsageError("--format names the format of the cleaned copies of compressed files under --output-dir; "
                        "in place, compressed files are never rewritten");
    }
    if (!options.run.reportPath.empty() && options.paths.size() > 1) {
      return UsageError("--report draws one recording; give one FILE with it");
    }
    return -1;
  }
  if (jobsGiven) return UsageError("-j needs --in-place or --output-dir");
  if (!options.outputFormat.empty()) {
    return UsageError("--format needs --output-dir; in the single form the destination's extension says the format");
  }
  if (options.paths.empty()) return UsageError("missing SOURCE");
  // "-" alone would mean rewriting the standard input; "- -" has two operands and passes.
  if (options.paths.size() == 1 && options.paths[0] == kStandardStream) {
    return UsageError("the standard input cannot be cleaned in place: give a destination (quobrel - OUT.wav, or "
                      "quobrel - - for the standard output)");
  }
  return -1;
}

// Returns -1 when options is complete and the run may start. Otherwise the message or help is
// already printed, options may be half filled, and the value is the tool's exit status.
int ParseArguments(int argc, char** argv, ToolOptions& options) {
  bool optionsEnded = false;
  for (int at = 1; at < argc; ++at) {
    const char* argument = argv[at];
    // A lone "-" fails this test and becomes an operand, the name of a standard stream; so does an
    // empty argument.
    if (!optionsEnded && argument[0] == '-' && argument[1] != '\0') {
      if (std::strcmp(argument, "--") == 0) {
        // From here on everything is an operand, a second "--" included, so "-- -take.wav" names a
        // file starting with a dash.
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
  // ParseJobs stores at least 1, so a jobs of 0 means that no -j was applied.
  return CheckCombination(options, options.jobs != 0);
}
