// SPDX-License-Identifier: MIT
// The system's own file services: each method is the one system call it is
// named after, with its arguments, result and errno, and nothing besides.
// Listing a folder reads a copy of its descriptor, so the caller's
// descriptor keeps its position and stays open. Where the system lacks a
// call, the answer is that of a file system without it (see the header).
#include "engine/file_services.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#if !defined(__EMSCRIPTEN__)
#include <sys/statfs.h>
#include <sys/xattr.h>
#endif

namespace {

// Callers reach these methods through Files(), which follows gInUse to the single gSystem object
// unless UseFileServices has put another in its place. The class holds no data, so calls share
// nothing here but the system's own state. Short transfers and interrupted calls come back as the
// system reports them, and any retry is the caller's. Birth, FileSystemId and ListDirectory do
// more than forward: they clear their output first, then fill it from what the system returns.
class SystemFileServices final : public FileServices {
 public:
  int Open(int directory, const char* path, int flags, mode_t mode) override {
    return openat(directory, path, flags, mode);
  }
  int Close(int fd) override { return close(fd); }
  // Only commands with an int argument, or none, fit here; those that take a pointer, such as
  // F_SETLK, do not.
  int Control(int fd, int command, int argument) override { return fcntl(fd, command, argument); }
  ssize_t Read(int fd, void* bytes, std::size_t length) override { return read(fd, bytes, length); }
  ssize_t ReadAt(int fd, void* bytes, std::size_t length, off_t offset) override {
    // Leaves the descriptor's own offset where it was, unlike Read.
    return pread(fd, bytes, length, offset);
  }
  ssize_t Write(int fd, const void* bytes, std::size_t length) override { return write(fd, bytes, length); }
  ssize_t WriteAt(int fd, const void* bytes, std::size_t length, off_t offset) override {
    return pwrite(fd, bytes, length, offset);
  }
  off_t Seek(int fd, off_t offset, int whence) override { return lseek(fd, offset, whence); }
  int Truncate(int fd, off_t length) override { return ftruncate(fd, length); }
  // The lock belongs to the open file description, so duplicated descriptors share it and closing
  // the last of them releases it.
  int Lock(int fd, int operation) override { return flock(fd, operation); }

  int Sync(int fd) override { return fsync(fd); }
  int SyncData(int fd) override {
#if defined(__APPLE__)
    return fsync(fd);  // no fdatasync there
#else
    // Flushes the data and the metadata needed to read it back, such as a new length, but may
    // leave the times unwritten.
    return fdatasync(fd);
#endif
  }
  int StartWriteback(int fd, off_t offset, off_t length) override {
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
    // Only starts the writing of dirty pages: it commits no metadata and promises nothing after a
    // power cut, so Sync or SyncData is still needed.
    return sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd, (void)offset, (void)length;
    return 0;
#endif
  }

  int Status(int fd, struct stat* status) override { return fstat(fd, status); }
  int StatusAt(int directory, const char* path, struct stat* status, int flags) override {
    return fstatat(directory, path, status, flags);
  }
  int Birth(int fd, std::int64_t& seconds, std::int64_t& nanoseconds) override {
    seconds = nanoseconds = 0;
#if defined(STATX_BTIME)
    struct statx extended;
    // The empty path with AT_EMPTY_PATH makes statx describe fd itself.
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &extended) != 0) return -1;
    // statx succeeds even where no birth time is kept, and only the returned mask tells. Both
    // values then stay 0 with a result of 0, distinct from the -1 of a failed call.
    if ((extended.stx_mask & STATX_BTIME) != 0) {
      seconds = extended.stx_btime.tv_sec;
      nanoseconds = extended.stx_btime.tv_nsec;
    }
#else
    (void)fd;
#endif
    return 0;
  }
  int FileSystemId(int fd, std::uint64_t& id) override {
    id = 0;
#if defined(__EMSCRIPTEN__)
    (void)fd;
#else
    struct statfs system;
    if (fstatfs(fd, &system) != 0) return -1;
    std::uint32_t halves[2];
    static_assert(sizeof system.f_fsid == sizeof halves, "f_fsid is two 32-bit words");
    // Copied as bytes because the names of the fields inside f_fsid differ between C libraries.
    std::memcpy(halves, &system.f_fsid, sizeof halves);
    // The second word is the high one: words 0x11 and 0x22 give 0x0000002200000011. The cast comes
    // first because shifting a 32-bit value by 32 is undefined.
    id = (static_cast<std::uint64_t>(halves[1]) << 32) | halves[0];
#endif
    return 0;
  }
  int Access(int directory, const char* path, int mode, int flags) override {
    return faccessat(directory, path, mode, flags);
  }
  // readlink adds no NUL, so the caller must use the returned length; a result equal to size may
  // be a cut target.
  ssize_t ReadLink(const char* path, char* target, std::size_t size) override { return readlink(path, target, size); }

  int Rename(int fromDirectory, const char* from, int toDirectory, const char* to) override {
    return renameat(fromDirectory, from, toDirectory, to);
  }
  int Unlink(int directory, const char* name, int flags) override { return unlinkat(directory, name, flags); }
  int Link(int fromDirectory, const char* from, int toDirectory, const char* to, int flags) override {
    return linkat(fromDirectory, from, toDirectory, to, flags);
  }
  int MakeDirectory(int directory, const char* path, mode_t mode) override { return mkdirat(directory, path, mode); }
  int ListDirectory(int directory, std::vector<std::string>& names) override {
    names.clear();
    // fdopendir takes over its descriptor and closedir closes it, hence the duplicate. It is
    // numbered 3 or higher, clear of the standard streams, and closes on exec.
    const int copy = fcntl(directory, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return -1;
    DIR* listing = fdopendir(copy);
    if (listing == nullptr) {
      // close may change errno, so the reason fdopendir gave is kept across it.
      const int reason = errno;
      close(copy);
      errno = reason;
      return -1;
    }
    // A duplicate shares its offset with the original, so without this a second listing of the
    // same folder descriptor would begin at the end.
    rewinddir(listing);
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    const int reason = errno;
    closedir(listing);
    errno = reason;
    // After a failure part way, names still holds the entries read so far.
    return reason == 0 ? 0 : -1;
  }

  int ChangeOwner(int fd, uid_t owner, gid_t group) override { return fchown(fd, owner, group); }
  // fchown may clear the set-user-ID and set-group-ID bits, so a caller that keeps them sets the
  // mode after the owner.
  int ChangeMode(int fd, mode_t mode) override { return fchmod(fd, mode); }
#if defined(__EMSCRIPTEN__)
  ssize_t ListAttributes(int, char*, std::size_t) override { return Unsupported(); }
  ssize_t GetAttribute(int, const char*, void*, std::size_t) override { return Unsupported(); }
  int SetAttribute(int, const char*, const void*, std::size_t, int) override { return Unsupported(); }
  int RemoveAttribute(int, const char*) override { return Unsupported(); }

 private:
  static int Unsupported() {
    errno = ENOTSUP;
    return -1;
  }
#else
  // A size of 0 asks for the length needed without writing names; the names come back to back,
  // each NUL-ended.
  ssize_t ListAttributes(int fd, char* names, std::size_t size) override { return flistxattr(fd, names, size); }
  ssize_t GetAttribute(int fd, const char* name, void* value, std::size_t size) override {
    return fgetxattr(fd, name, value, size);
  }
  int SetAttribute(int fd, const char* name, const void* value, std::size_t size, int flags) override {
    return fsetxattr(fd, name, value, size, flags);
  }
  int RemoveAttribute(int fd, const char* name) override { return fremovexattr(fd, name); }
#endif
};

SystemFileServices gSystem;
// Never null, so Files() needs no check. It is a plain pointer without a lock, which is why it may
// be swapped only between runs.
FileServices* gInUse = &gSystem;

}  // namespace

FileServices& SystemFiles() { return gSystem; }

FileServices& Files() { return *gInUse; }

// The services are not owned here: they must outlive their use. Passing the returned pointer back
// restores the earlier ones.
FileServices* UseFileServices(FileServices* services) {
  FileServices* const was = gInUse;
  gInUse = services != nullptr ? services : &gSystem;
  return was;
}
