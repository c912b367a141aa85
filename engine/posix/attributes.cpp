// SPDX-License-Identifier: MIT
// A replaced file's identity carried over: owner (where permitted), group,
// extended attributes and ACLs, then the exact permission bits; and the
// run's own attribute (the mark) set on the new content before its sync.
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

// Gives the new content the request's attribute (set, or removed when it has
// no value), before the content is synced. A file system without
// attributes only leaves it unwritten.
void ApplyRequestedAttribute(int fd, ReplaceRequest& request) {
  request.attributeWritten = false;
#if defined(__EMSCRIPTEN__)
  (void)fd;
#else
  if (request.attributeName == nullptr) return;
  if (request.attributeValue == nullptr) {
    (void)Files().RemoveAttribute(fd, request.attributeName);
    return;
  }
  request.attributeWritten =
      Files().SetAttribute(fd, request.attributeName, request.attributeValue, request.attributeLength, 0) == 0;
#endif
}

// ---- Identity -------------------------------------------------------------

#if defined(__EMSCRIPTEN__)
// WebAssembly builds: the in-memory file system keeps no extended
// attributes (and the runtime offers no calls for them).
bool CopyAttributes(int, int, const char*) { return true; }
#else
// The names of a file's extended attributes (POSIX ACLs among them).
static bool ListAttributes(int fd, std::vector<std::string>& names) {
  names.clear();
  for (;;) {
    const ssize_t size = Files().ListAttributes(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;  // no attributes on this file system
    std::vector<char> list(static_cast<std::size_t>(size) + 1);
    const ssize_t got = Files().ListAttributes(fd, list.data(), list.size());
    if (got < 0 && errno == ERANGE) continue;  // it grew meanwhile
    if (got < 0) return false;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      const std::string name(&list[at]);
      at += name.size() + 1;
      if (!name.empty()) names.push_back(name);
    }
    return true;
  }
}

static bool ReadAttribute(int fd, const std::string& name, std::vector<char>& value) {
  for (;;) {
    const ssize_t size = Files().GetAttribute(fd, name.c_str(), nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size) + 1);
    const ssize_t got = Files().GetAttribute(fd, name.c_str(), value.data(), value.size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return false;
    value.resize(static_cast<std::size_t>(got));
    return true;
  }
}

// Gives the new file the old one's extended attributes, all of them (ACLs
// included), and removes any it has that the old one lacks (an ACL taken
// from the folder's default). A value it already has is left alone. The
// attribute named own (when set) is the new content's own: neither copied
// nor removed.
bool CopyAttributes(int from, int to, const char* own) {
  std::vector<std::string> names, present;
  if (!ListAttributes(from, names) || !ListAttributes(to, present)) return false;
  if (own != nullptr) {
    for (std::vector<std::string>* list : {&names, &present}) {
      for (std::size_t i = list->size(); i-- > 0;) {
        if ((*list)[i] == own) list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  std::vector<char> value, existing;
  for (const std::string& name : names) {
    if (!ReadAttribute(from, name, value)) return false;
    if (ReadAttribute(to, name, existing) && existing == value) continue;
    if (Files().SetAttribute(to, name.c_str(), value.data(), value.size(), 0) != 0) return false;
  }
  for (const std::string& name : present) {
    bool kept = false;
    for (const std::string& wanted : names) kept = kept || wanted == name;
    if (!kept && Files().RemoveAttribute(to, name.c_str()) != 0) return false;
  }
  return true;
}
#endif

// Gives the temporary fd the identity of the old file: its owner where
// permitted, its group in a call of its own (a member of the group may give
// it), its attributes and ACLs, then its exact permission bits.
ReplaceResult CopyIdentity(int fd, int directory, const std::string& base, const struct stat& old,
                                  ReplaceRequest& request) {
  struct stat created;
  if (Files().Status(fd, &created) != 0) return kReplaceFailed;
  if (old.st_uid != created.st_uid && Files().ChangeOwner(fd, old.st_uid, static_cast<gid_t>(-1)) != 0) request.ownerNotKept = true;
  if (old.st_gid != created.st_gid && Files().ChangeOwner(fd, static_cast<uid_t>(-1), old.st_gid) != 0) request.ownerNotKept = true;
  // A file the caller may write but not read cannot show its attributes:
  // it is refused rather than replaced without them.
  const int from = OpenAt(directory, base.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  struct stat opened;
  if (from < 0 || Files().Status(from, &opened) != 0 || !SameInode(opened, old)) {
    const int reason = from < 0 ? errno : ESTALE;
    CloseKeepingReason(from, reason);
    return kReplaceAttributesFailed;
  }
  const bool copied = CopyAttributes(from, fd, request.attributeName);
  const int reason = errno;
  Files().Close(from);
  if (!copied) {
    errno = reason;
    return kReplaceAttributesFailed;
  }
  return Files().ChangeMode(fd, old.st_mode & 07777) == 0 ? kReplaced : kReplaceFailed;
}
