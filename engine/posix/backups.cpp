// SPDX-License-Identifier: MIT
// Backups: an existing destination's old content kept under its name plus
// a suffix, beside it.
//
// Where a new file replaces the old one by a rename, the backup is a hard
// link to the old file, its folder synced before the rename; where the file
// is rewritten in place (its inode takes the new content), it is a copy of
// the old bytes, attributes and permission bits, synced under a temporary
// name and then given the backup's name. A name that is already this very
// file (a backup an interrupted run made) counts as made.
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
ReplaceResult KeepBackupLink(int directory, const std::string& base, const struct stat& old,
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
ReplaceResult KeepBackupCopy(int directory, const std::string& base, int file, const struct stat& old,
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
