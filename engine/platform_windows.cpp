// SPDX-License-Identifier: MIT
// File and path services on Windows.
//
// Paths are UTF-16 and every file is opened by its wide form, so names
// outside the ANSI code page work; the ANSI code-page form of the source is
// made only for the run's messages. Sources must be regular disk files (no
// directory, device, pipe or console). The destination is replaced safely: a
// temporary file in the destination's directory receives the whole image, is
// flushed to the disk and closed (each step checked), takes over the
// destination's hidden/system/archive attributes, and is moved over the
// destination in one step with MoveFileExW. A backup of the old destination
// is made first under a temporary name (a hard link, or a flushed copy
// where the volume gives no links) and moved to its name. Each piece of the content is
// made final (the caller's prepare hook) just before it is written. A
// read-only destination, a directory or a device is refused. Links are not
// resolved: a destination that is a symbolic link is replaced by the new
// file. Before the move the source is opened again and must still be the
// file it was (volume, file index, size, last write). A run's lock is a
// named mutex for the destination's volume and file index. The rewrite in
// place behind a rollback copy, the interrupted rewrite's recovery and the
// removal of temporaries from a signal handler are POSIX services; here a
// destination that cannot be moved over is refused as before.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "engine/platform.h"

// ReadFile and WriteFile move at most a DWORD per call; stay well below it.
static constexpr std::uint64_t kMaxTransfer = std::uint64_t{1} << 30;
static constexpr std::size_t kTemporaryStemChars = 64;
static constexpr int kTemporaryNameAttempts = 64;
// Two files' bytes are compared this much at a time.
static constexpr std::uint64_t kCompareChunk = std::uint64_t{256} << 10;
// Attributes of the old destination that the new file takes over.
static constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

std::string ConvertToMultibyte(const wchar_t* path) {
  if (path == nullptr) return std::string();
  // The system ANSI code page, default flags, no default character. The
  // needed size is asked first, so a code page of up to 4 bytes a character
  // (UTF-8 as the ANSI code page) is converted whole too.
  const int needed = WideCharToMultiByte(CP_ACP, 0, path, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return std::string();
  std::string converted(static_cast<std::size_t>(needed), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, path, -1, &converted[0], needed, nullptr, nullptr) != needed) {
    return std::string();
  }
  converted.resize(static_cast<std::size_t>(needed) - 1);  // the terminator
  return converted;
}

NativePath ConvertToNativePath(const wchar_t* path) { return path != nullptr ? NativePath(path) : NativePath(); }

static std::wstring WideFromUtf8Text(const std::string& text) {
  const int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, nullptr, 0);
  if (needed <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, &wide[0], needed);
  wide.resize(static_cast<std::size_t>(needed) - 1);
  return wide;
}

static FileIdentity IdentityOfHandle(HANDLE handle) {
  FileIdentity identity;
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) return identity;
  identity.device = information.dwVolumeSerialNumber;
  identity.inode = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  identity.size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  identity.modifiedSeconds = static_cast<std::int64_t>(information.ftLastWriteTime.dwHighDateTime);
  identity.modifiedNanoseconds = static_cast<std::int64_t>(information.ftLastWriteTime.dwLowDateTime);
  identity.known = true;
  return identity;
}

static bool SourceUnchanged(const ReplaceRequest& request) {
  if (request.source == nullptr || !request.sourceIdentity.known) return true;
  const HANDLE handle = CreateFileW(request.source->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const FileIdentity now = IdentityOfHandle(handle);
  CloseHandle(handle);
  const FileIdentity& was = request.sourceIdentity;
  return now.known && now.device == was.device && now.inode == was.inode && now.size == was.size &&
         now.modifiedSeconds == was.modifiedSeconds && now.modifiedNanoseconds == was.modifiedNanoseconds;
}

// The run's lock is a named mutex for the file's volume and index: a lock
// on the file itself would be mandatory on Windows (reads through other
// handles fail) and would keep the file from being replaced.
void LockFile(const NativePath& path, FileLock& lock) {
  lock.handle = -1;
  if (path.empty()) return;
  const HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const FileIdentity identity = IdentityOfHandle(file);
  CloseHandle(file);
  if (!identity.known) return;
  wchar_t name[96];
  swprintf(name, sizeof name / sizeof name[0], L"Local\\quobrel-run-%08llx-%016llx",
           static_cast<unsigned long long>(identity.device), static_cast<unsigned long long>(identity.inode));
  const HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
  if (mutex == nullptr) return;
  const DWORD waited = WaitForSingleObject(mutex, INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    CloseHandle(mutex);
    return;
  }
  lock.handle = reinterpret_cast<std::intptr_t>(mutex);
}

void UnlockFile(FileLock& lock) {
  if (lock.handle != -1) {
    const HANDLE mutex = reinterpret_cast<HANDLE>(lock.handle);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  }
  lock.handle = -1;
}

bool RecoverInterruptedRewrite(const NativePath&) { return true; }

bool RollbackPending(const NativePath&) { return false; }
void RecoverInterruptedRename(const NativePath&) {}

void RemoveLiveTemporaries() {}

void EndWhenWhole(int status) { std::_Exit(status); }

static HANDLE Handle(const SourceFile& file) { return reinterpret_cast<HANDLE>(file.handle); }

// A regular file on a disk: not a directory, a console, a pipe or a device.
static bool IsRegularDiskFile(HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) return false;
  return (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool OpenSource(const NativePath& path, SourceFile& file) {
  if (path.empty()) return false;
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open at all; a
  // busy pipe fails at once instead of waiting.
  const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  if (!IsRegularDiskFile(handle)) {
    CloseHandle(handle);
    return false;
  }
  file.handle = reinterpret_cast<std::intptr_t>(handle);
  file.identity = IdentityOfHandle(handle);
  return true;
}

bool MeasureSource(SourceFile& file, std::uint64_t& length) {
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  LARGE_INTEGER end;
  if (!SetFilePointerEx(Handle(file), zero, &end, FILE_END) || end.QuadPart < 0) return false;
  length = static_cast<std::uint64_t>(end.QuadPart);
  return true;
}

bool ReadSourceAt(SourceFile& file, std::uint64_t offset, std::uint8_t* bytes, std::uint64_t length) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(Handle(file), at, nullptr, FILE_BEGIN)) return false;
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint64_t left = length - done;
    const DWORD chunk = static_cast<DWORD>(left < kMaxTransfer ? left : kMaxTransfer);
    DWORD got = 0;
    if (!ReadFile(Handle(file), bytes + done, chunk, &got, nullptr)) return false;
    if (got == 0) return false;  // the file shrank
    done += got;
  }
  return true;
}

bool ReadSource(SourceFile& file, std::uint8_t* bytes, std::uint64_t length) {
  return ReadSourceAt(file, 0, bytes, length);
}

void CloseSource(SourceFile& file) {
  if (file.handle != -1) CloseHandle(Handle(file));
  file.handle = -1;
}

// Windows keeps no extended attributes of this kind (alternate data streams
// are not used): a mark goes into a file's own chunk or nowhere.
std::size_t ReadSourceAttribute(SourceFile&, const char*, std::uint8_t*, std::size_t) { return 0; }

bool IdentityOfPath(const NativePath& path, FileIdentity& identity, bool& regular) {
  if (path.empty()) return false;
  const HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  identity = IdentityOfHandle(handle);
  regular = IsRegularDiskFile(handle);
  CloseHandle(handle);
  return identity.known;
}

static bool WriteAll(HANDLE handle, const std::uint8_t* bytes, std::uint64_t length) {
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint64_t left = length - done;
    const DWORD chunk = static_cast<DWORD>(left < kMaxTransfer ? left : kMaxTransfer);
    DWORD put = 0;
    if (!WriteFile(handle, bytes + done, chunk, &put, nullptr) || put == 0) return false;
    done += put;
  }
  return true;
}

static std::uint64_t MixBits(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A name that is unlikely to exist yet: a dot, a short stem of the
// destination's name (not cut inside a surrogate pair) and a random tail.
static std::wstring TemporaryName(const std::wstring& base, std::uint64_t seed) {
  std::size_t stem = base.size() < kTemporaryStemChars ? base.size() : kTemporaryStemChars;
  if (stem > 0 && stem < base.size() && base[stem] >= 0xDC00 && base[stem] <= 0xDFFF) --stem;
  static const wchar_t kHexDigits[] = L"0123456789abcdef";
  std::wstring tail = L".quobrel-";
  for (int shift = 28; shift >= 0; shift -= 4) tail += kHexDigits[(seed >> shift) & 0xFu];
  return L"." + base.substr(0, stem) + tail;
}

// Windows tells neither the boot nor a namespace; a process id alone may
// be used again at once, so no creator is ever provably gone.
std::string CreatorTag() { return "0-0-" + std::to_string(static_cast<unsigned long>(GetCurrentProcessId())); }

bool CreatorIsGone(const std::string&, const std::string&, long) { return false; }

static HANDLE CreateTemporary(const std::wstring& directory, const std::wstring& base, std::wstring& temporary) {
  static volatile LONG counter = 0;
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  std::uint64_t seed = MixBits(static_cast<std::uint64_t>(now.QuadPart) ^
                               (static_cast<std::uint64_t>(GetCurrentProcessId()) << 40) ^
                               reinterpret_cast<std::uintptr_t>(&temporary));
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    seed = MixBits(seed + static_cast<std::uint64_t>(InterlockedIncrement(&counter)));
    temporary = directory + TemporaryName(base, seed);
    const HANDLE handle =
        CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return handle;
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  return INVALID_HANDLE_VALUE;
}

// An existing destination must be a writable regular disk file, as opening
// it for writing would need: a read-only file, a directory or a device is
// refused. Opening it changes nothing (no truncation).
static bool ExistingIsReplaceable(const std::wstring& destination, DWORD attributes) {
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) return false;
  const HANDLE handle = CreateFileW(destination.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool regular = IsRegularDiskFile(handle);
  CloseHandle(handle);
  return regular;
}

std::uint8_t* AllocateImage(std::uint64_t length) {
  if (length > SIZE_MAX) return nullptr;
  const std::size_t size = static_cast<std::size_t>(length);
  return static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
}

void ReleaseImage(std::uint8_t* bytes) { std::free(bytes); }

// Each piece is made final whole just before it is written.
static bool WritePieces(HANDLE handle, const WritePiece* pieces, std::size_t count, const ReplaceRequest& request) {
  for (std::size_t i = 0; i < count; ++i) {
    if (request.prepare != nullptr && pieces[i].length > 0) request.prepare(request.prepareContext, i, pieces[i].length);
    if (!WriteAll(handle, pieces[i].bytes, pieces[i].length)) return false;
  }
  return true;
}

bool KeepsSameContent(const NativePath& a, const NativePath& b) {
  SourceFile one, two;
  bool same = OpenSource(a, one) && OpenSource(b, two);
  if (same && !SameFileIdentity(one.identity, two.identity)) {
    const std::uint64_t length = one.identity.size;
    same = length == two.identity.size;
    std::vector<std::uint8_t> first(kCompareChunk), second(kCompareChunk);
    for (std::uint64_t at = 0; same && at < length;) {
      const std::uint64_t size = length - at < kCompareChunk ? length - at : kCompareChunk;
      same = ReadSourceAt(one, at, first.data(), size) && ReadSourceAt(two, at, second.data(), size) &&
             std::memcmp(first.data(), second.data(), static_cast<std::size_t>(size)) == 0;
      at += size;
    }
  }
  CloseSource(two);
  CloseSource(one);
  return same;
}

// The new backup under a free temporary name beside the backup's: a hard
// link to the old destination, or, where the volume gives none (FAT,
// exFAT), a copy of it flushed to the disk.
static bool MakeBackupUnderTemporaryName(const std::wstring& directory, const std::wstring& destination,
                                         const std::wstring& backupBase, std::wstring& temporary) {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  std::uint64_t seed = MixBits(static_cast<std::uint64_t>(now.QuadPart) ^
                               (static_cast<std::uint64_t>(GetCurrentProcessId()) << 40));
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    seed = MixBits(seed + static_cast<std::uint64_t>(attempt));
    temporary = directory + TemporaryName(backupBase, seed);
    if (CreateHardLinkW(temporary.c_str(), destination.c_str(), nullptr) != 0) return true;
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) continue;
    if (CopyFileW(destination.c_str(), temporary.c_str(), TRUE) == 0) {
      error = GetLastError();
      if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) continue;
      return false;
    }
    const HANDLE copy = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    bool flushed = copy != INVALID_HANDLE_VALUE && FlushFileBuffers(copy) != 0;
    if (copy != INVALID_HANDLE_VALUE) flushed = CloseHandle(copy) != 0 && flushed;
    if (flushed) return true;
    DeleteFileW(temporary.c_str());
    return false;
  }
  return false;
}

// The backup of the old destination, in place before the new file takes
// its name: made under a temporary name, then moved to the backup's name
// (over an old backup only when that may be replaced, in one step, so that
// the old backup is never lost before the new one exists). A name that
// keeps the old content already (a second name of the file, or the same
// bytes: what an interrupted run left) counts as made.
static ReplaceResult KeepBackup(const std::wstring& directory, const std::wstring& destination,
                                const std::wstring& base, ReplaceRequest& request) {
  const std::wstring suffix = WideFromUtf8Text(request.backupSuffix);
  if (suffix.empty()) return kReplaceFailed;
  const std::wstring backup = destination + suffix;
  if (GetFileAttributesW(backup.c_str()) != INVALID_FILE_ATTRIBUTES) {
    if (KeepsSameContent(backup, destination)) {
      request.backupMade = true;
      return kReplaced;
    }
    if (!request.replaceBackup) return kReplaceBackupExists;
  }
  std::wstring temporary;
  if (!MakeBackupUnderTemporaryName(directory, destination, base + suffix, temporary)) return kReplaceFailed;
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (request.replaceBackup ? MOVEFILE_REPLACE_EXISTING : 0);
  if (MoveFileExW(temporary.c_str(), backup.c_str(), flags) == 0) {
    const DWORD error = GetLastError();
    DeleteFileW(temporary.c_str());
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? kReplaceBackupExists : kReplaceFailed;
  }
  request.backupMade = true;
  return kReplaced;
}

ReplaceResult ReplaceDestinationChecked(const NativePath& destination, const WritePiece* pieces, std::size_t count,
                                        ReplaceRequest& request) {
  request.ownerNotKept = false;
  request.attributeWritten = false;
  request.backupMade = false;
  const std::size_t separator = destination.find_last_of(L"\\/");
  const std::wstring directory = separator == std::wstring::npos ? std::wstring() : destination.substr(0, separator + 1);
  const std::wstring base = separator == std::wstring::npos ? destination : destination.substr(separator + 1);
  if (base.empty() || base == L"." || base == L"..") return kReplaceFailed;

  const DWORD attributes = GetFileAttributesW(destination.c_str());
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (!exists && GetLastError() != ERROR_FILE_NOT_FOUND) return kReplaceFailed;  // a missing folder, a bad name
  if (exists && !ExistingIsReplaceable(destination, attributes)) return kReplaceFailed;

  std::wstring temporary;
  const HANDLE handle = CreateTemporary(directory, base, temporary);
  if (handle == INVALID_HANDLE_VALUE) return kReplaceFailed;
  bool ok = WritePieces(handle, pieces, count, request) && FlushFileBuffers(handle) != 0;
  ok = (CloseHandle(handle) != 0) && ok;
  if (ok && exists && (attributes & kKeptAttributes) != 0) {
    ok = SetFileAttributesW(temporary.c_str(), attributes & kKeptAttributes) != 0;
  }
  const bool changed = ok && !SourceUnchanged(request);
  if (ok && !changed && exists && !request.backupSuffix.empty()) {
    const ReplaceResult kept = KeepBackup(directory, destination, base, request);
    if (kept == kReplaceBackupExists) {
      DeleteFileW(temporary.c_str());
      return kept;
    }
    ok = kept == kReplaced;
  }
  ok = ok && !changed && MoveFileExW(temporary.c_str(), destination.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  if (!ok) DeleteFileW(temporary.c_str());
  if (changed) return kReplaceSourceChanged;
  return ok ? kReplaced : kReplaceFailed;
}

bool ReplaceDestination(const NativePath& destination, const std::uint8_t* bytes, std::uint64_t length) {
  const WritePiece whole = {bytes, length};
  ReplaceRequest request;
  return ReplaceDestinationChecked(destination, &whole, 1, request) == kReplaced;
}
