// SPDX-License-Identifier: MIT
// Sources and the run's lock.
//
// Sources are opened without blocking and must be regular files; they are
// read with a seek and plain reads. The lock is an flock on the file a run
// rewrites, taken again when the run that held it replaced the file.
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

static constexpr int kLockAttempts = 16;

// ---- Sources --------------------------------------------------------------

static int Descriptor(const SourceFile& file) { return static_cast<int>(file.handle); }

FileIdentity IdentityOf(const struct stat& status) {
  FileIdentity identity;
  identity.device = static_cast<std::uint64_t>(status.st_dev);
  identity.inode = static_cast<std::uint64_t>(status.st_ino);
  identity.size = static_cast<std::uint64_t>(status.st_size);
  identity.modifiedSeconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
  identity.modifiedNanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec);
  identity.known = true;
  return identity;
}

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
bool SourceUnchanged(const ReplaceRequest& request) {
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
