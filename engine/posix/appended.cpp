// SPDX-License-Identifier: MIT
// Audio a recorder appends to a recording while a rename replaces it.
//
// The old file is held open through a descriptor taken before the rename,
// and before the rename it gets a name of its own, NAME.quobrel-appended-N:
// a hard link, its folder synced; where the file system has no links (FAT,
// exFAT) the old file itself is renamed to it, and the rename of the
// temporary then gives NAME back. So at every moment, a power cut
// included, the old file has a name. After the rename, when the old file
// grew past what was read (a recorder appended through its own
// descriptor), that name stays and is reported; otherwise it is dropped
// (unlink, folder synced). Audio appended in the moment between the last
// look and the drop is copied to a kept file of its own. A kept name left
// by a run cut before its rename (the same inode as NAME) is dropped by
// the next run; where the old file itself was moved to its kept name (a
// number above every kept name there, so that it is the highest), a cut
// before the temporary took NAME is undone by the next run, which gives
// the old file NAME back.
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

// The old file a recorder appended to is kept as NAME plus this and a number.
static constexpr char kAppendedMark[] = ".quobrel-appended-";
static constexpr int kAppendedNameAttempts = 1000;
static constexpr int kAppendedCopyRounds = 8;

// The source's old file, opened before a rename takes its name when the
// source is the file replaced (-1 otherwise), so that bytes a recorder
// appends to it through its own descriptor can still be seen after.
int HoldReplacedSource(int directory, const std::string& base, const struct stat& existing,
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

// The kept name number n: base, cut on a character boundary where the
// whole would not fit in a name, the mark and n.
static std::string KeptName(const std::string& base, int n) {
  const std::string tail = kAppendedMark + std::to_string(n);
  std::size_t stem = base.size();
  if (stem + tail.size() > NAME_MAX) {
    stem = NAME_MAX - tail.size();
    while (stem > 0 && (static_cast<unsigned char>(base[stem]) & 0xC0u) == 0x80u) --stem;
  }
  return base.substr(0, stem) + tail;
}

static bool IsKeptName(const std::string& name, const std::string& base) {
  const std::size_t mark = name.rfind(kAppendedMark);
  if (mark == std::string::npos) return false;
  const std::string digits = name.substr(mark + std::strlen(kAppendedMark));
  if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  return name == KeptName(base, std::atoi(digits.c_str()));
}

// The highest N of the kept names base.quobrel-appended-N in the folder
// (0 when there is none).
static int HighestKeptNumber(int directory, const std::string& base) {
  std::vector<std::string> names;
  if (Files().ListDirectory(directory, names) != 0) return 0;
  int highest = 0;
  for (const std::string& name : names) {
    if (!IsKeptName(name, base)) continue;
    highest = std::max(highest, std::atoi(name.c_str() + name.rfind(kAppendedMark) + std::strlen(kAppendedMark)));
  }
  return highest;
}

void RecoverInterruptedRename(const NativePath& path) {
  struct stat status;
  if (path.empty() || Files().StatusAt(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    return;
  }
  const std::size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const int directory = OpenAt(AT_FDCWD, FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (directory < 0) return;
  std::vector<std::string> names;
  bool interrupted = false;
  if (Files().ListDirectory(directory, names) == 0) {
    for (const std::string& name : names) interrupted = interrupted || IsStaleTemporaryOf(name, base);
  }
  const int highest = interrupted ? HighestKeptNumber(directory, base) : 0;
  const std::string kept = KeptName(base, highest);
  if (highest > 0 && Files().StatusAt(directory, kept.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(status.st_mode) && status.st_nlink == 1 &&
      Files().Rename(directory, kept.c_str(), directory, base.c_str()) == 0) {
    (void)SyncDirectory(directory);
  }
  Files().Close(directory);
}

void DropInterruptedKeptNames(int directory, const std::string& base, struct stat& existing) {
  if (existing.st_nlink < 2) return;
  std::vector<std::string> names;
  if (Files().ListDirectory(directory, names) != 0) return;
  bool dropped = false;
  for (const std::string& name : names) {
    struct stat status;
    if (IsKeptName(name, base) && Files().StatusAt(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameInode(status, existing) && Files().Unlink(directory, name.c_str(), 0) == 0) {
      dropped = true;
    }
  }
  if (!dropped) return;
  (void)SyncDirectory(directory);
  struct stat now;
  if (Files().StatusAt(directory, base.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameInode(now, existing)) {
    existing = now;
  }
}

bool NameReplacedSource(int directory, const std::string& base, const struct stat& existing, std::string& kept,
                        bool& moved) {
  moved = false;
  int n = 1;
  for (; n <= kAppendedNameAttempts; ++n) {
    kept = KeptName(base, n);
    if (Files().Link(directory, base.c_str(), directory, kept.c_str(), 0) == 0) break;
    if (errno == EEXIST) continue;
    if (!LinksRefused(errno)) return false;
    moved = true;
    break;
  }
  // No links here: the old file itself takes a kept name above every one
  // there, so that a run cut before its rename finds it as the highest.
  if (moved) n = HighestKeptNumber(directory, base) + 1;
  for (; moved && n <= kAppendedNameAttempts; ++n) {
    kept = KeptName(base, n);
    struct stat status;
    if (Files().StatusAt(directory, kept.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) return false;
    if (Files().StatusAt(directory, base.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!SameInode(status, existing)) {
      errno = 0;
      return false;
    }
    if (Files().Rename(directory, base.c_str(), directory, kept.c_str()) != 0) return false;
    break;
  }
  if (n > kAppendedNameAttempts) {
    moved = false;
    errno = EEXIST;
    return false;
  }
  if (SyncDirectory(directory)) return true;
  // A kept name that may not be durable is no name to rely on.
  const int reason = errno;
  if (moved) {
    (void)Files().Rename(directory, kept.c_str(), directory, base.c_str());
  } else {
    (void)Files().Unlink(directory, kept.c_str(), 0);
  }
  (void)SyncDirectory(directory);
  moved = false;
  errno = reason;
  return false;
}

// The whole content of the old file (held), appended audio included,
// copied to a new file kept under the first free name: for audio that came
// after the kept name was dropped.
static bool CopyAppended(int directory, const std::string& base, int held, const struct stat& existing,
                         struct stat& now, std::string& name) {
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
  for (int n = 1; ok && n <= kAppendedNameAttempts; ++n) {
    name = KeptName(base, n);
    if (Files().Link(directory, temporary.c_str(), directory, name.c_str(), 0) == 0) break;
    if (errno != EEXIST || n == kAppendedNameAttempts) ok = false;
  }
  const int reason = errno;
  RemoveTemporary(directory, temporary, slot);
  errno = reason;
  return ok && SyncDirectory(directory);
}

static bool Grew(int held, const ReplaceRequest& request, struct stat& now) {
  return Files().Status(held, &now) == 0 && static_cast<std::uint64_t>(now.st_size) > request.sourceIdentity.size;
}

ReplaceResult SettleReplacedSource(int directory, const std::string& folder, const std::string& base, int held,
                                   const struct stat& existing, const std::string& kept, ReplaceRequest& request) {
  const std::string path = folder == "." ? kept : folder + "/" + kept;
  struct stat now;
  if (Grew(held, request, now)) {
    // Its bytes are the recorder's to sync; they are made durable here
    // too, since the run tells the user where they are.
    (void)Files().Sync(held);
    request.appendedKept = path;
    return kReplaceSourceChanged;
  }
  struct stat named;
  if (Files().StatusAt(directory, kept.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameInode(named, existing)) {
    return kReplaced;  // the name was taken over meanwhile: it is no longer the run's
  }
  if (Files().Unlink(directory, kept.c_str(), 0) != 0) {
    request.appendedKept = path;  // the old file stays under it
    return kReplaceIncomplete;
  }
  (void)SyncDirectory(directory);
  if (!Grew(held, request, now)) return kReplaced;
  // A recorder appended between the last look and the drop: its audio is
  // copied out of the old file, which no name reaches any more.
  std::string name;
  if (!CopyAppended(directory, base, held, existing, now, name)) return kReplaceIncomplete;
  request.appendedKept = folder == "." ? name : folder + "/" + name;
  return kReplaceSourceChanged;
}
