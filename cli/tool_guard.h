// SPDX-License-Identifier: MIT
// What the tool sets up before its first file and watches while it runs:
// standard descriptors that are open, interrupts that end the run in order,
// how many files fit in memory at once, and files compared by identity.
#ifndef QUOBREL_CLI_TOOL_GUARD_H
#define QUOBREL_CLI_TOOL_GUARD_H

#include <cstdint>
#include <string>
#include <vector>

// Opens /dev/null onto each of the standard descriptors 0, 1 and 2 that is
// closed, so that no file the tool opens later can take its place.
void OpenClosedStandardDescriptors();

// Whether the standard output was closed when the tool started: a recording
// asked for there has nowhere to go.
bool StandardOutputWasClosed();

// From here on SIGINT, SIGTERM and SIGHUP remove every temporary file the
// tool has at that moment and are noted; the tool then starts no new file,
// finishes what it is doing, reports it and exits with InterruptedStatus().
// A second such signal ends the tool at once (temporaries removed first),
// once a rewrite in place under way is whole again.
void CatchInterrupts();

// A step of the tool's own that an interrupt which ends the tool at once
// (a second one, or one during EndAtOnceOnInterrupt) takes too, once the
// temporaries are removed; it must be safe in a signal handler. Null: none.
void SetInterruptCleanup(void (*cleanup)());

// While set, an interrupt ends the tool at once, its temporaries removed
// and the cleanup step taken, with "quobrel: interrupted" and
// InterruptedStatus(): for a wait on a stream that may never deliver (a
// pipeline's other side), while no recording is being written.
void EndAtOnceOnInterrupt(bool atOnce);

// The interrupting signal, or 0 while none came.
int InterruptSignal();

// 128 plus the signal: 130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP.
int InterruptedStatus();

// The memory the tool may still take for images, in bytes: what the system
// has available, and no more than the address-space limit leaves.
std::uint64_t AvailableMemory();

// How many of the files may be in memory at once: at most jobs, and only as
// many as the largest of them fit in the available memory (at least one).
unsigned JobsThatFit(unsigned jobs, const std::vector<std::string>& paths);

#if !defined(_WIN32)
struct stat;
// Which file a name or a descriptor stands for: its device and inode, what
// every compare of files the tool makes looks at (never the spelling).
struct PathIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool known = false;  // clear: nothing was there, or it could not be looked at
};

// The identity of a file as stat gave it.
PathIdentity IdentityOfStatus(const struct stat& status);

// The identity of what path names now (links followed).
PathIdentity IdentityOfNamed(const std::string& path);

// Whether two identities are known and name one file.
inline bool SameIdentity(const PathIdentity& a, const PathIdentity& b) {
  return a.known && b.known && a.device == b.device && a.inode == b.inode;
}
#endif

// Whether two paths name one file, by identity (device and inode), never by
// spelling: the same existing file (through any link or other name), or, for
// a file still to be written, the same name in the same folder.
bool SameFileOrPlace(const std::string& a, const std::string& b);

// Whether folder is the folder that holds the file at path.
bool IsFolderOf(const std::string& folder, const std::string& path);

// Whether path names the same file as the standard output (a pipeline's
// "/dev/stdout").
bool IsStandardOutput(const std::string& path);

#endif  // QUOBREL_CLI_TOOL_GUARD_H
