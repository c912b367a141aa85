// SPDX-License-Identifier: MIT
// The private folder of a run through the standard streams (see
// cli/pipe_folder.h). On POSIX systems its name carries its creator's tag,
// as the library's temporaries do (quobrel_creator_tag: the boot, the
// process namespace and the process), and a folder is abandoned when the
// library's rule says that creator is provably gone
// (quobrel_creator_is_gone: another boot, or a process of this namespace
// that no longer exists or has ended); only such folders of this user are
// removed, with the files in them, never one whose creator may still run,
// nor another user's, nor anything behind a symbolic link. The folder of
// this run is listed for an interrupt that ends the tool at once, which
// removes its two files and the folder itself (the library's temporary in
// it is removed just before); a run that ends in order removes it itself.
// On Windows the folder is named by the process and the time, and only
// this run's own is removed.
#include "cli/pipe_folder.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <quobrel/clean.h>

#include "cli/tool_guard.h"
#include "cli/tool_paths.h"

namespace {

// The folder's files.
const char kInputName[] = "standard-input.wav";
const char kOutputName[] = "standard-output.wav";

const char kFolderMark[] = ".quobrel-pipe-";
// The hex digits of a name's random tail, at the most.
constexpr std::size_t kRandomDigits = 8;
constexpr int kNameAttempts = 64;
// The multiplier of the names' random tails (Knuth's MMIX generator).
constexpr std::uint64_t kNameStep = 6364136223846793005ull;

}  // namespace

std::string PipeFolder::Input() const { return path_ + "/" + kInputName; }

std::string PipeFolder::Output() const { return path_ + "/" + kOutputName; }

#if defined(_WIN32)

bool PipeFolder::Make() {
  wchar_t base[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, base);
  if (length == 0 || length > MAX_PATH) return false;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    wchar_t name[MAX_PATH + 64];
    swprintf(name, sizeof name / sizeof name[0], L"%ls.quobrel-pipe-%lu-%lu-%d", base,
             static_cast<unsigned long>(GetCurrentProcessId()), static_cast<unsigned long>(GetTickCount()), attempt);
    if (CreateDirectoryW(name, nullptr)) {
      const int needed = WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
      if (needed <= 0) return false;
      path_.assign(static_cast<std::size_t>(needed), '\0');
      WideCharToMultiByte(CP_UTF8, 0, name, -1, &path_[0], needed, nullptr, nullptr);
      path_.resize(static_cast<std::size_t>(needed) - 1);
      return true;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

PipeFolder::~PipeFolder() {
  if (path_.empty()) return;
  DeleteFileW(ToolNativePath(Input()).c_str());
  DeleteFileW(ToolNativePath(Output()).c_str());
  RemoveDirectoryW(ToolNativePath(path_).c_str());
}

#else

namespace {

// Whether name is a pipe folder's (the mark, its creator's tag and a
// random tail of hex digits) whose creator is provably gone.
bool CreatorIsGone(const char* name) {
  const std::size_t mark = sizeof kFolderMark - 1;
  if (std::strncmp(name, kFolderMark, mark) != 0) return false;
  const char* tail = std::strrchr(name + mark, '-');
  if (tail == nullptr) return false;
  const std::size_t digits = std::strlen(tail + 1);
  if (digits == 0 || digits > kRandomDigits || std::strspn(tail + 1, "0123456789abcdefABCDEF") != digits) {
    return false;  // not named by a creator (an older run's): nothing tells
  }
  return quobrel_creator_is_gone(std::string(name + mark, tail).c_str()) != 0;
}

// The names in an open folder but "." and ".."; takes the descriptor.
std::vector<std::string> NamesIn(int folder) {
  std::vector<std::string> names;
  DIR* listing = fdopendir(folder);
  if (listing == nullptr) {
    close(folder);
    return names;
  }
  while (const dirent* entry = readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
  }
  closedir(listing);
  return names;
}

// Removes the folder name of base with the files in it, when it is a folder
// of this user (not a link to one).
void RemoveWithFiles(int base, const char* name) {
  const int folder = openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;
  struct stat status;
  if (fstat(folder, &status) != 0 || status.st_uid != geteuid()) {
    close(folder);
    return;
  }
  const int listed = dup(folder);
  for (const std::string& file : listed >= 0 ? NamesIn(listed) : std::vector<std::string>()) {
    struct stat entry;
    if (fstatat(folder, file.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(entry.st_mode)) {
      unlinkat(folder, file.c_str(), 0);
    }
  }
  close(folder);
  unlinkat(base, name, AT_REMOVEDIR);
}

void RemoveAbandoned(const std::string& base) {
  const int folder = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  const int listed = dup(folder);
  for (const std::string& name : listed >= 0 ? NamesIn(listed) : std::vector<std::string>()) {
    if (!CreatorIsGone(name.c_str())) continue;
    struct stat status;
    if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode) &&
        status.st_uid == geteuid()) {
      RemoveWithFiles(folder, name.c_str());
    }
  }
  close(folder);
}

// This run's folder and its files, for the interrupt handler.
char gFolder[PATH_MAX], gInput[PATH_MAX], gOutput[PATH_MAX];
volatile sig_atomic_t gListed = 0;

void RemoveListed() {
  if (gListed == 0) return;
  unlink(gInput);
  unlink(gOutput);
  rmdir(gFolder);
}

bool Fits(const std::string& path, char* buffer) {
  if (path.size() >= PATH_MAX) return false;
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

bool PipeFolder::Make() {
  const char* variable = std::getenv("TMPDIR");
  const std::string base = variable != nullptr && variable[0] != '\0' ? variable : "/tmp";
  RemoveAbandoned(base);
  std::vector<char> tag(quobrel_creator_tag(nullptr, 0) + 1, '\0');
  (void)quobrel_creator_tag(tag.data(), tag.size());
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t random = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
                         (static_cast<std::uint64_t>(getpid()) << 44);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    random = random * kNameStep + 1;  // a different name each attempt
    char tail[16];
    std::snprintf(tail, sizeof tail, "-%08lx", static_cast<unsigned long>((random >> 32) & 0xFFFFFFFFu));
    const std::string path = base + "/" + kFolderMark + tag.data() + tail;
    if (mkdir(path.c_str(), S_IRWXU) == 0) {
      path_ = path;
      if (Fits(path_, gFolder) && Fits(Input(), gInput) && Fits(Output(), gOutput)) {
        gListed = 1;
        SetInterruptCleanup(RemoveListed);
      }
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

PipeFolder::~PipeFolder() {
  if (path_.empty()) return;
  // Still listed meanwhile: an interrupt that ends the tool here finishes
  // the removal.
  RemoveWithFiles(AT_FDCWD, path_.c_str());
  SetInterruptCleanup(nullptr);
  gListed = 0;
}

#endif
