// SPDX-License-Identifier: MIT
// File and path services on POSIX systems.
//
// Wide paths are Unicode code points and are converted to UTF-8 here, never
// through the host's locale. Every descriptor opened here is moved to 3 or
// above. Sources are opened without blocking and must be regular files.
//
// A regular destination is replaced by a temporary file in its folder that
// receives the whole image, takes over the old file's owner (where
// permitted), group, ACLs, extended attributes and permission bits (each
// step checked), is fsynced (bytes and all of that together), and is
// renamed over it; then the folder is fsynced.
// New bytes are written a stretch of 8 MiB at a time; the caller's prepare
// hook makes each stretch final just before it is written (the run scales
// its audio there), and each stretch's writeback to the device is started
// at once, so the device stores the first stretches while the later ones
// are computed and the flush that makes a replace final waits only for the
// last of them. A route that falls back to another writes again from the
// start and asks again for bytes already final.
// Where a rename cannot be used (the folder takes no new entry, other hard
// links, a mount point, another user's file in a sticky folder) the file is
// rewritten in place behind a rollback copy kept in the user's state folder:
// the copy is written and synced first, then the file, and only then is the
// copy removed; a run that finds a rollback copy puts the old content back
// before anything else. Interrupting signals are held off while the file
// itself is being rewritten, so only a crash or SIGKILL can cut that step.
// Character devices and FIFOs with a reader are written straight through,
// a stretch at a time as well.
//
// Symbolic links are followed as the kernel's fs.protected_symlinks rule
// allows: a link in a sticky world-writable folder is followed only when it
// belongs to the caller or to the folder's owner. The link stays and its
// target is replaced.
//
// Temporaries carry their creator's boot and process in their names; a run
// removes those whose creator is provably gone. The temporaries of this
// process are listed in a fixed table that a signal handler may empty.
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

// Larger single transfers are split: Linux moves at most about 2 GiB a call.
static constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;
// A rewrite in place and its rollback copy move this much a call.
static constexpr std::size_t kCopyChunk = std::size_t{256} << 10;
// A file's new bytes are handed to the device's writeback this much at a
// time, so that the final flush finds most of them written already.
static constexpr std::uint64_t kWritebackStretch = std::uint64_t{8} << 20;
static constexpr int kMaxSymlinkHops = 40;
static constexpr std::size_t kTemporaryStemBytes = 64;
static constexpr int kTemporaryNameAttempts = 64;
static constexpr int kLockAttempts = 16;
// The old file a recorder appended to is kept as NAME plus this and a number.
static constexpr char kAppendedMark[] = ".quobrel-appended-";
static constexpr int kAppendedNameAttempts = 1000;
static constexpr int kAppendedCopyRounds = 8;
static constexpr char kTemporaryMark[] = ".quobrel-";

static void AppendUtf8(std::string& out, std::uint32_t codePoint) {
  if (codePoint < 0x80u) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800u) {
    out += static_cast<char>(0xC0u | (codePoint >> 6));
    out += static_cast<char>(0x80u | (codePoint & 0x3Fu));
  } else if (codePoint < 0x10000u) {
    out += static_cast<char>(0xE0u | (codePoint >> 12));
    out += static_cast<char>(0x80u | ((codePoint >> 6) & 0x3Fu));
    out += static_cast<char>(0x80u | (codePoint & 0x3Fu));
  } else {
    out += static_cast<char>(0xF0u | (codePoint >> 18));
    out += static_cast<char>(0x80u | ((codePoint >> 12) & 0x3Fu));
    out += static_cast<char>(0x80u | ((codePoint >> 6) & 0x3Fu));
    out += static_cast<char>(0x80u | (codePoint & 0x3Fu));
  }
}

std::string ConvertToMultibyte(const wchar_t* path) {
  std::string out;
  if (path == nullptr) return out;
  for (const wchar_t* at = path; *at != L'\0'; ++at) {
    const std::uint32_t codePoint = static_cast<std::uint32_t>(*at);
    // Surrogates and values past U+10FFFF are no characters: the conversion
    // fails as a whole and leaves an empty path.
    if (codePoint > 0x10FFFFu || (codePoint >= 0xD800u && codePoint <= 0xDFFFu)) return std::string();
    AppendUtf8(out, codePoint);
  }
  return out;
}

NativePath ConvertToNativePath(const wchar_t* path) { return ConvertToMultibyte(path); }

// ---- Descriptors ----------------------------------------------------------

// Moves a new descriptor that landed on 0, 1 or 2 (a host closed one) to 3 or
// above, so that no line printed later can reach the file.
static int KeepAbove(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
#if defined(__EMSCRIPTEN__)
  // WebAssembly builds have no true dup: their runtime opens the path again
  // with the first open's flags, and under node puts the copy at exactly 3,
  // over whatever descriptor is there. The file is refused instead, as a
  // move finding no free descriptor above 2 would refuse it.
  Files().Close(fd);
  errno = EMFILE;
  return -1;
#else
  const int moved = Files().Control(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int reason = errno;
  Files().Close(fd);
  if (moved < 0) errno = reason;
  return moved;
#endif
}

static int OpenAt(int directory, const char* path, int flags, mode_t mode = 0) {
  return KeepAbove(Files().Open(directory, path, flags | O_CLOEXEC | O_NOCTTY, mode));
}

// Closes fd and fails with errno set to reason.
static bool CloseKeepingReason(int fd, int reason) {
  if (fd >= 0) Files().Close(fd);
  errno = reason;
  return false;
}

#if defined(MADV_HUGEPAGE)
static constexpr std::size_t kHugePage = std::size_t{2} << 20;
#endif

std::uint8_t* AllocateImage(std::uint64_t length) {
  if (length > SIZE_MAX) return nullptr;
  const std::size_t size = static_cast<std::size_t>(length);
#if defined(MADV_HUGEPAGE)
  if (size >= 2 * kHugePage) {
    void* memory = nullptr;
    if (posix_memalign(&memory, kHugePage, size) != 0) return nullptr;
    (void)madvise(memory, size, MADV_HUGEPAGE);  // a hint; without it the pages are small
    return static_cast<std::uint8_t*>(memory);
  }
#endif
  return static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
}

void ReleaseImage(std::uint8_t* bytes) { std::free(bytes); }

// ---- Sources --------------------------------------------------------------

static int Descriptor(const SourceFile& file) { return static_cast<int>(file.handle); }

static FileIdentity IdentityOf(const struct stat& status) {
  FileIdentity identity;
  identity.device = static_cast<std::uint64_t>(status.st_dev);
  identity.inode = static_cast<std::uint64_t>(status.st_ino);
  identity.size = static_cast<std::uint64_t>(status.st_size);
  identity.modifiedSeconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
  identity.modifiedNanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec);
  identity.known = true;
  return identity;
}

static bool SameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool OpenSource(const NativePath& path, SourceFile& file) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused just below.
  const int fd = OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat status;
  if (Files().Status(fd, &status) != 0) return CloseKeepingReason(fd, errno);
  if (!S_ISREG(status.st_mode)) {
    return CloseKeepingReason(fd, S_ISDIR(status.st_mode) ? EISDIR : 0);  // a FIFO or device gives none
  }
  file.handle = fd;
  file.identity = IdentityOf(status);
  return true;
}

bool MeasureSource(SourceFile& file, std::uint64_t& length) {
  const off_t end = Files().Seek(Descriptor(file), 0, SEEK_END);
  if (end < 0) return false;
  length = static_cast<std::uint64_t>(end);
  return true;
}

bool ReadSource(SourceFile& file, std::uint8_t* bytes, std::uint64_t length) {
  return ReadSourceAt(file, 0, bytes, length);
}

// A seek and plain reads (not pread), so that every read of a source is the
// same system call.
bool ReadSourceAt(SourceFile& file, std::uint64_t offset, std::uint8_t* bytes, std::uint64_t length) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
      Files().Seek(Descriptor(file), static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) {
    return false;
  }
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint64_t left = length - done;
    const std::size_t chunk = left < kMaxTransfer ? static_cast<std::size_t>(left) : kMaxTransfer;
    const ssize_t got = Files().Read(Descriptor(file), bytes + done, chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // an error, or the file shrank
    done += static_cast<std::uint64_t>(got);
  }
  return true;
}

void CloseSource(SourceFile& file) {
  if (file.handle >= 0) Files().Close(Descriptor(file));
  file.handle = -1;
}

std::size_t ReadSourceAttribute(SourceFile& file, const char* name, std::uint8_t* out, std::size_t capacity) {
#if defined(__EMSCRIPTEN__)
  (void)file, (void)name, (void)out, (void)capacity;
  return 0;
#else
  const ssize_t got = Files().GetAttribute(Descriptor(file), name, out, capacity);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
#endif
}

bool IdentityOfPath(const NativePath& path, FileIdentity& identity, bool& regular) {
  struct stat status;
  if (path.empty() || Files().StatusAt(AT_FDCWD, path.c_str(), &status, 0) != 0) return false;
  identity = IdentityOf(status);
  regular = S_ISREG(status.st_mode);
  return true;
}

// True when the source is still the file it was when it was opened.
static bool SourceUnchanged(const ReplaceRequest& request) {
  if (request.source == nullptr || !request.sourceIdentity.known) return true;
  struct stat now;
  if (Files().StatusAt(AT_FDCWD, request.source->c_str(), &now, 0) != 0) return false;
  const FileIdentity seen = IdentityOf(now);
  const FileIdentity& was = request.sourceIdentity;
  return seen.device == was.device && seen.inode == was.inode && seen.size == was.size &&
         seen.modifiedSeconds == was.modifiedSeconds && seen.modifiedNanoseconds == was.modifiedNanoseconds;
}

// ---- The run's lock -------------------------------------------------------

void LockFile(const NativePath& path, FileLock& lock) {
  lock.handle = -1;
  if (path.empty()) return;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    // Only regular files are opened for the lock: opening a device can
    // have effects of its own.
    struct stat named;
    if (Files().StatusAt(AT_FDCWD, path.c_str(), &named, 0) != 0 || !S_ISREG(named.st_mode)) return;
    const int fd = OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return;
    struct stat held;
    if (Files().Status(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      Files().Close(fd);
      return;
    }
    // flock belongs to the open file, not to the process: runs in two
    // threads of one host exclude each other as two processes do.
    int locked;
    while ((locked = Files().Lock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat now;
    if (locked == 0 && Files().StatusAt(AT_FDCWD, path.c_str(), &now, 0) == 0 && SameInode(now, held)) {
      lock.handle = fd;
      return;
    }
    Files().Close(fd);
    if (locked != 0) return;
    // The run that held the lock replaced the file: lock the new one.
  }
}

void UnlockFile(FileLock& lock) {
  if (lock.handle >= 0) Files().Close(static_cast<int>(lock.handle));
  lock.handle = -1;
}

// ---- Temporaries ----------------------------------------------------------

// Holds off the interrupting signals (in this thread) while it lives: a
// handler then runs only once the step is complete.
class InterruptsHeld {
 public:
  InterruptsHeld() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (int interrupt : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&interrupts, interrupt);
    pthread_sigmask(SIG_BLOCK, &interrupts, &previous_);
  }
  ~InterruptsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t previous_;
};

// The steps an end of the process must not cut: a rewrite in place, from
// its first write until its rollback copy is gone (or the old content is
// back), and a temporary's creation until it is listed. The count of those
// under way, and a bit set once the process is to end: the last step to
// finish then ends it, and no new step begins.
static constexpr std::uint32_t kEndRequested = std::uint32_t{1} << 31;
static std::atomic<std::uint32_t> gWholeSteps{0};
static volatile sig_atomic_t gEndStatus = 0;

static bool BeginWholeStep() {
  std::uint32_t seen = gWholeSteps.load();
  do {
    if ((seen & kEndRequested) != 0) {
      errno = EINTR;
      return false;
    }
  } while (!gWholeSteps.compare_exchange_weak(seen, seen + 1));
  return true;
}

static void EndWholeStep() {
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

static void UnregisterLive(int slot) {
  if (slot >= 0) gLiveTemporaries[slot].state.store(0);
}

void RemoveLiveTemporaries() {
  for (LiveTemporary& live : gLiveTemporaries) {
    if (live.state.load() == 2) (void)Files().Unlink(live.directory, live.name, 0);
  }
}

static std::uint64_t MixBits(std::uint64_t x) {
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

// A name that is unlikely to exist yet: a dot, a short stem of the
// destination's name (cut on a character boundary), the mark, the creator
// and a random tail: ".memo.wav.quobrel-BOOT-SPACE-PID-RANDOM".
static std::string TemporaryName(const std::string& base, std::uint64_t seed) {
  std::size_t stem = base.size() < kTemporaryStemBytes ? base.size() : kTemporaryStemBytes;
  while (stem > 0 && stem < base.size() && (static_cast<unsigned char>(base[stem]) & 0xC0u) == 0x80u) --stem;
  const Creator& creator = ThisCreator();
  char tail[96];
  std::snprintf(tail, sizeof tail, "%s%s-%s-%ld-%08llx", kTemporaryMark, creator.boot.c_str(), creator.space.c_str(),
                static_cast<long>(getpid()), static_cast<unsigned long long>(seed & 0xFFFFFFFFull));
  return "." + base.substr(0, stem) + tail;
}

// True when name is a temporary whose creator is provably gone: made during
// another boot, or by a process of this namespace that no longer exists.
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
  const Creator& creator = ThisCreator();
  if (creator.boot != "0" && creator.boot != boot) return true;
  if (creator.space == "0" || creator.space != space || pid <= 0 || pid == static_cast<long>(getpid())) return false;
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

// Removes the stale temporaries of this user in the folder. Root's own are
// recognised by their names alone: a temporary of another user's file is
// given that user before its flush, and would otherwise outlive a killed
// run for good.
static void RemoveStaleTemporaries(int directory) {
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
static int CreateTemporary(int directory, const std::string& base, mode_t mode, std::string& name, int& slot) {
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

static void RemoveTemporary(int directory, const std::string& name, int slot) {
  (void)Files().Unlink(directory, name.c_str(), 0);
  UnregisterLive(slot);
}

// ---- Transfers ------------------------------------------------------------

static bool WriteAll(int fd, const std::uint8_t* bytes, std::uint64_t length) {
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint64_t left = length - done;
    const std::size_t chunk = left < kMaxTransfer ? static_cast<std::size_t>(left) : kMaxTransfer;
    const ssize_t put = Files().Write(fd, bytes + done, chunk);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::uint64_t>(put);
  }
  return true;
}

// The new content of a destination: its pieces one after the other, and
// the caller's hook that makes their bytes final (null: final already).
struct Content {
  const WritePiece* pieces;
  std::size_t count;
  std::uint64_t length;
  void (*prepare)(void* context, std::size_t piece, std::uint64_t through);
  void* prepareContext;
};

// Starts the device's writeback of bytes already written to a regular file,
// without waiting for it; the fsync that follows is the only wait. Where the
// system or the file system has no such call it is a no-op; a failure of the
// device itself (EIO, ENOSPC) fails the write.
static bool StartWriteback(int fd, std::uint64_t offset, std::uint64_t length) {
  if (Files().StartWriteback(fd, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0) return true;
  return errno == EINVAL || errno == ENOSYS || errno == ESPIPE || errno == EOPNOTSUPP;
}

// Gives a new, empty regular file its final length before its pieces are
// written, where that saves work: the in-memory file system of WebAssembly
// builds grows a file by an eighth at a time, copying all of it each time;
// sized once, every piece lands in place. Elsewhere nothing.
static bool SizeNewFile(int fd, const Content& content) {
#if defined(__EMSCRIPTEN__)
  if (content.length > static_cast<std::uint64_t>(INT64_MAX)) {
    errno = EFBIG;
    return false;
  }
  return Files().Truncate(fd, static_cast<off_t>(content.length)) == 0;
#else
  (void)fd;
  (void)content;
  return true;
#endif
}

// Writes length bytes at offset, in chunks of kCopyChunk.
static bool WriteAllAt(int fd, const std::uint8_t* bytes, std::uint64_t length, std::uint64_t offset) {
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint64_t left = length - done;
    const std::size_t chunk = left < kCopyChunk ? static_cast<std::size_t>(left) : kCopyChunk;
    const ssize_t put = Files().WriteAt(fd, bytes + done, chunk, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::uint64_t>(put);
  }
  return true;
}

// Writes bytes [from, to) of content, each piece's part made final first:
// sequentially from the descriptor's position, or each byte at its own
// offset (positioned).
static bool WriteRange(int fd, const Content& content, std::uint64_t from, std::uint64_t to, bool positioned) {
  std::uint64_t pieceStart = 0;
  for (std::size_t i = 0; i < content.count && pieceStart < to; ++i) {
    const WritePiece& piece = content.pieces[i];
    const std::uint64_t pieceEnd = pieceStart + piece.length;
    const std::uint64_t first = from > pieceStart ? from : pieceStart;
    const std::uint64_t last = to < pieceEnd ? to : pieceEnd;
    if (first < last) {
      if (content.prepare != nullptr) content.prepare(content.prepareContext, i, last - pieceStart);
      const std::uint8_t* bytes = piece.bytes + (first - pieceStart);
      const bool put = positioned ? WriteAllAt(fd, bytes, last - first, first) : WriteAll(fd, bytes, last - first);
      if (!put) return false;
    }
    pieceStart = pieceEnd;
  }
  return true;
}

enum Writeback { kNoWriteback, kStartWriteback };

// Writes the whole new content from the start, a stretch at a time, each
// stretch made final just before it is written; for a regular file the
// writeback of each stretch starts as soon as it is written.
static bool WriteStreamed(int fd, const Content& content, bool positioned, Writeback writeback) {
  for (std::uint64_t from = 0; from < content.length; from += kWritebackStretch) {
    const std::uint64_t left = content.length - from;
    const std::uint64_t to = from + (left < kWritebackStretch ? left : kWritebackStretch);
    if (!WriteRange(fd, content, from, to, positioned)) return false;
    if (writeback == kStartWriteback && !StartWriteback(fd, from, to - from)) return false;
  }
  return true;
}

// Copies length bytes from one file to another, each from its own offset,
// through a small buffer of its own, starting the writeback of the copied
// bytes a stretch at a time.
static bool CopyBytes(int from, std::uint64_t fromOffset, int to, std::uint64_t toOffset, std::uint64_t length) {
  std::uint8_t* buffer = static_cast<std::uint8_t*>(std::malloc(kCopyChunk));
  if (buffer == nullptr) {
    errno = ENOMEM;
    return false;
  }
  std::uint64_t done = 0;
  std::uint64_t handed = 0;  // copied bytes whose writeback has started
  bool ok = true;
  while (ok && done < length) {
    const std::uint64_t left = length - done;
    const std::size_t chunk = left < kCopyChunk ? static_cast<std::size_t>(left) : kCopyChunk;
    const ssize_t got = Files().ReadAt(from, buffer, chunk, static_cast<off_t>(fromOffset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = 0;  // shorter than it should be
      ok = false;
    } else {
      ok = WriteAllAt(to, buffer, static_cast<std::uint64_t>(got), toOffset + done);
      done += static_cast<std::uint64_t>(got);
      if (ok && (done - handed >= kWritebackStretch || done == length)) {
        ok = StartWriteback(to, toOffset + handed, done - handed);
        handed = done;
      }
    }
  }
  const int reason = errno;
  std::free(buffer);
  errno = reason;
  return ok;
}

// Flushes a folder's entries to the device where the file system can.
static bool SyncDirectory(int directory) { return Files().Sync(directory) == 0 || errno == EINVAL; }

// The same for the folder at path.
static bool SyncFolderAt(const std::string& path) {
  const int folder = OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
  if (folder < 0) return false;
  const bool synced = SyncDirectory(folder);
  const int reason = errno;
  Files().Close(folder);
  errno = reason;
  return synced;
}

// ---- Rollback copies ------------------------------------------------------

// A rollback copy is a head, then (since the second form) a hash of each
// kRollbackBlock bytes of the new content, then the file's old bytes. The
// head names the file by what survives a remount: its file system's own id
// (f_fsid), inode, owner and birth time. The first form named it by st_dev
// and held no hashes; copies of it are still found (under DEV-INODE names)
// and applied as before.
//
// A copy is applied only to the content it was made to undo: every block of
// the file must be either its old content (in the copy) or its new one (by
// its hash); after a power cut, blocks land in any order, torn at pages, so
// a block is the page a cut can tear at. A file that has since changed in
// any other way (a new take copied over it) keeps its content, and the copy
// is kept for its owner to look at.
static constexpr std::uint64_t kRollbackBlock = 4096;
static constexpr char kRollbackMagicFirst[16] = "quobrel-rollbk1";
static constexpr char kRollbackMagic[16] = "quobrel-rollbk2";

struct RollbackHeadFirst {
  char magic[16];
  std::uint64_t device, inode, owner, length;
  std::int64_t bornSeconds, bornNanoseconds;  // 0, 0 where the file system keeps no birth time
};

struct RollbackHead {
  char magic[16];
  std::uint64_t fileSystem, inode, owner, length;
  std::int64_t bornSeconds, bornNanoseconds;
  std::uint64_t newLength;  // the new content's length: its hashes follow the head
};

// A rollback copy as read back: its head, the new content's hashes, and
// where the old bytes start in it.
struct RollbackRecord {
  RollbackHead head;
  std::vector<std::uint64_t> hashes;
  std::uint64_t oldAt = 0;
  bool first = false;  // the first form: no hashes, named by st_dev
};

static std::uint64_t BlockCount(std::uint64_t length) { return (length + kRollbackBlock - 1) / kRollbackBlock; }

// FNV-1a over a block: a change of content, not an attack, is what it finds.
static std::uint64_t HashBlock(const std::uint8_t* bytes, std::size_t length) {
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (std::size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 0x100000001B3ull;
  return hash;
}

static void BirthOf(int fd, std::int64_t& seconds, std::int64_t& nanoseconds) {
  if (Files().Birth(fd, seconds, nanoseconds) != 0) seconds = nanoseconds = 0;
}

static std::uint64_t FileSystemOf(int fd) {
  std::uint64_t id = 0;
  if (Files().FileSystemId(fd, id) != 0) id = 0;
  return id;
}

static RollbackHead HeadFor(int fd, const struct stat& status) {
  RollbackHead head;
  std::memset(&head, 0, sizeof head);
  std::memcpy(head.magic, kRollbackMagic, sizeof head.magic);
  head.fileSystem = FileSystemOf(fd);
  head.inode = static_cast<std::uint64_t>(status.st_ino);
  head.owner = static_cast<std::uint64_t>(status.st_uid);
  head.length = static_cast<std::uint64_t>(status.st_size);
  BirthOf(fd, head.bornSeconds, head.bornNanoseconds);
  return head;
}

static bool SameBirth(std::int64_t seconds, std::int64_t nanoseconds, const RollbackHead& file) {
  const bool bothBorn = (seconds | nanoseconds) != 0 && (file.bornSeconds | file.bornNanoseconds) != 0;
  return !bothBorn || (seconds == file.bornSeconds && nanoseconds == file.bornNanoseconds);
}

// True when the rollback copy was made for this very file (file: the head
// the file would get now; device: its st_dev, for the first form).
static bool RecordMatches(const RollbackRecord& record, const RollbackHead& file, std::uint64_t device) {
  if (record.first) {
    RollbackHeadFirst first;
    std::memcpy(&first, &record.head, sizeof first);
    return first.device == device && first.inode == file.inode && first.owner == file.owner &&
           SameBirth(first.bornSeconds, first.bornNanoseconds, file);
  }
  const RollbackHead& head = record.head;
  return head.fileSystem == file.fileSystem && head.inode == file.inode && head.owner == file.owner &&
         SameBirth(head.bornSeconds, head.bornNanoseconds, file);
}

// The copy's names: the second form's from the file system's id, the
// first's from st_dev.
static std::string RollbackName(int fd, const struct stat& status) {
  char name[80];
  std::snprintf(name, sizeof name, "fs%llx-%llx.rollback", static_cast<unsigned long long>(FileSystemOf(fd)),
                static_cast<unsigned long long>(status.st_ino));
  return name;
}

static std::string FirstRollbackName(const struct stat& status) {
  char name[64];
  std::snprintf(name, sizeof name, "%llx-%llx.rollback", static_cast<unsigned long long>(status.st_dev),
                static_cast<unsigned long long>(status.st_ino));
  return name;
}

// The folder for rollback copies: $XDG_STATE_HOME/quobrel, else
// ~/.local/state/quobrel, else a folder of this user's own in /var/tmp (which,
// unlike /tmp, survives a reboot). It must belong to the caller and be
// writable by nobody else. Created (0700) when asked.
static int OpenStateFolder(bool create) {
  std::string path;
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  if (state != nullptr && state[0] == '/') {
    path = std::string(state) + "/quobrel";
  } else if (home != nullptr && home[0] == '/') {
    path = std::string(home) + "/.local/state/quobrel";
  } else {
    path = "/var/tmp/quobrel-" + std::to_string(static_cast<unsigned long>(geteuid()));
  }
  if (create) {
    // A folder made here is on the device only once its parent is synced:
    // without that, a power cut could take the folder and the rollback copy
    // in it while the file's rewrite survives. The state folder's parent is
    // synced even when the folder was there (made by a run that was killed
    // before its sync).
    std::string parent = "/";
    for (std::size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
      const std::string part = slash == std::string::npos ? path : path.substr(0, slash);
      const bool made = Files().MakeDirectory(AT_FDCWD, part.c_str(), 0700) == 0;
      if (!made && errno != EEXIST) return -1;
      if ((made || slash == std::string::npos) && !SyncFolderAt(parent)) return -1;
      if (slash == std::string::npos) break;
      parent = part;
    }
  }
  const int fd = OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat status;
  if (Files().Status(fd, &status) != 0 || status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    CloseKeepingReason(fd, EPERM);
    return -1;
  }
  return fd;
}

static bool ReadExactlyAt(int fd, void* bytes, std::size_t length, off_t offset) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = Files().ReadAt(fd, static_cast<char*>(bytes) + done, length - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Reads a rollback copy's head and hashes; false when it holds no head of
// either form. Whether the copy is whole goes to whole.
static bool ReadRecord(int journal, std::uint64_t size, RollbackRecord& record, bool& whole) {
  whole = false;
  char magic[16];
  if (!ReadExactlyAt(journal, magic, sizeof magic, 0)) return false;
  std::memset(&record.head, 0, sizeof record.head);
  if (std::memcmp(magic, kRollbackMagicFirst, sizeof magic) == 0) {
    static_assert(sizeof(RollbackHeadFirst) <= sizeof(RollbackHead), "the first head fits in the second");
    RollbackHeadFirst first;
    if (!ReadExactlyAt(journal, &first, sizeof first, 0)) return false;
    std::memcpy(&record.head, &first, sizeof first);
    record.first = true;
    record.oldAt = sizeof first;
    whole = size == record.oldAt + first.length;
    return true;
  }
  if (std::memcmp(magic, kRollbackMagic, sizeof magic) != 0 || !ReadExactlyAt(journal, &record.head, sizeof record.head, 0)) {
    return false;
  }
  const std::uint64_t blocks = BlockCount(record.head.newLength);
  if (blocks > (size - sizeof record.head) / sizeof(std::uint64_t)) return true;
  record.hashes.resize(static_cast<std::size_t>(blocks));
  if (blocks > 0 &&
      !ReadExactlyAt(journal, record.hashes.data(), record.hashes.size() * sizeof(std::uint64_t), sizeof record.head)) {
    return true;
  }
  record.oldAt = sizeof record.head + blocks * sizeof(std::uint64_t);
  whole = size == record.oldAt + record.head.length;
  return true;
}

// Whether every block of the file (length bytes) is its old content (in the
// copy) or its new one (by the copy's hash). The blocks are cut at the new
// content's end as well, so that the old bytes past a new end not yet cut
// off count as old.
static bool FileIsOldOrNew(int journal, const RollbackRecord& record, int file, std::uint64_t length) {
  const std::uint64_t oldLength = record.head.length, newLength = record.head.newLength;
  const std::uint64_t shortest = oldLength < newLength ? oldLength : newLength;
  if (length < shortest || length > (oldLength > newLength ? oldLength : newLength)) return false;
  std::vector<std::uint8_t> here(kRollbackBlock), old(kRollbackBlock);
  for (std::uint64_t at = 0; at < length;) {
    std::uint64_t to = (at / kRollbackBlock + 1) * kRollbackBlock;
    for (std::uint64_t end : {length, newLength}) {
      if (end > at && end < to) to = end;
    }
    const std::size_t size = static_cast<std::size_t>(to - at);
    if (!ReadExactlyAt(file, here.data(), size, static_cast<off_t>(at))) return false;
    const std::uint64_t block = at / kRollbackBlock;
    const std::uint64_t blockEnd = std::min<std::uint64_t>((block + 1) * kRollbackBlock, newLength);
    const bool isNew = at % kRollbackBlock == 0 && to == blockEnd && block < record.hashes.size() &&
                       HashBlock(here.data(), size) == record.hashes[static_cast<std::size_t>(block)];
    const bool isOld = !isNew && to <= oldLength &&
                       ReadExactlyAt(journal, old.data(), size, static_cast<off_t>(record.oldAt + at)) &&
                       std::memcmp(here.data(), old.data(), size) == 0;
    if (!isNew && !isOld) return false;
    at = to;
  }
  return true;
}

// Puts the rollback copy's bytes back into file (open for writing, already
// checked to be the copy's file), syncs it, and only then removes the copy.
static bool ApplyRollback(int state, const std::string& name, int journal, std::uint64_t oldAt, int file,
                          std::uint64_t length) {
  if (!CopyBytes(journal, oldAt, file, 0, length)) return false;
  if (Files().Truncate(file, static_cast<off_t>(length)) != 0 || Files().Sync(file) != 0) return false;
  if (Files().Unlink(state, name.c_str(), 0) != 0) return false;
  (void)SyncDirectory(state);
  return true;
}

// Opens the rollback copy of the file (fd, status) in the state folder,
// under either form's name, and tells its name; -1 when there is none
// (errno ENOENT) or it cannot be opened.
static int OpenRollbackCopy(int state, int fd, const struct stat& status, std::string& name) {
  for (const std::string& each : {RollbackName(fd, status), FirstRollbackName(status)}) {
    name = each;
    const int journal = OpenAt(state, name.c_str(), O_RDONLY | O_NOFOLLOW);
    if (journal >= 0 || errno != ENOENT) return journal;
  }
  return -1;
}

bool RecoverInterruptedRewrite(const NativePath& path) {
  struct stat status;
  if (path.empty() || Files().StatusAt(AT_FDCWD, path.c_str(), &status, 0) != 0 || !S_ISREG(status.st_mode)) return true;
  const int state = OpenStateFolder(false);
  if (state < 0) return true;  // no state folder: no rollback copy either
  const int file = OpenAt(AT_FDCWD, path.c_str(), O_RDWR | O_NONBLOCK);
  struct stat fileStatus;
  if (file < 0 || Files().Status(file, &fileStatus) != 0 || !SameInode(fileStatus, status)) {
    // A file this caller cannot write has no rollback copy of its own.
    const bool none = file < 0 && (errno == EACCES || errno == EPERM || errno == EROFS);
    if (file >= 0) Files().Close(file);
    Files().Close(state);
    if (!none) errno = EAGAIN;
    return none;
  }
  std::string name;
  const int journal = OpenRollbackCopy(state, file, fileStatus, name);
  if (journal < 0) {
    const bool none = errno == ENOENT;
    Files().Close(file);
    return CloseKeepingReason(state, errno) || none;
  }
  bool ok = false;
  RollbackRecord record;
  struct stat journalStatus;
  bool whole = false;
  if (Files().Status(journal, &journalStatus) == 0 && S_ISREG(journalStatus.st_mode) &&
      journalStatus.st_uid == geteuid() &&
      ReadRecord(journal, static_cast<std::uint64_t>(journalStatus.st_size), record, whole)) {
    if (!RecordMatches(record, HeadFor(file, fileStatus), static_cast<std::uint64_t>(fileStatus.st_dev))) {
      ok = true;  // the copy of an earlier file that had this inode: this file is not touched
    } else if (whole && record.first) {
      ok = ApplyRollback(state, name, journal, record.oldAt, file, record.head.length);
    } else if (whole &&
               FileIsOldOrNew(journal, record, file, static_cast<std::uint64_t>(fileStatus.st_size))) {
      ok = ApplyRollback(state, name, journal, record.oldAt, file, record.head.length);
    }
  }
  Files().Close(file);
  Files().Close(journal);
  Files().Close(state);
  if (!ok) errno = EAGAIN;  // the rollback copy is there and could not be applied
  return ok;
}

bool RollbackPending(const NativePath& path) {
  struct stat status;
  if (path.empty() || Files().StatusAt(AT_FDCWD, path.c_str(), &status, 0) != 0 || !S_ISREG(status.st_mode)) return false;
  const int state = OpenStateFolder(false);
  if (state < 0) return false;
  const int file = OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK);
  struct stat copy;
  const bool pending =
      (file >= 0 && Files().StatusAt(state, RollbackName(file, status).c_str(), &copy, AT_SYMLINK_NOFOLLOW) == 0) ||
      Files().StatusAt(state, FirstRollbackName(status).c_str(), &copy, AT_SYMLINK_NOFOLLOW) == 0;
  if (file >= 0) Files().Close(file);
  Files().Close(state);
  return pending;
}

// Gives the new content the request's attribute (set, or removed when it has
// no value), before the content is synced. A file system without
// attributes only leaves it unwritten.
static void ApplyRequestedAttribute(int fd, ReplaceRequest& request) {
  request.attributeWritten = false;
#if defined(__EMSCRIPTEN__)
  (void)fd;
#else
  if (request.attributeName == nullptr) return;
  if (request.attributeValue == nullptr) {
    (void)Files().RemoveAttribute(fd, request.attributeName);
    return;
  }
  request.attributeWritten =
      Files().SetAttribute(fd, request.attributeName, request.attributeValue, request.attributeLength, 0) == 0;
#endif
}

// Copies size bytes of the content from offset at into out, across its
// pieces (their bytes final already).
static void GatherContent(const Content& content, std::uint64_t at, std::uint64_t size, std::uint8_t* out) {
  std::uint64_t pieceStart = 0, filled = 0;
  for (std::size_t i = 0; i < content.count && filled < size; ++i) {
    const WritePiece& piece = content.pieces[i];
    const std::uint64_t from = at + filled;
    if (from < pieceStart + piece.length) {
      const std::uint64_t take = std::min<std::uint64_t>(size - filled, pieceStart + piece.length - from);
      std::memcpy(out + filled, piece.bytes + (from - pieceStart), static_cast<std::size_t>(take));
      filled += take;
    }
    pieceStart += piece.length;
  }
}

// The hash of each block of the new content, its bytes all made final
// first (a rewrite in place gives up writing a stretch while the next is
// computed: its copy must know the new content before the first write).
static std::vector<std::uint64_t> HashNewBlocks(const Content& content) {
  for (std::size_t i = 0; i < content.count; ++i) {
    if (content.prepare != nullptr && content.pieces[i].length > 0) {
      content.prepare(content.prepareContext, i, content.pieces[i].length);
    }
  }
  std::vector<std::uint64_t> hashes(static_cast<std::size_t>(BlockCount(content.length)));
  std::vector<std::uint8_t> block(kRollbackBlock);
  std::uint64_t at = 0;
  for (std::uint64_t& hash : hashes) {
    const std::uint64_t size = std::min<std::uint64_t>(kRollbackBlock, content.length - at);
    GatherContent(content, at, size, block.data());
    hash = HashBlock(block.data(), static_cast<std::size_t>(size));
    at += size;
  }
  return hashes;
}

// Writes bytes from to to of the content (final already; from on a block
// boundary) into the file at their offsets, in writes that start on block
// boundaries, so that a page a power cut tears is one block of the copy's
// hashes, never a mix of two writes; each stretch's writeback starts at
// once.
static bool WriteInBlocks(int fd, const Content& content, std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint8_t> buffer(kCopyChunk);
  static_assert(kCopyChunk % kRollbackBlock == 0, "writes start on block boundaries");
  std::uint64_t handed = from;
  for (std::uint64_t at = from; at < to;) {
    const std::uint64_t size = std::min<std::uint64_t>(kCopyChunk, to - at);
    GatherContent(content, at, size, buffer.data());
    if (!WriteAllAt(fd, buffer.data(), size, at)) return false;
    at += size;
    if (at - handed >= kWritebackStretch || at == to) {
      if (!StartWriteback(fd, handed, at - handed)) return false;
      handed = at;
    }
  }
  return true;
}

// Whether the file (through the run's own descriptor) no longer has the
// length it should: a recorder appended to it, or it cannot be looked at.
static bool LengthIsNot(int fd, std::uint64_t length) {
  struct stat now;
  return Files().Status(fd, &now) != 0 || static_cast<std::uint64_t>(now.st_size) != length;
}

// Writes the new content over the file's old bytes (length old), never
// over a byte a recorder appended: the length is looked at just before the
// first write, again just before the write that reaches the old end (from
// its last whole block on) or the cut to a shorter end, and once the new
// content is in. False with grew set when the file was found longer.
static bool WriteOverOld(int fd, const Content& content, std::uint64_t old, bool& grew) {
  const std::uint64_t inside = std::min(old, content.length) / kRollbackBlock * kRollbackBlock;
  grew = LengthIsNot(fd, old);
  if (grew || !WriteInBlocks(fd, content, 0, inside)) return false;
  grew = LengthIsNot(fd, old);
  if (grew || !WriteInBlocks(fd, content, inside, content.length)) return false;
  if (content.length < old && Files().Truncate(fd, static_cast<off_t>(content.length)) != 0) return false;
  grew = LengthIsNot(fd, content.length);
  return !grew;
}

// Puts the copy's old bytes back over the start of a file a recorder
// appended to, leaving what it appended after them (no cut), syncs it, and
// removes the copy.
static bool PutBackBeforeAppended(int state, const std::string& name, int file, std::uint64_t oldAt,
                                  std::uint64_t length) {
  const int copy = OpenAt(state, name.c_str(), O_RDONLY | O_NOFOLLOW);
  if (copy < 0) return false;
  const bool ok = CopyBytes(copy, oldAt, file, 0, length) && Files().Sync(file) == 0;
  Files().Close(copy);
  if (!ok || Files().Unlink(state, name.c_str(), 0) != 0) return false;
  (void)SyncDirectory(state);
  return true;
}

// Rewrites file (open for reading and writing) in place: its old bytes go to
// a rollback copy that is synced before the file is touched, and the copy is
// removed only once the new bytes are synced. A failure on the way puts the
// old bytes back; if even that fails the copy stays for the next run.
static ReplaceResult RewriteInPlace(int file, const struct stat& status, const Content& content,
                                    ReplaceRequest& request) {
  const int state = OpenStateFolder(true);
  if (state < 0) {
    request.noRollbackFolder = true;
    return kReplaceFailed;
  }
  RemoveStaleTemporaries(state);
  const std::string name = RollbackName(file, status);
  std::string temporary;
  int slot = -1;
  const int journal = CreateTemporary(state, name, S_IRUSR | S_IWUSR, temporary, slot);
  if (journal < 0) return CloseKeepingReason(state, errno), kReplaceFailed;

  // Step 1: the rollback copy (its head, the new content's hashes, the old
  // bytes), complete and synced, under its final name.
  RollbackHead head = HeadFor(file, status);
  head.newLength = content.length;
  const std::vector<std::uint64_t> hashes = HashNewBlocks(content);
  const std::uint64_t oldAt = sizeof head + hashes.size() * sizeof(std::uint64_t);
  bool ok = WriteAllAt(journal, reinterpret_cast<const std::uint8_t*>(&head), sizeof head, 0) &&
            WriteAllAt(journal, reinterpret_cast<const std::uint8_t*>(hashes.data()),
                       hashes.size() * sizeof(std::uint64_t), sizeof head) &&
            CopyBytes(file, 0, journal, oldAt, head.length) && Files().Sync(journal) == 0;
  ok = Files().Close(journal) == 0 && ok;
  // A rollback copy already there belongs to a rewrite that could not be
  // undone yet: it is never replaced by a copy of what may be a mix.
  struct stat earlier;
  if (ok && Files().StatusAt(state, name.c_str(), &earlier, AT_SYMLINK_NOFOLLOW) == 0) {
    ok = false;
    errno = EEXIST;
  }
  ok = ok && Files().Rename(state, temporary.c_str(), state, name.c_str()) == 0 && SyncDirectory(state);
  if (!ok) {
    const int reason = errno;
    RemoveTemporary(state, temporary, slot);
    return CloseKeepingReason(state, reason), kReplaceFailed;
  }
  UnregisterLive(slot);
  if (!SourceUnchanged(request)) {
    (void)Files().Unlink(state, name.c_str(), 0);
    Files().Close(state);
    return kReplaceSourceChanged;
  }

  // Step 2: the new bytes into the file itself, synced. An interrupt
  // (Ctrl-C, SIGTERM, SIGHUP) waits until the file is whole again, old or
  // new; only a crash or SIGKILL leaves the work to the next run.
  const InterruptsHeld held;
  // A process that is to end begins no rewrite; one that begins is ended
  // only once the file is whole and its copy gone.
  if (!BeginWholeStep()) {
    const int reason = errno;
    (void)Files().Unlink(state, name.c_str(), 0);
    (void)SyncDirectory(state);
    return CloseKeepingReason(state, reason), kReplaceFailed;
  }
  bool grew = false;
  ok = WriteOverOld(file, content, head.length, grew);
  if (ok) ApplyRequestedAttribute(file, request);
  ok = ok && Files().Sync(file) == 0;
  const int reason = errno;
  if (grew) {
    // A recorder appended while the file was rewritten: its bytes stay
    // where it wrote them, after the old audio put back, and the run fails.
    // (Bytes appended after the last look, or into the one write that
    // reaches the old end between the look and the write, are the limit of
    // what a check without the recorder's help can see.)
    const bool back = PutBackBeforeAppended(state, name, file, oldAt, head.length);
    EndWholeStep();
    CloseKeepingReason(state, reason);
    return back ? kReplaceSourceChanged : kReplaceFailed;
  }
  if (!ok) {
    const int copy = OpenAt(state, name.c_str(), O_RDONLY | O_NOFOLLOW);
    if (copy >= 0) {
      (void)ApplyRollback(state, name, copy, oldAt, file, head.length);
      Files().Close(copy);
    }
  } else {
    // Step 3: the rollback copy goes.
    (void)Files().Unlink(state, name.c_str(), 0);
    (void)SyncDirectory(state);
  }
  EndWholeStep();
  CloseKeepingReason(state, reason);
  return ok ? kReplaced : kReplaceFailed;
}

// ---- Links ----------------------------------------------------------------

static std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Follows symbolic links until the path names no link (or nothing yet). A
// link in a sticky world-writable folder is followed only when the caller or
// the folder's owner owns it, as the kernel's link protection has it.
static bool ResolveLinks(std::string& path) {
  for (int hop = 0; hop < kMaxSymlinkHops; ++hop) {
    struct stat status;
    if (Files().StatusAt(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;  // to be created
    if (!S_ISLNK(status.st_mode)) return true;
    struct stat folder;
    if (Files().StatusAt(AT_FDCWD, FolderOf(path).c_str(), &folder, 0) != 0) return false;
    const mode_t shared = S_ISVTX | S_IWOTH;
    if ((folder.st_mode & shared) == shared && status.st_uid != geteuid() && status.st_uid != folder.st_uid) {
      errno = EACCES;
      return false;
    }
    std::string target(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : PATH_MAX) + 1, '\0');
    const ssize_t got = Files().ReadLink(path.c_str(), &target[0], target.size());
    if (got < 0 || static_cast<std::size_t>(got) >= target.size()) return false;
    target.resize(static_cast<std::size_t>(got));
    if (target.empty()) return false;
    if (target[0] != '/') {
      const std::size_t slash = path.rfind('/');
      if (slash != std::string::npos) target = path.substr(0, slash + 1) + target;
    }
    path = target;
  }
  errno = ELOOP;
  return false;  // a loop, or too deep
}

// ---- Identity -------------------------------------------------------------

#if defined(__EMSCRIPTEN__)
// WebAssembly builds: the in-memory file system keeps no extended
// attributes (and the runtime offers no calls for them).
static bool CopyAttributes(int, int, const char*) { return true; }
#else
// The names of a file's extended attributes (POSIX ACLs among them).
static bool ListAttributes(int fd, std::vector<std::string>& names) {
  names.clear();
  for (;;) {
    const ssize_t size = Files().ListAttributes(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;  // no attributes on this file system
    std::vector<char> list(static_cast<std::size_t>(size) + 1);
    const ssize_t got = Files().ListAttributes(fd, list.data(), list.size());
    if (got < 0 && errno == ERANGE) continue;  // it grew meanwhile
    if (got < 0) return false;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      const std::string name(&list[at]);
      at += name.size() + 1;
      if (!name.empty()) names.push_back(name);
    }
    return true;
  }
}

static bool ReadAttribute(int fd, const std::string& name, std::vector<char>& value) {
  for (;;) {
    const ssize_t size = Files().GetAttribute(fd, name.c_str(), nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size) + 1);
    const ssize_t got = Files().GetAttribute(fd, name.c_str(), value.data(), value.size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return false;
    value.resize(static_cast<std::size_t>(got));
    return true;
  }
}

// Gives the new file the old one's extended attributes, all of them (ACLs
// included), and removes any it has that the old one lacks (an ACL taken
// from the folder's default). A value it already has is left alone. The
// attribute named own (when set) is the new content's own: neither copied
// nor removed.
static bool CopyAttributes(int from, int to, const char* own) {
  std::vector<std::string> names, present;
  if (!ListAttributes(from, names) || !ListAttributes(to, present)) return false;
  if (own != nullptr) {
    for (std::vector<std::string>* list : {&names, &present}) {
      for (std::size_t i = list->size(); i-- > 0;) {
        if ((*list)[i] == own) list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  std::vector<char> value, existing;
  for (const std::string& name : names) {
    if (!ReadAttribute(from, name, value)) return false;
    if (ReadAttribute(to, name, existing) && existing == value) continue;
    if (Files().SetAttribute(to, name.c_str(), value.data(), value.size(), 0) != 0) return false;
  }
  for (const std::string& name : present) {
    bool kept = false;
    for (const std::string& wanted : names) kept = kept || wanted == name;
    if (!kept && Files().RemoveAttribute(to, name.c_str()) != 0) return false;
  }
  return true;
}
#endif

// Gives the temporary fd the identity of the old file: its owner where
// permitted, its group in a call of its own (a member of the group may give
// it), its attributes and ACLs, then its exact permission bits.
static ReplaceResult CopyIdentity(int fd, int directory, const std::string& base, const struct stat& old,
                                  ReplaceRequest& request) {
  struct stat created;
  if (Files().Status(fd, &created) != 0) return kReplaceFailed;
  if (old.st_uid != created.st_uid && Files().ChangeOwner(fd, old.st_uid, static_cast<gid_t>(-1)) != 0) request.ownerNotKept = true;
  if (old.st_gid != created.st_gid && Files().ChangeOwner(fd, static_cast<uid_t>(-1), old.st_gid) != 0) request.ownerNotKept = true;
  // A file the caller may write but not read cannot show its attributes:
  // it is refused rather than replaced without them.
  const int from = OpenAt(directory, base.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  struct stat opened;
  if (from < 0 || Files().Status(from, &opened) != 0 || !SameInode(opened, old)) {
    const int reason = from < 0 ? errno : ESTALE;
    CloseKeepingReason(from, reason);
    return kReplaceAttributesFailed;
  }
  const bool copied = CopyAttributes(from, fd, request.attributeName);
  const int reason = errno;
  Files().Close(from);
  if (!copied) {
    errno = reason;
    return kReplaceAttributesFailed;
  }
  return Files().ChangeMode(fd, old.st_mode & 07777) == 0 ? kReplaced : kReplaceFailed;
}

// ---- Backups --------------------------------------------------------------

// Puts the new name `name` on the file `from` names in the folder: a new
// hard link, or, when a file of that name may be replaced, a link under a
// temporary name renamed over it. A name that is already this very file
// (a backup an interrupted run made) counts as made.
static ReplaceResult LinkBackupName(int directory, const char* from, const struct stat& file, const std::string& name,
                                    bool replace) {
  struct stat there;
  if (Files().StatusAt(directory, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    if (SameInode(there, file)) return kReplaced;
    if (!replace) {
      errno = EEXIST;
      return kReplaceBackupExists;
    }
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
      const std::string link = TemporaryName(name, MixBits(static_cast<std::uint64_t>(attempt) ^ file.st_ino ^
                                                            (static_cast<std::uint64_t>(getpid()) << 32)));
      if (Files().Link(directory, from, directory, link.c_str(), 0) != 0) {
        if (errno == EEXIST) continue;
        return kReplaceFailed;
      }
      if (Files().Rename(directory, link.c_str(), directory, name.c_str()) == 0) return kReplaced;
      const int reason = errno;
      (void)Files().Unlink(directory, link.c_str(), 0);
      errno = reason;
      return kReplaceFailed;
    }
    return kReplaceFailed;
  }
  if (Files().Link(directory, from, directory, name.c_str(), 0) == 0) return kReplaced;
  return errno == EEXIST && !replace ? kReplaceBackupExists : kReplaceFailed;
}

// The backup of an existing destination that a new file replaces: a hard
// link to the old file under the backup's name, its folder synced before
// the new file takes the old name (so that no cut leaves the new file in
// place and the backup missing).
static ReplaceResult KeepBackupLink(int directory, const std::string& base, const struct stat& old,
                                    ReplaceRequest& request) {
  const ReplaceResult linked =
      LinkBackupName(directory, base.c_str(), old, base + request.backupSuffix, request.replaceBackup);
  if (linked != kReplaced) return linked;
  if (!SyncDirectory(directory)) return kReplaceFailed;
  request.backupMade = true;
  return kReplaced;
}

// The backup of a file rewritten in place (whose inode keeps the new
// content): a copy of its old bytes, extended attributes (trusted.* and
// security.* too, where the caller may read them) and permission bits,
// complete and synced under a temporary name, then given the backup's name.
static ReplaceResult KeepBackupCopy(int directory, const std::string& base, int file, const struct stat& old,
                                    ReplaceRequest& request) {
  std::string temporary;
  int slot = -1;
  const int copy = CreateTemporary(directory, base + request.backupSuffix, S_IRUSR | S_IWUSR, temporary, slot);
  if (copy < 0) return kReplaceFailed;
  bool ok = CopyBytes(file, 0, copy, 0, static_cast<std::uint64_t>(old.st_size)) &&
            CopyAttributes(file, copy, nullptr) && Files().ChangeMode(copy, old.st_mode & 07777) == 0 &&
            Files().Sync(copy) == 0;
  ok = Files().Close(copy) == 0 && ok;
  struct stat made;
  ReplaceResult result = kReplaceFailed;
  if (ok && Files().StatusAt(directory, temporary.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0) {
    result = LinkBackupName(directory, temporary.c_str(), made, base + request.backupSuffix, request.replaceBackup);
  }
  const int reason = errno;
  RemoveTemporary(directory, temporary, slot);
  if (result == kReplaced && !SyncDirectory(directory)) result = kReplaceFailed;
  if (result == kReplaced) request.backupMade = true;
  errno = reason;
  return result;
}

// ---- Replace --------------------------------------------------------------

// Writes a character device or a FIFO with a reader straight through.
static ReplaceResult WriteThrough(const std::string& destination, const Content& content) {
  const int fd = OpenAt(AT_FDCWD, destination.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0) return kReplaceFailed;
  struct stat status;
  const int flags = Files().Control(fd, F_GETFL, 0);
  if (Files().Status(fd, &status) != 0 || (!S_ISCHR(status.st_mode) && !S_ISFIFO(status.st_mode)) || flags < 0 ||
      Files().Control(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return CloseKeepingReason(fd, 0), kReplaceFailed;
  }
  bool ok = WriteStreamed(fd, content, false, kNoWriteback);
  const int reason = errno;
  ok = Files().Close(fd) == 0 && ok;
  if (!ok && errno == 0) errno = reason;
  return ok ? kReplaced : kReplaceFailed;
}

// Checks that an existing destination could be opened for writing (without
// truncating it, and without blocking), as opening it with "wb" would need.
static bool ExistingIsWritable(int directory, const std::string& base) {
  const int fd = OpenAt(directory, base.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return false;
  Files().Close(fd);
  return true;
}

// Whether a rename could not stand in for the old file: the folder takes no
// new entry, other names share the file (a rename would split them), or it
// is another user's file in a sticky folder (a rename over it is refused).
static bool NeedsRewriteInPlace(int directory, const struct stat& old) {
  if (old.st_nlink > 1) return true;
#if defined(__EMSCRIPTEN__)
  // WebAssembly builds have one user, whose real and effective ids are the
  // same, and their runtime takes no flags here (a checking build aborts).
  const int accessFlags = 0;
#else
  const int accessFlags = AT_EACCESS;
#endif
  if (Files().Access(directory, ".", W_OK | X_OK, accessFlags) != 0) return true;
  struct stat folder;
  if (Files().Status(directory, &folder) != 0) return true;
  const uid_t caller = geteuid();
  return (folder.st_mode & S_ISVTX) != 0 && caller != 0 && old.st_uid != caller && folder.st_uid != caller;
}

static ReplaceResult FailWith(int fd, int reason) {
  CloseKeepingReason(fd, reason);
  return kReplaceFailed;
}

// The rewrite in place of the existing base in the folder.
static ReplaceResult RewriteExisting(int directory, const std::string& base, const struct stat& old,
                                     const Content& content, ReplaceRequest& request) {
  const int file = OpenAt(directory, base.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW);
  if (file < 0) return FailWith(directory, errno);
  struct stat status;
  if (Files().Status(file, &status) != 0 || !SameInode(status, old) || !S_ISREG(status.st_mode)) {
    Files().Close(directory);
    return FailWith(file, 0);
  }
  if (!request.backupSuffix.empty()) {
    const ReplaceResult kept = KeepBackupCopy(directory, base, file, status, request);
    if (kept != kReplaced) {
      const int reason = errno;
      Files().Close(directory);
      CloseKeepingReason(file, reason);
      return kept;
    }
  }
  Files().Close(directory);
  const ReplaceResult result = RewriteInPlace(file, status, content, request);
  const int reason = errno;
  if (Files().Close(file) != 0 && result == kReplaced) return kReplaceFailed;  // its bytes were synced; reported anyway
  errno = reason;
  return result;
}

// The source's old file, opened before a rename takes its name when the
// source is the file replaced (-1 otherwise), so that bytes a recorder
// appends to it through its own descriptor can still be seen after.
static int HoldReplacedSource(int directory, const std::string& base, const struct stat& existing,
                              const ReplaceRequest& request) {
#if defined(__EMSCRIPTEN__)
  // The page's in-memory files have no recorder writing into them, and its
  // file system refuses a rename over a file held open.
  (void)directory, (void)base, (void)existing, (void)request;
  return -1;
#endif
  const FileIdentity& was = request.sourceIdentity;
  if (request.source == nullptr || !was.known || was.device != static_cast<std::uint64_t>(existing.st_dev) ||
      was.inode != static_cast<std::uint64_t>(existing.st_ino)) {
    return -1;
  }
  const int held = OpenAt(directory, base.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  struct stat status;
  if (held >= 0 && (Files().Status(held, &status) != 0 || !SameInode(status, existing))) {
    Files().Close(held);
    return -1;
  }
  return held;
}

// After the rename: when the old file (held) grew past what was read, its
// whole content is copied, synced, and linked beside the new file under
// base plus ".quobrel-appended-N" (the first free N), and that folder is
// synced; the path goes to the request. True when nothing was appended or
// it was kept. A recorder that goes on writing into the old file after the
// copy writes where no name reaches.
static bool KeepAppended(int directory, const std::string& folder, const std::string& base, int held,
                         const struct stat& existing, ReplaceRequest& request) {
  struct stat now;
  if (Files().Status(held, &now) != 0 || static_cast<std::uint64_t>(now.st_size) <= request.sourceIdentity.size) {
    return true;  // nothing appended (or nothing to tell by)
  }
  std::string temporary;
  int slot = -1;
  const int copy = CreateTemporary(directory, base, S_IRUSR | S_IWUSR, temporary, slot);
  if (copy < 0) return false;
  // Copied until the length holds still between two looks.
  std::uint64_t copied = 0;
  bool ok = true;
  for (int round = 0; ok && round < kAppendedCopyRounds && static_cast<std::uint64_t>(now.st_size) > copied; ++round) {
    const std::uint64_t size = static_cast<std::uint64_t>(now.st_size);
    ok = CopyBytes(held, copied, copy, copied, size - copied) && Files().Status(held, &now) == 0;
    copied = size;
  }
  ok = ok && Files().ChangeMode(copy, existing.st_mode & 07777) == 0 && Files().Sync(copy) == 0;
  ok = Files().Close(copy) == 0 && ok;
  std::string name;
  for (int n = 1; ok && n <= kAppendedNameAttempts; ++n) {
    name = base + kAppendedMark + std::to_string(n);
    if (Files().Link(directory, temporary.c_str(), directory, name.c_str(), 0) == 0) break;
    if (errno != EEXIST || n == kAppendedNameAttempts) ok = false;
  }
  RemoveTemporary(directory, temporary, slot);
  if (!ok) return false;
  (void)SyncDirectory(directory);
  request.appendedKept = folder == "." ? name : folder + "/" + name;
  return true;
}

ReplaceResult ReplaceDestinationChecked(const NativePath& destination, const WritePiece* pieces, std::size_t count,
                                        ReplaceRequest& request) {
  request.ownerNotKept = false;
  request.noRollbackFolder = false;
  request.attributeWritten = false;
  request.backupMade = false;
  request.appendedKept.clear();
  Content content = {pieces, count, 0, request.prepare, request.prepareContext};
  for (std::size_t i = 0; i < count; ++i) content.length += pieces[i].length;
  if (destination.empty()) {
    errno = ENOENT;
    return kReplaceFailed;
  }
  // The kernel resolves the name first, with its own link protection and
  // the links of /proc (/dev/stdout), and tells what it names.
  struct stat target;
  const int probe = OpenAt(AT_FDCWD, destination.c_str(), O_PATH);
  const bool found = probe >= 0 && Files().Status(probe, &target) == 0;
  const int probeReason = errno;
  if (probe >= 0) Files().Close(probe);
  if (!found && probeReason != ENOENT) {
    errno = probeReason;
    return kReplaceFailed;
  }
  if (found && (S_ISCHR(target.st_mode) || S_ISFIFO(target.st_mode))) {
    if (!SourceUnchanged(request)) return kReplaceSourceChanged;
    return WriteThrough(destination, content);
  }
  if (found && !S_ISREG(target.st_mode)) {
    errno = S_ISDIR(target.st_mode) ? EISDIR : 0;
    return kReplaceFailed;
  }

  std::string path = destination;
  if (!ResolveLinks(path)) return kReplaceFailed;
  const std::size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    errno = EISDIR;
    return kReplaceFailed;
  }
  const int directory = OpenAt(AT_FDCWD, FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (directory < 0) return kReplaceFailed;

  struct stat existing;
  const bool exists = Files().StatusAt(directory, base.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return FailWith(directory, errno);
  // What the kernel found must be what the walk found.
  if (found != exists || (exists && !SameInode(existing, target))) return FailWith(directory, 0);
  if (exists && !S_ISREG(existing.st_mode)) return FailWith(directory, 0);
  if (exists && !ExistingIsWritable(directory, base)) return FailWith(directory, errno);
  RemoveStaleTemporaries(directory);
  if (exists && NeedsRewriteInPlace(directory, existing)) {
    return RewriteExisting(directory, base, existing, content, request);
  }

  std::string temporary;
  int slot = -1;
  // A new file gets the usual 0666 less the umask; an existing file's
  // permission bits are applied once the content is complete.
  const int fd = CreateTemporary(directory, base, exists ? S_IRUSR | S_IWUSR : 0666, temporary, slot);
  if (fd < 0 && exists && (errno == EACCES || errno == EPERM)) {
    return RewriteExisting(directory, base, existing, content, request);
  }
  if (fd < 0) return FailWith(directory, errno);
  const int held = exists ? HoldReplacedSource(directory, base, existing, request) : -1;

  ReplaceResult result = kReplaced;
  int reason = 0;
  if (!SizeNewFile(fd, content) || !WriteStreamed(fd, content, false, kStartWriteback)) {
    result = kReplaceFailed;
    reason = errno;
  }
  if (result == kReplaced) ApplyRequestedAttribute(fd, request);
  // The old file's owner, attributes and mode before the fsync, which makes
  // them durable with the bytes: set after it, a power cut could leave the
  // renamed file with the temporary's own (0600, no ACL).
  if (result == kReplaced && exists) {
    result = CopyIdentity(fd, directory, base, existing, request);
    reason = errno;
  }
  if (result == kReplaced && Files().Sync(fd) != 0) {
    result = kReplaceFailed;
    reason = errno;
  }
  if (Files().Close(fd) != 0 && result == kReplaced) {
    result = kReplaceFailed;
    reason = errno;
  }
  if (result == kReplaced && !SourceUnchanged(request)) result = kReplaceSourceChanged;
  if (result == kReplaced && exists && !request.backupSuffix.empty()) {
    result = KeepBackupLink(directory, base, existing, request);
    reason = errno;
  }
  if (result == kReplaced && Files().Rename(directory, temporary.c_str(), directory, base.c_str()) != 0) {
    reason = errno;
    if (reason == EBUSY && exists) {
      // A mount point (a file bound into a container) cannot be renamed over.
      RemoveTemporary(directory, temporary, slot);
      if (held >= 0) Files().Close(held);
      return RewriteExisting(directory, base, existing, content, request);
    }
    result = kReplaceFailed;
  }
  if (result != kReplaced) {
    RemoveTemporary(directory, temporary, slot);
    if (held >= 0) Files().Close(held);
    CloseKeepingReason(directory, reason);
    return result;
  }
  UnregisterLive(slot);
  // The rename is done: the destination holds the complete new image, so a
  // failed flush of the folder is no failed write (at worst a crash brings
  // back the complete old file).
  (void)SyncDirectory(directory);
  if (held >= 0) {
    // Audio a recorder appended to the old file is kept beside the new one;
    // the run fails either way, since the new file lacks it.
    const bool kept = KeepAppended(directory, FolderOf(path), base, held, existing, request);
    const int keptReason = errno;
    Files().Close(held);
    if (!kept) result = kReplaceFailed;
    if (!request.appendedKept.empty()) result = kReplaceSourceChanged;
    errno = keptReason;
  }
  Files().Close(directory);
  return result;
}

bool ReplaceDestination(const NativePath& destination, const std::uint8_t* bytes, std::uint64_t length) {
  const WritePiece whole = {bytes, length};
  ReplaceRequest request;
  return ReplaceDestinationChecked(destination, &whole, 1, request) == kReplaced;
}
