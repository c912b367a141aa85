// The tool as a user runs it: exit statuses, where its messages go, the
// header refusal that leaves the file untouched, and --force.
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"
#include "tool_runner.h"

#ifndef QUOBREL_EXAMPLE_PATH
#error "QUOBREL_EXAMPLE_PATH must name the bundled example"
#endif

namespace {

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
      {{"a.wav", "b.wav", "c.wav"}, 2, "", "too many arguments: c.wav"},
      {{"--help"}, 0, "Usage: quobrel [--force] SOURCE [DESTINATION]", ""},
      {{"--version"}, 0, "0.40", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments[0]);
    const ToolResult result = RunTool(c.arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_NE(result.out.find(c.outContains), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(c.errContains), std::string::npos) << result.err;
  }
}

// The bundled example, rewritten in place: every line and every byte is
// fixed. Golden: the run's lines and the SHA-256 of the written file.
TEST_F(CliTest, CleansTheBundledExampleInPlace) {
  Bytes example;
  ASSERT_TRUE(ReadFileBytes(QUOBREL_EXAMPLE_PATH, example));
  ASSERT_TRUE(WriteFileBytes(Path("memo.wav"), example));
  const ToolResult result = RunTool({Path("memo.wav")});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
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
            "Monitored Max. Peak: 8679 - 7715\n"
            "Starting normalization. Processing...\n"
            "Updating file...\n"
            "Done !\n");
  Bytes written;
  ASSERT_TRUE(ReadFileBytes(Path("memo.wav"), written));
  EXPECT_EQ(written.size(), example.size());
  EXPECT_EQ(Sha256Hex(written), "8426deb3a3a9282b9d2e1a91dc574d1fa7c7a10f4992920a4422ba2f719076dd");
}

// The header decides before the engine runs; a refused file is untouched
// and --force runs it anyway.
TEST_F(CliTest, RefusesOtherFormatsUnlessForced) {
  struct Case {
    const char* name;
    bool stamp;
    std::uint16_t tag, channels, bits;
    const char* reason;
  };
  const Case cases[] = {
      {"mono", true, 1, 1, 16, "the header declares mono (1 channel), but only 16-bit stereo PCM"},
      {"24-bit", true, 1, 2, 24, "the header declares 24-bit samples"},
      {"float", true, 3, 2, 32, "the header declares floating-point samples"},
      {"raw", false, 0, 0, 0, "no RIFF WAVE header; use --force"},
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
    Bytes now;
    ASSERT_TRUE(ReadFileBytes(path, now));
    EXPECT_TRUE(now == original);

    result = RunTool({"--force", path});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(EndsWith(result.out, "Done !\n"));
    ASSERT_TRUE(ReadFileBytes(path, now));
    EXPECT_FALSE(now == original);
  }
}

// The run's refusals and failures exit 1, with the run's own line on the
// standard output and the tool's word on the standard error.
TEST_F(CliTest, RunFailuresExitOne) {
  Bytes good = MakeNoiseRecording(30000, 2, 2000, 0, 0);
  StampWavHeader(good, 1, 2, 16);
  ASSERT_TRUE(WriteFileBytes(Path("good.wav"), good));
  Bytes tiny = MakeNoiseRecording(19999, 2, 2000, 0, 0);
  StampWavHeader(tiny, 1, 2, 16);
  ASSERT_TRUE(WriteFileBytes(Path("tiny.wav"), tiny));
  ASSERT_EQ(mkfifo(Path("pipe.wav").c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> arguments;
    std::string outEnd, errContains;
  };
  const Case cases[] = {
      {{Path("missing.wav")}, "Could not open " + Path("missing.wav") + " !\n\n", "could not be read"},
      {{Path("pipe.wav")}, "Could not open " + Path("pipe.wav") + " !\n\n", "could not be read"},
      {{Path("tiny.wav")}, "This sample is too short for being processed !\n", "too short"},
      {{Path("good.wav"), Path("nowhere/out.wav")}, "Could not overwrite E" + Path("good.wav") + " !\n",
       "the destination is unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const ToolResult result = RunTool(c.arguments);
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
