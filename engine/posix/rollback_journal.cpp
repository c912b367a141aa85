// SPDX-License-Identifier: MIT
// The rollback journal: a file rewritten in place keeps its inode, so its
// old bytes are kept first in a rollback copy in the user's state folder.
//
// The steps, each synced before the next:
//   1. the copy is written under a temporary name (a head naming the file,
//      a hash of each block of the new content, the old bytes), synced,
//      renamed to its final name, and the state folder synced;
//   2. the file itself takes the new bytes (interrupts held off), is cut to
//      the new length, and synced;
//   3. the copy is removed and the state folder synced.
// A run that finds a copy for its file applies it before anything else:
// when every block of the file is old (as in the copy) or new (by its
// hash), the old bytes go back, the file is cut to its old length and
// synced, and only then is the copy removed. A file that has since changed
// in any other way keeps its content, and the copy is kept for its owner.
// Every call goes through the file services, so that the simulated disk
// can cut power between any two of them.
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

bool ReadExactlyAt(int fd, void* bytes, std::size_t length, off_t offset) {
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
  RecoverInterruptedRename(path);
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
ReplaceResult RewriteInPlace(int file, const struct stat& status, const Content& content,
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
