// SPDX-License-Identifier: MIT
// Temporaries and the steps an end of the process must not cut.
//
// Temporaries carry their creator's boot, process namespace and process in
// their names (CreatorTag); a run removes those whose creator is provably
// gone (CreatorIsGone: made during another boot, or by a process of this
// namespace that no longer exists or has ended). The
// temporaries of this process are listed in a fixed table that a signal
// handler may empty. A "whole step" (a rewrite in place, a temporary's
// creation until it is listed) is counted, so that an interrupt ends the
// process only once no step is under way.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <pthread.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "engine/file_services.h"
#include "engine/platform.h"
#include "engine/posix/posix_internal.h"

static constexpr std::size_t kTemporaryStemBytes = 64;
static constexpr char kTemporaryMark[] = ".quobrel-";

// back), and a temporary's creation until it is listed. The count of those
// under way, and a bit set once the process is to end: the last step to
// finish then ends it, and no new step begins.
static constexpr std::uint32_t kEndRequested = std::uint32_t{1} << 31;
static std::atomic<std::uint32_t> gWholeSteps{0};
static volatile sig_atomic_t gEndStatus = 0;

bool BeginWholeStep() {
  std::uint32_t seen = gWholeSteps.load();
  do {
    if ((seen & kEndRequested) != 0) {
      errno = EINTR;
      return false;
    }
  } while (!gWholeSteps.compare_exchange_weak(seen, seen + 1));
  return true;
}

void EndWholeStep() {
  if (gWholeSteps.fetch_sub(1) - 1 == kEndRequested) {
    RemoveLiveTemporaries();
    _exit(gEndStatus);
  }
}

void EndWhenWhole(int status) {
  gEndStatus = status;
  const std::uint32_t was = gWholeSteps.fetch_or(kEndRequested);
  RemoveLiveTemporaries();
  if ((was & ~kEndRequested) == 0) _exit(status);
}

// The temporaries this process has at this moment, for RemoveLiveTemporaries.
// A slot is free (0), being filled (1) or live (2).
static constexpr int kLiveSlots = 64;
struct LiveTemporary {
  std::atomic<int> state{0};
  int directory = -1;
  char name[NAME_MAX + 1] = {};
};
static LiveTemporary gLiveTemporaries[kLiveSlots];

static int RegisterLive(int directory, const std::string& name) {
  if (name.size() > NAME_MAX) return -1;
  for (int slot = 0; slot < kLiveSlots; ++slot) {
    int expected = 0;
    LiveTemporary& live = gLiveTemporaries[slot];
    if (!live.state.compare_exchange_strong(expected, 1)) continue;
    live.directory = directory;
    std::memcpy(live.name, name.c_str(), name.size() + 1);
    live.state.store(2);
    return slot;
  }
  return -1;  // a full table: the temporary is still removed on every failure
}

void UnregisterLive(int slot) {
  if (slot >= 0) gLiveTemporaries[slot].state.store(0);
}

void RemoveLiveTemporaries() {
  for (LiveTemporary& live : gLiveTemporaries) {
    if (live.state.load() == 2) (void)Files().Unlink(live.directory, live.name, 0);
  }
}

std::uint64_t MixBits(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

static std::string ReadSmallFile(const char* path) {
  char text[512];
  const int fd = OpenAt(AT_FDCWD, path, O_RDONLY);
  if (fd < 0) return std::string();
  const ssize_t got = Files().Read(fd, text, sizeof text);
  Files().Close(fd);
  return got > 0 ? std::string(text, static_cast<std::size_t>(got)) : std::string();
}

// Who makes temporaries: the boot (the first 12 hex digits of the kernel's
// boot id) and the process namespace, so that a name tells whether its
// creator can still be running. "0" where the system does not tell.
struct Creator {
  std::string boot, space;
};

static Creator MakeCreator() {
  Creator creator;
  for (char c : ReadSmallFile("/proc/sys/kernel/random/boot_id")) {
    if (std::isxdigit(static_cast<unsigned char>(c)) != 0 && creator.boot.size() < 12) creator.boot += c;
  }
  char link[64];
  const ssize_t got = Files().ReadLink("/proc/self/ns/pid", link, sizeof link - 1);
  for (ssize_t i = 0; i < got; ++i) {
    if (link[i] >= '0' && link[i] <= '9') creator.space += link[i];
  }
  if (creator.boot.empty()) creator.boot = "0";
  if (creator.space.empty()) creator.space = "0";
  return creator;
}

static const Creator& ThisCreator() {
  static const Creator creator = MakeCreator();
  return creator;
}

// The short stem of a destination's name that its temporaries carry, cut
// on a character boundary.
static std::string TemporaryStem(const std::string& base) {
  std::size_t stem = base.size() < kTemporaryStemBytes ? base.size() : kTemporaryStemBytes;
  while (stem > 0 && stem < base.size() && (static_cast<unsigned char>(base[stem]) & 0xC0u) == 0x80u) --stem;
  return base.substr(0, stem);
}

std::string CreatorTag() {
  const Creator& creator = ThisCreator();
  return creator.boot + "-" + creator.space + "-" + std::to_string(static_cast<long>(getpid()));
}

bool CreatorIsGone(const std::string& boot, const std::string& space, long pid) {
  const Creator& creator = ThisCreator();
  if (creator.boot != "0" && creator.boot != boot) return true;
  if (creator.space == "0" || creator.space != space || pid <= 0 || pid == static_cast<long>(getpid()) ||
      static_cast<long>(static_cast<pid_t>(pid)) != pid) {
    return false;
  }
  if (kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  // A process that has ended but was not waited for yet (a zombie) writes
  // nothing any more either.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  const std::string status = ReadSmallFile(path);
  const std::size_t end = status.rfind(')');
  return end != std::string::npos && end + 2 < status.size() &&
         (status[end + 2] == 'Z' || status[end + 2] == 'X');
}

// A name that is unlikely to exist yet: a dot, a short stem of the
// destination's name, the mark, the creator and a random tail:
// ".memo.wav.quobrel-BOOT-SPACE-PID-RANDOM".
std::string TemporaryName(const std::string& base, std::uint64_t seed) {
  char random[16];
  std::snprintf(random, sizeof random, "-%08llx", static_cast<unsigned long long>(seed & 0xFFFFFFFFull));
  return "." + TemporaryStem(base) + kTemporaryMark + CreatorTag() + random;
}

// True when name is a temporary whose creator is provably gone.
static bool IsStaleTemporary(const char* name) {
  if (name[0] != '.') return false;
  const char* mark = std::strstr(name, kTemporaryMark);
  if (mark == nullptr) return false;
  while (const char* later = std::strstr(mark + 1, kTemporaryMark)) mark = later;
  char boot[32], space[32];
  long pid = 0;
  unsigned long long random = 0;
  if (std::sscanf(mark + std::strlen(kTemporaryMark), "%31[0-9a-f]-%31[0-9]-%ld-%8llx", boot, space, &pid, &random) != 4) {
    return false;
  }
  return CreatorIsGone(boot, space, pid);
}

bool IsStaleTemporaryOf(const std::string& name, const std::string& base) {
  const std::string start = "." + TemporaryStem(base) + kTemporaryMark;
  return name.compare(0, start.size(), start) == 0 && IsStaleTemporary(name.c_str());
}

// Removes the stale temporaries of this user in the folder. Root's own are
// recognised by their names alone: a temporary of another user's file is
// given that user before its flush, and would otherwise outlive a killed
// run for good.
void RemoveStaleTemporaries(int directory) {
  std::vector<std::string> names;
  if (Files().ListDirectory(directory, names) != 0) return;
  const uid_t caller = geteuid();
  for (const std::string& name : names) {
    if (!IsStaleTemporary(name.c_str())) continue;
    struct stat status;
    if (Files().StatusAt(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
        (status.st_uid == caller || caller == 0)) {
      (void)Files().Unlink(directory, name.c_str(), 0);
    }
  }
}

// Creates a new temporary beside base in the folder and lists it as live.
int CreateTemporary(int directory, const std::string& base, mode_t mode, std::string& name, int& slot) {
  static unsigned counter = 0;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t seed = MixBits(static_cast<std::uint64_t>(now.tv_nsec) ^
                               (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
                               (static_cast<std::uint64_t>(getpid()) << 40) ^
                               reinterpret_cast<std::uintptr_t>(&name));
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    seed = MixBits(seed + __atomic_add_fetch(&counter, 1u, __ATOMIC_RELAXED));
    name = TemporaryName(base, seed);
    // An interrupt's handler, in this thread or another, must find the file
    // listed once it exists.
    const InterruptsHeld held;
    if (!BeginWholeStep()) return -1;
    const int fd = OpenAt(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    const int reason = errno;
    if (fd >= 0) slot = RegisterLive(directory, name);
    EndWholeStep();
    errno = reason;
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void RemoveTemporary(int directory, const std::string& name, int slot) {
  (void)Files().Unlink(directory, name.c_str(), 0);
  UnregisterLive(slot);
}
