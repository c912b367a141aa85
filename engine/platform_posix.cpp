// File and path services on POSIX systems.
//
// Wide paths are Unicode code points and are converted to UTF-8 here, never
// through the host's locale. Sources are opened without blocking and must be
// regular files. The destination is replaced safely: a temporary file in the
// destination's directory receives the whole image, is fsynced and closed
// (each step checked), is given the destination's owner and permission bits,
// and is renamed over the destination; then the directory is fsynced. A
// symbolic link destination is followed, so the link stays and its target is
// replaced. A destination with other hard links is refused, as a rename would
// split them.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "engine/platform.h"

// Larger single transfers are split: Linux moves at most about 2 GiB a call.
static constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;
static constexpr int kMaxSymlinkHops = 40;
static constexpr std::size_t kTemporaryStemBytes = 64;
static constexpr int kTemporaryNameAttempts = 64;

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

static int Descriptor(const SourceFile& file) { return static_cast<int>(file.handle); }

bool OpenSource(const NativePath& path, SourceFile& file) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused just below.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    const int reason = S_ISDIR(status.st_mode) ? EISDIR : 0;  // a FIFO or device gives none
    close(fd);
    errno = reason;
    return false;
  }
  file.handle = fd;
  return true;
}

bool MeasureSource(SourceFile& file, std::uint64_t& length) {
  const off_t end = lseek(Descriptor(file), 0, SEEK_END);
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
      lseek(Descriptor(file), static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) {
    return false;
  }
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint64_t left = length - done;
    const std::size_t chunk = left < kMaxTransfer ? static_cast<std::size_t>(left) : kMaxTransfer;
    const ssize_t got = read(Descriptor(file), bytes + done, chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // an error, or the file shrank
    done += static_cast<std::uint64_t>(got);
  }
  return true;
}

void CloseSource(SourceFile& file) {
  if (file.handle >= 0) close(Descriptor(file));
  file.handle = -1;
}

// Follows symbolic links until the path names no link (or nothing yet).
static bool ResolveLinks(std::string& path) {
  for (int hop = 0; hop < kMaxSymlinkHops; ++hop) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) return errno == ENOENT;  // to be created
    if (!S_ISLNK(status.st_mode)) return true;
    std::string target(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : PATH_MAX) + 1, '\0');
    const ssize_t got = readlink(path.c_str(), &target[0], target.size());
    if (got < 0 || static_cast<std::size_t>(got) >= target.size()) return false;
    target.resize(static_cast<std::size_t>(got));
    if (target.empty()) return false;
    if (target[0] != '/') {
      const std::size_t slash = path.rfind('/');
      if (slash != std::string::npos) target = path.substr(0, slash + 1) + target;
    }
    path = target;
  }
  return false;  // a loop, or too deep
}

static bool WriteAll(int fd, const std::uint8_t* bytes, std::uint64_t length) {
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint64_t left = length - done;
    const std::size_t chunk = left < kMaxTransfer ? static_cast<std::size_t>(left) : kMaxTransfer;
    const ssize_t put = write(fd, bytes + done, chunk);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::uint64_t>(put);
  }
  return true;
}

static std::uint64_t MixBits(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A name that is unlikely to exist yet: a dot, a short stem of the
// destination's name (cut on a character boundary) and a random tail.
static std::string TemporaryName(const std::string& base, std::uint64_t seed) {
  std::size_t stem = base.size() < kTemporaryStemBytes ? base.size() : kTemporaryStemBytes;
  while (stem > 0 && stem < base.size() && (static_cast<unsigned char>(base[stem]) & 0xC0u) == 0x80u) --stem;
  char tail[32];
  std::snprintf(tail, sizeof tail, ".quobrel-%08llx", static_cast<unsigned long long>(seed & 0xFFFFFFFFull));
  return "." + base.substr(0, stem) + tail;
}

static int CreateTemporary(int directory, const std::string& base, mode_t mode, std::string& name) {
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
    const int fd = openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Checks that an existing destination could be opened for writing (without
// truncating it, and without blocking), as opening it with "wb" would need.
static bool ExistingIsWritable(int directory, const std::string& base) {
  const int fd = openat(directory, base.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Flushes the rename to the device where the file system can. It comes after
// the rename, when the destination already holds the complete new image, so
// a failure here is not a failed write: reporting one would tell the user the
// recording is unchanged when it is not. At worst a crash brings back the
// complete old file.
static void SyncDirectory(int directory) { (void)fsync(directory); }

// Closes the directory and fails with errno set to reason.
static bool FailKeepingReason(int directory, int reason) {
  close(directory);
  errno = reason;
  return false;
}

static bool WritePieces(int fd, const WritePiece* pieces, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!WriteAll(fd, pieces[i].bytes, pieces[i].length)) return false;
  }
  return true;
}

bool ReplaceDestination(const NativePath& destination, const std::uint8_t* bytes, std::uint64_t length) {
  const WritePiece whole = {bytes, length};
  return ReplaceDestinationPieces(destination, &whole, 1);
}

bool ReplaceDestinationPieces(const NativePath& destination, const WritePiece* pieces, std::size_t count) {
  std::string path = destination;
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  if (!ResolveLinks(path)) {
    if (errno == 0) errno = ELOOP;
    return false;
  }

  const std::size_t slash = path.rfind('/');
  const std::string directoryPath =
      slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    errno = EISDIR;
    return false;
  }

  const int directory = open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return false;

  struct stat existing;
  const bool exists = fstatat(directory, base.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return FailKeepingReason(directory, errno);
  // A file with other hard links is refused: the rename would give this name
  // the new image and leave the old one under the other names, splitting
  // what the user sees as one recording.
  if (exists && !S_ISREG(existing.st_mode)) return FailKeepingReason(directory, S_ISDIR(existing.st_mode) ? EISDIR : 0);
  if (exists && existing.st_nlink > 1) return FailKeepingReason(directory, EMLINK);
  if (exists && !ExistingIsWritable(directory, base)) return FailKeepingReason(directory, errno);

  std::string temporary;
  // A new file gets the usual 0666 less the umask; an existing file's
  // permission bits are applied once the content is complete.
  const int fd = CreateTemporary(directory, base, exists ? S_IRUSR | S_IWUSR : 0666, temporary);
  if (fd < 0) return FailKeepingReason(directory, errno);

  int reason = 0;
  bool ok = WritePieces(fd, pieces, count) && fsync(fd) == 0;
  if (!ok) reason = errno;
  if (ok && exists) {
    // Keeping the owner needs privileges that a user usually lacks; the
    // permission bits are kept either way.
    if (existing.st_uid != geteuid() || existing.st_gid != getegid()) {
      (void)!fchown(fd, existing.st_uid, existing.st_gid);
    }
    ok = fchmod(fd, existing.st_mode & 07777) == 0;
    if (!ok) reason = errno;
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    reason = errno;
  }
  if (ok && renameat(directory, temporary.c_str(), directory, base.c_str()) != 0) {
    ok = false;
    reason = errno;
  }
  if (!ok) {
    unlinkat(directory, temporary.c_str(), 0);
    return FailKeepingReason(directory, reason);
  }
  SyncDirectory(directory);
  close(directory);
  return true;
}
