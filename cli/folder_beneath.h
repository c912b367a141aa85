// SPDX-License-Identifier: MIT
// Folders reached from a folder the user named without following links:
// the tree a batch walks and the tree it mirrors under --output-dir. The
// folder named on the command line (and the path above it) resolves as any
// path does, so ~/cleaned may be a link to another disk; each folder below
// it is opened relative to its parent with O_NOFOLLOW | O_DIRECTORY, so a
// link planted inside the tree (out/tree/sub -> /elsewhere, or a file's
// own name out/tree/take.wav -> /elsewhere/take.wav) is seen as a link and
// never walked or written through. POSIX systems only; on Windows
// the walk skips reparse points by their attributes.
#ifndef QUOBREL_CLI_FOLDER_BENEATH_H
#define QUOBREL_CLI_FOLDER_BENEATH_H

#if !defined(_WIN32)

#include <string>

// A descriptor closed when it goes out of scope.
class FolderDescriptor {
 public:
  explicit FolderDescriptor(int fd = -1) : fd_(fd) {}
  ~FolderDescriptor();
  FolderDescriptor(const FolderDescriptor&) = delete;
  FolderDescriptor& operator=(const FolderDescriptor&) = delete;
  int Get() const { return fd_; }
  bool Open() const { return fd_ >= 0; }
  void Reset(int fd);

 private:
  int fd_;
};

// The folder at path, links followed (a folder the user named). -1 with
// errno set when it cannot be opened or is no folder.
int OpenNamedFolder(const std::string& path);

// The folder name inside parent, never through a link: -1 with errno set
// (ELOOP for a link, ENOTDIR for anything else that is not a folder).
int OpenFolderBeneath(int parent, const std::string& name);

// How the folders of a path below a root stand.
enum FoldersBeneath {
  kFoldersThere,    // each is a folder (made where it was missing, when asked to)
  kFoldersMissing,  // one does not exist (not asked to make them): nothing below it exists either
  kFolderIsLink,    // one is a symbolic link
  kFoldersFailed    // one could not be made or opened, or is not a folder
};

// Walks the folders of folders ("tree/x/day1", separated by '/') below
// root, one level at a time from its parent, making those that are missing
// when make is set (as mkdir makes them: 0777 less the umask); then, when
// leaf is given, looks at the entry of that name in the last folder without
// following it: a symbolic link there is kFolderIsLink too. On a problem at
// says which folder or entry (root/tree/x) and error its errno.
FoldersBeneath ReachFoldersBeneath(const std::string& root, const std::string& folders, bool make, std::string& at,
                                   int& error, const std::string& leaf = std::string());

#endif

#endif  // QUOBREL_CLI_FOLDER_BENEATH_H
