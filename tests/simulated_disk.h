// SPDX-License-Identifier: MIT
// A disk in memory behind the file services, for tests of what a power cut
// may leave. It keeps, for every file and folder, what a process sees (the
// page cache) apart from what is on the device, and records every call.
//
// What a call makes durable, as the system promises it and no more:
// - a file's bytes and length reach the device with its fsync or
//   fdatasync; sync_file_range only starts writeback and promises nothing;
// - its owner, mode and extended attributes with its fsync;
// - a name made, renamed or removed in a folder (a folder made by mkdir
//   included) with that folder's fsync.
// At any moment the disk can list the states a power cut would leave:
// every file's unsynced writes absent, all present, or present up to any
// 4 KiB boundary of the write the cut tore (the earlier writes whole);
// every file's unsynced owner, mode and attributes applied or not; every
// unsynced name operation of every folder applied or not, each on its own.
// The states are numbered (a mixed-radix count over those choices), so a
// test can take them all or a sample. A state is a disk again, on which a
// second run can be made.
//
// Paths are absolute from the disk's root, or relative to an open folder;
// there are no symbolic links, and a disk may give no hard links either (a
// FAT-like file system; its states keep the setting). The owner of new
// files is the caller's effective user; a folder whose mode gives its
// owner no write permission takes no new entry (whoever calls), and a file
// marked as a mount point cannot be renamed over or removed (EBUSY) nor linked
// (EXDEV), as a bind mount.
#ifndef QUOBREL_TESTS_SIMULATED_DISK_H
#define QUOBREL_TESTS_SIMULATED_DISK_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/file_services.h"

class SimulatedDisk final : public FileServices {
 public:
  typedef std::vector<std::uint8_t> Bytes;

  // One recorded call: its name ("fsync", "renameat", ...) and the paths it
  // was about (a descriptor's path as it was opened, a name as given).
  struct Call {
    std::string name;
    std::string path;
    std::string other;  // a rename's or link's new name
  };

  // What an inode holds, as seen and as on the device.
  struct Attributes {
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    std::map<std::string, std::string> extended;
    bool operator==(const Attributes& other) const {
      return mode == other.mode && owner == other.owner && group == other.group && extended == other.extended;
    }
  };
  struct PendingWrite {
    std::uint64_t offset;
    Bytes bytes;
    bool truncate;  // a change of length to offset rather than bytes
  };
  struct NameChange {
    enum Kind { kAdd, kRemove, kMove } kind;
    std::string name, to;
    std::uint64_t inode;
  };
  struct Inode {
    bool folder = false;
    bool mountPoint = false;
    std::int64_t born = 0, modified = 0;  // ticks of the disk's clock
    Bytes data, durableData;
    Attributes attributes, durableAttributes;
    std::vector<PendingWrite> unsynced;  // writes since the last fsync, in order
    bool attributesUnsynced = false;
    std::map<std::string, std::uint64_t> entries, durableEntries;  // a folder's
    std::vector<NameChange> unsyncedNames;
  };
  struct Image {
    // The device number (changed by a test: the disk came back under
    // another) and the file system's own id, which a remount keeps.
    std::uint64_t device = kDevice;
    std::uint64_t fileSystem = kFileSystem;
    std::map<std::uint64_t, Inode> inodes;
    std::uint64_t nextInode = 2;
    std::int64_t clock = 1;
    // Set: the file system gives no hard links (FAT and exFAT: EPERM),
    // every link fails with this errno.
    int linkError = 0;
  };

  static constexpr std::uint64_t kRoot = 1;
  static constexpr std::uint64_t kDevice = 0x51;
  static constexpr std::uint64_t kFileSystem = 0x5EED0000C0FFEEull;
  static constexpr std::uint64_t kTearBytes = 4096;

  SimulatedDisk();
  explicit SimulatedDisk(const Image& image);

  // Setting up, outside any recorded run (all of it durable at once).
  bool MakeFolders(const std::string& path, mode_t mode = 0755);
  bool PutFile(const std::string& path, const Bytes& bytes, mode_t mode = 0644);
  bool AddLink(const std::string& existing, const std::string& link);
  bool SetMountPoint(const std::string& path);
  bool SetFolderMode(const std::string& path, mode_t mode);
  // The file system gives no hard links: every link fails with error.
  void RefuseLinks(int error) { image_.linkError = error; }
  // What a process sees now; false when the path names no file.
  bool FileBytes(const std::string& path, Bytes& bytes) const;
  bool FileAttributes(const std::string& path, Attributes& attributes) const;
  std::vector<std::string> Names(const std::string& folder) const;

  // New files' and folders' modes lose these bits, as under a umask.
  mode_t creationMask = 022;

  const Image& Current() const { return image_; }
  // The inode a path names now, to be changed by a test (null: none).
  Inode* InodeAt(const std::string& path);
  const std::vector<Call>& Calls() const { return calls_; }
  // Called before every call is made, with the call and its number (from
  // 0): a test may look at the disk there, change it, or copy it. Calls the
  // hook itself makes are recorded but not hooked; the hook must not be
  // reset from inside itself.
  std::function<void(std::size_t number, const Call& call)> beforeCall;
  // Set (by the hook) to an errno: the call about to be made fails with it
  // and changes nothing.
  int failWith = 0;

  // The states a power cut at this moment may leave, and one of them.
  static std::uint64_t CrashStateCount(const Image& image);
  static Image CrashState(const Image& image, std::uint64_t number);

  // The file services.
  int Open(int directory, const char* path, int flags, mode_t mode) override;
  int Close(int fd) override;
  int Control(int fd, int command, int argument) override;
  ssize_t Read(int fd, void* bytes, std::size_t length) override;
  ssize_t ReadAt(int fd, void* bytes, std::size_t length, off_t offset) override;
  ssize_t Write(int fd, const void* bytes, std::size_t length) override;
  ssize_t WriteAt(int fd, const void* bytes, std::size_t length, off_t offset) override;
  off_t Seek(int fd, off_t offset, int whence) override;
  int Truncate(int fd, off_t length) override;
  int Lock(int fd, int operation) override;
  int Sync(int fd) override;
  int SyncData(int fd) override;
  int StartWriteback(int fd, off_t offset, off_t length) override;
  int Status(int fd, struct stat* status) override;
  int StatusAt(int directory, const char* path, struct stat* status, int flags) override;
  int Birth(int fd, std::int64_t& seconds, std::int64_t& nanoseconds) override;
  int FileSystemId(int fd, std::uint64_t& id) override;
  int Access(int directory, const char* path, int mode, int flags) override;
  ssize_t ReadLink(const char* path, char* target, std::size_t size) override;
  int Rename(int fromDirectory, const char* from, int toDirectory, const char* to) override;
  int Unlink(int directory, const char* name, int flags) override;
  int Link(int fromDirectory, const char* from, int toDirectory, const char* to, int flags) override;
  int MakeDirectory(int directory, const char* path, mode_t mode) override;
  int ListDirectory(int directory, std::vector<std::string>& names) override;
  int ChangeOwner(int fd, uid_t owner, gid_t group) override;
  int ChangeMode(int fd, mode_t mode) override;
  ssize_t ListAttributes(int fd, char* names, std::size_t size) override;
  ssize_t GetAttribute(int fd, const char* name, void* value, std::size_t size) override;
  int SetAttribute(int fd, const char* name, const void* value, std::size_t size, int flags) override;
  int RemoveAttribute(int fd, const char* name) override;

 private:
  struct Descriptor {
    std::uint64_t inode;
    std::string path;
    int flags;
    std::uint64_t position;
  };
  // Where a path leads: its folder, its last name, and the inode it names
  // (0: none).
  struct Place {
    std::uint64_t folder = 0;
    std::string name;
    std::uint64_t inode = 0;
    std::string path;
  };

  bool Record(const char* name, const std::string& path, const std::string& other = std::string());
  bool Find(int directory, const char* path, Place& place) const;
  Descriptor* Held(int fd);
  Inode* FileOf(int fd);
  std::uint64_t NewInode(bool folder, mode_t mode);
  void ChangeName(std::uint64_t folder, const NameChange& change);
  ssize_t PutBytes(Descriptor& open, const void* bytes, std::size_t length, std::uint64_t offset);
  void Touch(Inode& inode);

  Image image_;
  std::map<int, Descriptor> open_;
  int nextDescriptor_ = 1000;
  std::vector<Call> calls_;
  bool inHook_ = false;
};

#endif  // QUOBREL_TESTS_SIMULATED_DISK_H
