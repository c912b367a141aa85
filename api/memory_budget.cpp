// SPDX-License-Identifier: MIT
// The memory budget read from the test seam, /proc/meminfo and the control
// group's files, each read with the C library and parsed here; a file that
// cannot be read or parsed gives no figure of its own.
#include "api/memory_budget.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A whole number at the start of text (after blanks); false when there is none.
bool ParseCount(const char* text, std::uint64_t& value) {
  while (*text == ' ' || *text == '\t') ++text;
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text, &end, 10);
  value = static_cast<std::uint64_t>(parsed);
  return end != text;
}

#if defined(__linux__) && !defined(__EMSCRIPTEN__)

constexpr char kCgroupRoot[] = "/sys/fs/cgroup";
constexpr std::uint64_t kKibibyte = 1024;

// The smaller of two figures, either of which may be missing.
void TakeSmaller(bool& known, std::uint64_t& value, std::uint64_t other) {
  value = known && value < other ? value : other;
  known = true;
}

// The first line of a small file, without its newline.
bool ReadFirstLine(const std::string& path, std::string& line) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  char buffer[4096];
  const bool got = std::fgets(buffer, sizeof buffer, file) != nullptr;
  std::fclose(file);
  if (!got) return false;
  line = buffer;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return true;
}

// MemAvailable + SwapFree, in bytes.
bool SystemAvailable(std::uint64_t& bytes) {
  std::FILE* info = std::fopen("/proc/meminfo", "r");
  if (info == nullptr) return false;
  bool haveAvailable = false;
  std::uint64_t available = 0, swapFree = 0;
  char line[256];
  while (std::fgets(line, sizeof line, info) != nullptr) {
    std::uint64_t kibibytes = 0;
    if (std::strncmp(line, "MemAvailable:", 13) == 0 && ParseCount(line + 13, kibibytes)) {
      available = kibibytes * kKibibyte;
      haveAvailable = true;
    } else if (std::strncmp(line, "SwapFree:", 9) == 0 && ParseCount(line + 9, kibibytes)) {
      swapFree = kibibytes * kKibibyte;
    }
  }
  std::fclose(info);
  bytes = available + swapFree;
  return haveAvailable;
}

// What the group in folder still allows: false where it sets no limit.
bool GroupLeft(const std::string& folder, std::uint64_t& left) {
  std::string most, current;
  std::uint64_t limit = 0, used = 0;
  if (!ReadFirstLine(folder + "/memory.max", most) || most == "max" || !ParseCount(most.c_str(), limit)) return false;
  if (!ReadFirstLine(folder + "/memory.current", current) || !ParseCount(current.c_str(), used)) used = 0;
  left = limit > used ? limit - used : 0;
  return true;
}

// The least that the process's cgroup v2 group, or any group above it,
// still allows: false where none sets a limit.
bool GroupsLeft(std::uint64_t& bytes) {
  std::FILE* groups = std::fopen("/proc/self/cgroup", "r");
  if (groups == nullptr) return false;
  std::string path;
  bool found = false;
  char line[4096];
  while (!found && std::fgets(line, sizeof line, groups) != nullptr) {
    if (std::strncmp(line, "0::", 3) != 0) continue;
    path = line + 3;
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    found = true;
  }
  std::fclose(groups);
  if (!found || path.empty() || path[0] != '/') return false;
  bool known = false;
  for (;;) {
    std::uint64_t left = 0;
    if (GroupLeft(kCgroupRoot + (path == "/" ? std::string() : path), left)) TakeSmaller(known, bytes, left);
    if (path == "/") break;
    const std::size_t slash = path.rfind('/');
    path = slash == 0 ? std::string("/") : path.substr(0, slash);
  }
  return known;
}

#endif

}  // namespace

MemoryBudget ReadMemoryBudget() {
  MemoryBudget budget;
  const char* seam = std::getenv(kTestMemoryVariable);
  std::uint64_t bytes = 0;
  if (seam != nullptr && ParseCount(seam, bytes)) {
    budget.known = true;
    budget.available = bytes;
    return budget;
  }
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
  if (SystemAvailable(bytes)) TakeSmaller(budget.known, budget.available, bytes);
  if (GroupsLeft(bytes)) TakeSmaller(budget.known, budget.available, bytes);
#endif
  return budget;
}
