// SPDX-License-Identifier: MIT
// Paths, descriptors, image memory and symbolic links.
//
// Wide paths are Unicode code points and are converted to UTF-8 here, never
// through the host's locale. Every descriptor opened here is moved to 3 or
// above. Symbolic links are followed as the kernel's fs.protected_symlinks
// rule allows: a link in a sticky world-writable folder is followed only when
// it belongs to the caller or to the folder's owner.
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

static constexpr int kMaxSymlinkHops = 40;

static void AppendUtf8(std::string& out, std::uint32_t codePoint) {
  if (codePoint < 0x80u) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800u) {
    out += static_cast<char>(0xC0u | (codePoint >> 6));
    out += static_cast<char>(0x80u | (codePoint & 0x3Fu));
  } else if (codePoint < 0x10000u) {
    out += static_cast<char>(0xE0u | (codePoint >> 12));
    out += static_cast<char>(0x80u | ((codePoint >> 6) & 0x3Fu));
    out += static_cast<char>(0x80u | (codePoint & 0x3Fu));
  } else {
    out += static_cast<char>(0xF0u | (codePoint >> 18));
    out += static_cast<char>(0x80u | ((codePoint >> 12) & 0x3Fu));
    out += static_cast<char>(0x80u | ((codePoint >> 6) & 0x3Fu));
    out += static_cast<char>(0x80u | (codePoint & 0x3Fu));
  }
}

std::string ConvertToMultibyte(const wchar_t* path) {
  std::string out;
  if (path == nullptr) return out;
  for (const wchar_t* at = path; *at != L'\0'; ++at) {
    const std::uint32_t codePoint = static_cast<std::uint32_t>(*at);
    // Surrogates and values past U+10FFFF are no characters: the conversion
    // fails as a whole and leaves an empty path.
    if (codePoint > 0x10FFFFu || (codePoint >= 0xD800u && codePoint <= 0xDFFFu)) return std::string();
    AppendUtf8(out, codePoint);
  }
  return out;
}

NativePath ConvertToNativePath(const wchar_t* path) { return ConvertToMultibyte(path); }

// ---- Descriptors ----------------------------------------------------------

// Moves a new descriptor that landed on 0, 1 or 2 (a host closed one) to 3 or
// above, so that no line printed later can reach the file.
static int KeepAbove(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
#if defined(__EMSCRIPTEN__)
  // WebAssembly builds have no true dup: their runtime opens the path again
  // with the first open's flags, and under node puts the copy at exactly 3,
  // over whatever descriptor is there. The file is refused instead, as a
  // move finding no free descriptor above 2 would refuse it.
  Files().Close(fd);
  errno = EMFILE;
  return -1;
#else
  const int moved = Files().Control(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int reason = errno;
  Files().Close(fd);
  if (moved < 0) errno = reason;
  return moved;
#endif
}

int OpenAt(int directory, const char* path, int flags, mode_t mode) {
  return KeepAbove(Files().Open(directory, path, flags | O_CLOEXEC | O_NOCTTY, mode));
}

// Closes fd and fails with errno set to reason.
bool CloseKeepingReason(int fd, int reason) {
  if (fd >= 0) Files().Close(fd);
  errno = reason;
  return false;
}

#if defined(MADV_HUGEPAGE)
static constexpr std::size_t kHugePage = std::size_t{2} << 20;
#endif

std::uint8_t* AllocateImage(std::uint64_t length) {
  if (length > SIZE_MAX) return nullptr;
  const std::size_t size = static_cast<std::size_t>(length);
#if defined(MADV_HUGEPAGE)
  if (size >= 2 * kHugePage) {
    void* memory = nullptr;
    if (posix_memalign(&memory, kHugePage, size) != 0) return nullptr;
    (void)madvise(memory, size, MADV_HUGEPAGE);  // a hint; without it the pages are small
    return static_cast<std::uint8_t*>(memory);
  }
#endif
  return static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
}

void ReleaseImage(std::uint8_t* bytes) { std::free(bytes); }
// ---- Links ----------------------------------------------------------------

bool LinksRefused(int reason) {
  for (int refusal : {EPERM, EXDEV, ENOTSUP, EOPNOTSUPP, EMLINK, ENOSYS}) {
    if (reason == refusal) return true;
  }
  return false;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Follows symbolic links until the path names no link (or nothing yet). A
// link in a sticky world-writable folder is followed only when the caller or
// the folder's owner owns it, as the kernel's link protection has it.
bool ResolveLinks(std::string& path) {
  for (int hop = 0; hop < kMaxSymlinkHops; ++hop) {
    struct stat status;
    if (Files().StatusAt(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;  // to be created
    if (!S_ISLNK(status.st_mode)) return true;
    struct stat folder;
    if (Files().StatusAt(AT_FDCWD, FolderOf(path).c_str(), &folder, 0) != 0) return false;
    const mode_t shared = S_ISVTX | S_IWOTH;
    if ((folder.st_mode & shared) == shared && status.st_uid != geteuid() && status.st_uid != folder.st_uid) {
      errno = EACCES;
      return false;
    }
    std::string target(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : PATH_MAX) + 1, '\0');
    const ssize_t got = Files().ReadLink(path.c_str(), &target[0], target.size());
    if (got < 0 || static_cast<std::size_t>(got) >= target.size()) return false;
    target.resize(static_cast<std::size_t>(got));
    if (target.empty()) return false;
    if (target[0] != '/') {
      const std::size_t slash = path.rfind('/');
      if (slash != std::string::npos) target = path.substr(0, slash + 1) + target;
    }
    path = target;
  }
  errno = ELOOP;
  return false;  // a loop, or too deep
}
