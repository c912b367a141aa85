// SPDX-License-Identifier: MIT
// A batch's operands made into its files: a file is taken as it is, a
// folder is walked for the recordings in it (by their names' extensions,
// in any case: one list, to which a format the tool learns adds its entry),
// its names in byte order, so every run lists them alike. Each file gets the
// place it takes under an output folder: a file its own name, a folder's
// files the folder's own name and their path inside it (as cp -r copies a
// folder into one; "." and ".." give their contents directly), so a tree
// comes out mirrored. The walk does not follow links to folders (a link to a
// file is a file): each folder below an operand is opened from its parent
// without following links (cli/folder_beneath.h), so a folder swapped for a
// link while the walk runs is not entered either. It skips the output
// folder itself where it lies inside the tree (by identity, the folder it
// opened against the one the output folder's path names), the temporaries of this tool and its library (names
// holding ".quobrel-") and backups (names ending in the backup suffix, "~"
// when none is asked for). A folder that cannot be read becomes a failed
// entry of its own; the others go on.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "cli/quote_name.h"
#include "cli/folder_beneath.h"
#include "cli/tool.h"
#include "cli/tool_guard.h"
#include "cli/tool_paths.h"

namespace {

// The extensions of the files a walk takes, in lower case: those cleaned as
// they are, then those decoded into a new file (kDecodedExtensions).
const char* const kRecordingExtensions[] = {".wav", ".aif", ".aiff", ".aifc", ".flac"};

// Compressed and foreign recordings and video files, which the library
// decodes and cleans into a new file (never in place); their cleaned copy
// under an output folder takes the batch's output extension (.wav unless
// --format says otherwise).
const char* const kDecodedExtensions[] = {
    ".mp3", ".m4a", ".m4b", ".aac", ".mp4", ".mov", ".3gp", ".ogg", ".oga", ".opus", ".wma", ".asf", ".webm",
    ".mkv", ".mka", ".avi", ".amr", ".wv",  ".ape", ".tta", ".ac3", ".caf", ".mpc",
};

// The part of every temporary's name this tool and its library make.
const char kTemporaryMark[] = ".quobrel-";

// The backups a walk skips when the run asks for none: those of --backup's
// default suffix.
const char kUsualBackupSuffix[] = "~";

#if defined(_WIN32)
const char kSeparators[] = "/\\";
#else
const char kSeparators[] = "/";
#endif

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

template <std::size_t count>
bool EndsWithOneOf(const std::string& name, const char* const (&extensions)[count]) {
  const std::string lower = Lower(name);
  for (const char* extension : extensions) {
    if (lower.size() > std::strlen(extension) && EndsWith(lower, extension)) return true;
  }
  return false;
}

bool IsRecordingName(const std::string& name) {
  return EndsWithOneOf(name, kRecordingExtensions) || EndsWithOneOf(name, kDecodedExtensions);
}

struct Walk {
  std::string backupSuffix;
  std::vector<BatchSource> found;
#if !defined(_WIN32)
  PathIdentity output;  // not known when there is no output folder yet
#else
  std::string outputDirectory;
#endif

  bool SkippedName(const std::string& name) const {
    return name.find(kTemporaryMark) != std::string::npos || (!backupSuffix.empty() && EndsWith(name, backupSuffix));
  }

  void Failed(const std::string& folder, int error) {
    BatchSource source;
    source.path = folder;
    source.problem = "quobrel: " + QuotedName(folder) + ": failed: the folder could not be read (" + std::strerror(error) + ")\n";
    found.push_back(source);
  }

  void Take(const std::string& path, const std::string& relative) {
    BatchSource source;
    source.path = path;
    source.relative = relative;
    found.push_back(source);
  }

#if !defined(_WIN32)
  // The names in the open folder (without "." and ".."), in byte order;
  // false when it cannot be read.
  static bool Names(int folder, std::vector<std::string>& names, int& error);

  // The open folder at path, whose files go to relative.
  void Visit(int fd, const std::string& folder, const std::string& relative);
#else
  void Visit(const std::string& folder, const std::string& relative);
#endif
};

std::string Joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (std::strchr(kSeparators, folder.back()) != nullptr) return folder + name;
  return folder + "/" + name;
}

#if defined(_WIN32)

std::string Utf8(const wchar_t* wide) {
  const int needed = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return std::string();
  std::string text(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, &text[0], needed, nullptr, nullptr);
  text.resize(static_cast<std::size_t>(needed) - 1);
  return text;
}

void Walk::Visit(const std::string& folder, const std::string& relative) {
  WIN32_FIND_DATAW entry;
  const HANDLE search = FindFirstFileW(ToolNativePath(Joined(folder, "*")).c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) {
    Failed(folder, EACCES);
    return;
  }
  struct Item {
    std::string name;
    DWORD attributes;
  };
  std::vector<Item> items;
  do {
    const std::string name = Utf8(entry.cFileName);
    if (name != "." && name != "..") items.push_back(Item{name, entry.dwFileAttributes});
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  for (const Item& item : items) {
    if (SkippedName(item.name)) continue;
    const std::string path = Joined(folder, item.name);
    if ((item.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if ((item.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) continue;  // a link to a folder
      if (!outputDirectory.empty() && path == outputDirectory) continue;
      Visit(path, Joined(relative, item.name));
    } else if (IsRecordingName(item.name)) {
      Take(path, Joined(relative, item.name));
    }
  }
}

#else

bool Walk::Names(int folder, std::vector<std::string>& names, int& error) {
  const int listed = fcntl(folder, F_DUPFD_CLOEXEC, 0);  // the listing closes its own
  DIR* directory = listed < 0 ? nullptr : fdopendir(listed);
  if (directory == nullptr) {
    error = errno;
    if (listed >= 0) close(listed);
    return false;
  }
  errno = 0;
  while (const dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  error = errno;
  closedir(directory);
  std::sort(names.begin(), names.end());
  return error == 0;
}

void Walk::Visit(int fd, const std::string& folder, const std::string& relative) {
  std::vector<std::string> names;
  int error = 0;
  if (!Names(fd, names, error)) {
    Failed(folder, error);
    return;
  }
  for (const std::string& name : names) {
    if (SkippedName(name)) continue;
    const std::string path = Joined(folder, name);
    struct stat status;
    if (fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since it was listed
    if (S_ISLNK(status.st_mode)) {
      // A link to a file is the file; a link to a folder is not followed.
      if (fstatat(fd, name.c_str(), &status, 0) != 0 || !S_ISREG(status.st_mode)) continue;
    }
    if (S_ISDIR(status.st_mode)) {
      FolderDescriptor inner(OpenFolderBeneath(fd, name));
      if (!inner.Open()) {
        if (errno != ELOOP && errno != ENOTDIR && errno != ENOENT) Failed(path, errno);
        continue;  // replaced by a link or a file since it was listed, or gone
      }
      if (fstat(inner.Get(), &status) != 0) {
        Failed(path, errno);
        continue;
      }
      if (SameIdentity(IdentityOfStatus(status), output)) continue;
      Visit(inner.Get(), path, Joined(relative, name));
    } else if (S_ISREG(status.st_mode) && IsRecordingName(name)) {
      Take(path, Joined(relative, name));
    }
  }
}

#endif

}  // namespace

bool IsDecodedName(const std::string& path) { return EndsWithOneOf(FileName(path), kDecodedExtensions); }

std::string WithExtension(const std::string& path, const std::string& extension) {
  const std::string name = FileName(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return path + "." + extension;
  return path.substr(0, path.size() - (name.size() - dot)) + "." + extension;
}

std::string ToolOptions::OutputName(const std::string& relative) const {
  if (!IsDecodedName(relative)) return relative;
  return WithExtension(relative, outputFormat.empty() ? kDefaultOutputFormat : outputFormat);
}

std::string FileName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && std::strchr(kSeparators, trimmed.back()) != nullptr) trimmed.pop_back();
  const std::size_t slash = trimmed.find_last_of(kSeparators);
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::vector<BatchSource> ListBatchSources(const std::vector<std::string>& operands, const std::string& outputDirectory,
                                          const std::string& backupSuffix) {
  Walk walk;
  walk.backupSuffix = backupSuffix.empty() ? std::string(kUsualBackupSuffix) : backupSuffix;
#if defined(_WIN32)
  walk.outputDirectory = outputDirectory;
#else
  if (!outputDirectory.empty()) walk.output = IdentityOfNamed(outputDirectory);
#endif
  for (const std::string& operand : operands) {
    if (!IsFolder(operand)) {
      walk.Take(operand, FileName(operand));
      continue;
    }
    const std::string name = FileName(operand);
    const bool contentsOnly = name == "." || name == ".." || std::strchr(kSeparators, name[0]) != nullptr;
    const std::string relative = contentsOnly ? std::string() : name;
#if defined(_WIN32)
    walk.Visit(operand, relative);
#else
    FolderDescriptor folder(OpenNamedFolder(operand));
    if (!folder.Open()) {
      walk.Failed(operand, errno);
      continue;
    }
    walk.Visit(folder.Get(), operand, relative);
#endif
  }
  return walk.found;
}
