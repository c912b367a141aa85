// The few file and path services a run needs, in one POSIX and one Windows
// form. Paths are "native": bytes on POSIX systems (opened as given), wide
// UTF-16 strings on Windows (opened by their wide form, so names outside the
// ANSI code page work).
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

// An open source file.
struct SourceFile {
  std::intptr_t handle = -1;
};

// The multibyte form of a wide path, as shown in the run's messages: UTF-8
// on POSIX systems (converted here, whatever the locale), the system ANSI
// code page on Windows. Empty when the path cannot be converted.
std::string ConvertToMultibyte(const wchar_t* path);

// The form in which a wide path is opened. Empty when it cannot be converted,
// which no open accepts.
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

// Memory for an image of length bytes, or null. Large images are asked for
// in huge pages where the system has them (fewer page faults when filled).
std::uint8_t* AllocateImage(std::uint64_t length);
void ReleaseImage(std::uint8_t* bytes);

// Replaces destination with length bytes so that it holds either its old
// content or the complete new one, never a mix: the bytes go to a new
// temporary file beside the destination (on POSIX systems through a symbolic
// link, beside its target), are flushed to the device, and the temporary is
// renamed over the destination. The destination's permission bits (on
// Windows: its hidden, system and archive attributes) are kept. A destination
// that exists but is not a writable regular file, or (on POSIX systems) has
// other hard links, is refused. On failure the
// temporary is removed and the destination is left as it was.
bool ReplaceDestination(const NativePath& destination, const std::uint8_t* bytes,
                        std::uint64_t length);

// One piece of a destination's new content.
struct WritePiece {
  const std::uint8_t* bytes;
  std::uint64_t length;
};

// The same with the content given as pieces, written one after the other
// (a header, the audio, the chunks after it), so that no caller has to copy
// them into one block first.
bool ReplaceDestinationPieces(const NativePath& destination, const WritePiece* pieces, std::size_t count);

#endif  // QUOBREL_ENGINE_PLATFORM_H
