// SPDX-License-Identifier: MIT
// What the units of the POSIX platform layer share: the steps of a safe
// write are split by step over engine/posix/ (paths and descriptors,
// sources and the lock, temporaries, transfers, attributes, backups, the
// rollback journal, the rewrite in place, appended audio, replace), and
// each unit reaches the others' services only through the declarations
// here. Every file system
// call goes through Files() (engine/file_services.h).
#ifndef QUOBREL_ENGINE_POSIX_POSIX_INTERNAL_H
#define QUOBREL_ENGINE_POSIX_POSIX_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "engine/platform.h"

// Larger single transfers are split: Linux moves at most about 2 GiB a call.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;
// A rewrite in place and its rollback copy move this much a call.
constexpr std::size_t kCopyChunk = std::size_t{256} << 10;
// A file's new bytes are handed to the device's writeback this much at a
// time, so that the final flush finds most of them written already.
constexpr std::uint64_t kWritebackStretch = std::uint64_t{8} << 20;
// Tries at a free temporary name before giving up.
constexpr int kTemporaryNameAttempts = 64;

// ---- Paths and descriptors (paths.cpp) ----

// openat with O_CLOEXEC | O_NOCTTY, the descriptor moved to 3 or above.
int OpenAt(int directory, const char* path, int flags, mode_t mode = 0);
// Closes fd (when open) and fails with errno set to reason.
bool CloseKeepingReason(int fd, int reason);
// The folder part of a path ("." for a bare name).
std::string FolderOf(const std::string& path);
// Follows symbolic links until the path names no link (or nothing yet).
bool ResolveLinks(std::string& path);
// Whether a failed hard link tells that the file system gives none here
// (FAT and exFAT: EPERM; a bind mount: EXDEV; others: ENOTSUP, ENOSYS, or
// a file at its most links) rather than a fault: a backup is then a copy,
// and the old file itself takes its kept name.
bool LinksRefused(int reason);

// ---- Identity and sources (sources.cpp) ----

FileIdentity IdentityOf(const struct stat& status);
// Whether two status records name one file: every compare goes through the
// identities' rule in platform.h.
inline bool SameInode(const struct stat& a, const struct stat& b) {
  return SameFileIdentity(IdentityOf(a), IdentityOf(b));
}
// True when the request's source is still the file it was when it was opened.
bool SourceUnchanged(const ReplaceRequest& request);

// ---- Temporaries and whole steps (temporaries.cpp) ----

// Holds off the interrupting signals (in this thread) while it lives: a
// handler then runs only once the step is complete.
class InterruptsHeld {
 public:
  InterruptsHeld() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (int interrupt : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&interrupts, interrupt);
    pthread_sigmask(SIG_BLOCK, &interrupts, &previous_);
  }
  ~InterruptsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t previous_;
};

// A step an end of the process must not cut begins (false, errno EINTR,
// once the process is to end) and ends (the last one to end ends the
// process when it is to end).
bool BeginWholeStep();
void EndWholeStep();
std::uint64_t MixBits(std::uint64_t x);
// ".STEM.quobrel-BOOT-SPACE-PID-RANDOM" for a destination's base name.
std::string TemporaryName(const std::string& base, std::uint64_t seed);
// Whether name is a temporary for base whose creator is provably gone.
bool IsStaleTemporaryOf(const std::string& name, const std::string& base);
// Removes this user's temporaries in the folder whose creator is gone.
void RemoveStaleTemporaries(int directory);
// Creates a new temporary beside base in the folder and lists it as live.
int CreateTemporary(int directory, const std::string& base, mode_t mode, std::string& name, int& slot);
// Unlinks a temporary and takes it off the live list.
void RemoveTemporary(int directory, const std::string& name, int slot);
// Takes a temporary off the live list (it was renamed to its final name).
void UnregisterLive(int slot);

// ---- Transfers (transfers.cpp) ----

// The new content of a destination: its pieces one after the other, and
// the caller's hook that makes their bytes final (null: final already).
struct Content {
  const WritePiece* pieces;
  std::size_t count;
  std::uint64_t length;
  void (*prepare)(void* context, std::size_t piece, std::uint64_t through);
  void* prepareContext;
};

enum Writeback { kNoWriteback, kStartWriteback };

bool StartWriteback(int fd, std::uint64_t offset, std::uint64_t length);
bool SizeNewFile(int fd, const Content& content);
bool WriteAllAt(int fd, const std::uint8_t* bytes, std::uint64_t length, std::uint64_t offset);
bool WriteStreamed(int fd, const Content& content, bool positioned, Writeback writeback);
bool CopyBytes(int from, std::uint64_t fromOffset, int to, std::uint64_t toOffset, std::uint64_t length);
bool ReadExactlyAt(int fd, void* bytes, std::size_t length, off_t offset);
void GatherContent(const Content& content, std::uint64_t at, std::uint64_t size, std::uint8_t* out);
bool SyncDirectory(int directory);
bool SyncFolderAt(const std::string& path);

// ---- Attributes (attributes.cpp) ----

bool CopyAttributes(int from, int to, const char* own);
ReplaceResult CopyIdentity(int fd, int directory, const std::string& base, const struct stat& old,
                           ReplaceRequest& request);
void ApplyRequestedAttribute(int fd, ReplaceRequest& request);

// ---- Backups (backups.cpp) ----

// The old file's links but the backup's name, where that name is this very
// file (a link an interrupted run made): it does not keep a rename from
// standing in for the old file.
nlink_t LinksBesideBackup(int directory, const std::string& base, const struct stat& old,
                          const ReplaceRequest& request);

ReplaceResult KeepBackupLink(int directory, const std::string& base, const struct stat& old, ReplaceRequest& request);
ReplaceResult KeepBackupCopy(int directory, const std::string& base, int file, const struct stat& old,
                             ReplaceRequest& request);

// ---- The rollback journal (rollback_journal.cpp) ----

// The unit of a rollback copy's hashes and of the writes of a rewrite in
// place and of an application: the page a power cut can tear at.
constexpr std::uint64_t kRollbackBlock = 4096;

// Opens the user's folder for rollback copies (-1 when it cannot be used),
// created (0700, its parent synced) when asked.
int OpenStateFolder(bool create);
// The copy's name for the file in that folder.
std::string RollbackName(int fd, const struct stat& status);
// Makes the file's rollback copy for the new content under name (the
// content's bytes all made final first); where its old bytes start goes to
// oldAt. Fails (EEXIST) rather than replace a copy already there.
bool MakeRollbackCopy(int state, int file, const struct stat& status, const Content& content,
                      const std::string& name, std::uint64_t& oldAt);
// Puts the copy's old bytes (length of them, from oldAt) back into file,
// cuts it to that length, syncs it, and only then removes the copy.
bool ApplyRollback(int state, const std::string& name, int journal, std::uint64_t oldAt, int file,
                   std::uint64_t length);

// ---- Rewrite in place (rewrite_in_place.cpp) ----

ReplaceResult RewriteInPlace(int file, const struct stat& status, const Content& content, ReplaceRequest& request);

// ---- Appended audio (appended.cpp) ----

int HoldReplacedSource(int directory, const std::string& base, const struct stat& existing,
                       const ReplaceRequest& request);
// Drops the kept names (base.quobrel-appended-N) that are still links to
// the existing file (a run was cut before its rename); existing is looked
// at again when one was.
void DropInterruptedKeptNames(int directory, const std::string& base, struct stat& existing);
// Before the rename: gives the old file its kept name, a hard link (moved
// false) or, where the file system has no links, the old file itself
// renamed to it (moved true; base then names nothing until the rename);
// the folder synced. False (errno set) when no name could be given:
// nothing is changed then.
bool NameReplacedSource(int directory, const std::string& base, const struct stat& existing, std::string& kept,
                        bool& moved);
// After the rename: kReplaceSourceChanged with the request's appendedKept
// set when the old file (held) grew past what was read (its kept name
// stays); else the kept name is dropped and kReplaced; kReplaceIncomplete
// (errno set) when that could not be done.
ReplaceResult SettleReplacedSource(int directory, const std::string& folder, const std::string& base, int held,
                                   const struct stat& existing, const std::string& kept, ReplaceRequest& request);

#endif  // QUOBREL_ENGINE_POSIX_POSIX_INTERNAL_H
