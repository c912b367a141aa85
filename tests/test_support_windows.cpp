// SPDX-License-Identifier: MIT
// The folder helpers of test_support.h on Windows. The tests name
// files in UTF-8 on every system; here each name is turned into its wide
// form and opened by it, so names outside the ANSI code page work.
#include "test_support.h"

#include <filesystem>
#include <system_error>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// Gives the tests their folders and folder listings through wide Windows calls. WidePath converts
// each UTF-8 name on its way in and Utf8Path converts results back, so callers see UTF-8 only.
// SetUp stores the new folder in directory_, which TearDown later empties and removes.
std::wstring WidePath(const std::string& path) {
  const int needed = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  if (needed <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, &wide[0], needed);
  // The length of -1 makes the count include the terminator, which is cut here: "a.wav" needs 6
  // and keeps 5.
  wide.resize(static_cast<std::size_t>(needed) - 1);
  return wide;
}

static std::string Utf8Path(const std::wstring& path) {
  const int needed = WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return std::string();
  std::string text(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, &text[0], needed, nullptr, nullptr);
  text.resize(static_cast<std::size_t>(needed) - 1);
  return text;
}

bool PathExists(const std::string& path) {
  return GetFileAttributesW(WidePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::string> ListDirectory(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code error;
  // With an error code nothing is thrown: a missing folder gives an empty list, and a failure
  // midway ends the loop with the names so far.
  for (std::filesystem::directory_iterator entry(WidePath(directory), error), end; !error && entry != end;
       entry.increment(error)) {
    names.push_back(Utf8Path(entry->path().filename().wstring()));
  }
  return names;
}

void TempDirTest::SetUp() {
  wchar_t base[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, base);
  ASSERT_GT(length, 0u);
  // GetTempPathW returns 0 on failure and the size it needs when the buffer is too small, hence
  // both checks.
  ASSERT_LE(length, static_cast<DWORD>(MAX_PATH));
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::wstring candidate = std::wstring(base) + L"quobrel-test-" + std::to_wstring(GetCurrentProcessId()) +
                                   L"-" + std::to_wstring(GetTickCount()) + L"-" + std::to_wstring(attempt);
    // Creation fails if the name exists, so success means a fresh folder; otherwise the next
    // attempt number changes the name.
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      directory_ = Utf8Path(candidate);
      return;
    }
  }
  FAIL() << "cannot create a temporary folder";
}

void TempDirTest::TearDown() {
  const std::wstring directory = WidePath(directory_);
  std::error_code error;
  // Read-only files would stop the removal.
  for (std::filesystem::recursive_directory_iterator entry(directory, error), end; !error && entry != end;
       entry.increment(error)) {
    SetFileAttributesW(entry->path().c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  // The error code is not looked at, so a failed removal does not fail the test.
  std::filesystem::remove_all(directory, error);
}

// SetUp here sets no stateDirectory_, so there is no folder to list.
std::vector<std::string> TempDirTest::RollbackCopies() const { return std::vector<std::string>(); }
