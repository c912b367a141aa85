// SPDX-License-Identifier: MIT
// The tool against bad input, one table row per case: sources that are no
// recording or cannot be read, destinations that cannot or must not be
// replaced, awkward names and paths, lengths around the shortest processed
// one, and hostile sample values. Every row states its exit status and the
// run's last line; a failing row must leave every file exactly as it was and
// no temporary behind; a succeeding row must change only the file it writes.
// A WAV-aware row keeps every byte outside the data chunk (the RIFF size
// grows by the mark's chunk when one is added); a raw row keeps the file's
// length, its first 256 bytes and its odd tail. Two more tables: headers
// that claim more audio than the file holds (cut short: cleaned and said
// so; sizes no file could hold, a FLAC comment block that cannot take the
// mark: refused), and recordings that would not fit in the memory the test
// seam gives (refused with their size; cleaned with room for them).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"
#include "tool_runner.h"

namespace {

constexpr uid_t kNobody = 65534;

// Everything under a folder: file contents, link targets, folders.
typedef std::map<std::string, std::string> Snapshot;

void TakeSnapshot(const std::string& path, Snapshot& snapshot) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return;
  if (S_ISLNK(status.st_mode)) {
    std::string target(4096, '\0');
    const ssize_t got = readlink(path.c_str(), &target[0], target.size());
    snapshot[path] = "link:" + target.substr(0, got > 0 ? static_cast<std::size_t>(got) : 0);
  } else if (S_ISDIR(status.st_mode)) {
    snapshot[path] = "folder";
    for (const std::string& name : ListDirectory(path)) TakeSnapshot(path + "/" + name, snapshot);
  } else if (S_ISREG(status.st_mode)) {
    Bytes bytes;
    ReadFileBytes(path, bytes);
    snapshot[path] = "file:" + std::string(bytes.begin(), bytes.end());
  } else {
    snapshot[path] = "special";
  }
}

Snapshot SnapshotOf(const std::string& folder) {
  Snapshot snapshot;
  TakeSnapshot(folder, snapshot);
  return snapshot;
}

constexpr std::size_t kPlainHeaderBytes = 44;
constexpr std::size_t kMarkChunkBytes = 48;

// The file length whose data chunk makes an image of imageLength bytes.
std::size_t FileForImage(std::size_t imageLength) { return imageLength - kHeaderBytes + kPlainHeaderBytes; }

std::uint32_t Read32At(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16)) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// A 16-bit stereo WAV of exactly length bytes with noise-like content.
Bytes Recording(std::size_t length) {
  Bytes bytes = MakeNoiseRecording(length, 17, 2500, 150, -90);
  StampWavHeader(bytes, 1, 2, 16);
  return bytes;
}

Bytes WithHeader(Bytes bytes) {
  StampWavHeader(bytes, 1, 2, 16);
  return bytes;
}

Bytes RandomBytes(std::size_t length) {
  Bytes bytes(length);
  std::uint32_t state = 12345;
  for (std::uint8_t& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(state >> 23);
  }
  return bytes;
}

// What a row sets up: the tool's arguments, the run's expected last lines,
// and, for a row that succeeds, the file it writes and the source it reads.
struct RowSetup {
  std::vector<std::string> arguments;
  std::string lastLines;
  std::string written, source;
  std::vector<std::string> wrapper;
  std::string skip;  // why the row cannot run here, if it cannot
};

class BadInputTest : public TempDirTest {
 protected:
  void TearDown() override {
    for (const std::string& mountPoint : mounts_) umount(mountPoint.c_str());
    TempDirTest::TearDown();
  }

  // Each row gets a fresh, empty folder.
  void StartRow() {
    TearDown();
    mounts_.clear();
    SetUp();
  }

  // A row whose file is its only setup: a fresh folder holding it (its
  // path in path); false for a row whose file could not be made here.
  bool StartRowWith(const char* name, const Bytes& file, std::string& path) {
    if (file.empty()) {
      std::printf("row skipped: %s: the flac tool is needed\n", name);
      return false;
    }
    StartRow();
    path = Put("memo.rec", file);
    return true;
  }

  std::string Put(const std::string& name, const Bytes& bytes) {
    const std::string path = Path(name);
    EXPECT_TRUE(WriteFileBytes(path, bytes)) << path;
    return path;
  }

  // An in-place rewrite of a new recording at path.
  RowSetup InPlace(const std::string& path, const Bytes& bytes) {
    EXPECT_TRUE(WriteFileBytes(path, bytes)) << path;
    return RowSetup{{path}, "Updating file...\nDone !\n", path, path, {}, ""};
  }

  RowSetup CouldNotOpen(const std::string& source) {
    return RowSetup{{source}, "Could not open " + source + " !\n\n", "", "", {}, ""};
  }

  // A good recording written to destination, which cannot be replaced.
  RowSetup CouldNotOverwrite(const std::string& source, const std::string& destination) {
    return RowSetup{{source, destination}, "Updating file...\nCould not overwrite E" + source + " !\n", "", "", {}, ""};
  }

  RowSetup ReadOnlyRecording() {
    const std::string folder = Path("mine");
    EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string path = folder + "/memo.wav";
    EXPECT_TRUE(WriteFileBytes(path, Recording(40000)));
    EXPECT_EQ(chmod(path.c_str(), 0444), 0);
    RowSetup setup = CouldNotOverwrite(path, path);
    if (geteuid() == 0) {
      // Root ignores modes: the tool runs as an unprivileged owner of the
      // folder, who could rename over the file but must not.
      EXPECT_EQ(chmod(directory_.c_str(), 0755), 0);
      EXPECT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
      EXPECT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
      setup.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    return setup;
  }

  RowSetup ReadOnlyMount() {
    const std::string mountPoint = Path("readonly");
    EXPECT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) {
      return RowSetup{{}, "", "", "", {}, std::string("cannot mount a tmpfs (") + std::strerror(errno) + "); needs root"};
    }
    mounts_.push_back(mountPoint);
    const std::string path = mountPoint + "/memo.wav";
    EXPECT_TRUE(WriteFileBytes(path, Recording(40000)));
    EXPECT_EQ(mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0);
    return CouldNotOverwrite(path, path);
  }

  RowSetup LongPath() {
    std::string folder = directory_;
    while (folder.size() < 2700) {
      folder += "/" + std::string(200, 'd');
      EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
    }
    const std::string path = folder + "/" + std::string(251, 'n') + ".wav";
    EXPECT_GE(path.size(), 3000u);
    return InPlace(path, Recording(40000));
  }

  // Rewritten in place behind a rollback copy: the other name sees the new
  // bytes too (it is the same file).
  RowSetup HardLinked() {
    const std::string path = Put("memo.wav", Recording(40000));
    EXPECT_EQ(link(path.c_str(), Path("same memo.wav").c_str()), 0);
    return InPlace(path, Recording(40000));
  }

  // The tool runs as nobody, whose state folder is the test's.
  RowSetup AsNobody(RowSetup setup) {
    EXPECT_EQ(chmod(directory_.c_str(), 0755), 0);
    EXPECT_EQ(chown(stateDirectory_.c_str(), kNobody, kNobody), 0);
    setup.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    return setup;
  }

  // nobody's own recording in a folder it cannot write: no temporary can be
  // made there, so it is rewritten in place.
  RowSetup WritableInClosedFolder() {
    const std::string folder = Path("closed");
    EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
    const RowSetup setup = InPlace(folder + "/memo.wav", Recording(40000));
    EXPECT_EQ(chown(setup.written.c_str(), kNobody, kNobody), 0);
    return AsNobody(setup);
  }

  // Another user's writable recording in a sticky world-writable folder: a
  // rename over it is refused, a rewrite in place is not.
  RowSetup ForeignInStickyFolder() {
    const std::string folder = Path("shared");
    EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
    EXPECT_EQ(chmod(folder.c_str(), 01777), 0);
    const RowSetup setup = InPlace(folder + "/memo.wav", Recording(40000));
    EXPECT_EQ(chmod(setup.written.c_str(), 0666), 0);
    return AsNobody(setup);
  }

  // A recording bound over another file (as a container sees its files): a
  // mount point cannot be renamed over.
  RowSetup BindMounted() {
    const std::string path = Put("memo.wav", Recording(40000));
    const std::string outside = directory_ + ".state/outside.wav";
    EXPECT_TRUE(WriteFileBytes(outside, Recording(40000)));
    if (mount(outside.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return RowSetup{{}, "", "", "", {}, std::string("cannot bind-mount (") + std::strerror(errno) + "); needs root"};
    }
    mounts_.push_back(path);
    return InPlace(path, Recording(40000));
  }

  // A link planted by nobody in a sticky world-writable folder, aimed at a
  // file of the caller's elsewhere: the kernel's link protection would not
  // follow it, and neither does the run.
  RowSetup PlantedLink() {
    const std::string folder = Path("drop");
    EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
    EXPECT_EQ(chmod(folder.c_str(), 01777), 0);
    // A name of the planter's choice (an existing file there would be kept
    // by the rule for existing destinations before any link is followed).
    const std::string target = Path("precious.wav");
    const std::string link = folder + "/out.wav";
    EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(lchown(link.c_str(), kNobody, kNobody), 0);
    return CouldNotOverwrite(Put("in.wav", Recording(40000)), link);
  }

  std::vector<std::string> mounts_;
};

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first, second;
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

void ExpectOnlyWrittenChanged(const Snapshot& before, const Snapshot& after, const RowSetup& setup,
                              const Bytes& source) {
  for (const auto& entry : before) {
    if (entry.first != setup.written && !SameFile(entry.first, setup.written)) {
      EXPECT_EQ(after.at(entry.first), entry.second) << entry.first << " changed";
    }
  }
  for (const auto& entry : after) {
    if (before.count(entry.first) == 0) {
      EXPECT_EQ(entry.first, setup.written) << "left behind";
    }
  }
  Bytes written;
  ASSERT_TRUE(ReadFileBytes(setup.written, written));
  if (setup.arguments[0] == "--raw") {
    ASSERT_EQ(written.size(), source.size());
    const std::size_t tail = source.size() < kHeaderBytes ? 0 : (source.size() - kHeaderBytes) % 4;
    EXPECT_TRUE(std::equal(source.begin(), source.begin() + kHeaderBytes, written.begin())) << "header changed";
    EXPECT_TRUE(std::equal(source.end() - static_cast<long>(tail), source.end(), written.end() - static_cast<long>(tail)))
        << "tail changed";
    return;
  }
  // The plain 44-byte header, the audio up to the end (its partial last
  // frame kept), and a mark only where the sizes describe the file exactly
  // (an odd data size without its pad byte does not).
  const bool marked = source.size() % 2 == 0;
  ASSERT_EQ(written.size(), source.size() + (marked ? kMarkChunkBytes : 0));
  EXPECT_TRUE(std::equal(source.begin(), source.begin() + 4, written.begin()));
  EXPECT_EQ(Read32At(written, 4), Read32At(source, 4) + (marked ? kMarkChunkBytes : 0));
  EXPECT_TRUE(std::equal(source.begin() + 8, source.begin() + kPlainHeaderBytes, written.begin() + 8))
      << "header changed";
  const std::size_t tail = (source.size() - kPlainHeaderBytes) % 4;
  EXPECT_TRUE(std::equal(source.end() - static_cast<long>(tail), source.end(),
                         written.begin() + static_cast<long>(source.size() - tail)))
      << "partial frame changed";
  if (marked) {
    EXPECT_EQ(std::string(written.end() - kMarkChunkBytes, written.end() - kMarkChunkBytes + 4), "qbrl");
  }
}

}  // namespace

TEST_F(BadInputTest, EveryRowHasItsOutcomeAndLosesNothing) {
  typedef std::function<RowSetup()> Prepare;
  struct Row {
    const char* name;
    Prepare prepare;
    int status;
  };
  const Bytes good = Recording(40000);
  const std::vector<Frame> alternating = [] {
    std::vector<Frame> frames;
    for (int i = 0; i < 6000; ++i) frames.push_back(i % 2 == 0 ? Frame(32767, 32767) : Frame(-32768, -32768));
    return frames;
  }();
  const Row rows[] = {
      // Sources.
      {"source missing", [&] { return CouldNotOpen(Path("missing.wav")); }, 1},
      // A folder in the single form: a usage error that says how to clean its files.
      {"source a folder",
       [&] {
         mkdir(Path("folder.wav").c_str(), 0700);
         return RowSetup{{Path("folder.wav")}, "", "", "", {}, ""};
       },
       2},
      {"source a FIFO", [&] { mkfifo(Path("pipe.wav").c_str(), 0600); return CouldNotOpen(Path("pipe.wav")); }, 1},
      {"source /dev/zero", [&] { return CouldNotOpen("/dev/zero"); }, 1},
      // Destinations.
      // A folder takes the file under its own name, as cp does.
      {"destination a folder",
       [&] {
         mkdir(Path("out").c_str(), 0700);
         const std::string source = Put("in.wav", good);
         return RowSetup{{source, Path("out")}, "Done !\n", Path("out/in.wav"), source, {}, ""};
       },
       0},
      {"destination in a missing folder", [&] { return CouldNotOverwrite(Put("in.wav", good), Path("no/out.wav")); }, 1},
      {"destination a dangling link",
       [&] {
         symlink("target.wav", Path("link.wav").c_str());
         const std::string source = Put("in.wav", good);
         return RowSetup{{source, Path("link.wav")}, "Done !\n", Path("target.wav"), source, {}, ""};
       },
       0},
      // The destination's own file does not exist yet: an existing one is
      // kept (rows of the command line's tests).
      {"destination a link to a file to be made",
       [&] {
         symlink("target.wav", Path("link.wav").c_str());
         const std::string source = Put("in.wav", good);
         // Replaced only when asked: it is not a cleaned copy of the source.
         return RowSetup{{"--overwrite", source, Path("link.wav")}, "Done !\n", Path("target.wav"), source, {}, ""};
       },
       0},
      {"destination read-only", [&] { return ReadOnlyRecording(); }, 1},
      {"destination on a read-only mount", [&] { return ReadOnlyMount(); }, 1},
      {"destination with another hard link", [&] { return HardLinked(); }, 0},
      {"writable recording in a folder the user cannot write", [&] { return WritableInClosedFolder(); }, 0},
      {"another user's recording in a sticky folder", [&] { return ForeignInStickyFolder(); }, 0},
      {"recording bind-mounted over a file", [&] { return BindMounted(); }, 0},
      {"destination a link planted in a sticky folder", [&] { return PlantedLink(); }, 1},
      // Names and paths.
      {"name of 255 bytes", [&] { return InPlace(Path(std::string(251, 'n') + ".wav"), good); }, 0},
      {"path of 3000 bytes", [&] { return LongPath(); }, 0},
      {"non-ASCII name", [&] { return InPlace(Path("\xC3\x9C" "bung \xE6\x97\xA5\xE6\x9C\xAC.wav"), good); }, 0},
      {"non-UTF-8 name", [&] { return InPlace(Path("\xFF\xFE memo \x80.wav"), good); }, 0},
      // Lengths.
      // Lengths: the image's (256 bytes of header space and the data chunk).
      {"image of 19999 bytes",
       [&] {
         const std::string path = Put("short.wav", Recording(FileForImage(19999)));
         return RowSetup{{path}, "This sample is too short for being processed !\n", "", "", {}, ""};
       },
       1},
      {"image of 20000 bytes", [&] { return InPlace(Path("a.wav"), Recording(FileForImage(20000))); }, 0},
      {"image of 20003 bytes", [&] { return InPlace(Path("a.wav"), Recording(FileForImage(20003))); }, 0},
      {"raw file of 19999 bytes",
       [&] {
         const std::string path = Put("short.wav", Recording(19999));
         return RowSetup{{"--raw", path}, "This sample is too short for being processed !\n", "", "", {}, ""};
       },
       1},
      {"raw file of 20003 bytes",
       [&] {
         RowSetup setup = InPlace(Path("a.wav"), Recording(20003));
         setup.arguments.insert(setup.arguments.begin(), "--raw");
         return setup;
       },
       0},
      // Contents.
      {"random bytes, raw",
       [&] {
         RowSetup setup = InPlace(Path("noise.raw"), RandomBytes(50001));
         setup.arguments.insert(setup.arguments.begin(), "--raw");
         return setup;
       },
       0},
      {"all samples -32768", [&] { return InPlace(Path("a.wav"), WithHeader(MakeConstantRecording(6000, -32768, -32768))); }, 0},
      {"all samples 32767", [&] { return InPlace(Path("a.wav"), WithHeader(MakeConstantRecording(6000, 32767, 32767))); }, 0},
      {"alternating full scale", [&] { return InPlace(Path("a.wav"), WithHeader(MakeRecording(alternating, 3))); }, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StartRow();
    const RowSetup setup = row.prepare();
    if (!setup.skip.empty()) {
      std::printf("row skipped: %s: %s\n", row.name, setup.skip.c_str());
      continue;
    }
    Bytes source;
    if (!setup.source.empty()) {
      ASSERT_TRUE(ReadFileBytes(setup.source, source));
    }
    const Snapshot before = SnapshotOf(directory_);
    struct stat old;
    const bool existed = !setup.written.empty() && stat(setup.written.c_str(), &old) == 0;
    ToolLaunch launch;
    launch.arguments = setup.arguments;
    launch.arguments.insert(launch.arguments.begin(), "-v");  // the run's lines, checked at their end
    launch.wrapper = setup.wrapper;
    const ToolResult result = RunToolAs(launch);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, row.status) << result.err;
    EXPECT_TRUE(EndsWith(result.out, setup.lastLines)) << result.out;
    const Snapshot after = SnapshotOf(directory_);
    EXPECT_TRUE(RollbackCopies().empty()) << "a rollback copy was left behind";
    if (row.status == 0) {
      ExpectOnlyWrittenChanged(before, after, setup, source);
      struct stat now;
      ASSERT_EQ(stat(setup.written.c_str(), &now), 0);
      if (existed) {
        EXPECT_EQ(now.st_uid, old.st_uid);
        EXPECT_EQ(now.st_gid, old.st_gid);
        EXPECT_EQ(now.st_mode, old.st_mode);
      }
    } else {
      EXPECT_EQ(result.out.find("Done !"), std::string::npos);
      EXPECT_TRUE(after == before) << "a file changed or was left behind";
    }
  }
}

namespace {

void PutBig(Bytes& bytes, std::uint64_t value, int size) {
  for (int i = size; i-- > 0;) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void SetLittle32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

void SetBig32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * (3 - i)));
}

// Offsets in the AIFF file AiffRecording makes.
constexpr std::size_t kAiffFrameCountAt = 22;  // COMM's frame count
constexpr std::size_t kAiffSsndSizeAt = 42;    // SSND's chunk size
constexpr std::size_t kAiffAudioAt = 54;

// A 16-bit stereo AIFF file (22050 Hz) of `frames` noise-like frames: FORM,
// COMM, SSND.
Bytes AiffRecording(std::size_t frames) {
  const Bytes noise = MakeNoiseRecording(kHeaderBytes + frames * 4, 23, 2500, 150, -90);
  Bytes file = {'F', 'O', 'R', 'M', 0, 0, 0, 0, 'A', 'I', 'F', 'F', 'C', 'O', 'M', 'M'};
  PutBig(file, 18, 4);
  PutBig(file, 2, 2);
  PutBig(file, frames, 4);
  PutBig(file, 16, 2);
  file.insert(file.end(), {0x40, 0x0D, 0xAC, 0x44, 0, 0, 0, 0, 0, 0});  // 22050 as an 80-bit extended number
  file.insert(file.end(), {'S', 'S', 'N', 'D'});
  PutBig(file, 8 + frames * 4, 4);
  PutBig(file, 0, 8);  // offset and block size
  for (std::size_t at = kHeaderBytes; at + 1 < noise.size(); at += 2) file.insert(file.end(), {noise[at + 1], noise[at]});
  SetBig32(file, 4, static_cast<std::uint32_t>(file.size() - 8));
  return file;
}

// A FLAC file of a WAV file's audio, made by the flac tool; empty where it is missing.
Bytes FlacOf(const std::string& folder, const Bytes& wav) {
  const std::string in = folder + "/flac-source.wav", out = folder + "/flac-made.flac";
  Bytes flac;
  if (std::system("flac --version >/dev/null 2>&1") != 0 || !WriteFileBytes(in, wav) ||
      std::system(("flac -s -f -o '" + out + "' '" + in + "' 2>/dev/null").c_str()) != 0 || !ReadFileBytes(out, flac)) {
    return Bytes();
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
  return flac;
}

// Where a FLAC file's Vorbis comment block's comment count is (0: none).
std::size_t FlacCommentCountAt(const Bytes& flac) {
  for (std::size_t at = 4; at + 4 <= flac.size();) {
    const std::size_t size = static_cast<std::size_t>(flac[at + 1] << 16 | flac[at + 2] << 8 | flac[at + 3]);
    if ((flac[at] & 0x7F) == 4) return at + 4 + 4 + Read32At(flac, at + 4);
    if ((flac[at] & 0x80) != 0) break;
    at += 4 + size;
  }
  return 0;
}

// A FLAC file's STREAMINFO without its total of samples (as a streaming
// encoder leaves it).
Bytes WithoutTotal(Bytes flac) {
  constexpr std::size_t kTotalAt = 8 + 13;  // "fLaC", the block header, then 13 bytes of the block
  flac[kTotalAt] &= 0xF0;
  for (std::size_t i = 1; i <= 4; ++i) flac[kTotalAt + i] = 0;
  return flac;
}

}  // namespace

// Sizes in a header that claim more audio than the file holds: a file cut
// short is cleaned as far as it holds whole frames, never extended, its
// header's sizes kept, and its one line says how much it holds; a size no
// file of its kind could hold, and a FLAC comment block that cannot take
// the mark, are the source's fault, refused in words, the file unchanged.
TEST_F(BadInputTest, HeadersThatClaimMoreThanTheFileHolds) {
  struct Row {
    const char* name;
    Bytes file;
    int status;
    std::string says;  // in the file's one line
    std::size_t headerBytes;  // kept as they were, for a file that is cleaned
  };
  Bytes cutWav = Recording(40044);
  cutWav.resize(30044);
  Bytes streaming = Recording(40044);
  SetLittle32(streaming, 40, 0xFFFFFFFFu);
  Bytes impossibleWav = Recording(40044);
  SetLittle32(impossibleWav, 40, 0xFFFFFFF0u);
  Bytes cutAiff = AiffRecording(10000);
  cutAiff.resize(kAiffAudioAt + 30002);
  Bytes countedAiff = AiffRecording(10000);
  SetBig32(countedAiff, kAiffFrameCountAt, 0xFFFFFFFFu);
  Bytes ssndAiff = AiffRecording(10000);
  SetBig32(ssndAiff, kAiffSsndSizeAt, 0xFFFFFFF0u);
  Bytes flac = FlacOf(directory_, Recording(40044));
  Bytes comments;
  const std::size_t count = flac.empty() ? 0 : FlacCommentCountAt(flac);
  if (count != 0) {
    comments = flac;
    SetLittle32(comments, count, 0xFFFFFFFFu);
  }
  const std::string cleaned = "; cleaned what is there";
  std::vector<Row> rows = {
      {"WAV cut short", cutWav, 0, "the file holds 30,000 of the 40,000 bytes its header claims" + cleaned, 44},
      {"WAV of a streaming recorder's size", streaming, 0, ": cleaned: levels ", 44},
      {"WAV data size no file can hold", impossibleWav, 1,
       "refused: a WAV file whose data chunk claims 4294967280 bytes, more than any WAV file can hold", 0},
      {"AIFF cut short", cutAiff, 0, "the file holds 30,002 of the 40,000 bytes its header claims" + cleaned,
       kAiffAudioAt},
      {"AIFF frame count no file can hold", countedAiff, 1,
       "refused: an AIFF file whose COMM chunk counts 4294967295 sample frames", 0},
      {"AIFF SSND size no file can hold", ssndAiff, 1,
       "refused: an AIFF file whose SSND chunk claims 4294967280 bytes, more than any AIFF file can hold", 0},
      {"FLAC whose comment count runs past its block", comments, 1,
       "refused: a FLAC file with 16-bit samples (stereo, 22050 Hz) whose Vorbis comment block is damaged (it counts "
       "4294967295 comments, more than its ",
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string path;
    if (!StartRowWith(row.name, row.file, path)) continue;
    const ToolResult result = RunTool({path});
    EXPECT_EQ(result.status, row.status) << result.err;
    const std::string line = result.err.substr(0, result.err.find('\n'));
    EXPECT_EQ(line.rfind("quobrel: " + path + ": ", 0), 0u) << result.err;
    EXPECT_NE(line.find(row.says), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("could not be written"), std::string::npos) << result.err;
    Bytes now;
    ASSERT_TRUE(ReadFileBytes(path, now));
    if (row.status != 0) {
      EXPECT_TRUE(now == row.file) << "a refused file changed";
      EXPECT_TRUE(EndsWith(line, ". The file was not changed.")) << result.err;
      continue;
    }
    EXPECT_EQ(now.size(), row.file.size()) << "the file's length changed";
    EXPECT_TRUE(std::equal(row.file.begin(), row.file.begin() + static_cast<long>(row.headerBytes), now.begin()))
        << "a size in the header changed";
    EXPECT_FALSE(now == row.file) << "the audio was not cleaned";
    if (row.says.find("holds") == std::string::npos) {
      EXPECT_EQ(line.find("holds"), std::string::npos) << line;
    }
  }
}

// A recording whose clean-up would not fit in the memory available is
// refused before its audio is allocated, in words with the memory it needs
// and the memory there is, the file unchanged; with room for it, the same
// file is cleaned. A FLAC file whose header gives no length is stopped as
// it is decoded; --raw sizes the whole file as its image.
TEST_F(BadInputTest, RecordingsThatWouldNotFitInMemoryAreRefusedWithTheirSize) {
  const Bytes wav = Recording(40044);
  const Bytes flac = FlacOf(directory_, wav);
  struct Row {
    const char* name;
    Bytes file;
    std::string says;
    std::vector<std::string> options;
  };
  const std::string about = "refused: cleaning it needs about ";
  const std::string known = " of memory, and 1.0 MB is available. The file was not changed.";
  const std::vector<Row> rows = {
      {"WAV", wav, about, {}},
      {"AIFF", AiffRecording(10000), about, {}},
      {"FLAC", flac, about, {}},
      {"FLAC without a length", flac.empty() ? flac : WithoutTotal(flac),
       "refused: cleaning it needs more memory than the 1.0 MB available", {}},
      {"raw", wav, about, {"--raw"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string path;
    if (!StartRowWith(row.name, row.file, path)) continue;
    ToolLaunch launch;
    launch.arguments = row.options;
    launch.arguments.push_back(path);
    launch.environment = {"QUOBREL_TEST_MEMORY_AVAILABLE=1000000"};
    ToolResult result = RunToolAs(launch);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.err.rfind("quobrel: " + path + ": " + row.says, 0), 0u) << result.err;
    if (row.says == about) {
      EXPECT_NE(result.err.find(" MB" + known + "\n"), std::string::npos) << result.err;
    }
    Bytes now;
    ASSERT_TRUE(ReadFileBytes(path, now));
    EXPECT_TRUE(now == row.file) << "a refused file changed";

    launch.environment = {"QUOBREL_TEST_MEMORY_AVAILABLE=10000000000"};
    result = RunToolAs(launch);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find(": cleaned: "), std::string::npos) << result.err;
  }
}
