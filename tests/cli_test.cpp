// SPDX-License-Identifier: MIT
// The tool as a user runs it: exit statuses, where its messages go, its
// options (combined as getopt allows, -q, -v, the spellings refused with a
// hint), the WAV-aware default and --raw on the bundled example, the refusal
// that leaves the file untouched, mono, each file's one line, batches
// (blocks, summary, progress on a terminal), the report picture, a FLAC
// file cleaned again with one mark, the standard streams (a recording of
// several MiB through real pipes, the private folders that runs through
// them leave) and read-only recordings.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "cli/quote_name.h"
#include "test_support.h"
#include "tool_runner.h"

#ifndef QUOBREL_EXAMPLE_PATH
#error "QUOBREL_EXAMPLE_PATH must name the bundled example"
#endif

namespace {

std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class CliTest : public TempDirTest {};

}  // namespace

TEST_F(CliTest, UsageErrorsHelpAndVersion) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* outContains;
    const char* errContains;
  };
  const Case cases[] = {
      {{}, 2, "", "missing SOURCE"},
      {{"--bogus", "a.wav"}, 2, "", "unknown option --bogus"},
      {{"a.wav", "b.wav", "c.wav"}, 2, "", "too many arguments: c.wav; to clean several files in place use --in-place"},
      {{"a.wav", "b.wav", "c.wav"}, 2, "", "to put cleaned copies into a folder use --output-dir DIR"},
      {{"-f", "a.wav"}, 2, "",
       "quobrel: --force is gone: --again cleans a cleaned file once more, --raw treats a file as a headerless image\n"},
      {{"--force", "a.wav"}, 2, "", "--force is gone: --again cleans"},
      {{"-qf", "a.wav"}, 2, "", "--force is gone"},
      {{"-i", "in.wav", "out.wav"}, 2, "",
       "quobrel: -i is not an option: to clean files in place use --in-place; to clean in.wav into out.wav: quobrel "
       "in.wav out.wav\n"},
      {{"--raw=yes", "a.wav"}, 2, "", "--raw takes no value"},
      {{"--report", "r.png", "a.wav"}, 2, "", "give it a name ending in .svg, not r.png"},
      {{"--report=R.SVG.txt", "a.wav"}, 2, "", "ending in .svg"},
      {{"--backup=", "a.wav"}, 2, "", "--backup= needs a suffix"},
      {{"-q", "-v", "a.wav"}, 2, "", "-q and -v exclude each other"},
      {{"-"}, 2, "", "the standard input cannot be cleaned in place: give a destination"},
      {{"--in-place", "-"}, 2, "", "- (the standard input or output) takes the single form"},
      {{"--in-place"}, 2, "", "missing FILE"},
      {{"--in-place", "--output-dir", "d", "a.wav"}, 2, "", "exclude each other"},
      {{"--output-dir"}, 2, "", "--output-dir needs a directory"},
      {{"-j", "0", "--in-place", "a.wav"}, 2, "", "-j needs a number"},
      {{"--jobs=x", "--in-place", "a.wav"}, 2, "", "-j needs a number"},
      {{"-j4", "a.wav"}, 2, "", "-j needs --in-place or --output-dir"},
      {{"--report", "r.svg", "--in-place", "a.wav", "b.wav"}, 2, "", "--report draws one recording"},
      {{"--help"}, 0, "Usage: quobrel [OPTION]... SOURCE [DESTINATION]", ""},
      {{"--help"}, 0, "quobrel [OPTION]... [-j N] --output-dir DIR FILE|FOLDER...", ""},
      {{"--help"}, 0, "quobrel [OPTION]... SOURCE... FOLDER\n", ""},
      {{"-h"}, 0, "  -r, --report FILE.svg", ""},
      {{"--help"}, 0, "\n      --raw  ", ""},
      {{"--help"}, 0, "\n      --in-place  ", ""},
      {{"--help"}, 0, "\n      --no-mark  ", ""},
      {{"--help"}, 0, "  -a, --again", ""},
      {{"--help"}, 0, "  -n, --dry-run", ""},
      {{"--help"}, 0, "  -y, --overwrite", ""},
      {{"--help"}, 0, "  -b, --backup[=SUFFIX]", ""},
      {{"--help"}, 0, "  -v, --verbose", ""},
      {{"--help"}, 0, "  -q, --quiet", ""},
      {{"--help"}, 0, "  -o, --output-dir DIR", ""},
      {{"--help"}, 0, "  -j, --jobs N", ""},
      {{"--version"}, 0, "0.41", ""},
      // Short options combine as getopt reads them.
      {{"-qj4", "a.wav"}, 2, "", "-j needs --in-place or --output-dir"},
      {{"-qj", "0", "--in-place", "a.wav"}, 2, "", "-j needs a number"},
      {{"-qz", "a.wav"}, 2, "", "unknown option -z"},
      {{"-qh"}, 0, "Usage: quobrel", ""},
      {{"--quiet=yes", "a.wav"}, 2, "", "--quiet takes no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments[0] + " " + c.errContains);
    const ToolResult result = RunTool(c.arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_NE(result.out.find(c.outContains), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(c.errContains), std::string::npos) << result.err;
  }
}

// The bundled example, rewritten in place: every line and every byte is
// fixed, WAV-aware (the data chunk cleaned, the mark added) and with --raw
// (the whole file from byte 256, as the library's export writes it).
// Golden: the run's lines (with -v), the SHA-256 of the written file and
// the one line (the search's upper levels, the shares the final
// normalization clipped). -q leaves nothing but errors to print.
TEST_F(CliTest, CleansTheBundledExampleInPlace) {
  Bytes example;
  ASSERT_TRUE(ReadFileBytes(QUOBREL_EXAMPLE_PATH, example));
  const std::string lines =
      "\nQuobrel voice recording clean-up engine V0.40\n\n\n\nProcessing...\n\n"
      "Analyze - First Step ...\n"
      "L amp = 2718 - L DC bias = 359 - R amp = 1773 - R DC bias = -197\n"
      "Left channel DC bias removal is required... Processing...\n"
      "Right channel DC bias removal is required... Processing...\n"
      "Monitored Max. Peak: 1956 - 2827\n"
      "Starting normalization. Processing...\n"
      "Analyze - Second Step...\n"
      "Attempt to improve via equalization (HF strong boost)...\n"
      "Post normalization is requested...\n"
      "Monitored Max. Peak: 8679 - %s\n"
      "Starting normalization. Processing...\n"
      "Updating file...\n"
      "Done !\n";
  struct Case {
    std::vector<std::string> options;
    std::string secondPeak, clipped, hash;
    std::size_t added;
  };
  const std::string wavAware = "cleaned: levels 6858/7715, 0.32 % / 0.09 % clipped";
  const std::string wavAwareHash = "02d2712e9361e7cd137bfaee65108e5b7d33dd3bbfb4562a665b4b6ff07979bb";
  const Case cases[] = {
      {{}, "", wavAware, wavAwareHash, 48},
      {{"-v"}, "6858", wavAware, wavAwareHash, 48},
      {{"-q"}, "", "", wavAwareHash, 48},
      {{"-v", "--raw"}, "7715", "cleaned: levels 7715/6858, 0.16 % / 0.09 % clipped",
       "8426deb3a3a9282b9d2e1a91dc574d1fa7c7a10f4992920a4422ba2f719076dd", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "WAV-aware" : c.options.back());
    ASSERT_TRUE(WriteFileBytes(Path("memo.wav"), example));
    std::vector<std::string> arguments = c.options;
    arguments.push_back(Path("memo.wav"));
    const ToolResult result = RunTool(arguments);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, c.clipped.empty() ? std::string() : "quobrel: " + Path("memo.wav") + ": " + c.clipped + "\n");
    std::string expected;
    if (!c.secondPeak.empty()) {
      const std::size_t at = lines.find("%s");
      expected = lines.substr(0, at) + c.secondPeak + lines.substr(at + 2);
    }
    EXPECT_EQ(result.out, expected);
    Bytes written;
    ASSERT_TRUE(ReadFileBytes(Path("memo.wav"), written));
    EXPECT_EQ(written.size(), example.size() + c.added);
    EXPECT_EQ(Sha256Hex(written), c.hash);
  }
}

// Mono, the common voice-memo form, is cleaned as the dual-mono image (each
// sample twice); the one line and the picture show one channel.
TEST_F(CliTest, CleansMono) {
  Bytes mono = MakeNoiseRecording(30000, 9, 2000, 120, 120);
  StampWavHeader(mono, 1, 1, 16);
  ASSERT_TRUE(WriteFileBytes(Path("mono.wav"), mono));
  const ToolResult result = RunTool({"--report", Path("mono.svg"), Path("mono.wav")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find(": cleaned: level "), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find(" / "), std::string::npos) << result.err;  // one channel's figures
  Bytes svg;
  ASSERT_TRUE(ReadFileBytes(Path("mono.svg"), svg));
  const std::string picture(svg.begin(), svg.end());
  EXPECT_EQ(CountOf(picture, "<polygon"), 4u);  // two panels, each its peaks and its RMS band
  EXPECT_NE(picture.find("Mono channel, before"), std::string::npos);
  EXPECT_EQ(picture.find("Right channel"), std::string::npos);
}

// More than two channels: the one line gives every channel's level and
// clipped share, in order, and the picture has the two panels of each.
TEST_F(CliTest, CleansEveryChannel) {
  Bytes three = MakeNoiseRecording(60000, 4, 2000, 120, -90);
  StampWavHeader(three, 1, 3, 16);
  ASSERT_TRUE(WriteFileBytes(Path("three.wav"), three));
  const ToolResult result = RunTool({"--report", Path("three.svg"), Path("three.wav")});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::size_t line = result.err.find(": cleaned: levels ");
  ASSERT_NE(line, std::string::npos) << result.err;
  const std::string figures = result.err.substr(line);
  EXPECT_EQ(CountOf(figures, "/"), 4u) << figures;  // three levels, three shares
  EXPECT_EQ(CountOf(figures, " %"), 3u) << figures;
  EXPECT_EQ(CountOf(result.err, "\n"), 1u) << result.err;
  Bytes svg;
  ASSERT_TRUE(ReadFileBytes(Path("three.svg"), svg));
  const std::string picture(svg.begin(), svg.end());
  EXPECT_EQ(CountOf(picture, "<polygon"), 12u);  // six panels, each its peaks and its RMS band
  for (const char* title : {"Channel 1, before", "Channel 2, after", "Channel 3, before", "Channel 3, after"}) {
    EXPECT_NE(picture.find(title), std::string::npos) << title;
  }
  EXPECT_EQ(picture.find("Left channel"), std::string::npos);
}

// The format decides before the engine runs; a refused file is untouched,
// its message names no flag that would process it, and --raw runs it anyway
// as the library does.
TEST_F(CliTest, RefusesOtherFormatsUnlessRaw) {
  struct Case {
    const char* name;
    bool stamp;
    std::uint16_t tag, channels, bits;
    const char* reason;
  };
  const Case cases[] = {
      {"IMA ADPCM", true, 0x11, 2, 4, "refused: a WAV file holding compressed audio (IMA ADPCM) (stereo, 22050 Hz)"},
      {"40 channels", true, 1, 40, 16, "refused: a WAV file with 16-bit PCM samples (40 channels, 22050 Hz)"},
      {"raw", false, 0, 0, 0, "refused: not a WAV file (no RIFF WAVE header)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes original = MakeNoiseRecording(30000, 2, 2000, 0, 0);
    if (c.stamp) StampWavHeader(original, c.tag, c.channels, c.bits);
    const std::string path = Path(std::string(c.name) + ".wav");
    ASSERT_TRUE(WriteFileBytes(path, original));

    ToolResult result = RunTool({path});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");  // the engine never ran
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("The file was not changed."), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(" --"), std::string::npos) << result.err;
    Bytes now;
    ASSERT_TRUE(ReadFileBytes(path, now));
    EXPECT_TRUE(now == original);

    result = RunTool({"-v", "--raw", path});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(EndsWith(result.out, "Done !\n"));
    ASSERT_TRUE(ReadFileBytes(path, now));
    EXPECT_FALSE(now == original);
    EXPECT_EQ(now.size(), original.size());
  }
}

// The run's refusals and failures exit 1, with the run's own line on the
// standard output (with -v) and the tool's word on the standard error.
TEST_F(CliTest, RunFailuresExitOne) {
  Bytes good = MakeNoiseRecording(30000, 2, 2000, 0, 0);
  StampWavHeader(good, 1, 2, 16);
  ASSERT_TRUE(WriteFileBytes(Path("good.wav"), good));
  // Its data chunk makes an image of 19999 bytes (256 of header space).
  Bytes tiny = MakeNoiseRecording(19999 - 256 + 44, 2, 2000, 0, 0);
  StampWavHeader(tiny, 1, 2, 16);
  ASSERT_TRUE(WriteFileBytes(Path("tiny.wav"), tiny));
  ASSERT_EQ(mkfifo(Path("pipe.wav").c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> arguments;
    std::string outEnd, errContains;
  };
  const Case cases[] = {
      {{Path("missing.wav")}, "Could not open " + Path("missing.wav") + " !\n\n",
       "quobrel: " + Path("missing.wav") + ": failed: could not be read (No such file or directory)\n"},
      {{Path("pipe.wav")}, "Could not open " + Path("pipe.wav") + " !\n\n", ": failed: could not be read"},
      {{Path("tiny.wav")}, "This sample is too short for being processed !\n", ": refused: it is too short"},
      {{Path("good.wav"), Path("nowhere/out.wav")}, "Could not overwrite E" + Path("good.wav") + " !\n",
       ": failed: " + Path("nowhere/out.wav") + " could not be written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin(), "-v");
    const ToolResult result = RunTool(arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(EndsWith(result.out, c.outEnd)) << result.out;
    EXPECT_NE(result.err.find(c.errContains), std::string::npos) << result.err;
  }
  const ToolResult copy = RunTool({Path("good.wav"), Path("copy.wav")});
  EXPECT_EQ(copy.status, 0);
  Bytes source;
  ASSERT_TRUE(ReadFileBytes(Path("good.wav"), source));
  EXPECT_TRUE(source == good);
  EXPECT_TRUE(PathExists(Path("copy.wav")));
}

namespace {

// A small recording with a proper 16-bit stereo header.
Bytes GoodRecording(std::uint32_t seed) {
  Bytes recording = MakeNoiseRecording(30000, seed, 2000, 100, -80);
  StampWavHeader(recording, 1, 2, 16);
  return recording;
}

// The file names of the blocks in a batch's standard output, in order.
std::vector<std::string> BlockNames(const std::string& out) {
  std::vector<std::string> names;
  const std::string open = "==> ", close = " <==\n";
  for (std::size_t at = out.find(open); at != std::string::npos; at = out.find(open, at + 1)) {
    const std::size_t end = out.find(close, at);
    names.push_back(out.substr(at + open.size(), end - at - open.size()));
  }
  return names;
}

}  // namespace

// Fifty files with a broken one in the middle: the other 49 are cleaned,
// every file's lines (-v) stay together in the order given, the summary
// counts them and the exit status is 1. Both batch forms, several files at
// once.
TEST_F(CliTest, BatchOfFiftyGoesOnPastABrokenFile) {
  struct Case {
    const char* name;
    bool inPlace;
  };
  const Case cases[] = {{"output-dir", false}, {"in-place", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = Path(c.name);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::vector<std::string> arguments = {"-v", "-j", "8"};
    if (c.inPlace) {
      arguments.push_back("--in-place");
    } else {
      arguments.insert(arguments.end(), {"--output-dir", folder + "/out"});
    }
    std::vector<Bytes> originals;
    const std::size_t broken = 24;
    for (std::size_t i = 0; i < 50; ++i) {
      const std::string path = folder + "/memo" + std::to_string(i) + ".wav";
      arguments.push_back(path);
      originals.push_back(GoodRecording(static_cast<std::uint32_t>(i)));
      if (i == broken) {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);  // cannot be read as a recording
      } else {
        ASSERT_TRUE(WriteFileBytes(path, originals.back()));
      }
    }

    const ToolResult result = RunTool(arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(EndsWith(result.err, "quobrel: 50 files: 49 processed, 0 skipped, 0 refused, 1 failed\n"))
        << result.err;
    EXPECT_EQ(result.err.find("\033"), std::string::npos);  // no progress line off a terminal
    EXPECT_EQ(CountOf(result.err, ": cleaned: levels "), 49u);

    const std::vector<std::string> names = BlockNames(result.out);
    ASSERT_EQ(names.size(), 50u);
    EXPECT_EQ(CountOf(result.out, "Done !\n"), 49u);
    for (std::size_t i = 0; i < 50; ++i) {
      SCOPED_TRACE(i);
      const std::string source = folder + "/memo" + std::to_string(i) + ".wav";
      EXPECT_EQ(names[i], source);
      // The block runs from its name line to the next, and holds one whole run.
      const std::size_t start = result.out.find("==> " + source + " <==\n");
      const std::size_t end = i + 1 < 50 ? result.out.find("==> ", start + 1) : result.out.size();
      const std::string block = result.out.substr(start, end - start);
      EXPECT_EQ(CountOf(block, "Quobrel voice recording clean-up engine V0.40"), 1u);
      if (i == broken) {
        EXPECT_TRUE(EndsWith(block, "Could not open " + source + " !\n\n")) << block;
        continue;
      }
      EXPECT_TRUE(EndsWith(block, "Done !\n")) << block;
      Bytes written, source_now;
      ASSERT_TRUE(ReadFileBytes(c.inPlace ? source : folder + "/out/memo" + std::to_string(i) + ".wav", written));
      EXPECT_EQ(written.size(), originals[i].size() + 48);  // the mark
      EXPECT_FALSE(written == originals[i]);
      ASSERT_TRUE(ReadFileBytes(source, source_now));
      EXPECT_EQ(source_now == originals[i], !c.inPlace);
    }
  }
}

// Each kind of file lands in its own count, and only an all-written batch
// exits 0. Two files of one name cannot share an output directory: neither
// is written.
TEST_F(CliTest, BatchSummaryCountsEachKind) {
  ASSERT_TRUE(WriteFileBytes(Path("good.wav"), GoodRecording(1)));
  ASSERT_TRUE(WriteFileBytes(Path("other.wav"), GoodRecording(2)));
  Bytes deep = GoodRecording(3);
  StampWavHeader(deep, 0x11, 2, 4);  // IMA ADPCM
  ASSERT_TRUE(WriteFileBytes(Path("deep.wav"), deep));
  ASSERT_TRUE(WriteFileBytes(Path("cleaned.wav"), GoodRecording(6)));
  ASSERT_EQ(RunTool({"-q", Path("cleaned.wav")}).status, 0);
  Bytes tiny = MakeNoiseRecording(19999 - 256 + 44, 4, 2000, 0, 0);
  StampWavHeader(tiny, 1, 2, 16);
  ASSERT_TRUE(WriteFileBytes(Path("tiny.wav"), tiny));
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
  ASSERT_TRUE(WriteFileBytes(Path("sub/good.wav"), GoodRecording(5)));
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    const char* summary;
    std::string errContains;
  };
  const Case cases[] = {
      {"all written", {"--output-dir", Path("a"), Path("good.wav"), Path("other.wav")}, 0,
       "quobrel: 2 files: 2 processed, 0 skipped, 0 refused, 0 failed\n", "good.wav: cleaned: levels "},
      {"one of each",
       {"-j", "1", "--output-dir", Path("b"), Path("good.wav"), Path("cleaned.wav"), Path("deep.wav"),
        Path("tiny.wav"), Path("gone.wav")},
       1, "quobrel: 5 files: 1 processed, 1 skipped, 2 refused, 1 failed\n",
       "cleaned.wav: already cleaned; copied as it is\n"},
      {"raw", {"--raw", "--output-dir", Path("c"), Path("deep.wav")}, 0,
       "quobrel: 1 file: 1 processed, 0 skipped, 0 refused, 0 failed\n", "deep.wav: cleaned: levels "},
      {"same name twice", {"--output-dir", Path("d"), Path("good.wav"), Path("sub/good.wav")}, 1,
       "quobrel: 2 files: 0 processed, 0 skipped, 2 refused, 0 failed\n",
       "would both be cleaned into " + Path("d") + "/good.wav, so neither is\n"},
      {"skipped and written", {"--in-place", Path("cleaned.wav"), Path("other.wav")}, 0,
       "quobrel: 2 files: 1 processed, 1 skipped, 0 refused, 0 failed\n", "already cleaned"},
      {"output dir is a file", {"--output-dir", Path("good.wav"), Path("other.wav")}, 1, "", "not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = RunTool(c.arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_TRUE(EndsWith(result.err, c.summary)) << result.err;
    EXPECT_NE(result.err.find(c.errContains), std::string::npos) << result.err;
  }
  Bytes now;
  ASSERT_TRUE(ReadFileBytes(Path("sub/good.wav"), now));
  EXPECT_TRUE(now == GoodRecording(5));
  EXPECT_FALSE(PathExists(Path("d/good.wav")));
}

// On a terminal the progress line counts the files done and names the file
// in hand, and is erased before each block and at the end.
TEST_F(CliTest, ProgressLineOnlyOnATerminal) {
  const std::vector<std::string> files = {Path("one.wav"), Path("two.wav"), Path("three.wav")};
  for (std::size_t i = 0; i < files.size(); ++i) {
    ASSERT_TRUE(WriteFileBytes(files[i], GoodRecording(static_cast<std::uint32_t>(i))));
  }
  std::vector<std::string> arguments = {"-j", "1", "--in-place"};
  arguments.insert(arguments.end(), files.begin(), files.end());
  const ToolResult onTerminal = RunTool(arguments, true);
  EXPECT_EQ(onTerminal.status, 0);
  EXPECT_NE(onTerminal.err.find("[0/3] " + Path("one.wav")), std::string::npos) << onTerminal.err;
  EXPECT_NE(onTerminal.err.find("[2/3] " + Path("three.wav")), std::string::npos) << onTerminal.err;
  EXPECT_NE(onTerminal.err.find("[3/3]"), std::string::npos) << onTerminal.err;
  EXPECT_NE(onTerminal.err.find("\r\033[Kquobrel: 3 files: 3 processed"), std::string::npos) << onTerminal.err;

  const ToolResult offTerminal = RunTool(arguments);
  EXPECT_EQ(offTerminal.status, 0);
  EXPECT_EQ(offTerminal.err.find("[0/3]"), std::string::npos) << offTerminal.err;
  EXPECT_EQ(offTerminal.err.find('\r'), std::string::npos) << offTerminal.err;
}

// Names quoted as GNU ls --quoting-style=shell-escape writes them in a
// UTF-8 locale (each expected text is what ls printed for the name).
TEST(QuotedNameTest, ShellEscapeQuotingOfNamesWithControlCharacters) {
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {
      {"plain.wav", "plain.wav"},
      {"sp ace.wav", "sp ace.wav"},  // no control character: as it is
      {"quo'te.wav", "quo'te.wav"},
      {"utf\xc3\xa9.wav", "utf\xc3\xa9.wav"},
      {"a\nb.wav", "'a'$'\\n''b.wav'"},
      {"\nlead", "''$'\\n''lead'"},
      {"a\001\002b", "'a'$'\\001\\002''b'"},
      {"esc\033[2J", "'esc'$'\\033''[2J'"},
      {"tab\there", "'tab'$'\\t''here'"},
      {"a\a\b\v\f\x1f", "'a'$'\\a\\b\\v\\f\\037'"},
      {"del\x7f", "'del'$'\\177'"},
      {"hi\xc2\x9bx", "'hi'$'\\302\\233''x'"},  // C1: CSI
      {"ls\xe2\x80\xa8x", "'ls'$'\\342\\200\\250''x'"},
      {"bad\xe9x", "'bad'$'\\351''x'"},
      {"ov\xc0\xafx", "'ov'$'\\300\\257''x'"},
      {"sur\xed\xa0\x80x", "'sur'$'\\355\\240\\200''x'"},
      {"q'\nx", "'q'\\'''$'\\n''x'"},
      {"x\n'y", "'x'$'\\n'\\''y'"},
      {"x\n\"y", "'x'$'\\n''\"y'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(QuotedName(c.name), c.shown);
  }
}

// A name with a newline would forge a line of the tool's, one with an
// escape sequence would act on the terminal: the tool's lines, its progress
// line, its block headers and its copy of the engine's lines show such names
// quoted; a plain name (spaces and all) is shown as it is.
TEST_F(CliTest, NamesWithControlCharactersAreQuotedInEveryLine) {
  const std::string memos = Path("memos");
  ASSERT_EQ(mkdir(memos.c_str(), 0755), 0);
  const std::string forged = memos + "/a\nquobrel: other.wav: cleaned.wav";
  const char* const names[] = {"a\nquobrel: other.wav: cleaned.wav", "clear\033[2J.wav", "tab\there.wav",
                               "plain name.wav"};
  for (const char* name : names) ASSERT_TRUE(WriteFileBytes(memos + "/" + name, GoodRecording(7)));
  const ToolResult batch = RunTool({"-v", "-j", "1", "--in-place", memos}, true);
  EXPECT_EQ(batch.status, 0) << batch.err;
  std::string err = batch.err;
  for (const std::string cut : {"\r\033[K", "\r"}) {
    for (std::size_t at = err.find(cut); at != std::string::npos; at = err.find(cut, at)) err.erase(at, cut.size());
  }
  for (const char c : err) EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)) << err;
  const std::string lines[] = {
      "quobrel: '" + memos + "/a'$'\\n''quobrel: other.wav: cleaned.wav': cleaned: levels ",
      "quobrel: '" + memos + "/clear'$'\\033''[2J.wav': cleaned: levels ",
      "quobrel: '" + memos + "/tab'$'\\t''here.wav': cleaned: levels ",
      "quobrel: " + memos + "/plain name.wav: cleaned: levels ",
      "] '" + memos + "/tab'$'\\t''here.wav'",  // the progress line
  };
  for (const std::string& line : lines) EXPECT_NE(err.find(line), std::string::npos) << line << " in:\n" << err;
  EXPECT_NE(batch.out.find("==> '" + memos + "/a'$'\\n''quobrel: other.wav: cleaned.wav' <==\n"), std::string::npos)
      << batch.out;

  // The engine's line naming the file it could not update, in the tool's copy.
  const ToolResult single = RunTool({"-v", "--again", forged, Path("missing/x.wav")});
  EXPECT_EQ(single.status, 1);
  EXPECT_NE(single.out.find("Could not overwrite 'E" + memos + "/a'$'\\n''quobrel: other.wav: cleaned.wav' !\n"),
            std::string::npos)
      << single.out;
  EXPECT_EQ(single.out.find("\nquobrel: other.wav"), std::string::npos) << single.out;
  EXPECT_EQ(single.err.find("\nquobrel: other.wav"), std::string::npos) << single.err;
}

// The picture of a cleaned file: a self-contained SVG with its title (the
// name escaped), four panels, the time axis, the found levels and clip
// marks. Without a header the time axis assumes 44100 Hz and says so; a
// report never replaces the recording, and one that cannot be written fails
// the run, not the recording.
TEST_F(CliTest, ReportDrawsTheRecording) {
  Bytes example;
  ASSERT_TRUE(ReadFileBytes(QUOBREL_EXAMPLE_PATH, example));
  const std::string odd = Path("a&b <\"c\">.wav");
  ASSERT_TRUE(WriteFileBytes(odd, example));
  ToolResult result = RunTool({"--report", Path("r.svg"), odd, Path("out.wav")});
  EXPECT_EQ(result.status, 0) << result.err;
  Bytes svgBytes;
  ASSERT_TRUE(ReadFileBytes(Path("r.svg"), svgBytes));
  const std::string svg(svgBytes.begin(), svgBytes.end());
  EXPECT_EQ(svg.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
  EXPECT_TRUE(EndsWith(svg, "</svg>\n"));
  EXPECT_NE(svg.find("<title>Quobrel clean-up report: " + Path("a&amp;b &lt;&quot;c&quot;&gt;.wav") + "</title>"),
            std::string::npos);
  EXPECT_EQ(svg.find("b <"), std::string::npos);
  EXPECT_EQ(CountOf(svg, "<polygon"), 8u);  // four panels, each its peaks and its RMS band
  EXPECT_NE(svg.find("116258 frames at 22050 Hz, 5.27 s"), std::string::npos);
  EXPECT_NE(svg.find(">time (s)</text>"), std::string::npos);
  EXPECT_NE(svg.find(">upper level 7715, drawn at 29125</text>"), std::string::npos);
  EXPECT_NE(svg.find(">lower level -8679, drawn at -32765</text>"), std::string::npos);
  EXPECT_NE(svg.find("376 samples clipped (0.32 %)"), std::string::npos);
  EXPECT_GT(CountOf(svg, "fill=\"#d62728\"/>"), 0u);  // clip marks
  EXPECT_EQ(svg.find("href"), std::string::npos);      // nothing outside the file

  Bytes raw(example.begin(), example.end());
  std::fill(raw.begin(), raw.begin() + 44, std::uint8_t{0});
  ASSERT_TRUE(WriteFileBytes(Path("raw.pcm"), raw));
  result = RunTool({"--raw", "--report", Path("raw.svg"), Path("raw.pcm")});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.err.find("time axis assumes 44100 Hz"), std::string::npos) << result.err;
  ASSERT_TRUE(ReadFileBytes(Path("raw.svg"), svgBytes));
  EXPECT_NE(std::string(svgBytes.begin(), svgBytes.end()).find("at 44100 Hz (assumed: no header)"), std::string::npos);

  // A report named as the recording or its destination (a picture's name
  // ends in .svg, so the recordings here do too).
  ASSERT_TRUE(WriteFileBytes(Path("memo.svg"), example));
  for (const std::string& report : {Path("memo.svg"), Path("./memo.svg"), Path("out.svg")}) {
    SCOPED_TRACE(report);
    result = RunTool({"--report", report, Path("memo.svg"), Path("out.svg")});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("the report would overwrite the recording"), std::string::npos) << result.err;
    Bytes now;
    ASSERT_TRUE(ReadFileBytes(Path("memo.svg"), now));
    EXPECT_TRUE(now == example);
  }
  ASSERT_TRUE(WriteFileBytes(Path("memo.wav"), example));
  // A report that cannot be written there fails before the recording is
  // touched.
  ASSERT_EQ(mkdir(Path("locked").c_str(), 0500), 0);
  ASSERT_TRUE(WriteFileBytes(Path("taken.svg"), Bytes()));
  ASSERT_EQ(mkdir(Path("folder.svg").c_str(), 0700), 0);
  std::vector<std::string> reports = {Path("nowhere/r.svg"), Path("folder.svg"), Path("taken.svg/r.svg")};
  if (geteuid() != 0) reports.push_back(Path("locked/r.svg"));  // root writes anywhere
  for (const std::string& report : reports) {
    SCOPED_TRACE(report);
    result = RunTool({"--report", report, Path("memo.wav")});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("the report cannot be written there"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("The recording was not changed."), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    Bytes now;
    ASSERT_TRUE(ReadFileBytes(Path("memo.wav"), now));
    EXPECT_TRUE(now == example);
  }
}

// A reader that went away (quobrel ... | head) ends only the printing: every
// file is still finished, none is left half done.
TEST_F(CliTest, ClosedOutputStillFinishesEveryFile) {
  std::vector<std::string> arguments = {"-j", "2", "--in-place"};
  for (std::uint32_t i = 0; i < 6; ++i) {
    arguments.push_back(Path("memo" + std::to_string(i) + ".wav"));
    ASSERT_TRUE(WriteFileBytes(arguments.back(), GoodRecording(i)));
  }
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  const int devNull = open("/dev/null", O_WRONLY);
  ToolLaunch launch;
  launch.arguments = arguments;
  launch.outputTo = ends[1];
  launch.errorTo = devNull;
  RunningTool tool = StartTool(launch);
  close(ends[1]);
  close(devNull);
  const ToolResult result = FinishTool(tool);
  EXPECT_EQ(result.signal, 0) << "killed by a signal";
  EXPECT_EQ(result.status, 0);
  for (std::uint32_t i = 0; i < 6; ++i) {
    Bytes now;
    ASSERT_TRUE(ReadFileBytes(arguments[3 + i], now));
    EXPECT_FALSE(now == GoodRecording(i)) << arguments[3 + i];
  }
  EXPECT_EQ(ListDirectory(directory_).size(), 6u);  // no temporary left behind
}

namespace {

// A recording the tool takes (16-bit stereo WAV), and what one clean of it
// gives, made on a copy.
struct Reference {
  Bytes original, cleaned;
};

Reference MakeReference(const std::string& scratch, const std::vector<std::string>& options) {
  Reference reference;
  reference.original = MakeNoiseRecording(60000, 41, 2500, 120, -80);
  StampWavHeader(reference.original, 1, 2, 16);
  WriteFileBytes(scratch, reference.original);
  std::vector<std::string> arguments = options;
  arguments.push_back(scratch);
  RunTool(arguments);
  ReadFileBytes(scratch, reference.cleaned);
  unlink(scratch.c_str());
  return reference;
}

Bytes Contents(const std::string& path) {
  Bytes bytes;
  ReadFileBytes(path, bytes);
  return bytes;
}

}  // namespace

// Files are compared by identity, never by spelling: an output directory
// that is the sources' folder, a report path that would become the
// recording, a file named twice in a batch. Nothing is changed by the
// refusals; the file named twice is cleaned once.
TEST_F(CliTest, SameFileByIdentityNotBySpelling) {
  const std::string a = Path("a.wav");
  const Reference reference = MakeReference(Path("scratch.wav"), {"--no-mark"});
  ASSERT_FALSE(reference.cleaned.empty());
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    const char* errContains;
    bool cleaned;  // a.wav afterwards: cleaned once, or as it was
  };
  const Case cases[] = {
      {"output directory is the sources' folder", {"--output-dir", directory_ + "/.", a}, 2, "is the folder of", false},
      {"report path is the destination, spelt otherwise",
       {"--report", directory_ + "/./new.svg", a, Path("new.svg")}, 1, "would overwrite the recording", false},
      {"report path is the recording through a link", {"--report", Path("link.svg"), a}, 1,
       "would overwrite the recording", false},
      {"a file named twice in a batch", {"--no-mark", "-j", "1", "--in-place", a, directory_ + "/./a.wav"}, 0,
       "cleaned once", true},
      {"a file and a link to it in a batch", {"--no-mark", "-j", "2", "--in-place", Path("link.wav"), a}, 0,
       "cleaned once", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileBytes(a, reference.original));
    for (const char* link : {"link.wav", "link.svg"}) {
      unlink(Path(link).c_str());
      ASSERT_EQ(symlink("a.wav", Path(link).c_str()), 0);
    }
    const ToolResult result = RunTool(c.arguments);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.errContains), std::string::npos) << result.err;
    EXPECT_TRUE(Contents(a) == (c.cleaned ? reference.cleaned : reference.original));
    EXPECT_FALSE(PathExists(Path("new.svg")));
  }
}

// The recording written to the standard output (a pipeline), named "-" or
// by a name of the standard output, holds the recording alone: the one line
// and, with -v, the run's lines go to the standard error. The same bytes as
// a cleaned copy.
TEST_F(CliTest, RecordingToStandardOutputThroughAPipe) {
  const Reference reference = MakeReference(Path("scratch.wav"), {"--no-mark"});
  ASSERT_TRUE(WriteFileBytes(Path("a.wav"), reference.original));
  for (const char* destination : {"-", "/dev/stdout"}) {
    SCOPED_TRACE(destination);
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    Bytes received;
    std::thread reader([&] {
      std::uint8_t block[65536];
      ssize_t got;
      while ((got = read(channel[0], block, sizeof block)) > 0) received.insert(received.end(), block, block + got);
    });
    ToolLaunch launch;
    launch.arguments = {"-v", "--no-mark", Path("a.wav"), destination};
    launch.outputTo = channel[1];
    const ToolResult result = RunToolAs(launch);
    close(channel[1]);
    reader.join();
    close(channel[0]);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(received == reference.cleaned) << received.size() << " bytes";
    EXPECT_NE(result.err.find("Updating file...\nDone !\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("quobrel: " + Path("a.wav") + ": cleaned: levels "), std::string::npos) << result.err;
    EXPECT_TRUE(Contents(Path("a.wav")) == reference.original);
  }
}

// A recording asked for on the standard output while it is closed has
// nowhere to go: an error, not a write into the /dev/null that fills the
// closed descriptor.
TEST_F(CliTest, RecordingToAClosedStandardOutputIsAnError) {
  const Reference reference = MakeReference(Path("scratch.wav"), {});
  ASSERT_TRUE(WriteFileBytes(Path("a.wav"), reference.original));
  for (const char* destination : {"-", "/dev/stdout"}) {
    SCOPED_TRACE(destination);
    ToolLaunch launch;
    launch.arguments = {Path("a.wav"), destination};
    launch.inChild = [] { close(STDOUT_FILENO); };
    const ToolResult result = RunToolAs(launch);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("the standard output is closed"), std::string::npos) << result.err;
    EXPECT_TRUE(Contents(Path("a.wav")) == reference.original);
  }
}

// The output folder the tool makes has mkdir's mode less the umask, as any
// folder a user makes: 0755 under umask 022, 0750 under 027.
TEST_F(CliTest, CreatedOutputFolderTakesTheUmask) {
  const Reference reference = MakeReference(Path("scratch.wav"), {});
  ASSERT_TRUE(WriteFileBytes(Path("a.wav"), reference.original));
  for (const mode_t mask : {mode_t{022}, mode_t{027}}) {
    SCOPED_TRACE(mask);
    const std::string out = Path("out" + std::to_string(mask));
    ToolLaunch launch;
    launch.arguments = {"--output-dir", out, Path("a.wav")};
    launch.inChild = [mask] { umask(mask); };
    const ToolResult result = RunToolAs(launch);
    EXPECT_EQ(result.status, 0) << result.err;
    struct stat status;
    ASSERT_EQ(stat(out.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0777u & ~mask);
    EXPECT_TRUE(Contents(out + "/a.wav") == reference.cleaned);
  }
}

// With its standard output and error closed, the tool still writes nothing
// but recordings into recordings (before, a temporary could take
// descriptor 1 or 2 and receive the batch's lines).
TEST_F(CliTest, ClosedStandardDescriptorsLeaveTheRecordingsClean) {
  const Reference reference = MakeReference(Path("scratch.wav"), {});
  std::vector<std::string> arguments = {"-j", "4", "--in-place"};
  for (int i = 0; i < 8; ++i) {
    arguments.push_back(Path("memo" + std::to_string(i) + ".wav"));
    ASSERT_TRUE(WriteFileBytes(arguments.back(), reference.original));
  }
  ToolLaunch launch;
  launch.arguments = arguments;
  launch.inChild = [] {
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
  };
  const ToolResult result = RunToolAs(launch);
  EXPECT_EQ(result.status, 0);
  for (std::size_t i = 3; i < arguments.size(); ++i) {
    SCOPED_TRACE(arguments[i]);
    EXPECT_TRUE(Contents(arguments[i]) == reference.cleaned);
  }
}

// A member of a shared file's group rewrites it: the group and the mode are
// kept, the owner cannot be, and the tool says so on its standard error.
TEST_F(CliTest, GroupMemberIsWarnedWhenTheOwnerCannotBeKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  constexpr uid_t kOwner = 1234, kNobody = 65534;
  constexpr gid_t kUsers = 100;
  const Reference reference = MakeReference(Path("scratch.wav"), {});
  const std::string folder = Path("shared");
  ASSERT_EQ(chmod(directory_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0775), 0);
  ASSERT_EQ(chown(folder.c_str(), 0, kUsers), 0);
  const std::string path = folder + "/memo.wav";
  ASSERT_TRUE(WriteFileBytes(path, reference.original));
  ASSERT_EQ(chown(path.c_str(), kOwner, kUsers), 0);
  ASSERT_EQ(chmod(path.c_str(), 0664), 0);
  ToolLaunch launch;
  launch.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--groups=100", "--"};
  launch.arguments = {path};
  const ToolResult result = RunToolAs(launch);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("warning: the new file could not be given the old one's owner or group"),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(Contents(path) == reference.cleaned);
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kNobody);
  EXPECT_EQ(status.st_gid, kUsers);
  EXPECT_EQ(status.st_mode & 07777, 0664u);
}

// A file that must be rewritten in place (its folder takes no new file) when
// no folder for the rollback copy can be used: nothing is written, and the
// tool says which folders it tried rather than blaming the file.
TEST_F(CliTest, RewriteInPlaceWithoutARollbackFolderIsRefusedAndExplained) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  const Reference reference = MakeReference(Path("scratch.wav"), {});
  const std::string folder = Path("closed");
  ASSERT_EQ(chmod(directory_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string path = folder + "/memo.wav";
  ASSERT_TRUE(WriteFileBytes(path, reference.original));
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  ToolLaunch launch;
  // The test's state folder belongs to root: nobody cannot use it.
  launch.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  launch.arguments = {path};
  const ToolResult result = RunToolAs(launch);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("no folder for that copy could be used"), std::string::npos) << result.err;
  EXPECT_TRUE(Contents(path) == reference.original);
  EXPECT_EQ(ListDirectory(folder), std::vector<std::string>{"memo.wav"});
}

// Root cleans a recording with attributes of every namespace it may read,
// trusted.* among them: the cleaned file keeps them on each route (rename;
// rewrite in place behind a rollback copy, for a file with a second name),
// and so does the backup of its old content.
TEST_F(CliTest, RootKeepsTrustedAttributesOnEveryRoute) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set trusted.* attributes";
  const Reference reference = MakeReference(Path("scratch.wav"), {});
  const std::vector<std::string> names = {"trusted.take", "user.take"};
  for (const bool linked : {false, true}) {
    for (const bool backup : {false, true}) {
      SCOPED_TRACE(std::string(linked ? "in place" : "renamed") + (backup ? ", with a backup" : ""));
      const std::string path = Path("memo.wav");
      unlink(path.c_str());
      unlink(Path("take.wav").c_str());
      unlink(Path("memo.wav.bak").c_str());
      ASSERT_TRUE(WriteFileBytes(path, reference.original));
      if (linked) {
        ASSERT_EQ(link(path.c_str(), Path("take.wav").c_str()), 0);
      }
      for (const std::string& name : names) {
        if (setxattr(path.c_str(), name.c_str(), "1", 1, 0) != 0) {
          GTEST_SKIP() << name << " cannot be set here";
        }
      }
      std::vector<std::string> arguments = {path};
      if (backup) arguments.insert(arguments.begin(), "--backup=.bak");
      const ToolResult result = RunTool(arguments);
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(Contents(path) == reference.cleaned);
      for (const std::string& file : backup ? std::vector<std::string>{path, path + ".bak"} : std::vector<std::string>{path}) {
        for (const std::string& name : names) {
          char value[8];
          EXPECT_EQ(getxattr(file.c_str(), name.c_str(), value, sizeof value), 1) << file << " lost " << name;
        }
      }
    }
  }
}

// A FLAC file cleaned again (--again) keeps one mark comment, the new one,
// so a plain run after it finds the file cleaned; every other tag stays.
TEST_F(CliTest, FlacCleanedAgainKeepsOneMark) {
  if (std::system("flac --version >/dev/null 2>&1 && metaflac --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "flac and metaflac are needed";
  }
  const std::string path = Path("memo.flac"), tags = Path("tags.txt");
  ASSERT_EQ(std::system(("flac -s -f --tag=TITLE=Memo -o " + path + " " + QUOBREL_EXAMPLE_PATH + " 2>/dev/null").c_str()), 0);
  const auto exported = [&] {
    Bytes text;
    EXPECT_EQ(std::system(("metaflac --export-tags-to=" + tags + " " + path).c_str()), 0);
    EXPECT_TRUE(ReadFileBytes(tags, text));
    return std::string(text.begin(), text.end());
  };
  const ToolResult plain = RunTool({path});
  if (plain.status != 0 && plain.err.find("FLAC support was not built") != std::string::npos) {
    GTEST_SKIP() << "built without FLAC support";
  }
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string first = exported();
  ToolResult result = RunTool({"--again", path});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find(": cleaned: "), std::string::npos) << result.err;
  const std::string second = exported();
  EXPECT_EQ(CountOf(second, "QUOBREL_MARK="), 1u) << second;
  EXPECT_NE(second, first) << "the mark is not the new one";
  EXPECT_EQ(CountOf(second, "TITLE=Memo\n"), 1u) << second;
  result = RunTool({path});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "quobrel: " + path + ": already cleaned\n");
}

namespace {

// A run with its standard input fed through a pipe (when input is set) and
// its standard output drained through another, $TMPDIR set to tmp.
struct PipedRun {
  ToolResult result;
  Bytes received;
};

PipedRun RunThroughPipes(const std::vector<std::string>& arguments, const Bytes* input, const std::string& tmp) {
  PipedRun run;
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if ((input != nullptr && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0) return run;
  void (*const wasPipe)(int) = signal(SIGPIPE, SIG_IGN);  // a tool that stops reading must not end the test
  std::thread drainer([&] {
    std::uint8_t block[65536];
    ssize_t got;
    while ((got = read(out[0], block, sizeof block)) > 0) run.received.insert(run.received.end(), block, block + got);
  });
  ToolLaunch launch;
  launch.arguments = arguments;
  launch.environment = {"TMPDIR=" + tmp};
  launch.outputTo = out[1];
  const int source = in[0];
  launch.inChild = [source] {
    if (source >= 0) dup2(source, STDIN_FILENO);
  };
  RunningTool tool = StartTool(launch);
  close(out[1]);
  std::thread feeder;
  if (input != nullptr) {
    close(in[0]);
    feeder = std::thread([&] {
      for (std::size_t done = 0; done < input->size();) {
        const ssize_t put = write(in[1], input->data() + done, input->size() - done);
        if (put <= 0) break;
        done += static_cast<std::size_t>(put);
      }
      close(in[1]);
    });
  }
  run.result = FinishTool(tool);
  if (feeder.joinable()) feeder.join();
  drainer.join();
  close(out[0]);
  signal(SIGPIPE, wasPipe);
  return run;
}

}  // namespace

// The standard streams with a recording of several MiB (a pipe moves at most
// 64 KiB at a time), through real pipes: the same bytes as the recording
// cleaned from a file, and no private folder left in $TMPDIR.
TEST_F(CliTest, StandardStreamsCarryARecordingOfSeveralMebibytes) {
  constexpr std::size_t kLength = (std::size_t{5} << 20) + 6;
  Bytes original = MakeNoiseRecording(kLength, 17, 2800, 90, -60);
  StampWavHeader(original, 1, 2, 16);
  const std::string copy = Path("copy.wav"), tmp = Path("tmp");
  ASSERT_TRUE(WriteFileBytes(copy, original));
  ASSERT_EQ(RunTool({"-q", copy}).status, 0);
  const Bytes cleaned = Contents(copy);
  ASSERT_FALSE(cleaned == original);
  ASSERT_TRUE(WriteFileBytes(Path("a.wav"), original));
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  struct Route {
    const char* name;
    std::vector<std::string> arguments;
    bool fromInput, toOutput;
  };
  const Route routes[] = {
      {"the standard input into a file", {"-", Path("b.wav")}, true, false},
      {"a file onto the standard output", {Path("a.wav"), "-"}, false, true},
      {"the standard input onto the standard output", {"-", "-"}, true, true},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    unlink(Path("b.wav").c_str());
    const PipedRun run = RunThroughPipes(route.arguments, route.fromInput ? &original : nullptr, tmp);
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    const Bytes written = route.toOutput ? run.received : Contents(Path("b.wav"));
    EXPECT_TRUE(written == cleaned) << written.size() << " bytes of " << cleaned.size();
    EXPECT_EQ(ListDirectory(tmp), std::vector<std::string>()) << "a private folder was left";
    EXPECT_TRUE(Contents(Path("a.wav")) == original);
  }
}

namespace {

// The creator a private folder's name gives to the tool's runs from here:
// this boot (the first 12 hex digits of the kernel's boot id) and this
// process namespace.
std::string ThisBoot() {
  Bytes id;
  std::string boot;
  ReadFileBytes("/proc/sys/kernel/random/boot_id", id);
  for (std::uint8_t c : id) {
    if (((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) && boot.size() < 12) boot += static_cast<char>(c);
  }
  return boot;
}

std::string ThisNamespace() {
  char link[64] = {};
  std::string space;
  const ssize_t got = readlink("/proc/self/ns/pid", link, sizeof link - 1);
  for (ssize_t i = 0; i < got; ++i) {
    if (link[i] >= '0' && link[i] <= '9') space += link[i];
  }
  return space;
}

// A process of this namespace that has ended (and was waited for).
long EndedProcess() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return static_cast<long>(child);
}

}  // namespace

// A run through the standard streams removes, with their files, the private
// folders in $TMPDIR whose creators are provably gone (another boot; a
// process of this namespace that has ended), and no other: not a running
// process's, not one whose name tells nothing (an older run's), not a link
// to a folder, not another user's. Its own is gone when it ends.
TEST_F(CliTest, StreamRunRemovesOnlyAbandonedPrivateFolders) {
  const std::string boot = ThisBoot(), space = ThisNamespace();
  if (boot.empty() || space.empty()) GTEST_SKIP() << "the system tells no boot id or process namespace";
  const std::string otherBoot = boot == "ffffffffffff" ? "000000000000" : "ffffffffffff";
  const std::string tmp = Path("tmp"), elsewhere = Path("elsewhere");
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_TRUE(WriteFileBytes(elsewhere + "/keep.wav", Bytes(10, 1)));
  const std::string ended = ".quobrel-pipe-" + boot + "-" + space + "-" + std::to_string(EndedProcess()) + "-0000abcd";
  const std::string before = ".quobrel-pipe-" + otherBoot + "-" + space + "-1-00000001";
  const std::string running = ".quobrel-pipe-" + boot + "-" + space + "-" + std::to_string(getpid()) + "-00000002";
  const std::string unnamed = ".quobrel-pipe-Xy12Zq";
  const std::string linked = ".quobrel-pipe-" + otherBoot + "-" + space + "-1-00000003";
  const std::string foreign = ".quobrel-pipe-" + otherBoot + "-" + space + "-1-00000004";
  for (const std::string& name : {ended, before, running, unnamed, foreign}) {
    const std::string folder = tmp + "/" + name;
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (const char* file : {"standard-input.wav", "standard-output.wav", ".standard-output.wav.quobrel-x"}) {
      ASSERT_TRUE(WriteFileBytes(folder + "/" + file, Bytes(100, 2)));
    }
  }
  ASSERT_EQ(symlink(elsewhere.c_str(), (tmp + "/" + linked).c_str()), 0);
  std::vector<std::string> kept = {running, unnamed, linked};
  if (geteuid() == 0) {
    ASSERT_EQ(chown((tmp + "/" + foreign).c_str(), 65534, 65534), 0);
    kept.push_back(foreign);
  }  // else the caller's own, another boot's: removed
  const Reference reference = MakeReference(Path("scratch.wav"), {});
  ASSERT_TRUE(WriteFileBytes(Path("a.wav"), reference.original));
  const PipedRun run = RunThroughPipes({Path("a.wav"), "-"}, nullptr, tmp);
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_TRUE(run.received == reference.cleaned);
  std::vector<std::string> left = ListDirectory(tmp);
  std::sort(left.begin(), left.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
  EXPECT_EQ(ListDirectory(tmp + "/" + running).size(), 3u);
  EXPECT_TRUE(PathExists(elsewhere + "/keep.wav")) << "a link was followed";
}

// A recording without any write bit is its user's word that it must not
// change, and the tool keeps it whoever runs it (the tests run as root in
// CI, whom no permission check stops): the file is left as it was, and the
// line says how to allow it. A read-only file that needs no writing (cleaned
// already, a dry run) is told as ever.
TEST_F(CliTest, ReadOnlyRecordingIsNeverRewritten) {
  const Reference reference = MakeReference(Path("scratch.wav"), {});
  const std::string a = Path("a.wav"), b = Path("b.wav");
  const std::string inPlace = "quobrel: " + a + ": failed: " + a + " could not be written (it is read-only; chmod u+w " +
                              a + " allows cleaning it in place); the destination is unchanged\n";
  struct Case {
    const char* name;
    mode_t mode;
    bool cleanedAlready;
    std::vector<std::string> arguments;
    int status;
    std::string line;  // on the standard error
    bool byItsOwner = false;  // run by the file's unprivileged owner (when the test runs as root)
  };
  const Case cases[] = {
      {"in place", 0444, false, {a}, 1, inPlace},
      {"in place, readable by its owner alone", 0400, false, {a}, 1, inPlace},
      {"in place, by its unprivileged owner", 0444, false, {a}, 1, inPlace, true},
      {"in a batch", 0444, false, {"--in-place", a, b}, 1, inPlace},
      {"as the destination of --overwrite", 0444, false, {"--overwrite", b, a}, 1,
       "quobrel: " + b + ": failed: " + a + " could not be written (it is read-only; chmod u+w " + a +
           " allows replacing it); the destination is unchanged\n"},
      {"cleaned already", 0444, true, {a}, 0, "quobrel: " + a + ": already cleaned\n"},
      {"in a dry run", 0444, false, {"--dry-run", a}, 0, "quobrel: " + a + ": would clean: levels "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(a.c_str());
    const Bytes& before = c.cleanedAlready ? reference.cleaned : reference.original;
    ASSERT_TRUE(WriteFileBytes(a, before));
    ASSERT_EQ(chmod(a.c_str(), c.mode), 0);
    ASSERT_TRUE(WriteFileBytes(b, reference.original));
    ToolLaunch launch;
    launch.arguments = c.arguments;
    if (c.byItsOwner && geteuid() == 0) {
      ASSERT_EQ(chmod(directory_.c_str(), 0755), 0);
      ASSERT_EQ(chown(a.c_str(), 65534, 65534), 0);
      launch.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    const ToolResult result = RunToolAs(launch);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.line), std::string::npos) << result.err;
    EXPECT_TRUE(Contents(a) == before) << "the read-only file changed";
    struct stat status;
    ASSERT_EQ(stat(a.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.mode);
    if (c.arguments.size() == 3 && c.arguments[0] == "--in-place") {
      EXPECT_TRUE(Contents(b) == reference.cleaned) << "the batch's other file";
    }
  }
}
