// SPDX-License-Identifier: MIT
// Replacing a destination with its new content, old or new and never a mix.
//
// A regular destination is replaced by a temporary file in its folder that
// receives the whole image, takes over the old file's owner (where
// permitted), group, ACLs, extended attributes and permission bits (each
// step checked), is fsynced (bytes and all of that together), and is
// renamed over it; then the folder is fsynced. When the file replaced is
// the source a recorder may still append to, the old file first gets a
// kept name of its own (appended.cpp), dropped after the rename unless
// audio was appended. A route that falls back to
// another writes again from the start and asks again for bytes already
// final. Where a rename cannot be used (the folder takes no new entry,
// other hard links, a mount point, another user's file in a sticky folder)
// the file is rewritten in place behind a rollback copy
// (rollback_journal.cpp). Character devices and FIFOs with a reader are
// written straight through, a stretch at a time as well. A symbolic link
// stays and its target is replaced.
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
// new entry, other names share the file (a rename would split them; the
// backup's name, when an interrupted run made it a link to the file, is
// not counted), or it is another user's file in a sticky folder (a rename
// over it is refused).
static bool NeedsRewriteInPlace(int directory, const std::string& base, const struct stat& old,
                                const ReplaceRequest& request) {
  if (LinksBesideBackup(directory, base, old, request) > 1) return true;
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

// Undoes a kept name after a failed rename: the link is removed, or the
// old file moved back to base; the folder synced. False when the old file
// could not be moved back.
static bool PutKeptNameBack(int directory, const std::string& base, const std::string& kept, bool moved) {
  const int reason = errno;
  const bool back = moved ? Files().Rename(directory, kept.c_str(), directory, base.c_str()) == 0
                          : (Files().Unlink(directory, kept.c_str(), 0), true);
  (void)SyncDirectory(directory);
  errno = reason;
  return back;
}

// Removes the temporary of a route given up for the rewrite in place, and
// makes its removal durable first: a run cut after that rewrite leaves a
// cleaned file, whose rerun writes nothing and so would never remove it.
static void DropTemporaryDurably(int directory, const std::string& temporary, int slot) {
  RemoveTemporary(directory, temporary, slot);
  (void)SyncDirectory(directory);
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
  if (exists) DropInterruptedKeptNames(directory, base, existing);
  if (exists && NeedsRewriteInPlace(directory, base, existing, request)) {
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
  // The old file a recorder may still write into gets a name of its own
  // before the rename takes NAME from it.
  std::string kept;
  bool moved = false;
  if (result == kReplaced && held >= 0 && !NameReplacedSource(directory, base, existing, kept, moved)) {
    kept.clear();
    result = kReplaceFailed;
    reason = errno;
    if (reason == EBUSY) {
      // A mount point (a file bound into a container) cannot be moved.
      DropTemporaryDurably(directory, temporary, slot);
      Files().Close(held);
      return RewriteExisting(directory, base, existing, content, request);
    }
  }
  if (result == kReplaced && Files().Rename(directory, temporary.c_str(), directory, base.c_str()) != 0) {
    reason = errno;
    result = kReplaceFailed;
    if (!kept.empty() && !PutKeptNameBack(directory, base, kept, moved)) {
      // The old file is still whole, but under its kept name only.
      RemoveTemporary(directory, temporary, slot);
      Files().Close(held);
      request.appendedKept = FolderOf(path) == "." ? kept : FolderOf(path) + "/" + kept;
      CloseKeepingReason(directory, reason);
      return kReplaceIncomplete;
    }
    if (reason == EBUSY && exists) {
      // A mount point (a file bound into a container) cannot be renamed over.
      DropTemporaryDurably(directory, temporary, slot);
      if (held >= 0) Files().Close(held);
      return RewriteExisting(directory, base, existing, content, request);
    }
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
    // Audio a recorder appended to the old file stays under its kept name
    // (the run fails, since the new file lacks it); else the name goes.
    result = SettleReplacedSource(directory, FolderOf(path), base, held, existing, kept, request);
    const int settledReason = errno;
    Files().Close(held);
    errno = settledReason;
  }
  Files().Close(directory);
  return result;
}

bool ReplaceDestination(const NativePath& destination, const std::uint8_t* bytes, std::uint64_t length) {
  const WritePiece whole = {bytes, length};
  ReplaceRequest request;
  return ReplaceDestinationChecked(destination, &whole, 1, request) == kReplaced;
}
