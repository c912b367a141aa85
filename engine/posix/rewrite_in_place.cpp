// SPDX-License-Identifier: MIT
// A file rewritten in place: where a rename cannot stand in for it, the
// file keeps its inode and takes its new bytes behind a rollback copy of
// its old ones (rollback_journal.cpp holds the copy's format and the run
// that applies it).
//
// The steps, each synced before the next:
//   1. the rollback copy is made (written, synced, named, its folder
//      synced);
//   2. the file itself takes the new bytes (interrupts held off), in writes
//      that start on block boundaries, is cut to the new length when that
//      is shorter, and is synced;
//   3. the copy is removed and the state folder synced.
// A failure in step 2 applies the copy at once; a crash leaves it to the
// next run. A recorder that appends to the file meanwhile is seen by the
// length looks of step 2: the old bytes go back before what it appended.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "engine/file_services.h"
#include "engine/platform.h"
#include "engine/posix/posix_internal.h"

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

ReplaceResult RewriteInPlace(int file, const struct stat& status, const Content& content, ReplaceRequest& request) {
  const int state = OpenStateFolder(true);
  if (state < 0) {
    request.noRollbackFolder = true;
    return kReplaceFailed;
  }
  RemoveStaleTemporaries(state);
  const std::string name = RollbackName(file, status);
  const std::uint64_t old = static_cast<std::uint64_t>(status.st_size);

  // Step 1: the rollback copy, complete and synced, under its final name.
  std::uint64_t oldAt = 0;
  if (!MakeRollbackCopy(state, file, status, content, name, oldAt)) {
    return CloseKeepingReason(state, errno), kReplaceFailed;
  }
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
  bool ok = WriteOverOld(file, content, old, grew);
  if (ok) ApplyRequestedAttribute(file, request);
  ok = ok && Files().Sync(file) == 0;
  const int reason = errno;
  if (grew) {
    // A recorder appended while the file was rewritten: its bytes stay
    // where it wrote them, after the old audio put back, and the run fails.
    // (Bytes appended after the last look, or into the one write that
    // reaches the old end between the look and the write, are the limit of
    // what a check without the recorder's help can see.)
    const bool back = PutBackBeforeAppended(state, name, file, oldAt, old);
    EndWholeStep();
    CloseKeepingReason(state, reason);
    return back ? kReplaceSourceChanged : kReplaceFailed;
  }
  if (!ok) {
    const int copy = OpenAt(state, name.c_str(), O_RDONLY | O_NOFOLLOW);
    if (copy >= 0) {
      (void)ApplyRollback(state, name, copy, oldAt, file, old);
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
