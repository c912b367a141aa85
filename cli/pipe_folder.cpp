// SPDX-License-Identifier: MIT
// The private folder of a run through the standard streams (see
// cli/pipe_folder.h). On POSIX systems its name carries its creator: the
// boot (the first 12 hex digits of the kernel's boot id), the process
// namespace and the process, "0" where the system does not tell. A folder
// is provably abandoned when it was made during another boot, or by a
// process of this namespace that no longer exists (or has ended and was
// not waited for yet); only such folders of this user are removed, with
// the files in them, never one whose creator may still run, nor another
// user's, nor anything behind a symbolic link. The folder of this run is
// listed for an interrupt that ends the tool at once, which removes its two
// files and the folder itself (the library's temporary in it is removed
// just before); a run that ends in order removes it itself.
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

#include "cli/tool_guard.h"
#include "cli/tool_paths.h"

namespace {

// The folder's files.
const char kInputName[] = "standard-input.wav";
const char kOutputName[] = "standard-output.wav";

const char kFolderMark[] = ".quobrel-pipe-";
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

std::string ReadSmallFile(const char* path) {
  char text[512];
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  const ssize_t got = read(fd, text, sizeof text);
  close(fd);
  return got > 0 ? std::string(text, static_cast<std::size_t>(got)) : std::string();
}

// This process's boot and process namespace, as the folder's name gives them.
struct Creator {
  std::string boot, space;
};

const Creator& ThisCreator() {
  static const Creator creator = [] {
    Creator made;
    for (char c : ReadSmallFile("/proc/sys/kernel/random/boot_id")) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      if (hex && made.boot.size() < 12) made.boot += c;
    }
    char link[64];
    const ssize_t got = readlink("/proc/self/ns/pid", link, sizeof link - 1);
    for (ssize_t i = 0; i < got; ++i) {
      if (link[i] >= '0' && link[i] <= '9') made.space += link[i];
    }
    if (made.boot.empty()) made.boot = "0";
    if (made.space.empty()) made.space = "0";
    return made;
  }();
  return creator;
}

// Whether name is a pipe folder's whose creator is provably gone.
bool CreatorIsGone(const char* name) {
  const std::size_t mark = sizeof kFolderMark - 1;
  if (std::strncmp(name, kFolderMark, mark) != 0) return false;
  char boot[32], space[32];
  long pid = 0;
  unsigned long long random = 0;
  int end = 0;
  if (std::sscanf(name + mark, "%31[0-9a-f]-%31[0-9]-%ld-%8llx%n", boot, space, &pid, &random, &end) != 4 ||
      name[mark + static_cast<std::size_t>(end)] != '\0') {
    return false;  // not named by a creator (an older run's): nothing tells
  }
  const Creator& creator = ThisCreator();
  if (creator.boot != "0" && creator.boot != boot) return true;
  if (creator.space == "0" || creator.space != space || pid <= 0 || pid == static_cast<long>(getpid())) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  const std::string status = ReadSmallFile(path);
  const std::size_t close = status.rfind(')');
  return close != std::string::npos && close + 2 < status.size() &&
         (status[close + 2] == 'Z' || status[close + 2] == 'X');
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
  const Creator& creator = ThisCreator();
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t random = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
                         (static_cast<std::uint64_t>(getpid()) << 44);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    random = random * kNameStep + 1;  // a different name each attempt
    char tail[96];
    std::snprintf(tail, sizeof tail, "%s-%s-%ld-%08lx", creator.boot.c_str(), creator.space.c_str(),
                  static_cast<long>(getpid()), static_cast<unsigned long>((random >> 32) & 0xFFFFFFFFu));
    const std::string path = base + "/" + kFolderMark + tail;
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
