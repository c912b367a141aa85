// SPDX-License-Identifier: MIT
// The few file and path services a run needs, in one POSIX and one Windows
// form. Paths are "native": bytes on POSIX systems (opened as given), wide
// UTF-16 strings on Windows (opened by their wide form, so names outside the
// ANSI code page work). Every descriptor these services open sits at 3 or
// above, so that nothing the run writes can land on a standard stream a host
// left closed.
#ifndef QUOBREL_ENGINE_PLATFORM_H
#define QUOBREL_ENGINE_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>

#if defined(_WIN32)
typedef std::wstring NativePath;
#else
typedef std::string NativePath;
#endif

// Which file a path named and how it stood: checked again before a replace,
// so that a recording that changed while it was cleaned is never replaced.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  bool known = false;
};

// An open source file, and its identity when it was opened.
struct SourceFile {
  std::intptr_t handle = -1;
  FileIdentity identity;
};

// The multibyte form of a wide path, as shown in the run's messages: UTF-8
// on POSIX systems (converted here, whatever the locale), the system ANSI
// code page on Windows. Empty when the path cannot be converted or is null.
std::string ConvertToMultibyte(const wchar_t* path);

// The form in which a wide path is opened. Empty when it cannot be converted
// or is null, which no open accepts.
NativePath ConvertToNativePath(const wchar_t* path);

// Opens a source for reading. Fails, without blocking, for anything that is
// not a regular file (a directory, a FIFO, a device).
bool OpenSource(const NativePath& path, SourceFile& file);

// The length of an open source, taken by seeking to its end.
bool MeasureSource(SourceFile& file, std::uint64_t& length);

// Reads exactly length bytes from the start of the source; a short read fails.
bool ReadSource(SourceFile& file, std::uint8_t* bytes, std::uint64_t length);

// Reads exactly length bytes at offset; a short read fails.
bool ReadSourceAt(SourceFile& file, std::uint64_t offset, std::uint8_t* bytes, std::uint64_t length);

void CloseSource(SourceFile& file);

// Reads the extended attribute name of an open source into out (at most
// capacity bytes). The attribute's length, or 0 when the file has none,
// it is longer than capacity or the system keeps no attributes.
std::size_t ReadSourceAttribute(SourceFile& file, const char* name, std::uint8_t* out, std::size_t capacity);

// The identity of what path names now (links followed). False when it names
// nothing (or cannot be looked at); regular tells whether it is a regular file.
bool IdentityOfPath(const NativePath& path, FileIdentity& identity, bool& regular);

// Whether two identities name one file (device and inode).
inline bool SameFileIdentity(const FileIdentity& a, const FileIdentity& b) {
  return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

// Whether a and b name one file, or regular files of the same bytes (a
// backup that keeps a file's content already).
bool KeepsSameContent(const NativePath& a, const NativePath& b);

// Memory for an image of length bytes, or null. Large images are asked for
// in huge pages where the system has them (fewer page faults when filled).
std::uint8_t* AllocateImage(std::uint64_t length);
void ReleaseImage(std::uint8_t* bytes);

// An advisory lock on the file a run rewrites, held for the whole run: a
// second run on the same file, in another process or another thread, waits
// for the first. Taking it never fails a run (a file that cannot be opened
// or locked is simply not locked).
struct FileLock {
  std::intptr_t handle = -1;
};
void LockFile(const NativePath& path, FileLock& lock);
void UnlockFile(FileLock& lock);

// Brings back the whole old content of a file whose rewrite in place was
// interrupted (its rollback copy is still there), after checking that the
// rollback copy belongs to this very file. True when there was nothing to do
// or the file is whole again; false when a rollback copy exists and could
// not be applied (the file must then not be read).
bool RecoverInterruptedRewrite(const NativePath& path);

// Gives a recording its name back when a run that replaced it on a file
// system without hard links was cut between moving the old file to its
// kept name and giving the new one its name (path then names nothing).
// Also done by RecoverInterruptedRewrite; callers that look at a path
// before a run begins call it first.
void RecoverInterruptedRename(const NativePath& path);

// Whether a rollback copy of an interrupted rewrite of path waits to be
// applied (looked at only; nothing is changed).
bool RollbackPending(const NativePath& path);

// What a replace asks for besides the bytes, and what it reports back.
struct ReplaceRequest {
  // When set, the source is checked again just before the replace; if it is
  // no longer the file it was (device, inode, size, modification time),
  // nothing is replaced.
  const NativePath* source = nullptr;
  FileIdentity sourceIdentity;
  // Reported: the old file's owner could not be given to the new one (its
  // group, permission bits, ACLs and attributes were).
  bool ownerNotKept = false;
  // Reported: the file needed a rewrite in place, and no folder for its
  // rollback copy could be used; nothing was written.
  bool noRollbackFolder = false;
  // When set, called before any byte of a piece is written: makes bytes 0
  // to through of piece `piece` final, so that a caller can finish its
  // content a stretch at a time while the earlier stretches go to the
  // device. The pieces are prepared in order; a route that writes again
  // from the start asks again for bytes already final, which must cost
  // nothing and change nothing.
  void (*prepare)(void* context, std::size_t piece, std::uint64_t through) = nullptr;
  void* prepareContext = nullptr;
  // When attributeName is set: the new content gets the extended attribute
  // of that name with attributeValue (attributeLength bytes; null: none),
  // set before the new content is synced; an old file's attribute of that
  // name is never carried over. Reported: whether it was written.
  const char* attributeName = nullptr;
  const std::uint8_t* attributeValue = nullptr;
  std::size_t attributeLength = 0;
  bool attributeWritten = false;
  // When not empty: an existing destination's old content is kept under its
  // name plus this suffix (UTF-8), beside it: a hard link to the old file
  // where a new file replaces it, a synced copy where it is rewritten in
  // place or the file system gives no hard links; the backup's name is in
  // place before the old content is given up. A file of that name is
  // replaced only when replaceBackup is set (else kReplaceBackupExists),
  // and only by a rename of the new backup over it; one that keeps the old
  // content already (this very file, or the same bytes: what an
  // interrupted run left) counts as made. Reported: whether a backup was
  // made.
  std::string backupSuffix;
  bool replaceBackup = false;
  bool backupMade = false;
  // Reported with kReplaceSourceChanged when the source was the file
  // replaced by a rename and a recorder appended to the old file (through a
  // descriptor it held) after it was read: the old file itself, appended
  // audio included, kept beside it under this path (its name plus
  // ".quobrel-appended-N", given before the rename); the destination holds
  // the new content. Reported with kReplaceIncomplete: where the old file
  // is. (POSIX systems only: a file open elsewhere is not renamed over on
  // Windows.)
  std::string appendedKept;
};

enum ReplaceResult {
  kReplaced,
  kReplaceFailed,            // errno tells why; the destination is as it was (the same file, its old content)
  kReplaceSourceChanged,     // the source changed while the run worked
  kReplaceAttributesFailed,  // an ACL or an extended attribute could not be copied
  kReplaceBackupExists,      // the backup's name is taken; nothing was written
  // The destination was changed (it holds the new content, or the old file
  // was moved to appendedKept and could not be put back), but a step after
  // that failed; errno tells why. Never said of a destination as it was.
  kReplaceIncomplete,
};

// One piece of a destination's new content. Its bytes need to be final only
// once the request's prepare has been called for them.
struct WritePiece {
  const std::uint8_t* bytes;
  std::uint64_t length;
};

// Replaces destination with new content so that it holds either its old
// content or the complete new one, never a mix. The content is given as
// pieces, written one after the other (a header, the audio, the chunks
// after it), so that no caller has to copy them into one block first.
//
// A regular file is replaced by a new temporary file beside it (through a
// symbolic link: beside its target), flushed to the device and renamed over
// it; the new file gets the old one's owner (where permitted), group,
// permission bits, ACLs and extended attributes. Where a rename cannot be
// used (the folder takes no new entry, the file has other hard links, is a
// mount point, or is another user's file in a sticky folder) the file is
// rewritten in place behind a rollback copy, keeping its inode. A character
// device or a FIFO with a reader is written straight through. On failure no
// temporary is left and the destination is as it was, except with
// kReplaceIncomplete, which tells that it changed. Windows has the
// rename route only (its attributes kept) and refuses what it cannot take.
ReplaceResult ReplaceDestinationChecked(const NativePath& destination, const WritePiece* pieces, std::size_t count,
                                        ReplaceRequest& request);

// The same without a source check, for files that are no recording.
bool ReplaceDestination(const NativePath& destination, const std::uint8_t* bytes, std::uint64_t length);

// This process as the names of its temporaries give their creator:
// "BOOT-SPACE-PID", the boot (the first 12 hex digits of the kernel's boot
// id), the process namespace and the process id, "0" for what the system
// does not tell. On Windows "0-0-PID".
std::string CreatorTag();

// Whether the creator a name gives (its boot, process namespace and
// process, as in CreatorTag) is provably gone: it was made during another
// boot, or its process, in this namespace, no longer exists or has ended
// (a zombie). False whenever it may still run: this process, another
// namespace, or a system that does not tell. Never on Windows.
bool CreatorIsGone(const std::string& boot, const std::string& space, long pid);

// Removes every temporary file this process has open at this moment. Safe
// to call from a signal handler; the files being written are left as they
// were (a rewrite in place keeps its rollback copy for the next run).
void RemoveLiveTemporaries();

// Ends the process with _exit(status), its temporaries removed, as soon as
// no rewrite in place is under way in any thread (at once when none is);
// from then on no rewrite in place begins. Safe to call from a signal
// handler: a second interrupt ends a run this way, never midway through a
// rewrite.
void EndWhenWhole(int status);

#endif  // QUOBREL_ENGINE_PLATFORM_H
