// SPDX-License-Identifier: MIT
// Moving bytes: whole writes, positioned writes, copies between files, the
// new content written a stretch at a time, and folder syncs.
//
// New bytes are written a stretch of 8 MiB at a time; the caller's prepare
// hook makes each stretch final just before it is written (the run scales
// its audio there), and each stretch's writeback to the device is started
// at once, so the device stores the first stretches while the later ones
// are computed and the flush that makes a replace final waits only for the
// last of them.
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


// Starts the device's writeback of bytes already written to a regular file,
// without waiting for it; the fsync that follows is the only wait. Where the
// system or the file system has no such call it is a no-op; a failure of the
// device itself (EIO, ENOSPC) fails the write.
bool StartWriteback(int fd, std::uint64_t offset, std::uint64_t length) {
  if (Files().StartWriteback(fd, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0) return true;
  return errno == EINVAL || errno == ENOSYS || errno == ESPIPE || errno == EOPNOTSUPP;
}

// Gives a new, empty regular file its final length before its pieces are
// written, where that saves work: the in-memory file system of WebAssembly
// builds grows a file by an eighth at a time, copying all of it each time;
// sized once, every piece lands in place. Elsewhere nothing.
bool SizeNewFile(int fd, const Content& content) {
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
bool WriteAllAt(int fd, const std::uint8_t* bytes, std::uint64_t length, std::uint64_t offset) {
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


// Writes the whole new content from the start, a stretch at a time, each
// stretch made final just before it is written; for a regular file the
// writeback of each stretch starts as soon as it is written.
bool WriteStreamed(int fd, const Content& content, bool positioned, Writeback writeback) {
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
bool CopyBytes(int from, std::uint64_t fromOffset, int to, std::uint64_t toOffset, std::uint64_t length) {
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
bool SyncDirectory(int directory) { return Files().Sync(directory) == 0 || errno == EINVAL; }

// The same for the folder at path.
bool SyncFolderAt(const std::string& path) {
  const int folder = OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
  if (folder < 0) return false;
  const bool synced = SyncDirectory(folder);
  const int reason = errno;
  Files().Close(folder);
  errno = reason;
  return synced;
}
// Copies size bytes of the content from offset at into out, across its
// pieces (their bytes final already).
void GatherContent(const Content& content, std::uint64_t at, std::uint64_t size, std::uint8_t* out) {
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

bool ReadExactlyAt(int fd, void* bytes, std::size_t length, off_t offset) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got =
        Files().ReadAt(fd, static_cast<char*>(bytes) + done, length - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}
