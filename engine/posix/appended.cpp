// SPDX-License-Identifier: MIT
// Audio a recorder appends to a recording while a rename replaces it.
//
// The old file is held open through a descriptor taken before the rename;
// after it, bytes the recorder appended through its own descriptor are seen
// there, and the old file's whole content is kept beside the new one under
// NAME.quobrel-appended-N.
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

// After the rename: when the old file (held) grew past what was read, its
// whole content is copied, synced, and linked beside the new file under
// base plus ".quobrel-appended-N" (the first free N), and that folder is
// synced; the path goes to the request. True when nothing was appended or
// it was kept. A recorder that goes on writing into the old file after the
// copy writes where no name reaches.
bool KeepAppended(int directory, const std::string& folder, const std::string& base, int held,
                         const struct stat& existing, ReplaceRequest& request) {
  struct stat now;
  if (Files().Status(held, &now) != 0 || static_cast<std::uint64_t>(now.st_size) <= request.sourceIdentity.size) {
    return true;  // nothing appended (or nothing to tell by)
  }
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
  std::string name;
  for (int n = 1; ok && n <= kAppendedNameAttempts; ++n) {
    name = base + kAppendedMark + std::to_string(n);
    if (Files().Link(directory, temporary.c_str(), directory, name.c_str(), 0) == 0) break;
    if (errno != EEXIST || n == kAppendedNameAttempts) ok = false;
  }
  RemoveTemporary(directory, temporary, slot);
  if (!ok) return false;
  (void)SyncDirectory(directory);
  request.appendedKept = folder == "." ? name : folder + "/" + name;
  return true;
}
