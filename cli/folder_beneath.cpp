// SPDX-License-Identifier: MIT
// Folders below a named folder opened level by level with openat, never
// through a link (see cli/folder_beneath.h).
#include "cli/folder_beneath.h"

#if !defined(_WIN32)

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The permission bits of a folder the tool makes, before the umask.
static constexpr mode_t kFolderMode = 0777;

FolderDescriptor::~FolderDescriptor() { Reset(-1); }

// Takes over fd and closes the descriptor held before, so the caller must not close fd itself.
// Reset(-1) only closes.
void FolderDescriptor::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

int OpenNamedFolder(const std::string& path) { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

int OpenFolderBeneath(int parent, const std::string& name) {
  return openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

FoldersBeneath ReachFoldersBeneath(const std::string& root, const std::string& folders, bool make, std::string& at,
                                   int& error, const std::string& leaf) {
  at = root;
  FolderDescriptor folder(OpenNamedFolder(root));
  if (!folder.Open()) {
    error = errno;
    return !make && error == ENOENT ? kFoldersMissing : kFoldersFailed;
  }
  std::size_t start = 0;
  while (start < folders.size()) {
    std::size_t end = folders.find('/', start);
    if (end == std::string::npos) end = folders.size();
    const std::string name = folders.substr(start, end - start);
    start = end + 1;
    // Leading, doubled and trailing slashes give empty pieces: "tree//x/" walks tree, then x.
    if (name.empty()) continue;
    at += "/" + name;
    // EEXIST is no failure yet: whatever holds the name, be it a folder, a file or a link, is
    // judged by the open below.
    if (make && mkdirat(folder.Get(), name.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      error = errno;
      return kFoldersFailed;
    }
    const int next = OpenFolderBeneath(folder.Get(), name);
    if (next < 0) {
      // Saved first, since the fstatat below may overwrite errno.
      error = errno;
      struct stat status;
      if (fstatat(folder.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
        return kFolderIsLink;
      }
      return !make && error == ENOENT ? kFoldersMissing : kFoldersFailed;
    }
    // Only now may the parent be closed: the mkdirat, the open and the link check above all work
    // relative to it.
    folder.Reset(next);
  }
  struct stat status;
  // A leaf that does not exist makes fstatat fail and counts as no problem, so a file still to be
  // written passes.
  if (!leaf.empty() && fstatat(folder.Get(), leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(status.st_mode)) {
    at += "/" + leaf;
    return kFolderIsLink;
  }
  return kFoldersThere;
}

#endif
