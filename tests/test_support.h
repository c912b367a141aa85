// SPDX-License-Identifier: MIT
// Shared helpers for the tests: recordings built frame by frame, captured run
// lines, temporary folders, whole-file reads and writes, and SHA-256 for the
// golden outputs.
#ifndef QUOBREL_TESTS_TEST_SUPPORT_H
#define QUOBREL_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/run_state.h"

// Set when the tests run under the address sanitizer, which reserves
// address space of its own (address-space limits cannot be tested then).
#if defined(__SANITIZE_ADDRESS__)
#define QUOBREL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUOBREL_UNDER_ASAN 1
#endif
#endif

typedef std::vector<std::uint8_t> Bytes;
typedef std::pair<std::int16_t, std::int16_t> Frame;  // left, right

constexpr std::size_t kHeaderBytes = 256;

// A recording: 256 header bytes of a fixed pattern, the frames, then
// tailBytes more bytes of another pattern (an incomplete last frame).
Bytes MakeRecording(const std::vector<Frame>& frames, std::size_t tailBytes = 0);

// A recording of frameCount identical frames.
Bytes MakeConstantRecording(std::size_t frameCount, std::int16_t left, std::int16_t right);

// A recording of exactly length bytes (header, frames, tail) whose samples
// come from a small deterministic generator: noise-like, non-trivial levels.
Bytes MakeNoiseRecording(std::size_t length, std::uint32_t seed, int amplitude, int biasLeft, int biasRight);

// A proper RIFF header (44 bytes) declaring the given format, at the start of
// a recording.
void StampWavHeader(Bytes& recording, std::uint16_t formatTag, std::uint16_t channels, std::uint16_t bits);

std::int16_t SampleAt(const Bytes& recording, std::size_t frame, int channel);

// A RunPrinter that appends every line to *text.
RunPrinter CaptureInto(std::string* text);

// Points state.image at recording (which must outlive the state's use).
void AttachImage(RunState& state, Bytes& recording);

bool ReadFileBytes(const std::string& path, Bytes& bytes);
bool WriteFileBytes(const std::string& path, const Bytes& bytes);
bool PathExists(const std::string& path);
std::vector<std::string> ListDirectory(const std::string& directory);

std::string Sha256Hex(const Bytes& bytes);

#if defined(_WIN32)
// The wide form of a UTF-8 path (file names in the tests are UTF-8 on every
// system).
std::wstring WidePath(const std::string& path);
#endif

// A test with a fresh temporary folder of its own, removed afterwards.
class TempDirTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string Path(const std::string& name) const { return directory_ + "/" + name; }
  // What the state folder holds: rollback copies of rewrites in place (on
  // POSIX systems, where XDG_STATE_HOME points there during the test).
  std::vector<std::string> RollbackCopies() const;
  std::string directory_;
  std::string stateDirectory_;
};

#endif  // QUOBREL_TESTS_TEST_SUPPORT_H
