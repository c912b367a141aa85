// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if !defined(_WIN32)
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// Builds recordings in memory, moves whole files to and from disk, gives each test folders of its
// own and hashes bytes. MakeRecording fixes the layout (pattern header, four-byte frames, tail);
// the constant and noise makers feed it frames, and SampleAt relies on the same offsets.
// StampWavHeader overwrites the start of a finished recording, so it must come after the size is
// final. The made content depends on the arguments alone, so equal calls give equal bytes. On
// POSIX systems, SetUp makes the two folders that TearDown removes through RemoveTree.
static std::uint8_t HeaderPattern(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + 3); }
static std::uint8_t TailPattern(std::size_t i) { return static_cast<std::uint8_t>(0xA5 ^ (i * 13)); }

// Stores the low byte first, whatever the host's byte order. The unsigned copy keeps sign bits out
// of the shift: -2 becomes 0xFFFE and is stored as FE FF.
static void AppendSample(Bytes& bytes, std::int16_t value) {
  const std::uint16_t bits = static_cast<std::uint16_t>(value);
  bytes.push_back(static_cast<std::uint8_t>(bits & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
}

Bytes MakeRecording(const std::vector<Frame>& frames, std::size_t tailBytes) {
  Bytes bytes;
  bytes.reserve(kHeaderBytes + frames.size() * 4 + tailBytes);
  for (std::size_t i = 0; i < kHeaderBytes; ++i) bytes.push_back(HeaderPattern(i));
  for (const Frame& frame : frames) {
    AppendSample(bytes, frame.first);
    AppendSample(bytes, frame.second);
  }
  for (std::size_t i = 0; i < tailBytes; ++i) bytes.push_back(TailPattern(i));
  return bytes;
}

Bytes MakeConstantRecording(std::size_t frameCount, std::int16_t left, std::int16_t right) {
  return MakeRecording(std::vector<Frame>(frameCount, Frame(left, right)));
}

// Advances the caller's state, wrapping modulo 2^32, and drops the low eight bits, which repeat
// with short periods in a generator of this kind.
static std::uint32_t NextRandom(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

static std::int16_t Clamp16(int value) {
  if (value > 32767) return 32767;
  if (value < -32768) return -32768;
  return static_cast<std::int16_t>(value);
}

Bytes MakeNoiseRecording(std::size_t length, std::uint32_t seed, int amplitude, int biasLeft, int biasRight) {
  // A length of 100003 leaves 99747 bytes after the header: 24936 whole frames and a tail of 3
  // bytes.
  const std::size_t frames = length < kHeaderBytes ? 0 : (length - kHeaderBytes) / 4;
  std::vector<Frame> samples;
  samples.reserve(frames);
  int left = 0, right = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    // A slowly wandering value plus noise: a crude stand-in for speech.
    left = (left * 7 + static_cast<int>(NextRandom(seed) % (2u * static_cast<unsigned>(amplitude) + 1)) - amplitude) / 8;
    // Right draws after left from the same state, so swapping the two changes what a seed
    // produces. Each step keeps 7/8 of the old value and adds 1/8 of a draw between -amplitude and
    // amplitude, so the value stays in that range. From 0 with amplitude 2500, a draw of 5000
    // gives (5000 - 2500) / 8 = 312.
    right = (right * 7 + static_cast<int>(NextRandom(seed) % (2u * static_cast<unsigned>(amplitude) + 1)) - amplitude) / 8;
    // The factor 4 can pass the 16-bit range (amplitude 10000 can come close to 40000); clamping
    // holds such peaks at the limit, where a plain cast would flip their sign.
    samples.push_back(Frame(Clamp16(left * 4 + biasLeft), Clamp16(right * 4 + biasRight)));
  }
  return MakeRecording(samples, length - kHeaderBytes - frames * 4);
}

static void Put16(Bytes& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = static_cast<std::uint8_t>(value & 0xFF);
  bytes[at + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

// Low half first, so 22050 (0x5622) is stored as 22 56 00 00.
static void Put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  Put16(bytes, at, value & 0xFFFF);
  Put16(bytes, at + 2, value >> 16);
}

// Needs at least 44 bytes and leaves the size alone. Audio is declared from byte 44, so the other
// 212 bytes of the pattern header count as samples: 53 frames in 16-bit stereo. For 100003 bytes
// the lengths written are 99995 at offset 4 and 99959 at offset 40.
void StampWavHeader(Bytes& recording, std::uint16_t formatTag, std::uint16_t channels, std::uint16_t bits) {
  const std::uint32_t rate = 22050;
  const std::uint32_t blockAlign = channels * bits / 8u;
  std::memcpy(&recording[0], "RIFF", 4);
  Put32(recording, 4, static_cast<std::uint32_t>(recording.size() - 8));
  std::memcpy(&recording[8], "WAVEfmt ", 8);
  Put32(recording, 16, 16);
  Put16(recording, 20, formatTag);
  Put16(recording, 22, channels);
  Put32(recording, 24, rate);
  Put32(recording, 28, rate * blockAlign);
  Put16(recording, 32, blockAlign);
  Put16(recording, 34, bits);
  std::memcpy(&recording[36], "data", 4);
  Put32(recording, 40, static_cast<std::uint32_t>(recording.size() - 44));
}

// Counts frames from kHeaderBytes, not from the 44 bytes of a stamped header. Channel 0 is left
// and 1 is right; frame 1, channel 1 is at 256 + 4 + 2 = 262. The indexes are not checked, so the
// frame must exist.
std::int16_t SampleAt(const Bytes& recording, std::size_t frame, int channel) {
  const std::size_t at = kHeaderBytes + frame * 4 + static_cast<std::size_t>(channel) * 2;
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(recording[at] | (recording[at + 1] << 8)));
}

static void AppendText(void* context, const char* text, std::size_t length) {
  static_cast<std::string*>(context)->append(text, length);
}

// The printer keeps the bare pointer, so the string must outlive it. AppendText casts the context
// back to std::string, so the two fields must be set as a pair.
RunPrinter CaptureInto(std::string* text) {
  RunPrinter printer;
  printer.print = AppendText;
  printer.context = text;
  return printer;
}

// Growing the recording later may move its buffer and leaves the stored length as it was; attach
// again after a resize.
void AttachImage(RunState& state, Bytes& recording) {
  state.image.bytes = recording.data();
  state.image.length = recording.size();
}

// Paths are UTF-8; on Windows a file is opened by its wide name.
static std::FILE* OpenFile(const std::string& path, const char* mode) {
#if defined(_WIN32)
  const std::wstring wideMode(mode, mode + std::strlen(mode));
  return _wfopen(WidePath(path).c_str(), wideMode.c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

// A failed open leaves bytes untouched, while a read error returns false with the part already
// read in it.
bool ReadFileBytes(const std::string& path, Bytes& bytes) {
  std::FILE* file = OpenFile(path, "rb");
  if (file == nullptr) return false;
  bytes.clear();
  std::uint8_t block[65536];
  std::size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes.insert(bytes.end(), block, block + got);
  // fread returns 0 both at the end and on an error; ferror tells them apart and must be asked
  // before fclose.
  const bool ok = std::ferror(file) == 0;
  return std::fclose(file) == 0 && ok;
}

bool WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::FILE* file = OpenFile(path, "wb");
  if (file == nullptr) return false;
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Closing flushes buffered data, so a full disk may show only here. fclose stands first so that
  // the file is closed even after a failed write.
  return std::fclose(file) == 0 && ok;
}

// Folders by their POSIX names; test_support_windows.cpp has the Windows
// forms, which use wide names.
#if !defined(_WIN32)

bool PathExists(const std::string& path) {
  struct stat status;
  // lstat does not follow links, so a dangling link still counts as existing.
  return lstat(path.c_str(), &status) == 0;
}

// A folder that cannot be opened gives an empty list, just like an empty one. Names come in the
// order of readdir, unsorted.
std::vector<std::string> ListDirectory(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

static void RemoveTree(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return;
  // As lstat describes the link itself, a link to a folder is unlinked and its target is left
  // alone.
  if (S_ISDIR(status.st_mode)) {
    // Restores access to a folder whose permissions a test took away; without it the entries could
    // not be listed or removed, and rmdir needs the folder empty.
    chmod(path.c_str(), 0700);
    for (const std::string& name : ListDirectory(path)) RemoveTree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void TempDirTest::SetUp() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quobrel-test-XXXXXX";
  // mkdtemp creates the folder and replaces the X's in this very buffer, so pattern is the real
  // name only afterwards.
  ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
  directory_ = pattern;
  // Rollback copies of rewrites in place go to a state folder of the test's
  // own, beside its folder, for the runs of this process and of the tool.
  stateDirectory_ = directory_ + ".state";
  ASSERT_EQ(mkdir(stateDirectory_.c_str(), 0700), 0);
  setenv("XDG_STATE_HOME", stateDirectory_.c_str(), 1);
}

// If SetUp failed at mkdtemp, both names are empty, lstat fails on them and nothing is removed.
void TempDirTest::TearDown() {
  RemoveTree(directory_);
  RemoveTree(stateDirectory_);
}

std::vector<std::string> TempDirTest::RollbackCopies() const {
  return ListDirectory(stateDirectory_ + "/quobrel");
}
#endif  // !_WIN32

// SHA-256 (FIPS 180-4), small and slow, for golden hashes.
static std::uint32_t RotateRight(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

std::string Sha256Hex(const Bytes& bytes) {
  static const std::uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  Bytes message = bytes;
  const std::uint64_t bitLength = static_cast<std::uint64_t>(bytes.size()) * 8;
  // Padding is 0x80, zeros up to 56 modulo 64, then the bit length in eight bytes, highest first.
  // A 55-byte input fills one block; a 56-byte input needs two.
  message.push_back(0x80);
  while (message.size() % 64 != 56) message.push_back(0);
  for (int i = 7; i >= 0; --i) message.push_back(static_cast<std::uint8_t>(bitLength >> (i * 8)));
  for (std::size_t block = 0; block < message.size(); block += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      const std::uint8_t* p = &message[block + static_cast<std::size_t>(i) * 4];
      w[i] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    }
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t s1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
      const std::uint32_t choose = (e & f) ^ (~e & g);
      const std::uint32_t t1 = hh + s1 + choose + k[i] + w[i];
      const std::uint32_t s0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
      const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      const std::uint32_t t2 = s0 + majority;
      // Shifts from the last variable to the first so that each takes its neighbour's old value;
      // t1 and t2 must be computed before.
      hh = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
  }
  char hex[65];
  // Each call writes eight digits and a terminator that the next call overwrites; the last one
  // lands in hex[64].
  for (int i = 0; i < 8; ++i) std::snprintf(hex + i * 8, 9, "%08x", h[i]);
  return std::string(hex, 64);
}
