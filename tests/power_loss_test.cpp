// SPDX-License-Identifier: MIT
// Power cuts at every step of every write route, on the simulated disk.
//
// Each route is a recording on a disk set up for it and one clean through
// the host API (or several: a batch in place, a tree cleaned into new
// folders under an output folder, which the run makes first as the tool
// does; a decoded MP3 made by the ffmpeg command cleaned into a new WAV).
// Both write routes are covered: a temporary renamed over the recording,
// and a rewrite in place with a rollback copy (a file with two links, a
// folder that takes no new entry, a bind mount), with a plain WAV, a chunk
// after the audio, the mark in an attribute, a FLAC that grows and one that
// shrinks, AIFF, RF64 and a streaming WAV; and --backup on both (with and
// without a file system's hard links, with and without -y, a FLAC). The
// pipe route is the tool's own (the standard input copied with stdio into
// a private folder, outside the file services); its library part is the
// new-destination route.
// The clean is run once with the disk copied before each of its file
// system calls; for every such cut, every state a power loss may leave
// there (sampled evenly where there are more than kMostStatesPerCut) is a
// disk of its own (the cut run's temporaries an earlier boot's), on which
// the same clean is run again, as a user would after the machine came
// back. Then the recording must be the original or exactly one clean of it
// (never missing, torn, or cleaned twice), with its mode and attributes; a
// separate source must be as it was; no rollback copy may be left, nor a
// temporary where the run wrote, nor a name kept for appended audio (no
// recorder writes here) unless it holds exactly the original (counted
// apart). Where a backup was asked for, the run again must succeed, the
// recording be cleaned and its backup the original. The lengths before and after the
// clean and the counts (cuts, states, states run again, failures, kept
// names left) are printed per route. Then second-order cuts on every route
// with a rollback copy: a sample of the states with a copy to apply, cut at
// every call of the run that repairs them, each state judged the same way
// after one more run.
// Then the steps of the rename and rollback routes in the recorded calls,
// a rollback copy whose removal fails after it was applied, copies that
// must not be applied (another file's, a new take's), a pending rollback
// reported (of a destination, of the source), a destination rolled back
// before it is refused, states a real disk can leave and the simulated one
// cannot (a hole past the old end), a copy found after a remount, and
// audio a recorder appends during a run, kept where it was written.
//
// The runs use one thread: the simulated disk serves one caller at a time.
#include <quobrel/clean.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "decode/media_decode.h"
#include "engine/file_services.h"
#include "engine/platform.h"
#include "flac/flac_codec.h"
#include "simulated_disk.h"
#include "test_support.h"

namespace {

typedef SimulatedDisk::Bytes DiskBytes;

// The cuts' states beyond this many are sampled, and the recordings are
// this long: the whole enumeration of the routes takes seconds. A longer
// run (scripts/power-loss.sh) sets both through the environment.
constexpr std::uint64_t kMostStatesPerCut = 400;
constexpr std::size_t kFrames = 12000;
// Second-order cuts: this many first-order states of each rollback route,
// each cut at every call of its repair, this many states a cut.
constexpr std::size_t kRepairs = 8;
constexpr std::uint64_t kMostRepairStatesPerCut = 60;

std::uint64_t Setting(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && std::strtoull(text, nullptr, 10) > 0 ? std::strtoull(text, nullptr, 10) : fallback;
}

std::uint64_t MostStatesPerCut() { return Setting("QUOBREL_POWER_LOSS_STATES", kMostStatesPerCut); }
std::uint64_t MostRepairStatesPerCut() { return Setting("QUOBREL_POWER_LOSS_REPAIR_STATES", kMostRepairStatesPerCut); }
std::size_t Repairs() { return static_cast<std::size_t>(Setting("QUOBREL_POWER_LOSS_REPAIRS", kRepairs)); }
std::size_t Frames() { return static_cast<std::size_t>(Setting("QUOBREL_POWER_LOSS_FRAMES", kFrames)); }

const char kFolder[] = "/rec";
const char kRecording[] = "/rec/memo.wav";
const char kStateHome[] = "/state";
const char kRollbackFolder[] = "/state/quobrel";
const char kBackupSuffix[] = ".bak";
const char kKeptAttribute[] = "user.take";
const char kTemporaryMark[] = ".quobrel-";
const char kAppendedMark[] = ".quobrel-appended-";
constexpr std::size_t kFlacStreamInfoBytes = 34;
// The noise's amplitude, and the rate test recordings are stamped with.
constexpr int kNoiseAmplitude = 2500;
constexpr std::uint32_t kSampleRate = 22050;

// One file of a run: its source and its destination (the same path: in place).
struct Job {
  std::string source, destination;
};

struct Route {
  const char* name;
  const char* destination;  // the recording's path when the same
  std::function<bool(SimulatedDisk&, DiskBytes&)> setUp;  // the disk and the recording's bytes
  bool backup;
  // A run of more files than the recording (a batch, a tree), in order,
  // and the folders it makes first, as the tool makes them (no sync); the
  // recording alone when empty.
  std::vector<Job> jobs;
  std::vector<std::string> folders;
  // With the backup: a file already under its name is kept (the tool's
  // --backup without --overwrite) rather than replaced.
  bool backupKept = false;

  std::vector<Job> Jobs() const {
    return jobs.empty() ? std::vector<Job>{{kRecording, destination}} : jobs;
  }
};

// A WAV of noise: 44-byte header, frames, and what follows them.
DiskBytes Recording(const DiskBytes& after = DiskBytes()) {
  DiskBytes bytes = MakeNoiseRecording(44 + Frames() * 4, 31, kNoiseAmplitude, 200, -90);
  StampWavHeader(bytes, 1, 2, 16);
  bytes.insert(bytes.end(), after.begin(), after.end());
  return bytes;
}

// A LIST chunk after the audio, counted by the RIFF size.
DiskBytes WithTrailingChunk() {
  DiskBytes chunk = {'L', 'I', 'S', 'T', 12, 0, 0, 0, 'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 0, 0, 0, 0};
  DiskBytes bytes = Recording(chunk);
  const std::uint32_t riff = static_cast<std::uint32_t>(bytes.size() - 8);
  for (unsigned i = 0; i < 4; ++i) bytes[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
  return bytes;
}

void PutBig32(DiskBytes& bytes, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}
void PutLittle(DiskBytes& bytes, std::uint64_t value, unsigned size) {
  for (unsigned i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void PutText(DiskBytes& bytes, const char* text) { bytes.insert(bytes.end(), text, text + std::strlen(text)); }

// The same noise as an AIFF: FORM, COMM, SSND (its frames big-endian).
DiskBytes AiffRecording() {
  const DiskBytes wav = Recording();
  const std::uint32_t audio = static_cast<std::uint32_t>(wav.size() - 44);
  DiskBytes bytes;
  PutText(bytes, "FORM");
  PutBig32(bytes, 4 + 26 + 16 + audio);
  PutText(bytes, "AIFFCOMM");
  PutBig32(bytes, 18);
  const std::uint8_t comm[] = {0, 2, 0, 0, 0, 0, 0, 16, 0x40, 0x0D, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};  // 22050 Hz
  bytes.insert(bytes.end(), comm, comm + sizeof comm);
  const std::uint32_t frames = audio / 4;
  for (int i = 0; i < 4; ++i) bytes[bytes.size() - 16 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(frames >> (24 - 8 * i));
  PutText(bytes, "SSND");
  PutBig32(bytes, 8 + audio);
  PutBig32(bytes, 0);
  PutBig32(bytes, 0);
  for (std::size_t i = 44; i + 1 < wav.size(); i += 2) {
    bytes.push_back(wav[i + 1]);
    bytes.push_back(wav[i]);
  }
  return bytes;
}

// The same noise as an RF64 file: its sizes in the ds64 chunk.
DiskBytes Rf64Recording() {
  const DiskBytes wav = Recording();
  const std::uint64_t audio = wav.size() - 44;
  DiskBytes bytes;
  PutText(bytes, "RF64");
  PutLittle(bytes, 0xFFFFFFFFu, 4);
  PutText(bytes, "WAVEds64");
  PutLittle(bytes, 28, 4);
  PutLittle(bytes, 4 + 36 + 24 + 8 + audio, 8);
  PutLittle(bytes, audio, 8);
  PutLittle(bytes, audio / 4, 8);
  PutLittle(bytes, 0, 4);
  bytes.insert(bytes.end(), wav.begin() + 12, wav.begin() + 36);
  PutText(bytes, "data");
  PutLittle(bytes, 0xFFFFFFFFu, 4);
  bytes.insert(bytes.end(), wav.begin() + 44, wav.end());
  return bytes;
}

// A WAV as a streaming recorder leaves it: RIFF and data sizes unknown.
DiskBytes StreamingRecording() {
  DiskBytes bytes = Recording();
  for (std::size_t at : {std::size_t{4}, std::size_t{40}}) std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at) + 4, 0xFF);
  return bytes;
}

// The recording's noise (or noise of another amplitude) as a FLAC stream
// at its rate, with a seek table of this many points all at the first
// frame after STREAMINFO (the clean merges them into one: the file
// shrinks); empty where FLAC was not built.
DiskBytes FlacRecording(int amplitude = kNoiseAmplitude, std::uint32_t seekPoints = 0) {
  if (!FlacBuilt()) return DiskBytes();
  const DiskBytes wav = MakeNoiseRecording(44 + Frames() * 4, 31, amplitude, 200, -90);
  FlacStream stream;
  stream.channels = 2;
  stream.bitsPerSample = 16;
  stream.sampleRate = kSampleRate;
  stream.frames = Frames();
  stream.blocks.push_back(FlacBlock{kFlacStreamInfo, DiskBytes(kFlacStreamInfoBytes, 0)});
  std::vector<std::int32_t> samples;
  for (std::size_t i = 44; i + 1 < wav.size(); i += 2) {
    samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(wav[i] | (wav[i + 1] << 8))));
  }
  DiskBytes bytes;
  std::string message;
  if (EncodeFlacInterleaved(stream, samples, bytes, message) != kFlacOk) return DiskBytes();
  if (seekPoints > 0) {
    const std::size_t after = 4 + 4 + kFlacStreamInfoBytes;  // "fLaC", STREAMINFO
    const bool last = (bytes[4] & 0x80) != 0;
    bytes[4] = static_cast<std::uint8_t>(bytes[4] & 0x7F);
    const std::uint32_t size = seekPoints * 18;
    DiskBytes table = {static_cast<std::uint8_t>((last ? 0x80 : 0) | kFlacSeekTable), static_cast<std::uint8_t>(size >> 16),
                       static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    for (std::uint32_t i = 0; i < seekPoints; ++i) {
      table.insert(table.end(), 16, 0);  // sample 0 at offset 0
      table.insert(table.end(), {0x10, 0x00});  // of 4096 samples
    }
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(after), table.begin(), table.end());
  }
  return bytes;
}

bool PlainDisk(SimulatedDisk& disk, const DiskBytes& bytes, const char* path = kRecording) {
  if (!disk.MakeFolders(kFolder) || !disk.MakeFolders(kStateHome, 0700) || !disk.PutFile(path, bytes, 0640)) {
    return false;
  }
  // An attribute of the user's own, to be kept by every route.
  const int fd = disk.Open(AT_FDCWD, path, O_RDWR, 0);
  const bool set = fd >= 0 && disk.SetAttribute(fd, kKeptAttribute, "12", 2, 0) == 0 && disk.Sync(fd) == 0;
  disk.Close(fd);
  return set;
}

// A mono 24-bit WAV, for a batch of mixed layouts.
DiskBytes Recording24() {
  DiskBytes bytes = MakeNoiseRecording(44 + Frames() * 3, 37, kNoiseAmplitude, 200, -90);
  StampWavHeader(bytes, 1, 1, 24);
  return bytes;
}

bool PutDurably(SimulatedDisk& disk, const std::string& path, const DiskBytes& bytes) {
  return disk.PutFile(path, bytes, 0640);
}

// The recording encoded by the ffmpeg command (MP3), for the decoded route;
// empty where there is no ffmpeg or no decoding built in.
const DiskBytes& EncodedRecording() {
  static const DiskBytes encoded = [] {
    DiskBytes bytes;
    if (!MediaDecodingBuilt() || std::system("ffmpeg -version >/dev/null 2>&1") != 0) return bytes;
    char folder[] = "/tmp/quobrel-power-XXXXXX";
    if (mkdtemp(folder) == nullptr) return bytes;
    const std::string wav = std::string(folder) + "/in.wav", mp3 = std::string(folder) + "/in.mp3";
    const std::string command = "ffmpeg -nostdin -v error -y -i " + wav + " -c:a libmp3lame -b:a 64k " + mp3;
    if (WriteFileBytes(wav, Recording()) && std::system(command.c_str()) == 0) ReadFileBytes(mp3, bytes);
    unlink(wav.c_str());
    unlink(mp3.c_str());
    rmdir(folder);
    return bytes;
  }();
  return encoded;
}

const char kFlacRecording[] = "/rec/memo.flac";

// A rollback route (a second link keeps the file from being renamed over):
// the recording made by make, backed up where asked.
Route TwoLinks(const char* name, DiskBytes (*make)(), bool backup = false, bool backupKept = false) {
  return {name,
          kRecording,
          [make](SimulatedDisk& disk, DiskBytes& bytes) {
            bytes = make();
            return !bytes.empty() && PlainDisk(disk, bytes) && disk.AddLink(kRecording, "/rec/take.wav");
          },
          backup,
          {},
          {},
          backupKept};
}

// Routes the tests below take by name.
const char kRenameRoute[] = "temporary and rename over the source";
const char kTwoLinksRoute[] = "rollback route: a file with two links";
const char kNoNewEntryRoute[] = "rollback route: a folder that takes no new entry";
const char kBindMountRoute[] = "rollback route: a bind mount";

std::vector<Route> Routes() {
  const std::vector<Job> batch = {{"/rec/a.wav", "/rec/a.wav"}, {"/rec/b.wav", "/rec/b.wav"}, {"/rec/c.wav", "/rec/c.wav"}};
  const std::vector<Job> tree = {{"/rec/a.wav", "/out/tree/a.wav"}, {"/rec/sub/b.wav", "/out/tree/sub/b.wav"}};
  return {
      {"a new destination", "/rec/memo-clean.wav",
       [](SimulatedDisk& disk, DiskBytes& bytes) { return PlainDisk(disk, bytes = Recording()); }, false, {}, {}},
      {kRenameRoute, kRecording,
       [](SimulatedDisk& disk, DiskBytes& bytes) { return PlainDisk(disk, bytes = Recording()); }, false, {}, {}},
      {"a chunk after the audio, the mark after it", kRecording,
       [](SimulatedDisk& disk, DiskBytes& bytes) { return PlainDisk(disk, bytes = WithTrailingChunk()); }, false, {}, {}},
      {"the mark in an attribute (bytes after the RIFF form)", kRecording,
       [](SimulatedDisk& disk, DiskBytes& bytes) {
         return PlainDisk(disk, bytes = Recording(DiskBytes(6, 0)));
       },
       false, {}, {}},
      {"the backup's hard link", kRecording,
       [](SimulatedDisk& disk, DiskBytes& bytes) { return PlainDisk(disk, bytes = Recording()); }, true, {}, {}},
      TwoLinks(kTwoLinksRoute, [] { return Recording(); }),
      {kNoNewEntryRoute, kRecording,
       [](SimulatedDisk& disk, DiskBytes& bytes) {
         return PlainDisk(disk, bytes = Recording()) && disk.SetFolderMode(kFolder, 0555);
       },
       false, {}, {}},
      {kBindMountRoute, kRecording,
       [](SimulatedDisk& disk, DiskBytes& bytes) {
         return PlainDisk(disk, bytes = Recording()) && disk.SetMountPoint(kRecording);
       },
       false, {}, {}},
      TwoLinks("rollback route: a FLAC that grows", [] { return FlacRecording(300); }),
      TwoLinks("rollback route: a FLAC that shrinks", [] { return FlacRecording(9000, 2000); }),
      TwoLinks("rollback route: AIFF", AiffRecording),
      TwoLinks("rollback route: RF64 (its ds64 updated)", Rf64Recording),
      TwoLinks("rollback route: a streaming WAV", StreamingRecording),
      TwoLinks("rollback route: the mark in an attribute", [] { return Recording(DiskBytes(6, 0)); }),
      {"a batch of three in place (16-bit, 24-bit mono, a chunk after)", kRecording,
       [](SimulatedDisk& disk, DiskBytes& bytes) {
         return PlainDisk(disk, bytes = Recording()) && PutDurably(disk, "/rec/a.wav", Recording()) &&
                PutDurably(disk, "/rec/b.wav", Recording24()) && PutDurably(disk, "/rec/c.wav", WithTrailingChunk());
       },
       false, batch, {}},
      {"a tree under an output folder", kRecording,
       [](SimulatedDisk& disk, DiskBytes& bytes) {
         return PlainDisk(disk, bytes = Recording()) && disk.MakeFolders("/rec/sub") &&
                PutDurably(disk, "/rec/a.wav", Recording()) && PutDurably(disk, "/rec/sub/b.wav", Recording24());
       },
       false, tree, {"/out", "/out/tree", "/out/tree/sub"}},
      {"a decoded source (MP3) into a new WAV", kRecording,
       [](SimulatedDisk& disk, DiskBytes& bytes) {
         return !EncodedRecording().empty() && PlainDisk(disk, bytes = Recording()) &&
                PutDurably(disk, "/rec/memo.mp3", EncodedRecording());
       },
       false, {{"/rec/memo.mp3", "/rec/memo-clean.wav"}}, {}},
      {"--backup: temporary and rename", kRecording,
       [](SimulatedDisk& disk, DiskBytes& bytes) { return PlainDisk(disk, bytes = Recording()); }, true, {}, {}, true},
      TwoLinks("--backup: rollback route, a file with two links", [] { return Recording(); }, true, true),
      TwoLinks("--backup -y: rollback route, a file with two links", [] { return Recording(); }, true),
      {"--backup: no hard links (FAT), temporary and rename", kRecording,
       [](SimulatedDisk& disk, DiskBytes& bytes) {
         disk.RefuseLinks(EPERM);
         return PlainDisk(disk, bytes = Recording());
       },
       true, {}, {}, true},
      {"--backup: a FLAC by temporary and rename", kFlacRecording,
       [](SimulatedDisk& disk, DiskBytes& bytes) {
         bytes = FlacRecording();
         return !bytes.empty() && PlainDisk(disk, bytes, kFlacRecording);
       },
       true, {{kFlacRecording, kFlacRecording}}, {}, true},
  };
}

// Whether the route can be set up in this build (FLAC, decoding, ffmpeg).
bool Available(const Route& route) {
  SimulatedDisk probe;
  DiskBytes bytes;
  return route.setUp(probe, bytes);
}

// The route of this name (one that sets up nothing when there is none).
Route RouteNamed(const std::string& name) {
  for (const Route& route : Routes()) {
    if (route.name == name) return route;
  }
  ADD_FAILURE() << "no route named " << name;
  return {"(none)", kRecording, [](SimulatedDisk&, DiskBytes&) { return false; }, false, {}, {}};
}

// The route's run: its folders made (an existing one is no failure), then
// each file; the first status that is not done (or already cleaned), or
// done.
quobrel_status Clean(const Route& route) {
  for (const std::string& folder : route.folders) Files().MakeDirectory(AT_FDCWD, folder.c_str(), 0777);
  quobrel_options options;
  quobrel_options_init(&options);
  options.threads = 1;
  if (route.backup) {
    options.backup_suffix = kBackupSuffix;
    options.existing = route.backupKept ? QUOBREL_EXISTING_KEEP : QUOBREL_EXISTING_REPLACE;
  }
  quobrel_status result = QUOBREL_DONE;
  for (const Job& job : route.Jobs()) {
    const quobrel_status status = quobrel_clean_file(job.source.c_str(), job.destination.c_str(), &options, nullptr);
    if (result == QUOBREL_DONE && status != QUOBREL_DONE && status != QUOBREL_ALREADY_CLEANED) result = status;
  }
  return result;
}

// The first 12 hex digits of this boot's id, as temporaries carry them.
std::string ThisBoot() {
  std::string boot;
  std::FILE* file = std::fopen("/proc/sys/kernel/random/boot_id", "r");
  for (int c = file != nullptr ? std::fgetc(file) : EOF; c != EOF && boot.size() < 12; c = std::fgetc(file)) {
    if (std::isxdigit(c) != 0) boot += static_cast<char>(c);
  }
  if (file != nullptr) std::fclose(file);
  return boot;
}

// A power cut is a new boot: the temporaries the cut run left carry an
// earlier boot's id, which tells the next run that their creator is gone.
SimulatedDisk::Image AfterReboot(SimulatedDisk::Image image) {
  const std::string boot = ThisBoot();
  if (boot.empty()) return image;
  const std::string was = kTemporaryMark + boot + "-";
  std::string earlier = boot;
  earlier[0] = earlier[0] == '0' ? '1' : '0';
  for (auto& entry : image.inodes) {
    for (auto* names : {&entry.second.entries, &entry.second.durableEntries}) {
      std::map<std::string, std::uint64_t> renamed;
      for (const auto& name : *names) {
        std::string changed = name.first;
        const std::size_t at = changed.find(was);
        if (at != std::string::npos) changed.replace(at + std::strlen(kTemporaryMark), boot.size(), earlier);
        renamed[changed] = name.second;
      }
      *names = renamed;
    }
  }
  return image;
}

// Runs the route's clean on disk (put in use for the call).
quobrel_status CleanOn(SimulatedDisk& disk, const Route& route) {
  FileServices* const was = UseFileServices(&disk);
  const quobrel_status status = Clean(route);
  UseFileServices(was);
  return status;
}

struct Figures {
  std::uint64_t cuts = 0, states = 0, enumerated = 0, failures = 0;
  std::uint64_t keptLeft = 0;  // states whose rerun left the original under a kept name
  std::uint64_t before = 0, after = 0;  // the run's files' lengths, and their cleans'
};

class PowerLossTest : public ::testing::Test {
 protected:
  // Temporaries name their creator (boot, namespace, process), learnt once
  // from the system, as in any run (the simulated disk has no /proc): one
  // real write first.
  static void SetUpTestSuite() {
    char folder[] = "/tmp/quobrel-power-loss-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    const std::string path = std::string(folder) + "/creator";
    const std::uint8_t byte = 0;
    ReplaceDestination(path, &byte, 1);
    unlink(path.c_str());
    rmdir(folder);
  }
  void SetUp() override {
    const char* was = std::getenv("XDG_STATE_HOME");
    stateHome_ = was != nullptr ? was : "";
    hadStateHome_ = was != nullptr;
    setenv("XDG_STATE_HOME", kStateHome, 1);
  }
  void TearDown() override {
    if (hadStateHome_) {
      setenv("XDG_STATE_HOME", stateHome_.c_str(), 1);
    } else {
      unsetenv("XDG_STATE_HOME");
    }
  }

  typedef std::map<std::string, DiskBytes> Contents;

  // What is wrong with a disk after the rerun ("" when nothing).
  static std::string Judge(const SimulatedDisk& disk, const Route& route, const Contents& originals,
                           const Contents& cleaned, const SimulatedDisk::Attributes& attributes,
                           std::uint64_t& keptLeft) {
    std::set<std::string> folders = {kFolder};
    for (const Job& job : route.Jobs()) {
      DiskBytes now;
      if (!disk.FileBytes(job.destination, now)) return job.destination + " is missing";
      const bool same = job.destination == job.source;
      // What --backup asks for: the recording cleaned, its old content beside it.
      if (route.backup && now != cleaned.at(job.destination)) return job.destination + " is not cleaned";
      if (now != cleaned.at(job.destination) && !(same && now == originals.at(job.source))) {
        return now.size() != cleaned.at(job.destination).size()
                   ? job.destination + " has " + std::to_string(now.size()) + " bytes"
                   : job.destination + " is neither the original nor one clean of it";
      }
      if (!same) {
        DiskBytes source;
        if (!disk.FileBytes(job.source, source) || source != originals.at(job.source)) {
          return job.source + " changed";
        }
      }
      if (job.destination == route.destination) {
        SimulatedDisk::Attributes kept;
        disk.FileAttributes(job.destination, kept);
        if (same && kept.mode != attributes.mode) return "the mode is " + std::to_string(kept.mode);
        if (same && kept.extended.count(kKeptAttribute) == 0) return "the attribute is lost";
      }
      folders.insert(job.destination.substr(0, job.destination.rfind('/')));
    }
    if (route.backup) {
      const Job job = route.Jobs().front();
      DiskBytes backup;
      const std::string name = job.destination + kBackupSuffix;
      if (!disk.FileBytes(name, backup)) return "the backup is missing";
      if (backup != originals.at(job.source)) return "the backup is not the original";
    }
    // The cut run's temporaries are an earlier boot's: the run again
    // removes them, wherever the run wrote.
    std::set<std::string> written = folders;
    written.insert(kRollbackFolder);
    for (const std::string& folder : written) {
      for (const std::string& left : disk.Names(folder)) {
        if (left.find(kTemporaryMark) != std::string::npos && left.find(kAppendedMark) == std::string::npos) {
          return "a temporary is left: " + folder + "/" + left;
        }
      }
    }
    // No recorder writes here: a name kept for appended audio is left over.
    // One that holds the original exactly (a cut after the rename, before
    // its drop was durable) loses nothing and is counted; anything else
    // fails.
    for (const std::string& folder : folders) {
      for (const std::string& name : disk.Names(folder)) {
        if (name.find(kAppendedMark) == std::string::npos) continue;
        DiskBytes kept;
        const std::string source = folder + "/" + name.substr(0, name.find(kAppendedMark));
        if (!disk.FileBytes(folder + "/" + name, kept) || originals.count(source) == 0 || kept != originals.at(source)) {
          return "a kept name is left that is not the original: " + name;
        }
        ++keptLeft;
      }
    }
    // (A temporary of a copy not yet in place may be left: the next boot's
    // run removes it, and a temporary is never taken for a copy.)
    const std::string copy = ".rollback";
    for (const std::string& name : disk.Names(kRollbackFolder)) {
      if (name.size() > copy.size() && name.compare(name.size() - copy.size(), copy.size(), copy) == 0) {
        return "a rollback copy is left: " + name;
      }
    }
    return std::string();
  }

  // What a route must leave: each job's source as it was, its destination
  // cleaned, and the recording's attributes.
  struct Expected {
    Contents originals, cleaned;
    SimulatedDisk::Attributes attributes;
  };

  // The disk before each call of the route's clean on image (and after its
  // last call); with repairOnly, only until the rollback copy it found is
  // removed and that removal synced. The calls go to calls.
  static std::vector<SimulatedDisk::Image> CutsOf(const SimulatedDisk::Image& image, const Route& route,
                                                  bool repairOnly, std::vector<SimulatedDisk::Call>& calls) {
    SimulatedDisk traced(image);
    std::vector<SimulatedDisk::Image> cuts;
    bool removed = false, done = false;
    traced.beforeCall = [&](std::size_t, const SimulatedDisk::Call& call) {
      if (done) return;
      cuts.push_back(traced.Current());
      const std::string copy = ".rollback";
      if (call.name == "unlinkat" && call.path.size() > copy.size() &&
          call.path.compare(call.path.size() - copy.size(), copy.size(), copy) == 0) {
        removed = true;
      } else if (repairOnly && removed && call.name == "fsync") {
        done = true;
      }
    };
    CleanOn(traced, route);
    traced.beforeCall = nullptr;
    if (!done) cuts.push_back(traced.Current());
    calls = traced.Calls();
    return cuts;
  }

  // Every state a cut leaves (a sample of at most most of them per cut),
  // its temporaries made an earlier boot's, run again and judged; each
  // state is also shown to look.
  static void JudgeCuts(const std::vector<SimulatedDisk::Image>& cuts, const std::vector<SimulatedDisk::Call>& calls,
                        const Route& route, const Expected& expected, std::uint64_t most, const std::string& where,
                        Figures& figures, std::string& firstFailure,
                        const std::function<void(const SimulatedDisk::Image&)>& look = nullptr) {
    for (std::size_t cut = 0; cut < cuts.size(); ++cut) {
      const std::uint64_t count = SimulatedDisk::CrashStateCount(cuts[cut]);
      const std::uint64_t step = count > most ? count / most : 1;
      ++figures.cuts;
      figures.states += count;
      for (std::uint64_t state = 0; state < count; state += step) {
        ++figures.enumerated;
        const SimulatedDisk::Image image = AfterReboot(SimulatedDisk::CrashState(cuts[cut], state));
        if (look) look(image);
        SimulatedDisk after(image);
        const quobrel_status rerun = CleanOn(after, route);
        std::string wrong =
            Judge(after, route, expected.originals, expected.cleaned, expected.attributes, figures.keptLeft);
        if (wrong.empty() && route.backup && rerun != QUOBREL_DONE && rerun != QUOBREL_ALREADY_CLEANED) {
          wrong = "the run again did not succeed";
        }
        if (wrong.empty()) continue;
        wrong += " (the run again: " + std::string(quobrel_status_text(rerun)) + ")";
        if (figures.failures++ == 0) {
          firstFailure = where + "cut " + std::to_string(cut) + " of " + std::to_string(cuts.size()) + " (before " +
                         (cut < calls.size() ? calls[cut].name + " " + calls[cut].path : std::string("the end")) +
                         "), state " + std::to_string(state) + ": " + wrong;
        }
      }
    }
  }

  static bool HasRollbackCopy(const SimulatedDisk& disk) {
    const std::string copy = ".rollback";
    for (const std::string& name : disk.Names(kRollbackFolder)) {
      if (name.size() > copy.size() && name.compare(name.size() - copy.size(), copy.size(), copy) == 0) return true;
    }
    return false;
  }

  // Every cut of the route's clean and every state there (or a sample),
  // each run again and judged. With repairs, as many of those states as
  // have a rollback copy to apply (one for each content of the recording,
  // evenly picked) are then cut again at
  // every call of the run that repairs them, up to the copy's removal, and
  // each of those states (a sample) run once more and judged (in second).
  Figures Enumerate(const Route& route, std::string& firstFailure, std::size_t repairs = 0,
                    Figures* second = nullptr, std::string* secondFailure = nullptr) {
    Figures figures;
    SimulatedDisk initial;
    DiskBytes recording;
    EXPECT_TRUE(route.setUp(initial, recording));
    Expected expected;
    initial.FileAttributes(route.Jobs().front().source.c_str(), expected.attributes);
    SimulatedDisk reference(initial.Current());
    EXPECT_EQ(CleanOn(reference, route), QUOBREL_DONE);
    for (const Job& job : route.Jobs()) {
      DiskBytes& original = expected.originals[job.source];
      DiskBytes& cleaned = expected.cleaned[job.destination];
      EXPECT_TRUE(initial.FileBytes(job.source, original));
      EXPECT_TRUE(reference.FileBytes(job.destination, cleaned));
      EXPECT_NE(cleaned, original);
      figures.before += original.size();
      figures.after += cleaned.size();
    }

    std::vector<SimulatedDisk::Call> calls;
    const std::vector<SimulatedDisk::Image> cuts = CutsOf(initial.Current(), route, false, calls);
    std::vector<SimulatedDisk::Image> toRepair;
    std::set<DiskBytes> seen;  // one state for each content of the recording
    JudgeCuts(cuts, calls, route, expected, MostStatesPerCut(), "", figures, firstFailure,
              [&](const SimulatedDisk::Image& image) {
                if (repairs == 0) return;
                const SimulatedDisk disk(image);
                const auto original = expected.originals.find(route.destination);
                DiskBytes now;
                if (HasRollbackCopy(disk) && disk.FileBytes(route.destination, now) &&
                    (original == expected.originals.end() || now != original->second) && seen.insert(now).second) {
                  toRepair.push_back(image);
                }
              });
    if (second == nullptr || toRepair.empty()) return figures;
    const std::size_t step = toRepair.size() > repairs ? toRepair.size() / repairs : 1;
    for (std::size_t pick = 0; pick < toRepair.size(); pick += step) {
      std::vector<SimulatedDisk::Call> repairCalls;
      const std::vector<SimulatedDisk::Image> repairCuts = CutsOf(toRepair[pick], route, true, repairCalls);
      JudgeCuts(repairCuts, repairCalls, route, expected, MostRepairStatesPerCut(),
                "repair of state " + std::to_string(pick) + " of " + std::to_string(toRepair.size()) + ": ", *second,
                *secondFailure);
    }
    return figures;
  }

  std::string stateHome_;
  bool hadStateHome_ = false;
};

}  // namespace

TEST_F(PowerLossTest, EveryCutOfEveryRouteLeavesTheOriginalOrOneClean) {
  for (const Route& route : Routes()) {
    SCOPED_TRACE(route.name);
    if (!Available(route)) {
      std::printf("power loss: %-64s skipped (no ffmpeg, or no decoding or FLAC built in)\n", route.name);
      continue;
    }
    std::string firstFailure;
    const Figures figures = Enumerate(route, firstFailure);
    std::printf("power loss: %-64s %7llu -> %7llu bytes, %4llu cuts, %8llu states, %6llu run again, %llu failures, "
                "%llu kept names left\n",
                route.name, static_cast<unsigned long long>(figures.before),
                static_cast<unsigned long long>(figures.after), static_cast<unsigned long long>(figures.cuts),
                static_cast<unsigned long long>(figures.states), static_cast<unsigned long long>(figures.enumerated),
                static_cast<unsigned long long>(figures.failures), static_cast<unsigned long long>(figures.keptLeft));
    EXPECT_EQ(figures.failures, 0u) << firstFailure;
  }
}

// A cut during the run that repairs a cut (second order): the state it
// leaves must be repaired by the run after it.
TEST_F(PowerLossTest, EveryCutOfARepairIsRepairedInTurn) {
  for (const Route& route : Routes()) {
    if (std::strstr(route.name, "rollback route") == nullptr) continue;
    SCOPED_TRACE(route.name);
    if (!Available(route)) continue;
    std::string firstFailure, secondFailure;
    Figures second;
    Enumerate(route, firstFailure, Repairs(), &second, &secondFailure);
    std::printf("power loss, repairs cut: %-51s %4llu cuts, %8llu states, %6llu run again, %llu failures, %llu kept "
                "names left\n",
                route.name, static_cast<unsigned long long>(second.cuts),
                static_cast<unsigned long long>(second.states), static_cast<unsigned long long>(second.enumerated),
                static_cast<unsigned long long>(second.failures), static_cast<unsigned long long>(second.keptLeft));
    EXPECT_GT(second.cuts, 0u) << "no state with a rollback copy to repair";
    EXPECT_EQ(second.failures, 0u) << secondFailure;
  }
}

namespace {

// The position of the first recorded call after `from` whose name is name
// and whose path holds part (the calls' count when there is none).
std::size_t Next(const std::vector<SimulatedDisk::Call>& calls, std::size_t from, const std::string& name,
                 const std::string& part) {
  for (std::size_t i = from; i < calls.size(); ++i) {
    if (calls[i].name == name && calls[i].path.find(part) != std::string::npos) return i;
  }
  return calls.size();
}

// Walks the steps in order; each must come after the one before it.
void ExpectSteps(const std::vector<SimulatedDisk::Call>& calls,
                 const std::vector<std::pair<std::string, std::string>>& steps) {
  std::size_t at = 0;
  for (const auto& step : steps) {
    const std::size_t found = Next(calls, at, step.first, step.second);
    ASSERT_LT(found, calls.size()) << "no " << step.first << " on " << step.second << " after call " << at;
    at = found + 1;
  }
}

}  // namespace

// The routes' steps as their units number them, in the recorded calls.
TEST_F(PowerLossTest, RecordedCallsFollowTheRoutesSteps) {
  {
    SCOPED_TRACE("temporary and rename");
    const Route route = RouteNamed(kRenameRoute);
    SimulatedDisk disk;
    DiskBytes bytes;
    ASSERT_TRUE(route.setUp(disk, bytes));
    ASSERT_EQ(CleanOn(disk, route), QUOBREL_DONE);
    // Written, given the old identity, synced, renamed, the folder synced.
    ExpectSteps(disk.Calls(), {{"openat", ".memo.wav.quobrel-"},
                               {"write", ".memo.wav.quobrel-"},
                               {"fsetxattr", ".memo.wav.quobrel-"},
                               {"fchmod", ".memo.wav.quobrel-"},
                               {"fsync", ".memo.wav.quobrel-"},
                               {"renameat", ".memo.wav.quobrel-"},
                               {"fsync", kFolder}});
    const std::size_t synced = Next(disk.Calls(), 0, "fsync", ".memo.wav.quobrel-");
    EXPECT_EQ(Next(disk.Calls(), synced, "fchmod", ""), disk.Calls().size()) << "the mode is set after the fsync";
    EXPECT_EQ(Next(disk.Calls(), synced, "fsetxattr", ""), disk.Calls().size()) << "an attribute after the fsync";
  }
  {
    SCOPED_TRACE("rollback route");
    const Route route = RouteNamed(kTwoLinksRoute);
    SimulatedDisk disk;
    DiskBytes bytes;
    ASSERT_TRUE(route.setUp(disk, bytes));
    ASSERT_EQ(CleanOn(disk, route), QUOBREL_DONE);
    // The state folder made and its parent synced; the copy written,
    // synced, put under its name, its folder synced; the file written,
    // synced; the copy removed, its folder synced.
    ExpectSteps(disk.Calls(), {{"mkdirat", kRollbackFolder},
                               {"fsync", kStateHome},
                               {"pwrite", ".rollback.quobrel-"},
                               {"fsync", ".rollback.quobrel-"},
                               {"renameat", ".rollback.quobrel-"},
                               {"fsync", kRollbackFolder},
                               {"pwrite", kRecording},
                               {"fsync", kRecording},
                               {"unlinkat", ".rollback"},
                               {"fsync", kRollbackFolder}});
    const std::size_t first = Next(disk.Calls(), 0, "pwrite", kRecording);
    EXPECT_LT(Next(disk.Calls(), 0, "fsync", ".rollback.quobrel-"), first) << "the copy is not synced first";
  }
}

// A run killed with its rollback copy in place (the file's rewrite begun);
// the next run applies the copy but cannot remove it: it must stop there,
// the file as it was, and the copy kept, rather than clean the file behind
// a copy that would undo it. The run after that finishes the work.
TEST_F(PowerLossTest, RollbackCopyThatCannotBeRemovedStopsTheRun) {
  const Route route = RouteNamed(kTwoLinksRoute);
  SimulatedDisk traced;
  DiskBytes original;
  ASSERT_TRUE(route.setUp(traced, original));
  SimulatedDisk::Image killed;
  bool seen = false;
  traced.beforeCall = [&](std::size_t, const SimulatedDisk::Call& call) {
    if (!seen && call.name == "pwrite" && call.path == kRecording) {
      killed = traced.Current();
      seen = true;
    }
  };
  ASSERT_EQ(CleanOn(traced, route), QUOBREL_DONE);
  ASSERT_TRUE(seen);
  DiskBytes cleaned;
  ASSERT_TRUE(traced.FileBytes(kRecording, cleaned));

  SimulatedDisk disk(killed);
  std::size_t failed = 0;
  disk.beforeCall = [&](std::size_t number, const SimulatedDisk::Call& call) {
    const std::string copy = ".rollback";
    if (failed == 0 && call.name == "unlinkat" && call.path.size() > copy.size() &&
        call.path.compare(call.path.size() - copy.size(), copy.size(), copy) == 0) {
      disk.failWith = EIO;
      failed = number;
    }
  };
  EXPECT_NE(CleanOn(disk, route), QUOBREL_DONE);
  ASSERT_GT(failed, 0u) << "no removal of the applied copy";
  DiskBytes now;
  ASSERT_TRUE(disk.FileBytes(kRecording, now));
  EXPECT_TRUE(now == original);
  for (std::size_t i = failed + 1; i < disk.Calls().size(); ++i) {
    const SimulatedDisk::Call& call = disk.Calls()[i];
    EXPECT_FALSE((call.name == "pwrite" || call.name == "write" || call.name == "openat") &&
                 call.path.find(".rollback.quobrel-") != std::string::npos)
        << "a new rollback copy is begun while the old one is there";
    EXPECT_FALSE(call.name == "pwrite" && call.path == kRecording) << "the file is rewritten";
  }
  disk.beforeCall = nullptr;
  EXPECT_EQ(CleanOn(disk, route), QUOBREL_DONE);
  ASSERT_TRUE(disk.FileBytes(kRecording, now));
  EXPECT_TRUE(now == cleaned);
  EXPECT_EQ(disk.Names(kRollbackFolder), std::vector<std::string>{});
}

// ---- Races and rollback copies on the simulated disk ----------------------

namespace {

bool EndsWithName(const std::string& path, const std::string& end) {
  return path.size() >= end.size() && path.compare(path.size() - end.size(), end.size(), end) == 0;
}

// The disk as a run left it when it was killed just before its nth call
// of name on path (all it had written seen, nothing lost).
bool KilledBefore(SimulatedDisk traced, const std::function<quobrel_status()>& run, const std::string& name,
                  const std::string& path, SimulatedDisk::Image& killed, int nth = 1) {
  bool seen = false;
  traced.beforeCall = [&](std::size_t, const SimulatedDisk::Call& call) {
    if (!seen && call.name == name && call.path == path && --nth == 0) {
      killed = traced.Current();
      seen = true;
    }
  };
  FileServices* const was = UseFileServices(&traced);
  run();
  UseFileServices(was);
  return seen;
}

// The route's disk as a run left it when it was killed once the
// recording's new bytes were written, before they were synced.
bool KilledBeforeTheSync(const Route& route, DiskBytes& original, SimulatedDisk::Image& killed) {
  SimulatedDisk setUp;
  return route.setUp(setUp, original) &&
         KilledBefore(setUp, [&] { return Clean(route); }, "fsync", kRecording, killed);
}

// Cleans the recording in place on disk, with a report.
quobrel_status CleanInPlace(SimulatedDisk& disk, quobrel_report& report) {
  quobrel_report_init(&report);
  FileServices* const was = UseFileServices(&disk);
  const quobrel_status status = quobrel_clean_file(kRecording, kRecording, nullptr, &report);
  UseFileServices(was);
  return status;
}

}  // namespace

// A same-size file with the old modification time renamed over the source
// while the run works (just before its result is synced): a different
// inode, so the source has changed and nothing may replace the new file.
TEST_F(PowerLossTest, SourceRenamedOverDuringTheRunIsNotReplaced) {
  const Route route = RouteNamed(kRenameRoute);
  SimulatedDisk disk;
  DiskBytes original;
  ASSERT_TRUE(route.setUp(disk, original));
  DiskBytes newTake = original;
  for (std::size_t i = 44; i < newTake.size(); ++i) newTake[i] = static_cast<std::uint8_t>(newTake[i] ^ 0x5A);
  const std::int64_t modified = disk.InodeAt(kRecording)->modified;
  bool swapped = false;
  disk.beforeCall = [&](std::size_t, const SimulatedDisk::Call& call) {
    if (swapped || call.name != "fsync" || call.path.find(".memo.wav.quobrel-") == std::string::npos) return;
    swapped = true;
    ASSERT_TRUE(disk.PutFile("/rec/new-take.wav", newTake, 0640));
    disk.InodeAt("/rec/new-take.wav")->modified = modified;
    ASSERT_EQ(disk.Rename(AT_FDCWD, "/rec/new-take.wav", AT_FDCWD, kRecording), 0);
  };
  EXPECT_EQ(CleanOn(disk, route), QUOBREL_CHANGED_WHILE_CLEANING);
  DiskBytes now;
  ASSERT_TRUE(disk.FileBytes(kRecording, now));
  EXPECT_TRUE(now == newTake) << "the new take was replaced";
}

// A rollback copy is applied only to the file it was made for: a file on
// the copy's inode born at another moment (here a microsecond later, in
// the same second) is another file, and the copy is not put into it.
TEST_F(PowerLossTest, RollbackCopyOfAnotherBirthIsNotApplied) {
  const Route route = RouteNamed(kTwoLinksRoute);
  SimulatedDisk setUp;
  DiskBytes original;
  ASSERT_TRUE(route.setUp(setUp, original));
  SimulatedDisk::Image killed;
  // Cut once the new bytes are written, before they are synced.
  ASSERT_TRUE(KilledBefore(setUp, [&] { return Clean(route); }, "fsync", kRecording, killed));
  SimulatedDisk disk(killed);
  // Its first block new, the rest old (no mark yet: a run cleans it).
  DiskBytes& data = disk.InodeAt(kRecording)->data;
  std::copy(original.begin() + 4096, original.end(), data.begin() + 4096);
  data.resize(original.size());
  const DiskBytes halfNew = data;
  ASSERT_FALSE(halfNew == original);
  disk.InodeAt(kRecording)->born += 1;
  CleanOn(disk, route);
  DiskBytes now;
  ASSERT_TRUE(disk.FileBytes(kRecording, now));
  // Neither put back nor cleaned over (that would replace the copy, whose
  // name stays taken).
  EXPECT_TRUE(now == halfNew) << (now == original ? "another file's rollback copy was applied" : "the file changed");
  EXPECT_EQ(disk.Names(kRollbackFolder).size(), 1u);
}

namespace {

// The recording and a separate destination, another file (old) with a
// second name, so that it is rewritten in place.
bool SeparateDestinationDisk(SimulatedDisk& disk, DiskBytes& old) {
  return PlainDisk(disk, Recording()) && disk.PutFile("/rec/out.wav", old = Recording(DiskBytes(2, 7)), 0644) &&
         disk.AddLink("/rec/out.wav", "/rec/out-link.wav");
}

quobrel_status CleanIntoDestination(quobrel_existing existing, quobrel_report* report) {
  quobrel_options options;
  quobrel_options_init(&options);
  options.threads = 1;
  options.existing = existing;
  return quobrel_clean_file(kRecording, "/rec/out.wav", &options, report);
}

}  // namespace

// A separate destination whose rollback copy cannot be applied (it is cut
// short): nothing is written, and the report says a rollback is pending.
TEST_F(PowerLossTest, PendingRollbackOfADestinationIsReported) {
  SimulatedDisk setUp;
  DiskBytes old;
  ASSERT_TRUE(SeparateDestinationDisk(setUp, old));
  auto run = [](quobrel_report* report) { return CleanIntoDestination(QUOBREL_EXISTING_REPLACE, report); };
  SimulatedDisk::Image killed;
  ASSERT_TRUE(KilledBefore(setUp, [&] { return run(nullptr); }, "fsync", "/rec/out.wav", killed));
  SimulatedDisk disk(killed);
  std::string copy;
  for (const std::string& name : disk.Names(kRollbackFolder)) {
    if (EndsWithName(name, ".rollback")) copy = std::string(kRollbackFolder) + "/" + name;
  }
  ASSERT_FALSE(copy.empty());
  disk.InodeAt(copy)->data.pop_back();
  DiskBytes before;
  ASSERT_TRUE(disk.FileBytes("/rec/out.wav", before));
  quobrel_report report;
  quobrel_report_init(&report);
  FileServices* const was = UseFileServices(&disk);
  const quobrel_status status = run(&report);
  UseFileServices(was);
  EXPECT_EQ(status, QUOBREL_COULD_NOT_WRITE);
  EXPECT_EQ(report.rollback_pending, 1);
  DiskBytes now;
  ASSERT_TRUE(disk.FileBytes("/rec/out.wav", now));
  EXPECT_TRUE(now == before);
}

// A separate destination cut midway through its rewrite in place by a run
// with -y (its first half still old), then a run without -y: the rollback copy is
// applied first, and only then is the destination, another file whole
// again, refused.
TEST_F(PowerLossTest, DestinationIsRolledBackBeforeItIsRefused) {
  SimulatedDisk setUp;
  DiskBytes old;
  ASSERT_TRUE(SeparateDestinationDisk(setUp, old));
  SimulatedDisk::Image killed;
  ASSERT_TRUE(KilledBefore(setUp, [&] { return CleanIntoDestination(QUOBREL_EXISTING_REPLACE, nullptr); }, "fsync",
                           "/rec/out.wav", killed));
  SimulatedDisk disk(killed);
  DiskBytes& data = disk.InodeAt("/rec/out.wav")->data;
  const std::size_t half = (old.size() / 2) & ~std::size_t{4095};
  std::copy(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(half), data.begin());
  FileServices* const was = UseFileServices(&disk);
  const quobrel_status status = CleanIntoDestination(QUOBREL_EXISTING_KEEP, nullptr);
  UseFileServices(was);
  EXPECT_EQ(status, QUOBREL_DESTINATION_EXISTS);
  DiskBytes now;
  ASSERT_TRUE(disk.FileBytes("/rec/out.wav", now));
  EXPECT_TRUE(now == old) << "the destination was refused half rewritten";
  EXPECT_EQ(disk.Names(kRollbackFolder), std::vector<std::string>{});
}

// The same for a recording cleaned in place: the run refuses to read it,
// says that a rollback is pending, and gives no system error (there was
// none) for a reason.
TEST_F(PowerLossTest, PendingRollbackOfTheSourceIsReported) {
  DiskBytes original;
  SimulatedDisk::Image killed;
  ASSERT_TRUE(KilledBeforeTheSync(RouteNamed(kTwoLinksRoute), original, killed));
  SimulatedDisk disk(killed);
  for (const std::string& name : disk.Names(kRollbackFolder)) {
    if (EndsWithName(name, ".rollback")) disk.InodeAt(std::string(kRollbackFolder) + "/" + name)->data.pop_back();
  }
  DiskBytes before;
  ASSERT_TRUE(disk.FileBytes(kRecording, before));
  quobrel_report report;
  errno = EAGAIN;
  EXPECT_EQ(CleanInPlace(disk, report), QUOBREL_COULD_NOT_OPEN);
  EXPECT_EQ(report.rollback_pending, 1);
  EXPECT_EQ(report.system_error, 0) << std::strerror(report.system_error);
  DiskBytes now;
  ASSERT_TRUE(disk.FileBytes(kRecording, now));
  EXPECT_TRUE(now == before);
}

// A run killed after the recording was written and before it was synced;
// then a new take is copied over the recording (the same inode). The copy
// was made to undo the clean, not the new take: it is not applied, the new
// take stays, and the copy is kept. One take has the old length (its last
// block is neither old nor new), one the new length with every block new
// but one in the middle (only that block's hash tells it).
TEST_F(PowerLossTest, RollbackCopyIsNotAppliedToANewTake) {
  const Route route = RouteNamed(kTwoLinksRoute);
  DiskBytes original;
  SimulatedDisk::Image killed;
  ASSERT_TRUE(KilledBeforeTheSync(route, original, killed));
  DiskBytes cleaned;
  ASSERT_TRUE(SimulatedDisk(killed).FileBytes(kRecording, cleaned));
  ASSERT_NE(cleaned.size(), original.size());
  for (bool newLength : {false, true}) {
    SCOPED_TRACE(newLength ? "a take of the new length" : "a take of the old length");
    SimulatedDisk disk(killed);
    DiskBytes newTake = newLength ? cleaned : original;
    const std::size_t from = newLength ? 5 * 4096 : 44, to = newLength ? 6 * 4096 : newTake.size();
    for (std::size_t i = from; i < to; ++i) newTake[i] = static_cast<std::uint8_t>(newTake[i] ^ 0x3C);
    disk.InodeAt(kRecording)->data = newTake;
    EXPECT_NE(CleanOn(disk, route), QUOBREL_DONE);
    DiskBytes now;
    ASSERT_TRUE(disk.FileBytes(kRecording, now));
    EXPECT_TRUE(now == newTake) << (now.size() == original.size() ? "the old recording was put over the new take"
                                                                   : "the new take changed");
    EXPECT_EQ(disk.Names(kRollbackFolder).size(), 1u) << "the rollback copy is not kept";
  }
}

// States a real disk can leave and the simulated one, whose writes reach
// the device in order, cannot: a FLAC rewritten in place grows, and a later
// write reaches the device while an earlier one does not. The file's
// length is then the new one, with a hole of zeros past the old end; the
// copy is applied, and the run gives one clean.
TEST_F(PowerLossTest, RollbackCopyIsAppliedOverAHole) {
  if (!FlacBuilt()) GTEST_SKIP() << "built without FLAC support";
  DiskBytes original;
  SimulatedDisk::Image killed;
  ASSERT_TRUE(KilledBeforeTheSync(TwoLinks("a FLAC that grows", [] { return FlacRecording(300); }), original, killed));
  DiskBytes cleaned;
  ASSERT_TRUE(SimulatedDisk(killed).FileBytes(kRecording, cleaned));
  const std::size_t oldEnd = original.size(), page = 4096;
  ASSERT_GT(cleaned.size(), oldEnd + 3 * page);
  struct Case {
    const char* name;
    std::size_t newFrom;  // new pages from here on (on a page), zeros before them past the old end
    bool firstPageNew;    // and the first page new as well (the rest below the old end old)
  };
  for (const Case& c : {Case{"the old end's page and the next not written", (oldEnd / page + 2) * page, false},
                        Case{"only the pages past the old end written", (oldEnd / page + 1) * page, false},
                        Case{"the first page and the last written", (cleaned.size() - 1) / page * page, true}}) {
    SCOPED_TRACE(c.name);
    SimulatedDisk disk(killed);
    DiskBytes mixed = original;
    mixed.resize(cleaned.size(), 0);
    std::copy(cleaned.begin() + static_cast<std::ptrdiff_t>(c.newFrom), cleaned.end(),
              mixed.begin() + static_cast<std::ptrdiff_t>(c.newFrom));
    if (c.firstPageNew) std::copy(cleaned.begin(), cleaned.begin() + page, mixed.begin());
    disk.InodeAt(kRecording)->data = mixed;
    quobrel_report report;
    const quobrel_status status = CleanInPlace(disk, report);
    EXPECT_EQ(status, QUOBREL_DONE) << quobrel_status_text(status) << " (" << std::strerror(report.system_error) << ")";
    DiskBytes now;
    ASSERT_TRUE(disk.FileBytes(kRecording, now));
    EXPECT_TRUE(now == cleaned) << "the recording has " << now.size() << " bytes";
    EXPECT_EQ(disk.Names(kRollbackFolder), std::vector<std::string>{});
  }
}

// The disk comes back under another device number after a cut midway
// through a rewrite in place (a USB disk, a loop device): the rollback copy
// is found by what a remount keeps, applied, and the run gives one clean.
TEST_F(PowerLossTest, RollbackCopyIsFoundAfterARemount) {
  const Route route = RouteNamed(kTwoLinksRoute);
  SimulatedDisk setUp;
  DiskBytes original;
  ASSERT_TRUE(route.setUp(setUp, original));
  SimulatedDisk reference(setUp.Current());
  ASSERT_EQ(CleanOn(reference, route), QUOBREL_DONE);
  DiskBytes cleaned;
  ASSERT_TRUE(reference.FileBytes(kRecording, cleaned));
  SimulatedDisk::Image killed;
  ASSERT_TRUE(KilledBefore(setUp, [&] { return Clean(route); }, "fsync", kRecording, killed));
  killed.device += 7;
  SimulatedDisk disk(killed);
  // Half of it new, the rest still old, cut at a page.
  DiskBytes& data = disk.InodeAt(kRecording)->data;
  const std::size_t half = (original.size() / 2) & ~std::size_t{4095};
  std::copy(original.begin() + static_cast<std::ptrdiff_t>(half), original.end(), data.begin() + static_cast<std::ptrdiff_t>(half));
  data.resize(original.size());
  EXPECT_EQ(CleanOn(disk, route), QUOBREL_DONE);
  DiskBytes now;
  ASSERT_TRUE(disk.FileBytes(kRecording, now));
  EXPECT_TRUE(now == cleaned) << "the half-new recording was taken as it was";
  EXPECT_EQ(disk.Names(kRollbackFolder), std::vector<std::string>{});
}

// A recorder appends to the recording through its own descriptor (so into
// the inode the run read, whatever name it has by then) just before one
// call of the run, for every call in turn, on the rename route and the
// rollback routes. The appended audio must survive: after the cleaned or
// put-back audio in the recording itself, or in the old file kept beside it
// (the run then fails and names it); in the recording, right after the
// original audio (or cleaned with it, when it came before the run read
// it, or after the original and the new content's tail, when it came once
// a rewrite in place had made the file longer), never after the cleaned
// audio. The one write of a rewrite in place
// that reaches the old end, made just after the length was looked at, and
// the calls after the run's last look are the windows no check can close
// without the recorder's help: they are counted and printed, not judged.
TEST_F(PowerLossTest, AudioAppendedAtAnyCallIsNeverLost) {
  const DiskBytes appended(3000, 0xA5);
  for (const char* name : {kRenameRoute, kTwoLinksRoute, kNoNewEntryRoute, kBindMountRoute}) {
    const Route route = RouteNamed(name);
    SCOPED_TRACE(route.name);
    SimulatedDisk initial;
    DiskBytes original;
    ASSERT_TRUE(route.setUp(initial, original));
    SimulatedDisk traced(initial.Current());
    ASSERT_EQ(CleanOn(traced, route), QUOBREL_DONE);
    const std::vector<SimulatedDisk::Call> calls = traced.Calls();
    // Where the appended audio may be in the recording: after the original,
    // or cleaned with it (appended before the run read it).
    DiskBytes longer = original;
    longer.insert(longer.end(), appended.begin(), appended.end());
    SimulatedDisk readWhole(initial.Current());
    readWhole.InodeAt(kRecording)->data = longer;
    CleanOn(readWhole, route);
    DiskBytes longerCleaned, cleaned;
    ASSERT_TRUE(readWhole.FileBytes(kRecording, longerCleaned));
    ASSERT_TRUE(traced.FileBytes(kRecording, cleaned));
    // Appended once a rewrite in place had made the file longer: after the
    // new content's tail, with the original put back before it.
    DiskBytes afterTail = original;
    if (cleaned.size() > original.size()) afterTail.insert(afterTail.end(), cleaned.begin() + static_cast<std::ptrdiff_t>(original.size()), cleaned.end());
    afterTail.insert(afterTail.end(), appended.begin(), appended.end());
    // The run's last look is after its last fsync (the folder's, once the
    // rename or the rollback copy's removal is durable).
    std::size_t lastLook = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].name == "fsync") lastLook = i;
    }
    // A rewrite in place looks at the length once more after its last
    // write: from the first call after that look on, what is appended lies
    // after the new content, where no check could see it.
    std::size_t unlooked = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].name == "pwrite" && calls[i].path == kRecording) unlooked = i + 1;
    }
    while (unlooked < calls.size() && (calls[unlooked].name == "sync_file_range" || calls[unlooked].name == "fstat")) {
      ++unlooked;
    }
    std::size_t kept = 0, besideIt = 0, window = 0;
    for (std::size_t at = 0; at < calls.size(); ++at) {
      SimulatedDisk disk(initial.Current());
      SimulatedDisk::Inode* recorder = disk.InodeAt(kRecording);
      disk.beforeCall = [&](std::size_t number, const SimulatedDisk::Call&) {
        if (number == at) recorder->data.insert(recorder->data.end(), appended.begin(), appended.end());
      };
      quobrel_report report;
      quobrel_report_init(&report);
      FileServices* const was = UseFileServices(&disk);
      const quobrel_status status = quobrel_clean_file(kRecording, kRecording, nullptr, &report);
      UseFileServices(was);
      auto holds = [&](const std::string& path) {
        DiskBytes bytes;
        return disk.FileBytes(path, bytes) && std::search(bytes.begin(), bytes.end(), appended.begin(),
                                                          appended.end()) != bytes.end();
      };
      const bool inPlace = holds(kRecording);
      const bool inKept = report.appended_kept[0] != '\0' && holds(report.appended_kept);
      const bool known = at > lastLook || (calls[at].name == "pwrite" && calls[at].path == kRecording && at > 0 &&
                                           calls[at - 1].name == "fstat" && calls[at - 1].path == kRecording);
      if (!inPlace && !inKept) {
        std::printf("[ appended ]   lost before call %zu of %zu: %s %s\n", at, calls.size(), calls[at].name.c_str(),
                    calls[at].path.c_str());
        EXPECT_TRUE(known) << "appended before call " << at << " (" << calls[at].name << " " << calls[at].path
                           << "): lost, " << quobrel_status_text(status);
        window += known ? 1 : 0;
        continue;
      }
      ++kept;
      DiskBytes now;
      ASSERT_TRUE(disk.FileBytes(kRecording, now));
      if (inPlace && !known && at < unlooked) {
        EXPECT_TRUE(now == longer || now == longerCleaned || now == afterTail)
            << "appended before call " << at << " (" << calls[at].name << " " << calls[at].path
            << "): not where it was written (" << now.size() << " bytes), " << quobrel_status_text(status);
      }
      if (inKept) {
        ++besideIt;
        EXPECT_EQ(status, QUOBREL_CHANGED_WHILE_CLEANING);
        DiskBytes whole;
        ASSERT_TRUE(disk.FileBytes(report.appended_kept, whole));
        DiskBytes expected = original;
        expected.insert(expected.end(), appended.begin(), appended.end());
        EXPECT_TRUE(whole == expected) << "the kept file is not the recording as it was written";
        // And durably: a power cut just after the run leaves it whole.
        const SimulatedDisk::Image end = disk.Current();
        const std::uint64_t count = SimulatedDisk::CrashStateCount(end), most = MostStatesPerCut();
        for (std::uint64_t state = 0; state < count; state += count > most ? count / most : 1) {
          DiskBytes after;
          EXPECT_TRUE(SimulatedDisk(SimulatedDisk::CrashState(end, state)).FileBytes(report.appended_kept, after) &&
                      after == expected)
              << "appended before call " << at << ": the kept file is not on the disk whole (state " << state << ")";
        }
      }
    }
    std::printf("[ appended ] %s: %zu calls, appended audio kept %zu times (%zu beside the file), %zu in the "
                "windows after the last look\n",
                route.name, calls.size(), kept, besideIt, window);
  }
}

// A recorder appends (and syncs) while the file is rewritten in place,
// after the rewrite's first write: the old bytes go back before what it
// appended and reach the device before the rollback copy goes, so every
// state a cut after the run leaves holds the recording as it was written.
TEST_F(PowerLossTest, OldBytesPutBackBeforeAppendedAudioAreDurable) {
  const Route route = RouteNamed(kTwoLinksRoute);
  SimulatedDisk disk;
  DiskBytes original;
  ASSERT_TRUE(route.setUp(disk, original));
  const DiskBytes appended(3000, 0xA5);
  SimulatedDisk::Inode* recorder = disk.InodeAt(kRecording);
  bool written = false, done = false;
  disk.beforeCall = [&](std::size_t, const SimulatedDisk::Call& call) {
    if (call.path != kRecording || done) return;
    if (call.name == "pwrite") written = true;
    if (!written || call.name != "fstat") return;
    done = true;
    for (DiskBytes* bytes : {&recorder->data, &recorder->durableData}) {
      bytes->insert(bytes->end(), appended.begin(), appended.end());
    }
  };
  EXPECT_EQ(CleanOn(disk, route), QUOBREL_CHANGED_WHILE_CLEANING);
  disk.beforeCall = nullptr;
  ASSERT_TRUE(done);
  DiskBytes expected = original;
  expected.insert(expected.end(), appended.begin(), appended.end());
  const SimulatedDisk::Image end = disk.Current();
  const std::uint64_t count = SimulatedDisk::CrashStateCount(end);
  std::uint64_t wrong = 0;
  for (std::uint64_t state = 0; state < count; ++state) {
    DiskBytes now;
    ASSERT_TRUE(SimulatedDisk(SimulatedDisk::CrashState(end, state)).FileBytes(kRecording, now));
    if (now != expected) ++wrong;
  }
  EXPECT_EQ(wrong, 0u) << "of " << count << " states after the run";
}
