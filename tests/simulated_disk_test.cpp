// SPDX-License-Identifier: MIT
// The simulated disk's power cuts: what each call leaves to chance until
// the sync that makes it durable (a file's bytes, torn at 4 KiB; its mode;
// a name in its folder, a made folder's name in its parent), the calls
// recorded in order with a hook before each, and the file services swapped
// in and out. Then the system's own services on real files, for the calls
// whose answers the platform layer relies on.
#include "simulated_disk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace {

typedef SimulatedDisk::Bytes DiskBytes;

DiskBytes Pattern(std::size_t length, std::uint8_t seed) {
  DiskBytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// Every state a cut now may leave, as what path holds ("-" when nothing).
std::multiset<std::string> Outcomes(const SimulatedDisk& disk, const std::string& path) {
  std::multiset<std::string> outcomes;
  const std::uint64_t count = SimulatedDisk::CrashStateCount(disk.Current());
  for (std::uint64_t i = 0; i < count; ++i) {
    const SimulatedDisk state(SimulatedDisk::CrashState(disk.Current(), i));
    DiskBytes bytes;
    outcomes.insert(state.FileBytes(path, bytes) ? std::to_string(bytes.size()) + ":" + std::to_string(bytes.empty() ? 0u : bytes[0] + 0u)
                                                 : "-");
  }
  return outcomes;
}

}  // namespace

TEST(SimulatedDisk, UnsyncedBytesAndNamesAreLeftToChance) {
  SimulatedDisk disk;
  ASSERT_TRUE(disk.MakeFolders("/rec"));
  const int folder = disk.Open(AT_FDCWD, "/rec", O_RDONLY | O_DIRECTORY, 0);
  const int fd = disk.Open(folder, "a", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  const DiskBytes bytes = Pattern(10000, 1);
  ASSERT_EQ(disk.Write(fd, bytes.data(), bytes.size()), 10000);
  // The name or not, times none, torn at 4096 or 8192, or all of the bytes.
  EXPECT_EQ(SimulatedDisk::CrashStateCount(disk.Current()), 8u);
  EXPECT_EQ(Outcomes(disk, "/rec/a"),
            (std::multiset<std::string>{"-", "-", "-", "-", "0:0", "4096:1", "8192:1", "10000:1"}));
  ASSERT_EQ(disk.Sync(fd), 0);
  EXPECT_EQ(Outcomes(disk, "/rec/a"), (std::multiset<std::string>{"-", "10000:1"}));
  ASSERT_EQ(disk.Sync(folder), 0);
  EXPECT_EQ(Outcomes(disk, "/rec/a"), (std::multiset<std::string>{"10000:1"}));

  // A rename over it: the old file or the new one, never a mix.
  const int next = disk.Open(folder, "b", O_WRONLY | O_CREAT | O_EXCL, 0600);
  const DiskBytes newer = Pattern(5000, 9);
  ASSERT_EQ(disk.WriteAt(next, newer.data(), newer.size(), 0), 5000);
  ASSERT_EQ(disk.Sync(next), 0);
  ASSERT_EQ(disk.Rename(folder, "b", folder, "a"), 0);
  EXPECT_EQ(Outcomes(disk, "/rec/a"),
            (std::multiset<std::string>{"10000:1", "10000:1", "5000:9", "5000:9"}));  // b's own name, or not
  ASSERT_EQ(disk.Close(next), 0);
  ASSERT_EQ(disk.Close(fd), 0);
  ASSERT_EQ(disk.Close(folder), 0);
}

// Owner, mode and attributes set after a file's fsync may be lost; set
// before it, they are kept.
TEST(SimulatedDisk, AttributesAfterTheSyncMayBeLost) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "set before the fsync" : "set after the fsync");
    SimulatedDisk disk;
    ASSERT_TRUE(disk.PutFile("/memo.wav", Pattern(100, 3), 0600));
    const int fd = disk.Open(AT_FDCWD, "/memo.wav", O_RDWR, 0);
    auto set = [&] {
      ASSERT_EQ(disk.ChangeMode(fd, 0640), 0);
      ASSERT_EQ(disk.SetAttribute(fd, "user.take", "7", 1, 0), 0);
    };
    if (before) set();
    ASSERT_EQ(disk.Sync(fd), 0);
    if (!before) set();
    const std::uint64_t count = SimulatedDisk::CrashStateCount(disk.Current());
    EXPECT_EQ(count, before ? 1u : 2u);
    std::set<mode_t> modes;
    for (std::uint64_t i = 0; i < count; ++i) {
      SimulatedDisk::Attributes attributes;
      ASSERT_TRUE(SimulatedDisk(SimulatedDisk::CrashState(disk.Current(), i)).FileAttributes("/memo.wav", attributes));
      modes.insert(attributes.mode);
      EXPECT_EQ(attributes.extended.count("user.take"), attributes.mode == 0640 ? 1u : 0u);
    }
    EXPECT_EQ(modes, before ? std::set<mode_t>{0640} : (std::set<mode_t>{0600, 0640}));
  }
}

// A folder made and filled, its own entries synced: until its parent is
// synced too, a cut may lose it and all it holds.
TEST(SimulatedDisk, AMadeFolderNeedsItsParentsSync) {
  SimulatedDisk disk;
  ASSERT_TRUE(disk.MakeFolders("/home/state"));
  ASSERT_EQ(disk.MakeDirectory(AT_FDCWD, "/home/state/quobrel", 0700), 0);
  const int folder = disk.Open(AT_FDCWD, "/home/state/quobrel", O_RDONLY | O_DIRECTORY, 0);
  const int copy = disk.Open(folder, "copy", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_EQ(disk.Write(copy, "old", 3), 3);
  ASSERT_EQ(disk.Sync(copy), 0);
  ASSERT_EQ(disk.Sync(folder), 0);
  EXPECT_EQ(Outcomes(disk, "/home/state/quobrel/copy"), (std::multiset<std::string>{"-", "3:111"}));
  const int parent = disk.Open(AT_FDCWD, "/home/state", O_RDONLY | O_DIRECTORY, 0);
  ASSERT_EQ(disk.Sync(parent), 0);
  EXPECT_EQ(Outcomes(disk, "/home/state/quobrel/copy"), (std::multiset<std::string>{"3:111"}));
  EXPECT_EQ(SimulatedDisk(disk.Current()).Names("/home/state/quobrel"), std::vector<std::string>{"copy"});
}

// Every call is recorded with its path, and the hook sees each before it is
// made (here: an append by another writer between two calls); the services
// in use are the disk's until the real ones are put back.
TEST(SimulatedDisk, CallsAreRecordedAndHooked) {
  SimulatedDisk disk;
  ASSERT_TRUE(disk.PutFile("/rec/memo.wav", Pattern(10, 0)) == false);  // no folder yet
  ASSERT_TRUE(disk.MakeFolders("/rec"));
  ASSERT_TRUE(disk.PutFile("/rec/memo.wav", Pattern(10, 0)));
  std::vector<std::size_t> seen;
  disk.beforeCall = [&](std::size_t number, const SimulatedDisk::Call& call) {
    seen.push_back(number);
    if (call.name == "fstat") {  // the other writer's calls are recorded, not hooked
      const int other = disk.Open(AT_FDCWD, "/rec/memo.wav", O_WRONLY | O_APPEND, 0);
      disk.Write(other, "xy", 2);
      disk.Close(other);
    }
  };
  FileServices* const was = UseFileServices(&disk);
  FileServices& files = Files();
  const int fd = files.Open(AT_FDCWD, "/rec/./memo.wav", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(files.WriteAt(fd, "ab", 2, 0), 2);
  ASSERT_EQ(files.Sync(fd), 0);
  struct stat status;
  ASSERT_EQ(files.Status(fd, &status), 0);
  ASSERT_EQ(files.Close(fd), 0);
  EXPECT_EQ(UseFileServices(was), &disk);
  EXPECT_EQ(&Files(), &SystemFiles());

  EXPECT_EQ(status.st_size, 12);  // the append landed between the fsync and the status
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2, 3, 7}));
  std::vector<std::string> calls;
  for (const SimulatedDisk::Call& call : disk.Calls()) calls.push_back(call.name + " " + call.path);
  EXPECT_EQ(calls, (std::vector<std::string>{"openat /rec/memo.wav", "pwrite /rec/memo.wav", "fsync /rec/memo.wav",
                                             "openat /rec/memo.wav", "write /rec/memo.wav", "close /rec/memo.wav",
                                             "fstat /rec/memo.wav", "close /rec/memo.wav"}));
  DiskBytes now;
  ASSERT_TRUE(disk.FileBytes("/rec/memo.wav", now));
  EXPECT_EQ(now.size(), 12u);
  // The append came after the fsync: a cut may lose it.
  EXPECT_EQ(Outcomes(disk, "/rec/memo.wav"), (std::multiset<std::string>{"10:97", "12:97"}));
}

// Names that cannot be taken: no new entry in a folder without write
// permission, no rename over a mount point; links counted.
TEST(SimulatedDisk, FoldersThatTakeNoEntryAndMountPoints) {
  SimulatedDisk disk;
  ASSERT_TRUE(disk.MakeFolders("/rec"));
  ASSERT_TRUE(disk.PutFile("/rec/memo.wav", Pattern(10, 0)));
  ASSERT_TRUE(disk.AddLink("/rec/memo.wav", "/rec/take.wav"));
  struct stat status;
  ASSERT_EQ(disk.StatusAt(AT_FDCWD, "/rec/take.wav", &status, 0), 0);
  EXPECT_EQ(status.st_nlink, 2u);
  ASSERT_TRUE(disk.SetFolderMode("/rec", 0555));
  EXPECT_EQ(disk.Open(AT_FDCWD, "/rec/new", O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(disk.Access(AT_FDCWD, "/rec", W_OK | X_OK, 0), -1);
  ASSERT_TRUE(disk.SetFolderMode("/rec", 0755));
  ASSERT_TRUE(disk.SetMountPoint("/rec/memo.wav"));
  ASSERT_TRUE(disk.PutFile("/rec/new", Pattern(4, 0)));
  EXPECT_EQ(disk.Rename(AT_FDCWD, "/rec/new", AT_FDCWD, "/rec/memo.wav"), -1);
  EXPECT_EQ(errno, EBUSY);
}

// The system's services on a real folder: a listing without "." and "..",
// a birth time where the file system keeps one, a status through a folder.
class SystemFileServicesTest : public TempDirTest {};

TEST_F(SystemFileServicesTest, CallsOnRealFiles) {
  const std::string folder = Path("rec");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  FileServices& files = SystemFiles();
  const int directory = files.Open(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  ASSERT_GE(directory, 0);
  const int fd = files.Open(directory, "a", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(files.Write(fd, "abc", 3), 3);
  ASSERT_EQ(files.Sync(fd), 0);
  ASSERT_EQ(files.StartWriteback(fd, 0, 3) == 0 || errno == EINVAL || errno == ENOSYS, true);
  std::int64_t seconds = -1, nanoseconds = -1;
  EXPECT_EQ(files.Birth(fd, seconds, nanoseconds), 0);
  EXPECT_GE(seconds, 0);
  std::vector<std::string> names;
  ASSERT_EQ(files.ListDirectory(directory, names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"a"});
  ASSERT_EQ(files.ListDirectory(directory, names), 0);  // the folder's descriptor is left as it was
  EXPECT_EQ(names, std::vector<std::string>{"a"});
  struct stat status;
  ASSERT_EQ(files.StatusAt(directory, "a", &status, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(status.st_size, 3);
  ASSERT_EQ(files.Close(fd), 0);
  ASSERT_EQ(files.Unlink(directory, "a", 0), 0);
  ASSERT_EQ(files.Close(directory), 0);
}
