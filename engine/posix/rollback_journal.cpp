// SPDX-License-Identifier: MIT
// The rollback journal: the copy of a file's old bytes that lets a rewrite
// in place (rewrite_in_place.cpp) be undone after a crash, and the run that
// undoes it. Every call goes through the file services, so that the
// simulated disk can cut power between any two of them.
//
// A copy, named fsFSID-INODE.rollback in the user's state folder, is:
//   head    magic "quobrel-rollbk2"; the file's file system id (f_fsid),
//           inode, owner, birth time (what survives a remount), its old
//           length and the new content's length;
//   hashes  one FNV-1a hash of each kRollbackBlock bytes of the new content;
//   old     the file's old bytes, all of them.
// The first form ("quobrel-rollbk1", named DEV-INODE.rollback by st_dev,
// no hashes, no new length) is still found and applied.
//
// Making it (the rewrite's step 1): written under a temporary name, synced,
// renamed to its final name (never over a copy already there), the state
// folder synced.
//
// Applying it (a run that finds a copy for its file, before anything else):
//   match   the head names this very file (else the copy is another file's
//           and this one is not touched);
//   check   the file is one that the rewrite or an earlier application, cut
//           anywhere, can leave (FileIsOldOrNew); else the file has changed
//           in another way since, keeps its content, and the copy is kept;
//   apply   the old bytes written back, the page holding the old end in one
//           write (the rest of it zeros), synced; where the file is longer,
//           cut to the old length and synced again;
//   remove  the copy unlinked and the state folder synced.
// Every state a cut during these steps leaves passes the check again, so a
// cut application is finished by the next run. Before looking for a copy,
// the recovery gives the path its name back where a replace on a file
// system without links was cut between its two renames (appended.cpp).
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "engine/file_services.h"
#include "engine/platform.h"
#include "engine/posix/posix_internal.h"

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
  if (Files().Birth(fd, head.bornSeconds, head.bornNanoseconds) != 0) head.bornSeconds = head.bornNanoseconds = 0;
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

std::string RollbackName(int fd, const struct stat& status) {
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

// $XDG_STATE_HOME/quobrel, else ~/.local/state/quobrel, else a folder of
// this user's own in /var/tmp (which, unlike /tmp, survives a reboot). It
// must belong to the caller and be writable by nobody else.
int OpenStateFolder(bool create) {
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

// ---- Making a copy ----------------------------------------------------------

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

bool MakeRollbackCopy(int state, int file, const struct stat& status, const Content& content,
                      const std::string& name, std::uint64_t& oldAt) {
  std::string temporary;
  int slot = -1;
  const int journal = CreateTemporary(state, name, S_IRUSR | S_IWUSR, temporary, slot);
  if (journal < 0) return false;
  RollbackHead head = HeadFor(file, status);
  head.newLength = content.length;
  const std::vector<std::uint64_t> hashes = HashNewBlocks(content);
  oldAt = sizeof head + hashes.size() * sizeof(std::uint64_t);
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
    errno = reason;
    return false;
  }
  UnregisterLive(slot);
  return true;
}

// ---- Reading and checking a copy ------------------------------------------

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

static bool AllZero(const std::uint8_t* bytes, std::size_t length) {
  return std::all_of(bytes, bytes + length, [](std::uint8_t byte) { return byte == 0; });
}

// Whether the file (length bytes) is one that the rewrite, or an
// application of the copy, cut by a power loss can leave. Such a cut
// leaves any of the unsynced page writes on the device, in any order, torn
// at pages (a block is such a page: the rewrite's writes and the
// application's start on block boundaries), and the length anywhere
// between the old and the new. So each block is:
//   new     the whole new block there (by its hash), then, for the new
//           content's last block, old bytes (not yet cut off) or zeros;
//   old     the old bytes, below the old end;
//   zeros   past the shorter of the two lengths: a hole that a later write
//           reached the device across, or the zeros past the old end that an
//           application writes with the old end's page;
// or, in the block that holds the old end, old bytes up to it and zeros
// after. Any other byte is a change the copy was not made to undo.
static bool FileIsOldOrNew(int journal, const RollbackRecord& record, int file, std::uint64_t length) {
  const std::uint64_t oldLength = record.head.length, newLength = record.head.newLength;
  const std::uint64_t shorter = std::min(oldLength, newLength);
  if (length < shorter || length > std::max(oldLength, newLength)) return false;
  std::vector<std::uint8_t> here(kRollbackBlock), old(kRollbackBlock);
  for (std::uint64_t start = 0; start < length; start += kRollbackBlock) {
    const std::uint64_t end = std::min(start + kRollbackBlock, length);
    if (!ReadExactlyAt(file, here.data(), static_cast<std::size_t>(end - start), static_cast<off_t>(start))) {
      return false;
    }
    std::uint64_t rest = start;  // the block's bytes not yet accounted for
    const std::uint64_t newEnd = std::min(start + kRollbackBlock, newLength);
    if (start < newLength && newEnd <= end &&
        HashBlock(here.data(), static_cast<std::size_t>(newEnd - start)) ==
            record.hashes[static_cast<std::size_t>(start / kRollbackBlock)]) {
      rest = newEnd;
    }
    // Old bytes below the old end (or zeros past the shorter length)...
    const std::uint64_t oldEnd = std::min(end, oldLength);
    if (rest < oldEnd) {
      const std::size_t size = static_cast<std::size_t>(oldEnd - rest);
      if (!ReadExactlyAt(journal, old.data(), size, static_cast<off_t>(record.oldAt + rest))) return false;
      const std::uint8_t* bytes = here.data() + (rest - start);
      const std::uint64_t strict = std::max(rest, std::min(oldEnd, shorter));  // from here zeros will do
      const std::size_t exact = static_cast<std::size_t>(strict - rest);
      if (std::memcmp(bytes, old.data(), exact) != 0) return false;
      if (std::memcmp(bytes + exact, old.data() + exact, size - exact) != 0 && !AllZero(bytes + exact, size - exact)) {
        return false;
      }
    }
    // ...and zeros past it.
    const std::uint64_t past = std::max(rest, oldLength);
    if (past < end && !AllZero(here.data() + (past - start), static_cast<std::size_t>(end - past))) return false;
  }
  return true;
}

// ---- Applying a copy --------------------------------------------------------

bool ApplyRollback(int state, const std::string& name, int journal, std::uint64_t oldAt, int file,
                   std::uint64_t length) {
  struct stat now;
  if (Files().Status(file, &now) != 0) return false;
  const std::uint64_t was = static_cast<std::uint64_t>(now.st_size);
  // The pages below the one holding the old end, then that page in one
  // write: its old bytes and, up to the page's end or the file's, zeros,
  // so that no page is left half old and half new.
  const std::uint64_t lastPage = length / kRollbackBlock * kRollbackBlock;
  const std::uint64_t pageEnd = length == lastPage ? length : std::max(length, std::min(lastPage + kRollbackBlock, was));
  std::vector<std::uint8_t> page(kRollbackBlock, 0);
  if (!CopyBytes(journal, oldAt, file, 0, lastPage) ||
      !ReadExactlyAt(journal, page.data(), static_cast<std::size_t>(length - lastPage),
                     static_cast<off_t>(oldAt + lastPage)) ||
      !WriteAllAt(file, page.data(), pageEnd - lastPage, lastPage) || Files().Sync(file) != 0) {
    return false;
  }
  // Cut only once the old bytes are on the device: a cut that reached it
  // first would leave a part of a new block that no hash can tell.
  if (was > length && (Files().Truncate(file, static_cast<off_t>(length)) != 0 || Files().Sync(file) != 0)) {
    return false;
  }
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

// Applies the open copy to the open file when it is the file's and the
// file is what the copy can undo. False with errno 0 when it refuses (the
// copy is cut short, or the file has changed since), with the system's
// reason when a call fails.
static bool ApplyIfOwn(int state, const std::string& name, int journal, int file, const struct stat& fileStatus) {
  RollbackRecord record;
  struct stat journalStatus;
  bool whole = false;
  if (Files().Status(journal, &journalStatus) != 0) return false;
  errno = 0;
  if (!S_ISREG(journalStatus.st_mode) || journalStatus.st_uid != geteuid() ||
      !ReadRecord(journal, static_cast<std::uint64_t>(journalStatus.st_size), record, whole)) {
    return false;
  }
  if (!RecordMatches(record, HeadFor(file, fileStatus), static_cast<std::uint64_t>(fileStatus.st_dev))) {
    return true;  // the copy of an earlier file that had this inode: this file is not touched
  }
  errno = 0;
  if (!whole ||
      (!record.first && !FileIsOldOrNew(journal, record, file, static_cast<std::uint64_t>(fileStatus.st_size)))) {
    return false;
  }
  return ApplyRollback(state, name, journal, record.oldAt, file, record.head.length);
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
    const int reason = file >= 0 ? EAGAIN : errno;  // replaced between the two looks: a try again will do
    const bool none = file < 0 && (reason == EACCES || reason == EPERM || reason == EROFS);
    if (file >= 0) Files().Close(file);
    Files().Close(state);
    errno = reason;
    return none;
  }
  std::string name;
  const int journal = OpenRollbackCopy(state, file, fileStatus, name);
  if (journal < 0) {
    const bool none = errno == ENOENT;
    Files().Close(file);
    return CloseKeepingReason(state, errno) || none;
  }
  const bool ok = ApplyIfOwn(state, name, journal, file, fileStatus);
  const int reason = errno;
  Files().Close(file);
  Files().Close(journal);
  Files().Close(state);
  errno = ok ? 0 : reason;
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
