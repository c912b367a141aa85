// SPDX-License-Identifier: MIT
// Fuzzes the processing chain in memory: the input bytes are the whole image
// (any length, any content; from byte 256 on they are taken as samples), the
// chain runs over them twice from scratch, and the harness checks what every
// run must keep: the length, bytes 0 to 255, the 1 to 3 tail bytes past the
// last whole frame, the same output and lines for the same input, and a level
// search that ends (a hang is caught by libFuzzer's -timeout). The image is
// an exact-size heap block, so the address sanitizer sees any access past it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/run.h"
#include "fuzz/fuzz_check.h"

static constexpr std::size_t kUntouchedFront = 256;
static constexpr std::size_t kFrameSize = 4;

static void AppendLines(void* context, const char* text, std::size_t length) {
  static_cast<std::string*>(context)->append(text, length);
}

// One run of the chain on a private copy of the input; the copy and its lines
// are returned through image and lines.
static void RunChainOnCopy(const std::uint8_t* data, std::size_t size, std::uint8_t* image, std::string& lines) {
  if (size > 0) std::memcpy(image, data, size);
  RunState state;
  state.printer.print = AppendLines;
  state.printer.context = &lines;
  state.image.bytes = image;
  state.image.length = size;
  RunStages(state);
  Require(state.image.bytes == image && state.image.length == size, "the image keeps its place and its length");
}

// memcmp that also takes an empty range, whose pointers may be null.
static bool SameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t count) {
  return count == 0 || std::memcmp(a, b, count) == 0;
}

// The offset just past the last whole frame, worked out here on its own
// rather than with the engine's helper.
static std::size_t WholeFramesEnd(std::size_t size) {
  if (size <= kUntouchedFront) return size;
  return kUntouchedFront + (size - kUntouchedFront) / kFrameSize * kFrameSize;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // malloc(0) may give null; one spare byte keeps both blocks real, and the
  // runs are told the exact size.
  std::uint8_t* first = static_cast<std::uint8_t*>(std::malloc(size + 1));
  std::uint8_t* second = static_cast<std::uint8_t*>(std::malloc(size + 1));
  Require(first != nullptr && second != nullptr, "the harness has memory");
  std::string firstLines, secondLines;
  RunChainOnCopy(data, size, first, firstLines);
  RunChainOnCopy(data, size, second, secondLines);

  const std::size_t front = size < kUntouchedFront ? size : kUntouchedFront;
  Require(SameBytes(first, data, front), "bytes 0 to 255 are unchanged");
  const std::size_t end = WholeFramesEnd(size);
  Require(size - end < kFrameSize, "at most 3 tail bytes");
  Require(SameBytes(first + end, data + end, size - end), "the tail past the last whole frame is unchanged");
  Require(SameBytes(first, second, size), "the same input gives the same output");
  Require(firstLines == secondLines, "the same input gives the same lines");
  // The search ended and the second normalization ran: its start line is
  // the last line, or the one before the quality warning.
  const std::string kStart = "Starting normalization. Processing...\n";
  const std::string kWarning = "Warning: The result quality is not guaranteed.\n";
  const std::size_t lastStart = firstLines.rfind(kStart);
  Require(lastStart != std::string::npos && firstLines.find("Post normalization is requested...\n") < lastStart,
          "the second normalization follows the level search");
  const std::string after = firstLines.substr(lastStart + kStart.size());
  Require(after.empty() || after == kWarning, "nothing follows the second normalization but its warning");

  std::free(first);
  std::free(second);
  return 0;
}
