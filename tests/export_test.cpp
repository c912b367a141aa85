// SPDX-License-Identifier: MIT
// The exported function itself, from the shared library: its result, its
// lines on the standard output, and wide paths (non-ASCII, unconvertible,
// long).
#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "engine/dede_zizod.h"
#include "test_support.h"

namespace {

std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

class ExportTest : public TempDirTest {
 protected:
  // Calls the export and returns what it printed.
  std::string Call(const std::wstring& source, const std::wstring& destination, int* result) {
    return Call(source.c_str(), destination.c_str(), result);
  }
  std::string Call(const wchar_t* source, const wchar_t* destination, int* result) {
    testing::internal::CaptureStdout();
    *result = DedeZizod(source, destination);
    return testing::internal::GetCapturedStdout();
  }
};

}  // namespace

TEST_F(ExportTest, Returns999WhateverHappens) {
  ASSERT_TRUE(WriteFileBytes(Path("in.wav"), MakeNoiseRecording(40000, 4, 2000, 0, 0)));
  ASSERT_TRUE(WriteFileBytes(Path("short.wav"), Bytes(19999, 0)));
  struct Case {
    std::string source, destination, lastLine;
  };
  const Case cases[] = {
      {Path("in.wav"), Path("out.wav"), "Done !\n"},
      {Path("missing.wav"), Path("out2.wav"), "Could not open " + Path("missing.wav") + " !\n\n"},
      {Path("short.wav"), Path("out3.wav"), "This sample is too short for being processed !\n"},
      {Path("in.wav"), Path("no/such/folder.wav"), "Could not overwrite E" + Path("in.wav") + " !\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.destination);
    int result = 0;
    const std::string lines = Call(Widen(c.source), Widen(c.destination), &result);
    EXPECT_EQ(result, 999);
    ASSERT_GE(lines.size(), c.lastLine.size());
    EXPECT_EQ(lines.substr(lines.size() - c.lastLine.size()), c.lastLine);
  }
  // A null path is an empty one: nothing to open, nothing to write.
  const std::wstring source = Widen(Path("in.wav"));
  const struct {
    const wchar_t *source, *destination;
    std::string lastLine;
  } nulls[] = {
      {nullptr, source.c_str(), "Could not open  !\n\n"},
      {source.c_str(), nullptr, "Could not overwrite E" + Path("in.wav") + " !\n"},
      {nullptr, nullptr, "Could not open  !\n\n"},
  };
  for (const auto& c : nulls) {
    int result = 0;
    const std::string lines = Call(c.source, c.destination, &result);
    EXPECT_EQ(result, 999);
    EXPECT_TRUE(lines.size() >= c.lastLine.size() && lines.substr(lines.size() - c.lastLine.size()) == c.lastLine)
        << lines;
  }
  EXPECT_TRUE(PathExists(Path("out.wav")));
  EXPECT_FALSE(PathExists(Path("out2.wav")));
  EXPECT_FALSE(PathExists(Path("out3.wav")));
}

// Wide paths are code points, written to the file system and shown in the
// lines as UTF-8; a path that is no valid text converts to an empty one.
TEST_F(ExportTest, ConvertsWidePathsToUtf8) {
  const std::string utf8Name = "\xC3\x9C" "bung caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xA4.wav";
  const std::wstring wideName = L"\u00DCbung caf\u00E9 \u65E5\u672C \U0001F3A4.wav";
  ASSERT_TRUE(WriteFileBytes(Path(utf8Name), MakeNoiseRecording(40000, 4, 2000, 0, 0)));
  int result = 0;
  std::string lines = Call(Widen(directory_ + "/") + wideName, Widen(directory_ + "/") + L"\u00E9crit.wav", &result);
  EXPECT_EQ(result, 999);
  EXPECT_EQ(lines.substr(lines.size() - 7), "Done !\n");
  EXPECT_TRUE(PathExists(Path("\xC3\xA9" "crit.wav")));

  // A lone surrogate is no character: the whole conversion fails.
  const std::wstring broken = Widen(directory_ + "/") + static_cast<wchar_t>(0xD800) + L".wav";
  lines = Call(broken, Widen(Path("out.wav")), &result);
  EXPECT_EQ(result, 999);
  EXPECT_EQ(lines.substr(lines.size() - 19), "Could not open  !\n\n");
}

// Long names and paths: a 255-byte file name deep inside a 3000-byte path.
TEST_F(ExportTest, HandlesLongNamesAndPaths) {
  std::string folder = directory_;
  while (folder.size() < 2700) {
    folder += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  }
  const std::string path = folder + "/" + std::string(251, 'n') + ".wav";
  ASSERT_GE(path.size(), 3000u);
  ASSERT_TRUE(WriteFileBytes(path, MakeNoiseRecording(40000, 8, 2000, 0, 0)));
  int result = 0;
  const std::string lines = Call(Widen(path), Widen(path), &result);
  EXPECT_EQ(result, 999);
  EXPECT_EQ(lines.substr(lines.size() - 7), "Done !\n");
  EXPECT_EQ(ListDirectory(folder).size(), 1u);
}
