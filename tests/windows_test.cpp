// SPDX-License-Identifier: MIT
// Windows only: Quobrel.dll as a host program on the device uses it, loaded
// with LoadLibraryW and called through the address that GetProcAddress gives
// for "DedeZizod"; its export table; runs on paths outside the ANSI code
// page; the refusals; the tool with a wide command line;
// QuobrelClean.dll's UTF-16 entry; and its backups.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <quobrel/clean.h>

#include "test_support.h"

#ifndef QUOBREL_TEST_DATA_DIR
#error "QUOBREL_TEST_DATA_DIR must name tests/data"
#endif
#ifndef QUOBREL_TOOL_NAME
#error "QUOBREL_TOOL_NAME must name the tool's file"
#endif

namespace {

typedef int (*DedeZizodFunction)(const wchar_t* source, const wchar_t* destination);

// The golden output of tests/data/speech.wav (golden_test.cpp).
const char kSpeechOutputSha256[] = "137fab4c775bd4a496583df2702b8d2160f630fe945369d7ee0b54c61f518c03";

// A name outside every ANSI code page: Latin letters with accents, two
// Chinese characters and one beyond the 16-bit range (a surrogate pair).
const char kWideName[] = "\xC3\x9C" "bung caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xA4.wav";

std::string AnsiForm(const std::wstring& wide) {
  const int needed = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return std::string();
  std::string text(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, &text[0], needed, nullptr, nullptr);
  text.resize(static_cast<std::size_t>(needed) - 1);
  return text;
}

// The folder of the running test program, where the build puts Quobrel.dll
// and the tool too.
std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH + 1];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

class WindowsTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(ReadFileBytes(std::string(QUOBREL_TEST_DATA_DIR) + "/speech.wav", speech_));
    library_ = LoadLibraryW(L"Quobrel.dll");
    ASSERT_NE(library_, nullptr) << "LoadLibraryW failed: " << GetLastError();
    const FARPROC address = GetProcAddress(library_, "DedeZizod");
    ASSERT_NE(address, nullptr);
    dedeZizod_ = reinterpret_cast<DedeZizodFunction>(reinterpret_cast<void (*)()>(address));
  }
  void TearDown() override {
    if (library_ != nullptr) FreeLibrary(library_);
    TempDirTest::TearDown();
  }

  // A path in the test's folder, with the Windows separator.
  std::string At(const std::string& name) const { return directory_ + "\\" + name; }

  // Calls the export and returns what it printed.
  std::string Call(const std::string& source, const std::string& destination, int* result) {
    testing::internal::CaptureStdout();
    *result = dedeZizod_(WidePath(source).c_str(), WidePath(destination).c_str());
    return testing::internal::GetCapturedStdout();
  }

  Bytes speech_;
  HMODULE library_ = nullptr;
  DedeZizodFunction dedeZizod_ = nullptr;
};

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// The export table, read from the loaded image itself: the module is named
// Quobrel and exports exactly one function, by the plain name DedeZizod.
TEST_F(WindowsTest, ExportTableHoldsDedeZizodAlone) {
  const std::uint8_t* base = reinterpret_cast<const std::uint8_t*>(library_);
  const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  ASSERT_NE(entry.VirtualAddress, 0u);
  const IMAGE_EXPORT_DIRECTORY* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
  EXPECT_STRCASEEQ(reinterpret_cast<const char*>(base + exports->Name), "Quobrel.dll");
  ASSERT_EQ(exports->NumberOfFunctions, 1u);
  ASSERT_EQ(exports->NumberOfNames, 1u);
  const DWORD* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  EXPECT_STREQ(reinterpret_cast<const char*>(base + names[0]), "DedeZizod");
}

// Whole runs through the export: into a new file, in place, with ASCII and
// non-ASCII names; each gives the golden bytes and returns 999.
TEST_F(WindowsTest, CleansThroughTheExportOnWidePaths) {
  struct Case {
    std::string source, destination;
  };
  const Case cases[] = {
      {At("memo.wav"), At("clean.wav")},
      {At(kWideName), At(kWideName)},
      {At("memo.wav"), At(std::string("\xE6\x97\xA5") + "-out.wav")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.destination);
    ASSERT_TRUE(WriteFileBytes(c.source, speech_));
    int result = 0;
    const std::string lines = Call(c.source, c.destination, &result);
    EXPECT_EQ(result, 999);
    EXPECT_TRUE(EndsWith(lines, "Updating file...\nDone !\n")) << lines;
    Bytes written;
    ASSERT_TRUE(ReadFileBytes(c.destination, written));
    EXPECT_EQ(Sha256Hex(written), kSpeechOutputSha256);
  }
  // No temporary is left beside the results.
  EXPECT_EQ(ListDirectory(directory_).size(), 4u);
}

// A hidden recording rewritten in place stays hidden.
TEST_F(WindowsTest, InPlaceRewriteKeepsTheHiddenAttribute) {
  const std::wstring path = WidePath(At("hidden.wav"));
  ASSERT_TRUE(WriteFileBytes(At("hidden.wav"), speech_));
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  int result = 0;
  EXPECT_TRUE(EndsWith(Call(At("hidden.wav"), At("hidden.wav"), &result), "Done !\n"));
  const DWORD attributes = GetFileAttributesW(path.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
  Bytes written;
  ASSERT_TRUE(ReadFileBytes(At("hidden.wav"), written));
  EXPECT_EQ(Sha256Hex(written), kSpeechOutputSha256);
}

// Refusals: each prints its line, returns 999 and leaves every file as it
// was. A source is shown in the ANSI code page; a folder or a device is no
// source; a missing folder, a folder, a device and a read-only file are no
// destination.
TEST_F(WindowsTest, RefusalsLeaveEverythingAsItWas) {
  ASSERT_TRUE(WriteFileBytes(At("memo.wav"), speech_));
  ASSERT_TRUE(WriteFileBytes(At("locked.wav"), speech_));
  ASSERT_TRUE(SetFileAttributesW(WidePath(At("locked.wav")).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(CreateDirectoryW(WidePath(At("folder")).c_str(), nullptr));
  ASSERT_TRUE(WriteFileBytes(At("short.wav"), Bytes(19999, 0)));
  // In the usual ANSI code page 1252 the accented letter keeps its one byte
  // and the Chinese one becomes the default character.
  const std::string missing = At("missing caf\xC3\xA9 \xE6\x97\xA5.wav");
  const std::string missingShown =
      GetACP() == 1252 ? At("missing caf\xE9 ?.wav") : AnsiForm(WidePath(missing));
  struct Case {
    std::string source, destination, lastLines;
  };
  const Case cases[] = {
      {missing, At("out.wav"), "Could not open " + missingShown + " !\n\n"},
      {At("folder"), At("out.wav"), "Could not open " + At("folder") + " !\n\n"},
      {"NUL", At("out.wav"), "Could not open NUL !\n\n"},
      {At("short.wav"), At("out.wav"), "This sample is too short for being processed !\n"},
      {At("memo.wav"), At("no such folder\\out.wav"), "Could not overwrite " + At("Ememo.wav") + " !\n"},
      {At("memo.wav"), At("folder"), "Could not overwrite " + At("Ememo.wav") + " !\n"},
      {At("memo.wav"), "NUL", "Could not overwrite " + At("Ememo.wav") + " !\n"},
      {At("memo.wav"), At("locked.wav"), "Could not overwrite " + At("Ememo.wav") + " !\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.destination);
    int result = 0;
    const std::string lines = Call(c.source, c.destination, &result);
    EXPECT_EQ(result, 999);
    EXPECT_TRUE(EndsWith(lines, c.lastLines)) << lines;
  }
  Bytes locked;
  ASSERT_TRUE(ReadFileBytes(At("locked.wav"), locked));
  EXPECT_TRUE(locked == speech_);
  EXPECT_FALSE(PathExists(At("out.wav")));
  EXPECT_EQ(ListDirectory(directory_).size(), 4u);
  EXPECT_EQ(ListDirectory(At("folder")).size(), 0u);
}

// The tool takes its command line as UTF-16: a name outside the ANSI code
// page reaches the engine whole and the recording is cleaned in place (with
// --raw, so that the result is the export's, byte for byte). Its lines (-v)
// end in "\n" alone, as on every other system.
TEST_F(WindowsTest, ToolCleansANonAsciiNameInPlace) {
  const std::string path = At(kWideName);
  ASSERT_TRUE(WriteFileBytes(path, speech_));
  SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE output = CreateFileW(WidePath(At("lines.txt")).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(output, INVALID_HANDLE_VALUE);
  const std::wstring tool = ProgramFolder() + WidePath(QUOBREL_TOOL_NAME);
  std::wstring commandLine = L"\"" + tool + L"\" -v --raw \"" + WidePath(path) + L"\"";
  STARTUPINFOW startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = output;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process;
  const BOOL started = CreateProcessW(tool.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                      &startup, &process);
  CloseHandle(output);
  ASSERT_TRUE(started);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  EXPECT_EQ(status, 0u);
  Bytes written;
  ASSERT_TRUE(ReadFileBytes(path, written));
  EXPECT_EQ(Sha256Hex(written), kSpeechOutputSha256);
  Bytes lines;
  ASSERT_TRUE(ReadFileBytes(At("lines.txt"), lines));
  const std::string text(lines.begin(), lines.end());
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_TRUE(EndsWith(text, "Monitored Max. Peak: 9763 - 9763\nStarting normalization. Processing...\n"
                             "Updating file...\nDone !\n")) << text;
}

// quobrel_clean_file_w takes UTF-16 paths: a WAV file of a name outside the
// ANSI code page is cleaned WAV-aware (its mark added), and a second call
// finds it cleaned already.
TEST_F(WindowsTest, CleanLibraryTakesWidePaths) {
  const std::string path = At(kWideName);
  Bytes recording = MakeNoiseRecording(40000, 5, 2500, 90, -60);
  StampWavHeader(recording, 1, 2, 16);
  ASSERT_TRUE(WriteFileBytes(path, recording));
  const std::wstring wide = WidePath(path);
  quobrel_report report;
  quobrel_report_init(&report);
  EXPECT_EQ(quobrel_clean_file_w(wide.c_str(), wide.c_str(), nullptr, &report), QUOBREL_DONE);
  EXPECT_TRUE(report.marked);
  EXPECT_EQ(report.channels, 2u);
  EXPECT_EQ(report.frames, (recording.size() - 44) / 4);
  Bytes written;
  ASSERT_TRUE(ReadFileBytes(path, written));
  EXPECT_EQ(written.size(), recording.size() + 48);
  EXPECT_EQ(quobrel_clean_file_w(wide.c_str(), wide.c_str(), nullptr, &report), QUOBREL_ALREADY_CLEANED);
  EXPECT_EQ(quobrel_clean_file(path.c_str(), path.c_str(), nullptr, &report), QUOBREL_ALREADY_CLEANED)
      << "the UTF-8 entry names the same file";
  EXPECT_EQ(ListDirectory(directory_).size(), 1u);
}

// --backup: the old recording is kept under the backup's name; a name that
// keeps it already (a second name of the file, or a copy of its bytes: what
// a run cut off before its move leaves) is the backup, and the recording is
// cleaned behind it; another file there is kept, or with -y replaced by the
// new backup (never removed before it exists).
TEST_F(WindowsTest, BackupKeepsTheOldRecording) {
  const std::string path = At("memo.wav"), backup = At("memo.wav~");
  Bytes recording = MakeNoiseRecording(40000, 9, 2500, 90, -60);
  StampWavHeader(recording, 1, 2, 16);
  const Bytes other(1000, 0x33);
  struct Row {
    const char* name;
    int before;  // 0: no backup, 1: a second name of the recording, 2: a copy of it, 3: another file
    bool replace;
    quobrel_status status;
  };
  const Row rows[] = {
      {"no backup yet", 0, false, QUOBREL_DONE},
      {"a second name of the recording", 1, false, QUOBREL_DONE},
      {"a copy of its bytes", 2, false, QUOBREL_DONE},
      {"another file", 3, false, QUOBREL_DESTINATION_EXISTS},
      {"another file, -y", 3, true, QUOBREL_DONE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeleteFileW(WidePath(backup).c_str());
    DeleteFileW(WidePath(path).c_str());
    ASSERT_TRUE(WriteFileBytes(path, recording));
    if (row.before == 1) {
      ASSERT_NE(CreateHardLinkW(WidePath(backup).c_str(), WidePath(path).c_str(), nullptr), 0);
    }
    if (row.before >= 2) {
      ASSERT_TRUE(WriteFileBytes(backup, row.before == 2 ? recording : other));
    }
    quobrel_options options;
    quobrel_options_init(&options);
    options.backup_suffix = "~";
    options.existing = row.replace ? QUOBREL_EXISTING_REPLACE : QUOBREL_EXISTING_KEEP;
    quobrel_report report;
    quobrel_report_init(&report);
    EXPECT_EQ(quobrel_clean_file(path.c_str(), path.c_str(), &options, &report), row.status);
    Bytes now, kept;
    ASSERT_TRUE(ReadFileBytes(path, now));
    ASSERT_TRUE(ReadFileBytes(backup, kept));
    const bool done = row.status == QUOBREL_DONE;
    EXPECT_EQ(now == recording, !done);
    EXPECT_TRUE(kept == (done ? recording : other)) << "the backup is not the old recording";
    EXPECT_EQ(ListDirectory(directory_).size(), 2u) << "a temporary is left";
  }
}
