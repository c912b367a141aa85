// SPDX-License-Identifier: MIT
// The tool's guards: closed standard descriptors filled with /dev/null,
// interrupts that remove the temporaries (and what the tool asked them to
// remove) and let the run end in order, or end it at once during a wait on
// a stream, the memory budget of a batch, and files compared by identity. On Windows the
// descriptors and the signals are left to the C runtime (Ctrl-C ends the
// tool there), the budget comes from GlobalMemoryStatusEx, and files are
// compared by their text.
#include "cli/tool_guard.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <quobrel/clean.h>

#include "cli/tool_paths.h"

// An image takes its file's size; this much more a file is kept for the
// tool's own buffers and the run's lines.
static constexpr std::uint64_t kPerFileOverhead = std::uint64_t{8} << 20;

static volatile std::sig_atomic_t gInterruptSignal = 0;
static void (*volatile gInterruptCleanup)() = nullptr;
static volatile std::sig_atomic_t gEndAtOnce = 0;
// Whether the standard output was closed when the tool started (it is
// /dev/null since).
static bool gOutputWasClosed = false;

bool StandardOutputWasClosed() { return gOutputWasClosed; }

int InterruptSignal() { return gInterruptSignal; }

int InterruptedStatus() { return 128 + gInterruptSignal; }

void SetInterruptCleanup(void (*cleanup)()) { gInterruptCleanup = cleanup; }

void EndAtOnceOnInterrupt(bool atOnce) { gEndAtOnce = atOnce ? 1 : 0; }

#if defined(_WIN32)

void OpenClosedStandardDescriptors() {}

void CatchInterrupts() {}

std::uint64_t AvailableMemory() {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return UINT64_MAX;
  return std::min<std::uint64_t>(status.ullAvailPhys, status.ullAvailVirtual);
}

static std::uint64_t FileSize(const std::string& path) {
  struct _stat64 status;
  return _wstat64(ToolNativePath(path).c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

bool SameFileOrPlace(const std::string& a, const std::string& b) { return a == b; }

bool IsFolderOf(const std::string&, const std::string&) { return false; }

bool IsStandardOutput(const std::string&) { return false; }

#else

void OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    if (fd == STDOUT_FILENO) gOutputWasClosed = true;
    // The lowest free descriptor is this one.
    const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) close(null);
  }
}

static void OnInterrupt(int signal) {
  quobrel_remove_temporaries();  // the recordings' and the picture's: the library makes them all
  // The tool's own step only when the tool is to end here: a run that
  // ends in order takes it itself, once the file in hand is done with.
  void (*cleanup)() = gInterruptCleanup;
  if (cleanup != nullptr && (gEndAtOnce != 0 || gInterruptSignal != 0)) cleanup();
  if (gEndAtOnce != 0) {
    static const char kSaid[] = "quobrel: interrupted\n";
    if (write(STDERR_FILENO, kSaid, sizeof kSaid - 1) < 0) {
      // Nothing more can be said.
    }
    quobrel_end_when_whole(128 + signal);
  }
  // A second interrupt ends the tool at once, but a rewrite in place under
  // way (in another thread) completes or is rolled back first.
  if (gInterruptSignal != 0) quobrel_end_when_whole(128 + gInterruptSignal);
  gInterruptSignal = signal;
}

void CatchInterrupts() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnInterrupt;
  action.sa_flags = SA_RESTART;  // reads and writes go on; the run checks the flag
  sigemptyset(&action.sa_mask);
  for (int interrupt : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, interrupt);
  for (int interrupt : {SIGINT, SIGTERM, SIGHUP}) sigaction(interrupt, &action, nullptr);
}

// MemAvailable of /proc/meminfo, in bytes; the free pages where there is none.
static std::uint64_t SystemAvailable() {
  if (std::FILE* info = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kibibytes = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, info) != nullptr) {
      found = std::sscanf(line, "MemAvailable: %llu kB", &kibibytes) == 1;
    }
    std::fclose(info);
    if (found) return static_cast<std::uint64_t>(kibibytes) * 1024;
  }
  const long pages = sysconf(_SC_AVPHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

// What the address-space limit (ulimit -v) still leaves this process.
static std::uint64_t AddressSpaceLeft() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  unsigned long long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  const std::uint64_t used = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t cap = static_cast<std::uint64_t>(limit.rlim_cur);
  return cap > used ? cap - used : 0;
}

std::uint64_t AvailableMemory() { return std::min(SystemAvailable(), AddressSpaceLeft()); }

static std::uint64_t FileSize(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

PathIdentity IdentityOfStatus(const struct stat& status) {
  PathIdentity identity;
  identity.device = static_cast<std::uint64_t>(status.st_dev);
  identity.inode = static_cast<std::uint64_t>(status.st_ino);
  identity.known = true;
  return identity;
}

PathIdentity IdentityOfNamed(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? IdentityOfStatus(status) : PathIdentity();
}

// Whether two paths name one folder or file now (links followed).
static bool SameIdentityOfPaths(const std::string& a, const std::string& b) {
  return SameIdentity(IdentityOfNamed(a), IdentityOfNamed(b));
}

// The folder part of a path and its last name ("." for a bare name).
static void SplitPath(const std::string& path, std::string& folder, std::string& name) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.rfind('/');
  folder = slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : trimmed.substr(0, slash));
  name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

bool SameFileOrPlace(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const PathIdentity first = IdentityOfNamed(a), second = IdentityOfNamed(b);
  if (first.known && second.known) return SameIdentity(first, second);
  if (first.known != second.known) return false;
  // Neither exists yet: the same name in the same folder is the same file.
  std::string folderA, nameA, folderB, nameB;
  SplitPath(a, folderA, nameA);
  SplitPath(b, folderB, nameB);
  return nameA == nameB && SameIdentityOfPaths(folderA, folderB);
}

bool IsFolderOf(const std::string& folder, const std::string& path) {
  std::string parent, name;
  SplitPath(path, parent, name);
  return SameIdentityOfPaths(folder, parent);
}

bool IsStandardOutput(const std::string& path) {
  struct stat output;
  return fstat(STDOUT_FILENO, &output) == 0 && SameIdentity(IdentityOfNamed(path), IdentityOfStatus(output));
}

#endif

unsigned JobsThatFit(unsigned jobs, const std::vector<std::string>& paths) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(paths.size());
  for (const std::string& path : paths) sizes.push_back(FileSize(path) + kPerFileOverhead);
  std::sort(sizes.begin(), sizes.end(), std::greater<std::uint64_t>());
  const std::uint64_t budget = AvailableMemory();
  std::uint64_t taken = 0;
  unsigned fit = 0;
  while (fit < jobs && fit < sizes.size() && taken + sizes[fit] <= budget) taken += sizes[fit++];
  return fit == 0 ? 1 : fit;
}
