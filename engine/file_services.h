// SPDX-License-Identifier: MIT
// The file system calls of the POSIX platform layer, behind one small
// interface: the safe write, the rollback route, the lock and the source
// reads make every call through Files(), so that a test can put a simulated
// disk in the real one's place (tests/simulated_disk.h) and see, at any
// point of a run, what a power cut would leave.
//
// Each method has the named call's arguments, result and errno; nothing
// else. The real services forward to the system, one call each, so they cost
// no more than the calls themselves. Where a system lacks a call (no
// sync_file_range outside Linux, no extended attributes under WebAssembly)
// the real services answer as a file system without it would: writeback
// starts never and succeed, attributes are not supported (ENOTSUP).
//
// The services are swapped only while no run is under way: a test sets its
// disk, runs, and puts the real one back. A signal handler may call
// Unlink (the real one is async-signal-safe).
#ifndef QUOBREL_ENGINE_FILE_SERVICES_H
#define QUOBREL_ENGINE_FILE_SERVICES_H

#if !defined(_WIN32)

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

class FileServices {
 public:
  virtual ~FileServices() = default;

  // Descriptors and their bytes.
  virtual int Open(int directory, const char* path, int flags, mode_t mode) = 0;  // openat
  virtual int Close(int fd) = 0;
  virtual int Control(int fd, int command, int argument) = 0;  // fcntl with an int argument
  virtual ssize_t Read(int fd, void* bytes, std::size_t length) = 0;
  virtual ssize_t ReadAt(int fd, void* bytes, std::size_t length, off_t offset) = 0;  // pread
  virtual ssize_t Write(int fd, const void* bytes, std::size_t length) = 0;
  virtual ssize_t WriteAt(int fd, const void* bytes, std::size_t length, off_t offset) = 0;  // pwrite
  virtual off_t Seek(int fd, off_t offset, int whence) = 0;
  virtual int Truncate(int fd, off_t length) = 0;  // ftruncate
  virtual int Lock(int fd, int operation) = 0;     // flock

  // Durability.
  virtual int Sync(int fd) = 0;      // fsync, a folder's too
  virtual int SyncData(int fd) = 0;  // fdatasync
  virtual int StartWriteback(int fd, off_t offset, off_t length) = 0;  // sync_file_range(SYNC_FILE_RANGE_WRITE)

  // Status.
  virtual int Status(int fd, struct stat* status) = 0;                                 // fstat
  virtual int StatusAt(int directory, const char* path, struct stat* status, int flags) = 0;  // fstatat
  // The birth time (statx's btime): 0 with both 0 where the file system
  // keeps none.
  virtual int Birth(int fd, std::int64_t& seconds, std::int64_t& nanoseconds) = 0;
  // The file system's own id (fstatfs's f_fsid, from its UUID where it has
  // one), which, unlike st_dev, survives a remount: 0 where none is given.
  virtual int FileSystemId(int fd, std::uint64_t& id) = 0;
  virtual int Access(int directory, const char* path, int mode, int flags) = 0;  // faccessat
  virtual ssize_t ReadLink(const char* path, char* target, std::size_t size) = 0;

  // Names.
  virtual int Rename(int fromDirectory, const char* from, int toDirectory, const char* to) = 0;  // renameat
  virtual int Unlink(int directory, const char* name, int flags) = 0;                           // unlinkat
  virtual int Link(int fromDirectory, const char* from, int toDirectory, const char* to, int flags) = 0;
  virtual int MakeDirectory(int directory, const char* path, mode_t mode) = 0;  // mkdirat
  // The names in an open folder but "." and "..", in no particular order.
  virtual int ListDirectory(int directory, std::vector<std::string>& names) = 0;

  // Owner, mode and extended attributes.
  virtual int ChangeOwner(int fd, uid_t owner, gid_t group) = 0;  // fchown
  virtual int ChangeMode(int fd, mode_t mode) = 0;                // fchmod
  virtual ssize_t ListAttributes(int fd, char* names, std::size_t size) = 0;
  virtual ssize_t GetAttribute(int fd, const char* name, void* value, std::size_t size) = 0;
  virtual int SetAttribute(int fd, const char* name, const void* value, std::size_t size, int flags) = 0;
  virtual int RemoveAttribute(int fd, const char* name) = 0;
};

// The services in use: the system's own unless a test set others.
FileServices& Files();

// The system's own services.
FileServices& SystemFiles();

// Puts services in use (null: the system's own) and returns those that
// were; for tests, between runs.
FileServices* UseFileServices(FileServices* services);

#endif  // !_WIN32

#endif  // QUOBREL_ENGINE_FILE_SERVICES_H
