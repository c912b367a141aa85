// SPDX-License-Identifier: MIT
// Backups: an existing destination's old content kept under its name plus
// a suffix, beside it, the backup's name in place (its folder synced)
// before the old content is given up.
//
// Where a new file replaces the old one by a rename, the backup is a hard
// link to the old file; where the file is rewritten in place (its inode
// takes the new content), or the file system gives no hard links (FAT and
// exFAT, a bind mount), it is a copy of the old bytes, attributes and
// permission bits, synced under a temporary name and then given the
// backup's name. An old backup is replaced only by a rename of the new one
// over it. A name that already keeps the old content counts as made: the
// very file (a link an interrupted run made), or a file of the same bytes
// (the synced copy an interrupted run put there); where the file is
// rewritten in place, a name that is the very file is replaced by a copy.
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

// ---- Backups --------------------------------------------------------------

// What the backup's name holds before a backup is made.
enum BackupName {
  kNameFree,
  kNameThisFile,  // the file itself (a link an interrupted run made)
  kNameKeepsOld,  // another file of the same bytes (a copy an interrupted run synced)
  kNameOther,     // any other file
};

// Whether the open regular files a and b hold the same length bytes.
static bool SameBytes(int a, int b, std::uint64_t length) {
  std::vector<std::uint8_t> one(kCopyChunk), two(kCopyChunk);
  for (std::uint64_t at = 0; at < length;) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, length - at));
    if (!ReadExactlyAt(a, one.data(), size, static_cast<off_t>(at)) ||
        !ReadExactlyAt(b, two.data(), size, static_cast<off_t>(at)) || std::memcmp(one.data(), two.data(), size) != 0) {
      return false;
    }
    at += size;
  }
  return true;
}

// Whether the open files a and b (status sa and sb) are one file, or
// regular files of the same bytes.
static bool SameContent(int a, const struct stat& sa, int b, const struct stat& sb) {
  if (SameInode(sa, sb)) return true;
  return S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) && sa.st_size == sb.st_size &&
         SameBytes(a, b, static_cast<std::uint64_t>(sa.st_size));
}

bool KeepsSameContent(const NativePath& a, const NativePath& b) {
  const int one = OpenAt(AT_FDCWD, a.c_str(), O_RDONLY | O_NONBLOCK);
  const int two = one >= 0 ? OpenAt(AT_FDCWD, b.c_str(), O_RDONLY | O_NONBLOCK) : -1;
  struct stat first, second;
  const bool same = two >= 0 && Files().Status(one, &first) == 0 && Files().Status(two, &second) == 0 &&
                    SameContent(one, first, two, second);
  if (two >= 0) Files().Close(two);
  if (one >= 0) Files().Close(one);
  return same;
}

// Looks at the backup's name beside the open file (status old). False
// (errno set) when it cannot be looked at.
static bool LookAtBackupName(int directory, const std::string& name, int file, const struct stat& old,
                             BackupName& found) {
  struct stat there;
  if (Files().StatusAt(directory, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    found = kNameFree;
    return errno == ENOENT;
  }
  found = kNameOther;
  if (SameInode(there, old)) {
    found = kNameThisFile;
  } else if (S_ISREG(there.st_mode) && there.st_size == old.st_size) {
    const int backup = OpenAt(directory, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    struct stat opened;
    if (backup >= 0 && Files().Status(backup, &opened) == 0 && SameInode(opened, there) &&
        SameContent(backup, opened, file, old)) {
      found = kNameKeepsOld;
    }
    if (backup >= 0) Files().Close(backup);
  }
  return true;
}

// Gives the complete, synced file `from` the backup's name: a rename over
// it where it may be replaced; else a new hard link (which fails on a taken
// name), or where the file system has no links, a rename once the name is
// seen free. The temporary is removed either way.
static ReplaceResult NameBackupCopy(int directory, const std::string& from, int slot, const std::string& name,
                                    bool overName) {
  ReplaceResult result = kReplaceFailed;
  bool rename = overName;
  if (!overName) {
    if (Files().Link(directory, from.c_str(), directory, name.c_str(), 0) == 0) {
      result = kReplaced;
    } else if (errno == EEXIST) {
      result = kReplaceBackupExists;
    } else if (LinksRefused(errno)) {
      struct stat there;
      if (Files().StatusAt(directory, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        result = kReplaceBackupExists;
      } else {
        rename = errno == ENOENT;
      }
    }
  }
  if (rename && Files().Rename(directory, from.c_str(), directory, name.c_str()) == 0) {
    UnregisterLive(slot);
    return kReplaced;
  }
  const int reason = errno;
  RemoveTemporary(directory, from, slot);
  errno = reason;
  return result;
}

// A copy of the open file's old bytes (old.st_size of them), extended
// attributes (trusted.* and security.* too, where the caller may read them)
// and permission bits, complete and synced under a temporary name, then
// given the backup's name (over a file of that name when overName).
static ReplaceResult PutBackupCopy(int directory, const std::string& name, int file, const struct stat& old,
                                   bool overName) {
  std::string temporary;
  int slot = -1;
  const int copy = CreateTemporary(directory, name, S_IRUSR | S_IWUSR, temporary, slot);
  if (copy < 0) return kReplaceFailed;
  bool ok = CopyBytes(file, 0, copy, 0, static_cast<std::uint64_t>(old.st_size)) &&
            CopyAttributes(file, copy, nullptr) && Files().ChangeMode(copy, old.st_mode & 07777) == 0 &&
            Files().Sync(copy) == 0;
  ok = Files().Close(copy) == 0 && ok;
  if (!ok) {
    const int reason = errno;
    RemoveTemporary(directory, temporary, slot);
    errno = reason;
    return kReplaceFailed;
  }
  return NameBackupCopy(directory, temporary, slot, name, overName);
}

// Puts the new name `name` on the file `from` names in the folder: a new
// hard link, or, over a file of that name, a link under a temporary name
// renamed over it.
static int LinkBackupName(int directory, const char* from, const struct stat& file, const std::string& name,
                          bool overName) {
  if (!overName) return Files().Link(directory, from, directory, name.c_str(), 0);
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    const std::string link = TemporaryName(name, MixBits(static_cast<std::uint64_t>(attempt) ^ file.st_ino ^
                                                         (static_cast<std::uint64_t>(getpid()) << 32)));
    if (Files().Link(directory, from, directory, link.c_str(), 0) != 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    if (Files().Rename(directory, link.c_str(), directory, name.c_str()) == 0) return 0;
    const int reason = errno;
    (void)Files().Unlink(directory, link.c_str(), 0);
    errno = reason;
    return -1;
  }
  return -1;
}

// The backup made (its name's folder synced), or why not.
static ReplaceResult BackupDone(int directory, ReplaceResult result, ReplaceRequest& request) {
  if (result == kReplaced && !SyncDirectory(directory)) result = kReplaceFailed;
  if (result == kReplaced) request.backupMade = true;
  return result;
}

nlink_t LinksBesideBackup(int directory, const std::string& base, const struct stat& old,
                          const ReplaceRequest& request) {
  struct stat there;
  if (request.backupSuffix.empty() || old.st_nlink < 2 ||
      Files().StatusAt(directory, (base + request.backupSuffix).c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameInode(there, old)) {
    return old.st_nlink;
  }
  return old.st_nlink - 1;
}

ReplaceResult KeepBackupLink(int directory, const std::string& base, const struct stat& old,
                             ReplaceRequest& request) {
  const std::string name = base + request.backupSuffix;
  const int file = OpenAt(directory, base.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  struct stat status;
  if (file < 0) return kReplaceFailed;
  BackupName found = kNameFree;
  if (Files().Status(file, &status) != 0 || !SameInode(status, old)) {
    CloseKeepingReason(file, 0);
    return kReplaceFailed;
  }
  ReplaceResult result = kReplaced;
  if (!LookAtBackupName(directory, name, file, status, found)) {
    result = kReplaceFailed;
  } else if (found == kNameOther && !request.replaceBackup) {
    errno = EEXIST;
    result = kReplaceBackupExists;
  } else if (found == kNameFree || found == kNameOther) {
    if (LinkBackupName(directory, base.c_str(), status, name, found == kNameOther) != 0) {
      result = errno == EEXIST && found == kNameFree ? kReplaceBackupExists : kReplaceFailed;
      if (LinksRefused(errno)) result = PutBackupCopy(directory, name, file, status, found == kNameOther);
    }
  }
  const int reason = errno;
  Files().Close(file);
  errno = reason;
  return BackupDone(directory, result, request);
}

ReplaceResult KeepBackupCopy(int directory, const std::string& base, int file, const struct stat& old,
                             ReplaceRequest& request) {
  const std::string name = base + request.backupSuffix;
  BackupName found = kNameFree;
  if (!LookAtBackupName(directory, name, file, old, found)) return kReplaceFailed;
  if (found == kNameKeepsOld) return BackupDone(directory, kReplaced, request);
  if (found == kNameOther && !request.replaceBackup) {
    errno = EEXIST;
    return kReplaceBackupExists;
  }
  // A name that is this very file would take the new content with it: the
  // copy goes over it.
  return BackupDone(directory, PutBackupCopy(directory, name, file, old, found != kNameFree), request);
}
