// SPDX-License-Identifier: MIT
// The simulated disk: inodes in a map, each with what is seen and what is
// on the device, and the writes, attribute changes and name changes made
// since its last sync. A sync moves what is seen to the device; a crash
// state is the device's content with a chosen part of the unsynced changes
// applied, and only what its folders' durable names still reach.
#include "simulated_disk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif
#ifndef XATTR_CREATE
#define XATTR_CREATE 1  // the values Linux gives them, where there is no sys/xattr.h
#define XATTR_REPLACE 2
#endif

namespace {

// Image::clock counts ticks of 1000 ns, so a million ticks make a second. A clock value of 1500000
// shows as second 1700000001 and nanosecond 500000000, and no wall clock is read, which keeps runs
// repeatable.
constexpr std::int64_t kEpochSeconds = 1700000000;
constexpr std::int64_t kTickNanoseconds = 1000;
constexpr std::int64_t kTicksPerSecond = 1000000000 / kTickNanoseconds;

// Returns -1 so that a call can set errno and give its failure result in one statement.
int Fail(int reason) {
  errno = reason;
  return -1;
}

// The same for Find, whose failure result is false.
bool Refuse(int reason) {
  errno = reason;
  return false;
}

// An empty name stands for the folder itself, and the root gets no second slash: "/" and "a" give
// "/a", "/a" and "b" give "/a/b".
std::string Join(const std::string& folder, const std::string& name) {
  if (name.empty()) return folder;
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Shared by the seen data and the crash states, so both follow the same rules. length may be less
// than the write's own size, which is how a torn write is made, but must not exceed it. A
// truncation ignores length and takes offset as the new size. A write past the end fills the gap
// with zeros: 2 bytes at offset 5 of a 3-byte file leave 7 bytes, with zeros at 3 and 4.
void ApplyWrite(SimulatedDisk::Bytes& data, const SimulatedDisk::PendingWrite& write, std::uint64_t length) {
  if (write.truncate) {
    data.resize(static_cast<std::size_t>(write.offset));
    return;
  }
  const std::uint64_t end = write.offset + length;
  if (data.size() < end) data.resize(static_cast<std::size_t>(end));
  std::copy(write.bytes.begin(), write.bytes.begin() + static_cast<long>(length),
            data.begin() + static_cast<long>(write.offset));
}

// Must work on entries that lack some earlier changes, because a crash state may apply any subset
// of them. Removing a name that is not there does nothing, and adding or moving onto a name that
// exists replaces it.
void ApplyName(std::map<std::string, std::uint64_t>& entries, const SimulatedDisk::NameChange& change) {
  switch (change.kind) {
    case SimulatedDisk::NameChange::kAdd: entries[change.name] = change.inode; break;
    case SimulatedDisk::NameChange::kRemove: entries.erase(change.name); break;
    case SimulatedDisk::NameChange::kMove:
      entries.erase(change.name);
      entries[change.to] = change.inode;
      break;
  }
}

// The 4 KiB boundaries strictly inside a write, where a cut may tear it.
std::uint64_t TearsIn(const SimulatedDisk::PendingWrite& write) {
  // A truncation is one step and has no place to tear.
  if (write.truncate || write.bytes.empty()) return 0;
  const std::uint64_t end = write.offset + write.bytes.size();
  // A write that starts on a boundary begins with the next one, since a cut at its very start
  // equals the state without that write. For 10000 bytes at offset 1000, end is 11000 and first is
  // 4096, so the result is 6903 / 4096 + 1 = 2, the boundaries 4096 and 8192. For 4096 bytes at
  // offset 4096, first equals end and there is none.
  const std::uint64_t first = (write.offset / SimulatedDisk::kTearBytes + 1) * SimulatedDisk::kTearBytes;
  return first >= end ? 0 : (end - first - 1) / SimulatedDisk::kTearBytes + 1;
}

// A file's data choices: j whole writes for j = 0..m, then each tear of
// each write (the writes before it whole).
std::uint64_t DataChoices(const SimulatedDisk::Inode& inode) {
  // Two writes, the first with two tears and the second with none, give 3 + 2 = 5 choices. An
  // inode with nothing unsynced has one.
  std::uint64_t choices = inode.unsynced.size() + 1;
  for (const SimulatedDisk::PendingWrite& write : inode.unsynced) choices += TearsIn(write);
  return choices;
}

// Turns a choice below DataChoices into bytes, starting from the device's content. The numbering
// must match DataChoices: with two writes of which the first has two tears, 0 to 2 apply that many
// whole writes, 3 cuts the first write at its first boundary and 4 cuts it at its second.
SimulatedDisk::Bytes DataAfter(const SimulatedDisk::Inode& inode, std::uint64_t choice) {
  SimulatedDisk::Bytes data = inode.durableData;
  const std::size_t writes = inode.unsynced.size();
  if (choice <= writes) {
    for (std::size_t i = 0; i < choice; ++i) ApplyWrite(data, inode.unsynced[i], inode.unsynced[i].bytes.size());
    return data;
  }
  choice -= writes + 1;
  for (const SimulatedDisk::PendingWrite& write : inode.unsynced) {
    const std::uint64_t tears = TearsIn(write);
    if (choice < tears) {
      // The same first boundary as in TearsIn, moved on by choice. At offset 1000, choice 1 gives
      // 2 * 4096 = 8192, so 7192 bytes of the write arrive.
      const std::uint64_t boundary = (write.offset / SimulatedDisk::kTearBytes + 1 + choice) * SimulatedDisk::kTearBytes;
      ApplyWrite(data, write, boundary - write.offset);
      return data;
    }
    choice -= tears;
    // The tear lies in a later write, so this one arrives whole. Data writes reach the device in
    // the order they were made, unlike name changes, which may arrive in any combination.
    ApplyWrite(data, write, write.bytes.size());
  }
  return data;
}

// Multiplies but stops at UINT64_MAX, so a count too large to hold stays huge instead of wrapping
// to a small one.
std::uint64_t Times(std::uint64_t a, std::uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

}  // namespace

// The root is made here without NewInode, as no folder holds a name for it. Path walks and the
// reach of a crash state both start from it, so it must exist in each image.
SimulatedDisk::SimulatedDisk() {
  Inode& root = image_.inodes[kRoot];
  root.folder = true;
  root.attributes.mode = root.durableAttributes.mode = 0755;
}

// Takes over the inodes alone, with no open descriptors and no recorded calls, so a disk can be
// started from a crash state as after a reboot.
SimulatedDisk::SimulatedDisk(const Image& image) : image_(image) {}

// ---- Setting up -----------------------------------------------------------

bool SimulatedDisk::MakeFolders(const std::string& path, mode_t mode) {
  // Each folder on the path is entered in both the seen and the durable names, so the setup
  // survives a cut without a sync. The walk starts after the leading slash and skips empty parts,
  // so doubled and trailing slashes do no harm.
  std::uint64_t at = kRoot;
  std::size_t from = 1;
  while (from <= path.size()) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    const std::string name = path.substr(from, slash - from);
    from = slash + 1;
    if (name.empty()) continue;
    Inode& folder = image_.inodes[at];
    auto found = folder.entries.find(name);
    if (found == folder.entries.end()) {
      const std::uint64_t made = NewInode(true, mode);
      image_.inodes[at].entries[name] = made;
      image_.inodes[at].durableEntries[name] = made;
      at = made;
    } else {
      at = found->second;
      // A file stands where a folder is needed. Folders made earlier on the path stay.
      if (!image_.inodes[at].folder) return false;
    }
  }
  return true;
}

// An existing file keeps its inode number, so its other links see the new bytes too. Content, mode
// and name go straight to the device side as well, and creationMask is not applied. A path that
// ends at a folder without naming an entry, such as "/", is refused.
bool SimulatedDisk::PutFile(const std::string& path, const Bytes& bytes, mode_t mode) {
  Place place;
  if (!Find(AT_FDCWD, path.c_str(), place) || place.name.empty()) return false;
  std::uint64_t inode = place.inode;
  if (inode == 0) {
    inode = NewInode(false, mode);
    image_.inodes[place.folder].entries[place.name] = inode;
    image_.inodes[place.folder].durableEntries[place.name] = inode;
  }
  Inode& file = image_.inodes[inode];
  file.data = file.durableData = bytes;
  file.attributes.mode = mode & 07777;
  file.durableAttributes = file.attributes;
  return true;
}

// Gives one inode a second name, seen and durable at once. It fails where the new name is already
// taken.
bool SimulatedDisk::AddLink(const std::string& existing, const std::string& link) {
  Place from, to;
  if (!Find(AT_FDCWD, existing.c_str(), from) || from.inode == 0) return false;
  if (!Find(AT_FDCWD, link.c_str(), to) || to.inode != 0 || to.name.empty()) return false;
  image_.inodes[to.folder].entries[to.name] = from.inode;
  image_.inodes[to.folder].durableEntries[to.name] = from.inode;
  return true;
}

// The mark belongs to the inode, not the name. It makes Rename and Unlink fail with EBUSY and Link
// from it with EXDEV.
bool SimulatedDisk::SetMountPoint(const std::string& path) {
  Place place;
  if (!Find(AT_FDCWD, path.c_str(), place) || place.inode == 0) return false;
  image_.inodes[place.inode].mountPoint = true;
  return true;
}

// Clearing the owner's write bit is how a test makes creating, linking or renaming into a folder
// fail with EACCES. The mode is durable at once, so it adds no crash state.
bool SimulatedDisk::SetFolderMode(const std::string& path, mode_t mode) {
  Place place;
  if (!Find(AT_FDCWD, path.c_str(), place) || place.inode == 0 || !image_.inodes[place.inode].folder) return false;
  Attributes& attributes = image_.inodes[place.inode].attributes;
  attributes.mode = mode & 07777;
  image_.inodes[place.inode].durableAttributes = attributes;
  return true;
}

// Gives what is seen, synced or not. Like the other lookups by path here it skips Record, so a
// test can inspect the disk without adding a call, running the hook or using up failWith.
bool SimulatedDisk::FileBytes(const std::string& path, Bytes& bytes) const {
  Place place;
  if (!Find(AT_FDCWD, path.c_str(), place) || place.inode == 0) return false;
  const Inode& inode = image_.inodes.at(place.inode);
  if (inode.folder) return false;
  bytes = inode.data;
  return true;
}

bool SimulatedDisk::FileAttributes(const std::string& path, Attributes& attributes) const {
  Place place;
  if (!Find(AT_FDCWD, path.c_str(), place) || place.inode == 0) return false;
  attributes = image_.inodes.at(place.inode).attributes;
  return true;
}

// Points into the image itself, so changes made through it take effect at once and are not
// recorded as calls.
SimulatedDisk::Inode* SimulatedDisk::InodeAt(const std::string& path) {
  Place place;
  if (!Find(AT_FDCWD, path.c_str(), place) || place.inode == 0) return nullptr;
  return &image_.inodes[place.inode];
}

// The names come sorted, as the entries are a map. A missing folder gives the same empty list as
// an empty one.
std::vector<std::string> SimulatedDisk::Names(const std::string& folder) const {
  std::vector<std::string> names;
  Place place;
  if (!Find(AT_FDCWD, folder.c_str(), place) || place.inode == 0) return names;
  for (const auto& entry : image_.inodes.at(place.inode).entries) names.push_back(entry.first);
  return names;
}

// ---- Power cuts -----------------------------------------------------------

std::uint64_t SimulatedDisk::CrashStateCount(const Image& image) {
  // The product of independent choices: each inode's data, then two for unsynced attributes and
  // two for each unsynced name change. A new file with one untorn write and a changed mode, plus
  // its unsynced name in the folder, gives 2 * 2 * 2 = 8.
  std::uint64_t count = 1;
  for (const auto& entry : image.inodes) {
    const Inode& inode = entry.second;
    count = Times(count, DataChoices(inode));
    if (inode.attributesUnsynced) count = Times(count, 2);
    for (std::size_t i = 0; i < inode.unsyncedNames.size(); ++i) count = Times(count, 2);
  }
  return count;
}

// Reads number as digits of mixed base, one digit for each choice, taking inodes and choices in
// the same order as CrashStateCount. If the first choices are data with 3 possibilities and then
// unsynced attributes, number 5 gives 5 % 3 = 2 for the data and 5 / 3 = 1, so the attributes
// arrive. Number 0 is the device with nothing unsynced on it.
SimulatedDisk::Image SimulatedDisk::CrashState(const Image& image, std::uint64_t number) {
  Image state = image;
  for (auto& entry : state.inodes) {
    Inode& inode = entry.second;
    const std::uint64_t dataChoices = DataChoices(inode);
    inode.durableData = DataAfter(inode, number % dataChoices);
    number /= dataChoices;
    if (inode.attributesUnsynced) {
      // Owner, mode and extended attributes arrive together or not at all, with their latest
      // values.
      if (number % 2 == 1) inode.durableAttributes = inode.attributes;
      number /= 2;
    }
    for (const NameChange& change : inode.unsyncedNames) {
      // Each name change is in or out on its own, but those that are in keep their order. So a
      // later change can survive a cut that loses an earlier one.
      if (number % 2 == 1) ApplyName(inode.durableEntries, change);
      number /= 2;
    }
  }
  // What the device holds is all there is after the cut; only what the
  // durable names reach is left.
  std::vector<std::uint64_t> reached = {kRoot};
  Image after;
  // Inodes made after the cut go on with fresh numbers and later times, so they cannot be mistaken
  // for ones from before it.
  after.nextInode = state.nextInode;
  after.clock = state.clock;
  after.linkError = state.linkError;
  while (!reached.empty()) {
    const std::uint64_t next = reached.back();
    reached.pop_back();
    // An inode with several names is reached once for each, but copied once.
    if (after.inodes.count(next) != 0) continue;
    Inode inode = state.inodes[next];
    inode.data = inode.durableData;
    inode.attributes = inode.durableAttributes;
    inode.entries = inode.durableEntries;
    // What is seen now equals what is durable, so nothing may stay pending. CrashStateCount of the
    // result is 1.
    inode.unsynced.clear();
    inode.unsyncedNames.clear();
    inode.attributesUnsynced = false;
    for (const auto& name : inode.entries) reached.push_back(name.second);
    after.inodes[next] = inode;
  }
  return after;
}

// ---- Paths and descriptors ------------------------------------------------

bool SimulatedDisk::Record(const char* name, const std::string& path, const std::string& other) {
  // Runs for a call after its path or descriptor was found and before its effect. A call that
  // later fails is therefore still recorded, while one with a bad descriptor or a broken path is
  // not. False means that errno is set and the caller must return without changing anything.
  const Call call = {name, path, other};
  if (beforeCall && !inHook_) {
    // The hook's own calls (another writer's) are recorded, not hooked.
    inHook_ = true;
    // The hook gets the number of calls recorded so far and may set failWith to make this very
    // call fail.
    beforeCall(calls_.size(), call);
    inHook_ = false;
  }
  calls_.push_back(call);
  const int reason = failWith;
  // Cleared on use, so one setting fails one call.
  failWith = 0;
  return reason == 0 || Fail(reason) == 0;
}

// Resolves a path to its folder, last name, inode and full path. A missing last name is no error:
// it returns true with inode 0, so that callers can create it or report ENOENT themselves. A
// missing or non-folder part before it fails. For "/a/b/../c" the trail grows to /a/b, drops back
// to /a, and the result is name c in folder a with path "/a/c".
bool SimulatedDisk::Find(int directory, const char* path, Place& place) const {
  if (path == nullptr) return Refuse(EFAULT);
  std::vector<std::pair<std::uint64_t, std::string>> trail;  // the folders walked, with their paths
  if (path[0] == '/' || directory == AT_FDCWD) {
    trail.push_back({kRoot, "/"});
  } else {
    auto held = open_.find(directory);
    if (held == open_.end()) return Refuse(EBADF);
    if (!image_.inodes.at(held->second.inode).folder) return Refuse(ENOTDIR);
    trail.push_back({held->second.inode, held->second.path});
  }
  std::vector<std::string> parts;
  const std::string text = path;
  for (std::size_t from = 0; from <= text.size();) {
    std::size_t slash = text.find('/', from);
    if (slash == std::string::npos) slash = text.size();
    const std::string part = text.substr(from, slash - from);
    if (!part.empty() && part != ".") parts.push_back(part);
    from = slash + 1;
  }
  // Walks every part but the last. Writing i + 1 < size also keeps an empty list from wrapping
  // below zero.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") {
      if (trail.size() > 1) trail.pop_back();
      continue;
    }
    const Inode& folder = image_.inodes.at(trail.back().first);
    auto found = folder.entries.find(parts[i]);
    if (found == folder.entries.end()) return Refuse(ENOENT);
    if (!image_.inodes.at(found->second).folder) return Refuse(ENOTDIR);
    trail.push_back({found->second, Join(trail.back().second, parts[i])});
  }
  // The path ends at a folder rather than at a name in one, as "/" or "/a/.." do. The empty name
  // tells callers such as PutFile and Rename that there is no entry to make or move.
  if (parts.empty() || parts.back() == "..") {
    if (!parts.empty() && trail.size() > 1) trail.pop_back();
    place.inode = trail.back().first;
    place.path = trail.back().second;
    place.folder = trail.size() > 1 ? trail[trail.size() - 2].first : kRoot;
    place.name.clear();
    return true;
  }
  place.folder = trail.back().first;
  place.name = parts.back();
  place.path = Join(trail.back().second, place.name);
  const Inode& folder = image_.inodes.at(place.folder);
  auto found = folder.entries.find(place.name);
  // 0 means that the name is free, so no inode may have that number.
  place.inode = found == folder.entries.end() ? 0 : found->second;
  return true;
}

SimulatedDisk::Descriptor* SimulatedDisk::Held(int fd) {
  auto found = open_.find(fd);
  if (found == open_.end()) {
    errno = EBADF;
    return nullptr;
  }
  return &found->second;
}

// Gives folders as well as files. Sync and ListDirectory rely on that.
SimulatedDisk::Inode* SimulatedDisk::FileOf(int fd) {
  Descriptor* open = Held(fd);
  return open == nullptr ? nullptr : &image_.inodes[open->inode];
}

// The new inode has no name yet: the caller must enter it in a folder, or no path and no crash
// state will reach it. The clock moves with each inode, so birth times differ, and numbers are not
// used twice. The owner is the user running the test.
std::uint64_t SimulatedDisk::NewInode(bool folder, mode_t mode) {
  const std::uint64_t number = image_.nextInode++;
  Inode& inode = image_.inodes[number];
  inode.folder = folder;
  inode.born = inode.modified = image_.clock++;
  inode.attributes.mode = mode & 07777;
  inode.attributes.owner = geteuid();
  inode.attributes.group = getegid();
  inode.durableAttributes = inode.attributes;  // made with the inode, whose name is what a cut may lose
  return number;
}

// Changes the seen names at once and queues the change for the folder's next sync. Calls that
// alter names go through here; the setup functions write both sides directly instead.
void SimulatedDisk::ChangeName(std::uint64_t folder, const NameChange& change) {
  Inode& inode = image_.inodes[folder];
  ApplyName(inode.entries, change);
  inode.unsyncedNames.push_back(change);
  Touch(inode);
}

// Each change takes its own tick, so two changes in a row show different modification times.
void SimulatedDisk::Touch(Inode& inode) { inode.modified = image_.clock++; }

// The access mode is a value and not a set of bits, O_RDONLY being 0 on Linux, so it has to be
// masked and compared.
static bool Writable(int flags) { return (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR; }
static bool Readable(int flags) { return (flags & O_ACCMODE) == O_RDONLY || (flags & O_ACCMODE) == O_RDWR; }

int SimulatedDisk::Open(int directory, const char* path, int flags, mode_t mode) {
  Place place;
  if (!Find(directory, path, place)) return -1;
  if (!Record("openat", place.path)) return -1;
  if (place.inode == 0) {
    // The folder's write bit matters for creation alone; opening an existing file does not look at
    // modes.
    if ((flags & O_CREAT) == 0) return Fail(ENOENT);
    Inode& folder = image_.inodes[place.folder];
    if ((folder.attributes.mode & S_IWUSR) == 0) return Fail(EACCES);
    place.inode = NewInode(false, mode & ~creationMask);
    // The file is seen from now on, but its name stays open to loss until the folder is synced.
    // Syncing the file does not save the name.
    ChangeName(place.folder, {NameChange::kAdd, place.name, std::string(), place.inode});
  } else if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
    return Fail(EEXIST);
  }
  Inode& inode = image_.inodes[place.inode];
#if defined(O_PATH)
  const bool pathOnly = (flags & O_PATH) != 0;
#else
  const bool pathOnly = false;
#endif
  if ((flags & O_DIRECTORY) != 0 && !inode.folder) return Fail(ENOTDIR);
  if (inode.folder && Writable(flags) && !pathOnly) return Fail(EISDIR);
  // An already empty file gets no pending truncation, which would only add crash states equal to
  // others.
  if ((flags & O_TRUNC) != 0 && Writable(flags) && !inode.data.empty()) {
    inode.data.clear();
    inode.unsynced.push_back({0, Bytes(), true});
    Touch(inode);
  }
  // Numbers only climb, so using a closed descriptor gives EBADF and does not reach a file opened
  // later.
  const int fd = nextDescriptor_++;
  open_[fd] = {place.inode, place.path, flags, 0};
  return fd;
}

int SimulatedDisk::Close(int fd) {
  Descriptor* open = Held(fd);
  if (open == nullptr) return -1;
  // A close that is made to fail leaves the descriptor open. A close that succeeds syncs nothing,
  // so pending changes stay pending.
  if (!Record("close", open->path)) return -1;
  open_.erase(fd);
  return 0;
}

int SimulatedDisk::Control(int fd, int command, int argument) {
  Descriptor* open = Held(fd);
  if (open == nullptr) return -1;
  if (!Record("fcntl", open->path)) return -1;
  switch (command) {
    case F_DUPFD:
    case F_DUPFD_CLOEXEC: {
      const Descriptor copy = *open;
      // F_DUPFD asks for a number no lower than argument. With 7 next and argument 10 the copy is
      // 10 and the next descriptor 11.
      const int copied = std::max(nextDescriptor_, argument);
      nextDescriptor_ = copied + 1;
      open_[copied] = copy;
      return copied;
    }
    case F_GETFL: return open->flags;
    // The access mode stays as opened and the other flags are replaced: O_RDWR | O_APPEND with
    // argument 0 becomes O_RDWR.
    case F_SETFL: open->flags = (open->flags & O_ACCMODE) | (argument & ~O_ACCMODE); return 0;
    case F_GETFD: return FD_CLOEXEC;
    case F_SETFD: return 0;
    default: return Fail(EINVAL);
  }
}

// Goes through ReadAt, so both appear as one "read" in the record. The position moves by the bytes
// actually read, and stays put at the end of the file or on failure.
ssize_t SimulatedDisk::Read(int fd, void* bytes, std::size_t length) {
  Descriptor* open = Held(fd);
  if (open == nullptr) return -1;
  const ssize_t got = ReadAt(fd, bytes, length, static_cast<off_t>(open->position));
  if (got > 0) Held(fd)->position += static_cast<std::uint64_t>(got);
  return got;
}

ssize_t SimulatedDisk::ReadAt(int fd, void* bytes, std::size_t length, off_t offset) {
  Descriptor* open = Held(fd);
  if (open == nullptr) return -1;
  if (!Record("read", open->path)) return -1;
  const Inode& inode = image_.inodes[open->inode];
  if (inode.folder) return Fail(EISDIR);
  if (!Readable(open->flags)) return Fail(EBADF);
  if (offset < 0) return Fail(EINVAL);
  const std::uint64_t at = static_cast<std::uint64_t>(offset);
  // Has to come before the subtraction below, which would wrap for an offset past the end. Near
  // the end the read is short: 8 bytes at offset 6 of a 10-byte file return 4.
  if (at >= inode.data.size()) return 0;
  const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(length, inode.data.size() - at));
  std::memcpy(bytes, inode.data.data() + at, got);
  return static_cast<ssize_t>(got);
}

// Each call becomes one pending write, seen at once and subject to loss or tearing until Sync or
// SyncData. Write and WriteAt differ only in the offset they choose.
ssize_t SimulatedDisk::PutBytes(Descriptor& open, const void* bytes, std::size_t length, std::uint64_t offset) {
  Inode& inode = image_.inodes[open.inode];
  if (!Writable(open.flags)) return Fail(EBADF);
  const std::uint8_t* from = static_cast<const std::uint8_t*>(bytes);
  PendingWrite write = {offset, Bytes(from, from + length), false};
  ApplyWrite(inode.data, write, length);
  // Moved into the queue last, since ApplyWrite above still needs its bytes.
  inode.unsynced.push_back(std::move(write));
  Touch(inode);
  return static_cast<ssize_t>(length);
}

ssize_t SimulatedDisk::Write(int fd, const void* bytes, std::size_t length) {
  Descriptor* open = Held(fd);
  if (open == nullptr) return -1;
  if (!Record("write", open->path)) return -1;
  // With O_APPEND the end is taken at the time of the write, so bytes added through another
  // descriptor are not overwritten. The position then follows to the new end.
  const std::uint64_t at = (open->flags & O_APPEND) != 0 ? image_.inodes[open->inode].data.size() : open->position;
  const ssize_t put = PutBytes(*open, bytes, length, at);
  if (put > 0) open->position = at + static_cast<std::uint64_t>(put);
  return put;
}

// Neither uses nor moves the descriptor's position.
ssize_t SimulatedDisk::WriteAt(int fd, const void* bytes, std::size_t length, off_t offset) {
  Descriptor* open = Held(fd);
  if (open == nullptr) return -1;
  if (!Record("pwrite", open->path)) return -1;
  if (offset < 0) return Fail(EINVAL);
  return PutBytes(*open, bytes, length, static_cast<std::uint64_t>(offset));
}

off_t SimulatedDisk::Seek(int fd, off_t offset, int whence) {
  Descriptor* open = Held(fd);
  if (open == nullptr) return -1;
  if (!Record("lseek", open->path)) return -1;
  // An unknown whence falls into the last branch, but the check below rejects it before base is
  // used. With SEEK_END and -4 on a 10-byte file the position becomes 6. A position past the end
  // is allowed, and a later write there fills the gap with zeros.
  const std::int64_t base = whence == SEEK_SET ? 0
                            : whence == SEEK_CUR ? static_cast<std::int64_t>(open->position)
                                                 : static_cast<std::int64_t>(image_.inodes[open->inode].data.size());
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return Fail(EINVAL);
  if (base + offset < 0) return Fail(EINVAL);
  open->position = static_cast<std::uint64_t>(base + offset);
  return static_cast<off_t>(open->position);
}

int SimulatedDisk::Truncate(int fd, off_t length) {
  Descriptor* open = Held(fd);
  if (open == nullptr) return -1;
  if (!Record("ftruncate", open->path)) return -1;
  if (!Writable(open->flags)) return Fail(EINVAL);
  if (length < 0) return Fail(EINVAL);
  Inode& inode = image_.inodes[open->inode];
  inode.data.resize(static_cast<std::size_t>(length));
  // Queued among the writes with the new length as its offset, so a crash state applies it in its
  // turn. Growing adds zeros.
  inode.unsynced.push_back({static_cast<std::uint64_t>(length), Bytes(), true});
  Touch(inode);
  return 0;
}

// Takes no lock and grants every request; it is recorded so that a test can see it, hook it or
// make it fail.
int SimulatedDisk::Lock(int fd, int operation) {
  Descriptor* open = Held(fd);
  if (open == nullptr) return -1;
  if (!Record("flock", open->path)) return -1;
  (void)operation;
  return 0;
}

// ---- Durability -----------------------------------------------------------

int SimulatedDisk::Sync(int fd) {
  // For a file this makes data and attributes durable but not its name, which belongs to the
  // folder and needs a sync of that folder. If Record refuses the call, everything stays pending.
  Inode* inode = FileOf(fd);
  if (inode == nullptr) return -1;
  if (!Record("fsync", open_[fd].path)) return -1;
  inode->durableData = inode->data;
  inode->unsynced.clear();
  inode->durableAttributes = inode->attributes;
  inode->attributesUnsynced = false;
  inode->durableEntries = inode->entries;
  inode->unsyncedNames.clear();
  return 0;
}

int SimulatedDisk::SyncData(int fd) {
  // Attributes and names stay pending, so on a folder this does not save new or moved names.
  Inode* inode = FileOf(fd);
  if (inode == nullptr) return -1;
  if (!Record("fdatasync", open_[fd].path)) return -1;
  inode->durableData = inode->data;
  inode->unsynced.clear();
  return 0;
}

int SimulatedDisk::StartWriteback(int fd, off_t offset, off_t length) {
  // Makes nothing durable: the pending writes stay, and a cut may still lose them.
  Descriptor* open = Held(fd);
  if (open == nullptr) return -1;
  if (!Record("sync_file_range", open->path)) return -1;
  (void)offset, (void)length;
  return 0;
}

// ---- Status ---------------------------------------------------------------

static void Fill(const SimulatedDisk::Image& image, std::uint64_t number, struct stat* status) {
  const SimulatedDisk::Inode& inode = image.inodes.at(number);
  std::memset(status, 0, sizeof *status);
  status->st_dev = static_cast<dev_t>(image.device);
  status->st_ino = static_cast<ino_t>(number);
  status->st_mode = (inode.folder ? S_IFDIR : S_IFREG) | inode.attributes.mode;
  // Links are counted from the seen names in all folders. A file with two names has 2, and one
  // unlinked while open has 0.
  nlink_t links = 0;
  for (const auto& entry : image.inodes) {
    for (const auto& name : entry.second.entries) links += name.second == number ? 1 : 0;
  }
  status->st_nlink = links;
  status->st_uid = inode.attributes.owner;
  status->st_gid = inode.attributes.group;
  status->st_size = static_cast<off_t>(inode.folder ? 4096 : inode.data.size());
  status->st_blksize = 4096;
  // Undoes the tick scale given at the top of the file; seconds and the rest come from the same
  // clock value.
  status->st_mtim.tv_sec = static_cast<time_t>(kEpochSeconds + inode.modified / kTicksPerSecond);
  status->st_mtim.tv_nsec = static_cast<long>((inode.modified % kTicksPerSecond) * kTickNanoseconds);
  status->st_ctim = status->st_mtim;
  status->st_atim = status->st_mtim;
}

int SimulatedDisk::Status(int fd, struct stat* status) {
  Descriptor* open = Held(fd);
  if (open == nullptr) return -1;
  if (!Record("fstat", open->path)) return -1;
  Fill(image_, open->inode, status);
  return 0;
}

int SimulatedDisk::StatusAt(int directory, const char* path, struct stat* status, int flags) {
  // Handled before Find, because it asks about the descriptor itself, which may be a file. It is
  // recorded as "fstat".
  if (path != nullptr && path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0) return Status(directory, status);
  Place place;
  if (!Find(directory, path, place)) return -1;
  if (!Record("fstatat", place.path)) return -1;
  if (place.inode == 0) return Fail(ENOENT);
  Fill(image_, place.inode, status);
  return 0;
}

int SimulatedDisk::Birth(int fd, std::int64_t& seconds, std::int64_t& nanoseconds) {
  Inode* inode = FileOf(fd);
  if (inode == nullptr) return -1;
  if (!Record("statx", open_[fd].path)) return -1;
  // born is set once by NewInode, so writing or renaming leaves it alone while the modification
  // time moves on.
  seconds = kEpochSeconds + inode->born / kTicksPerSecond;
  nanoseconds = (inode->born % kTicksPerSecond) * kTickNanoseconds;
  return 0;
}

int SimulatedDisk::FileSystemId(int fd, std::uint64_t& id) {
  if (Held(fd) == nullptr) return -1;
  if (!Record("fstatfs", open_[fd].path)) return -1;
  id = image_.fileSystem;
  return 0;
}

int SimulatedDisk::Access(int directory, const char* path, int mode, int flags) {
  (void)flags;
  Place place;
  if (!Find(directory, path, place)) return -1;
  if (!Record("faccessat", place.path)) return -1;
  if (place.inode == 0) return Fail(ENOENT);
  const Inode& inode = image_.inodes[place.inode];
  // The one permission looked at is writing to a folder, by the same owner bit that Open checks
  // before creating a file.
  if ((mode & W_OK) != 0 && inode.folder && (inode.attributes.mode & S_IWUSR) == 0) return Fail(EACCES);
  return 0;
}

ssize_t SimulatedDisk::ReadLink(const char* path, char* target, std::size_t size) {
  (void)target, (void)size;
  Place place;
  if (!Find(AT_FDCWD, path, place)) return -1;
  if (!Record("readlink", place.path)) return -1;
  // The disk has no symbolic links, so an existing path gets EINVAL, as readlink gives for
  // anything that is not a link.
  return Fail(place.inode == 0 ? ENOENT : EINVAL);
}

// ---- Names ----------------------------------------------------------------

int SimulatedDisk::Rename(int fromDirectory, const char* from, int toDirectory, const char* to) {
  // Both paths are resolved before the one Record, so a rename shows as a single call with both
  // names. An existing target is replaced, and its inode stays in the image for descriptors still
  // open on it.
  Place source, target;
  if (!Find(fromDirectory, from, source) || !Find(toDirectory, to, target)) return -1;
  if (!Record("renameat", source.path, target.path)) return -1;
  if (source.inode == 0) return Fail(ENOENT);
  if (source.name.empty() || target.name.empty()) return Fail(EBUSY);
  if (image_.inodes[source.inode].mountPoint || (target.inode != 0 && image_.inodes[target.inode].mountPoint)) {
    return Fail(EBUSY);
  }
  if ((image_.inodes[target.folder].attributes.mode & S_IWUSR) == 0) return Fail(EACCES);
  // Two names of one inode: POSIX has rename succeed and leave both. Going on would remove one of
  // them.
  if (source.inode == target.inode) return 0;
  if (source.folder == target.folder) {
    // One change, so a cut shows the old name or the new one, not a state with neither.
    ChangeName(source.folder, {NameChange::kMove, source.name, target.name, source.inode});
  } else {
    // Two folders mean two independent changes. A cut may keep both names, or lose both if the
    // removal arrives without the addition; syncing the target folder first rules out the loss.
    ChangeName(source.folder, {NameChange::kRemove, source.name, std::string(), source.inode});
    ChangeName(target.folder, {NameChange::kAdd, target.name, std::string(), source.inode});
  }
  return 0;
}

int SimulatedDisk::Unlink(int directory, const char* name, int flags) {
  Place place;
  if (!Find(directory, name, place)) return -1;
  if (!Record("unlinkat", place.path)) return -1;
  if (place.inode == 0) return Fail(ENOENT);
  const Inode& inode = image_.inodes[place.inode];
  if (inode.mountPoint) return Fail(EBUSY);
  // The flag has to match the kind: a folder without AT_REMOVEDIR gives EISDIR, a file with it
  // ENOTDIR.
  if (((flags & AT_REMOVEDIR) != 0) != inode.folder) return Fail(inode.folder ? EISDIR : ENOTDIR);
  if (inode.folder && !inode.entries.empty()) return Fail(ENOTEMPTY);
  // Only the name goes. The inode stays in the image, so open descriptors go on reading and
  // writing it.
  ChangeName(place.folder, {NameChange::kRemove, place.name, std::string(), place.inode});
  return 0;
}

int SimulatedDisk::Link(int fromDirectory, const char* from, int toDirectory, const char* to, int flags) {
  (void)flags;
  Place source, target;
  if (!Find(fromDirectory, from, source) || !Find(toDirectory, to, target)) return -1;
  if (!Record("linkat", source.path, target.path)) return -1;
  // Set on the image, this fails every link with the chosen reason until it is cleared, unlike
  // failWith, which fails one call. CrashState carries it over.
  if (image_.linkError != 0) return Fail(image_.linkError);
  if (source.inode == 0) return Fail(ENOENT);
  // Unlike Rename, a link does not replace an existing name.
  if (target.inode != 0) return Fail(EEXIST);
  if (image_.inodes[source.inode].folder) return Fail(EPERM);
  if (image_.inodes[source.inode].mountPoint) return Fail(EXDEV);  // a link does not cross mounts
  if ((image_.inodes[target.folder].attributes.mode & S_IWUSR) == 0) return Fail(EACCES);
  ChangeName(target.folder, {NameChange::kAdd, target.name, std::string(), source.inode});
  return 0;
}

int SimulatedDisk::MakeDirectory(int directory, const char* path, mode_t mode) {
  Place place;
  if (!Find(directory, path, place)) return -1;
  if (!Record("mkdirat", place.path)) return -1;
  if (place.inode != 0) return Fail(EEXIST);
  if ((image_.inodes[place.folder].attributes.mode & S_IWUSR) == 0) return Fail(EACCES);
  // The name needs a sync of the parent folder to survive a cut, and entries made inside the new
  // folder need a sync of that folder.
  const std::uint64_t made = NewInode(true, mode & ~creationMask);
  ChangeName(place.folder, {NameChange::kAdd, place.name, std::string(), made});
  return 0;
}

// Gives the seen names in sorted order, without "." and "..". On failure names is left as it was.
int SimulatedDisk::ListDirectory(int directory, std::vector<std::string>& names) {
  Inode* folder = FileOf(directory);
  if (folder == nullptr) return -1;
  if (!Record("getdents", open_[directory].path)) return -1;
  if (!folder->folder) return Fail(ENOTDIR);
  names.clear();
  for (const auto& entry : folder->entries) names.push_back(entry.first);
  return 0;
}

// ---- Owner, mode and attributes -------------------------------------------

int SimulatedDisk::ChangeOwner(int fd, uid_t owner, gid_t group) {
  Inode* inode = FileOf(fd);
  if (inode == nullptr) return -1;
  if (!Record("fchown", open_[fd].path)) return -1;
  // An id of -1 leaves that one unchanged, as in fchown.
  if (owner != static_cast<uid_t>(-1)) inode->attributes.owner = owner;
  if (group != static_cast<gid_t>(-1)) inode->attributes.group = group;
  // One flag covers owner, mode and extended attributes, so several changes before a sync add one
  // doubling of the crash states, not one each.
  inode->attributesUnsynced = true;
  return 0;
}

int SimulatedDisk::ChangeMode(int fd, mode_t mode) {
  Inode* inode = FileOf(fd);
  if (inode == nullptr) return -1;
  if (!Record("fchmod", open_[fd].path)) return -1;
  // Keeps the permission and special bits; creationMask applies to creation and not here.
  inode->attributes.mode = mode & 07777;
  inode->attributesUnsynced = true;
  return 0;
}

ssize_t SimulatedDisk::ListAttributes(int fd, char* names, std::size_t size) {
  Inode* inode = FileOf(fd);
  if (inode == nullptr) return -1;
  if (!Record("flistxattr", open_[fd].path)) return -1;
  std::string list;
  // Each name ends with a zero byte that counts towards the size: "user.a" and "user.bc" take 7 +
  // 8 = 15 bytes. A size of 0 asks for that number without copying, and a buffer of 10 gets
  // ERANGE.
  for (const auto& attribute : inode->attributes.extended) list += attribute.first + '\0';
  if (size == 0) return static_cast<ssize_t>(list.size());
  if (size < list.size()) return Fail(ERANGE);
  std::memcpy(names, list.data(), list.size());
  return static_cast<ssize_t>(list.size());
}

ssize_t SimulatedDisk::GetAttribute(int fd, const char* name, void* value, std::size_t size) {
  Inode* inode = FileOf(fd);
  if (inode == nullptr) return -1;
  if (!Record("fgetxattr", open_[fd].path, name)) return -1;
  auto found = inode->attributes.extended.find(name);
  if (found == inode->attributes.extended.end()) return Fail(ENODATA);
  // The same size protocol as ListAttributes, but the value is copied without a closing zero byte.
  if (size == 0) return static_cast<ssize_t>(found->second.size());
  if (size < found->second.size()) return Fail(ERANGE);
  std::memcpy(value, found->second.data(), found->second.size());
  return static_cast<ssize_t>(found->second.size());
}

int SimulatedDisk::SetAttribute(int fd, const char* name, const void* value, std::size_t size, int flags) {
  Inode* inode = FileOf(fd);
  if (inode == nullptr) return -1;
  if (!Record("fsetxattr", open_[fd].path, name)) return -1;
  const bool present = inode->attributes.extended.count(name) != 0;
  // With neither flag the value is created or replaced. XATTR_CREATE insists that the name is new,
  // XATTR_REPLACE that it exists.
  if ((flags & XATTR_CREATE) != 0 && present) return Fail(EEXIST);
  if ((flags & XATTR_REPLACE) != 0 && !present) return Fail(ENODATA);
  inode->attributes.extended[name] = std::string(static_cast<const char*>(value), size);
  inode->attributesUnsynced = true;
  return 0;
}

int SimulatedDisk::RemoveAttribute(int fd, const char* name) {
  Inode* inode = FileOf(fd);
  if (inode == nullptr) return -1;
  if (!Record("fremovexattr", open_[fd].path, name)) return -1;
  // erase returns how many it removed, so 0 means that the name was not there; nothing changed
  // then, and nothing becomes pending.
  if (inode->attributes.extended.erase(name) == 0) return Fail(ENODATA);
  inode->attributesUnsynced = true;
  return 0;
}
