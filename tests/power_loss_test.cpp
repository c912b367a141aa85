// SPDX-License-Identifier: MIT
// Power cuts at every step of every write route, on the simulated disk.
//
// Each route is a recording on a disk set up for it and one clean through
// the host API (or several: a batch in place, a tree cleaned into new
// folders under an output folder, which the run makes first as the tool
// does; a decoded MP3 made by the ffmpeg command cleaned into a new WAV).
// The pipe route is the tool's own (the standard input copied with stdio
// into a private folder, outside the file services); its library part is
// the new-destination route. The clean is run once with the disk copied before each of
// its file system calls; for every such cut, every state a power loss may
// leave there (sampled evenly where there are more than kMostStatesPerCut)
// is a disk of its own (the cut run's temporaries an earlier boot's), on
// which the same clean is run again, as a user would after the machine
// came back. Then the recording must be the original or exactly one clean
// of it (never missing, torn, or cleaned twice), with its mode and
// attributes; a separate source must be as it was; no rollback copy may be
// left, nor a name kept for appended audio (no recorder writes here) unless
// it holds exactly the original (counted apart). Where a backup was asked
// for (routes with and without a file system's hard links, rewritten in
// place, a FLAC), the run again must succeed, the recording be cleaned, its
// backup the original, and no temporary be left. The counts (cuts, states,
// states run again, failures, kept names left) are printed per route.
// Then the steps of the rename and rollback routes in the recorded calls,
// and a rollback copy whose removal fails after it was applied.
//
// The runs use one thread: the simulated disk serves one caller at a time.
#include <quobrel/clean.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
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

std::uint64_t Setting(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && std::strtoull(text, nullptr, 10) > 0 ? std::strtoull(text, nullptr, 10) : fallback;
}

std::uint64_t MostStatesPerCut() { return Setting("QUOBREL_POWER_LOSS_STATES", kMostStatesPerCut); }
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
  DiskBytes bytes = MakeNoiseRecording(44 + Frames() * 4, 31, 2500, 200, -90);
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
  DiskBytes bytes = MakeNoiseRecording(44 + Frames() * 3, 37, 2500, 200, -90);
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

// The noise recording's audio as a FLAC file (empty in a build without
// FLAC).
DiskBytes FlacRecording() {
  const DiskBytes wav = Recording();
  FlacStream stream;
  stream.channels = 2;
  stream.bitsPerSample = 16;
  stream.sampleRate = 44100;
  stream.frames = Frames();
  stream.blocks.push_back(FlacBlock{kFlacStreamInfo, DiskBytes(kFlacStreamInfoBytes, 0)});
  std::vector<std::int32_t> samples(Frames() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(wav[44 + 2 * i] | (wav[45 + 2 * i] << 8));
  }
  DiskBytes bytes;
  std::string message;
  if (EncodeFlacInterleaved(stream, samples, bytes, message) != kFlacOk) bytes.clear();
  return bytes;
}

std::vector<Route> Routes() {
  const std::vector<Job> batch = {{"/rec/a.wav", "/rec/a.wav"}, {"/rec/b.wav", "/rec/b.wav"}, {"/rec/c.wav", "/rec/c.wav"}};
  const std::vector<Job> tree = {{"/rec/a.wav", "/out/tree/a.wav"}, {"/rec/sub/b.wav", "/out/tree/sub/b.wav"}};
  return {
      {"a new destination", "/rec/memo-clean.wav",
       [](SimulatedDisk& disk, DiskBytes& bytes) { return PlainDisk(disk, bytes = Recording()); }, false, {}, {}},
      {"temporary and rename over the source", kRecording,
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
      {"rollback route: a file with two links", kRecording,
       [](SimulatedDisk& disk, DiskBytes& bytes) {
         return PlainDisk(disk, bytes = Recording()) && disk.AddLink(kRecording, "/rec/take.wav");
       },
       false, {}, {}},
      {"rollback route: a folder that takes no new entry", kRecording,
       [](SimulatedDisk& disk, DiskBytes& bytes) {
         return PlainDisk(disk, bytes = Recording()) && disk.SetFolderMode(kFolder, 0555);
       },
       false, {}, {}},
      {"rollback route: a bind mount", kRecording,
       [](SimulatedDisk& disk, DiskBytes& bytes) {
         return PlainDisk(disk, bytes = Recording()) && disk.SetMountPoint(kRecording);
       },
       false, {}, {}},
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
      {"--backup: rollback route, a file with two links", kRecording,
       [](SimulatedDisk& disk, DiskBytes& bytes) {
         return PlainDisk(disk, bytes = Recording()) && disk.AddLink(kRecording, "/rec/take.wav");
       },
       true, {}, {}, true},
      {"--backup -y: rollback route, a file with two links", kRecording,
       [](SimulatedDisk& disk, DiskBytes& bytes) {
         return PlainDisk(disk, bytes = Recording()) && disk.AddLink(kRecording, "/rec/take.wav");
       },
       true, {}, {}},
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
      // The cut run's temporaries are an earlier boot's: the run again
      // removes them.
      for (const char* folder : {kFolder, kRollbackFolder}) {
        for (const std::string& left : disk.Names(folder)) {
          if (left.find(kTemporaryMark) != std::string::npos && left.find(kAppendedMark) == std::string::npos) {
            return "a temporary is left: " + left;
          }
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

  // Every cut of the route's clean and every state there (or a sample),
  // each run again and judged.
  Figures Enumerate(const Route& route, std::string& firstFailure) {
    Figures figures;
    SimulatedDisk initial;
    DiskBytes recording;
    EXPECT_TRUE(route.setUp(initial, recording));
    SimulatedDisk::Attributes attributes;
    initial.FileAttributes(route.Jobs().front().source.c_str(), attributes);
    Contents originals, cleaned;
    SimulatedDisk reference(initial.Current());
    EXPECT_EQ(CleanOn(reference, route), QUOBREL_DONE);
    for (const Job& job : route.Jobs()) {
      EXPECT_TRUE(initial.FileBytes(job.source, originals[job.source]));
      EXPECT_TRUE(reference.FileBytes(job.destination, cleaned[job.destination]));
      EXPECT_NE(cleaned[job.destination], originals[job.source]);
    }

    SimulatedDisk traced(initial.Current());
    std::vector<SimulatedDisk::Image> cuts;
    traced.beforeCall = [&](std::size_t, const SimulatedDisk::Call&) { cuts.push_back(traced.Current()); };
    EXPECT_EQ(CleanOn(traced, route), QUOBREL_DONE);
    traced.beforeCall = nullptr;
    cuts.push_back(traced.Current());  // after the last call
    for (std::size_t cut = 0; cut < cuts.size(); ++cut) {
      const std::uint64_t count = SimulatedDisk::CrashStateCount(cuts[cut]);
      const std::uint64_t most = MostStatesPerCut();
      const std::uint64_t step = count > most ? count / most : 1;
      ++figures.cuts;
      figures.states += count;
      for (std::uint64_t state = 0; state < count; state += step) {
        ++figures.enumerated;
        SimulatedDisk after(AfterReboot(SimulatedDisk::CrashState(cuts[cut], state)));
        const quobrel_status rerun = CleanOn(after, route);
        std::string wrong = Judge(after, route, originals, cleaned, attributes, figures.keptLeft);
        if (wrong.empty() && route.backup && rerun != QUOBREL_DONE && rerun != QUOBREL_ALREADY_CLEANED) {
          wrong = "the run again did not succeed";
        }
        if (!wrong.empty()) wrong += " (the run again: " + std::string(quobrel_status_text(rerun)) + ")";
        if (wrong.empty()) continue;
        if (figures.failures++ == 0) {
          firstFailure = "cut " + std::to_string(cut) + " of " + std::to_string(cuts.size()) + " (before " +
                         (cut < traced.Calls().size() ? traced.Calls()[cut].name + " " + traced.Calls()[cut].path
                                                      : std::string("the end")) +
                         "), state " + std::to_string(state) + ": " + wrong;
        }
      }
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
    SimulatedDisk probe;
    DiskBytes bytes;
    if (!route.setUp(probe, bytes)) {
      std::printf("power loss: %-55s skipped (no ffmpeg, or no decoding built in)\n", route.name);
      continue;
    }
    std::string firstFailure;
    const Figures figures = Enumerate(route, firstFailure);
    std::printf("power loss: %-55s %4llu cuts, %8llu states, %6llu run again, %llu failures, %llu kept names "
                "left\n",
                route.name, static_cast<unsigned long long>(figures.cuts),
                static_cast<unsigned long long>(figures.states), static_cast<unsigned long long>(figures.enumerated),
                static_cast<unsigned long long>(figures.failures), static_cast<unsigned long long>(figures.keptLeft));
    EXPECT_EQ(figures.failures, 0u) << firstFailure;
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
  const std::vector<Route> routes = Routes();
  {
    SCOPED_TRACE("temporary and rename");
    SimulatedDisk disk;
    DiskBytes bytes;
    ASSERT_TRUE(routes[1].setUp(disk, bytes));
    ASSERT_EQ(CleanOn(disk, routes[1]), QUOBREL_DONE);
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
    SimulatedDisk disk;
    DiskBytes bytes;
    ASSERT_TRUE(routes[5].setUp(disk, bytes));
    ASSERT_EQ(CleanOn(disk, routes[5]), QUOBREL_DONE);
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
  const Route route = Routes()[5];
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

}  // namespace

// A same-size file with the old modification time renamed over the source
// while the run works (just before its result is synced): a different
// inode, so the source has changed and nothing may replace the new file.
TEST_F(PowerLossTest, SourceRenamedOverDuringTheRunIsNotReplaced) {
  const Route route = Routes()[1];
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
  const Route route = Routes()[5];
  SimulatedDisk setUp;
  DiskBytes original;
  ASSERT_TRUE(route.setUp(setUp, original));
  SimulatedDisk::Image killed;
  // Cut once the new bytes are written, before they are synced.
  ASSERT_TRUE(KilledBefore(setUp, [&] { return Clean(route); }, "fsync", kRecording, killed));
  SimulatedDisk disk(killed);
  DiskBytes halfNew;
  ASSERT_TRUE(disk.FileBytes(kRecording, halfNew));
  ASSERT_FALSE(halfNew == original);
  disk.InodeAt(kRecording)->born += 1;
  CleanOn(disk, route);
  DiskBytes now;
  ASSERT_TRUE(disk.FileBytes(kRecording, now));
  // Neither put back nor cleaned over: the copy's name stays taken.
  EXPECT_TRUE(now == halfNew) << (now == original ? "another file's rollback copy was applied" : "the file changed");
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

// A run killed after the recording was synced and before its rollback copy
// was removed; then a new take is copied over the recording (the same
// inode). The copy was made to undo the clean, not the new take: it is not
// applied, the new take stays, and the copy is kept.
TEST_F(PowerLossTest, RollbackCopyIsNotAppliedToANewTake) {
  const Route route = Routes()[5];
  SimulatedDisk setUp;
  DiskBytes original;
  ASSERT_TRUE(route.setUp(setUp, original));
  SimulatedDisk::Image killed;
  ASSERT_TRUE(KilledBefore(setUp, [&] { return Clean(route); }, "fsync", kRecording, killed));
  SimulatedDisk disk(killed);
  DiskBytes newTake = original;
  for (std::size_t i = 44; i < newTake.size(); ++i) newTake[i] = static_cast<std::uint8_t>(newTake[i] ^ 0x3C);
  disk.InodeAt(kRecording)->data = newTake;
  EXPECT_NE(CleanOn(disk, route), QUOBREL_DONE);
  DiskBytes now;
  ASSERT_TRUE(disk.FileBytes(kRecording, now));
  EXPECT_TRUE(now == newTake) << (now.size() == original.size() ? "the old recording was put over the new take"
                                                                 : "the new take changed");
  EXPECT_EQ(disk.Names(kRollbackFolder).size(), 1u) << "the rollback copy is not kept";
}

// The disk comes back under another device number after a cut midway
// through a rewrite in place (a USB disk, a loop device): the rollback copy
// is found by what a remount keeps, applied, and the run gives one clean.
TEST_F(PowerLossTest, RollbackCopyIsFoundAfterARemount) {
  const Route route = Routes()[5];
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
// (the run then fails and names it). The one write of a rewrite in place
// that reaches the old end, made just after the length was looked at, and
// the calls after the run's last look are the windows no check can close
// without the recorder's help: they are counted and printed, not judged.
TEST_F(PowerLossTest, AudioAppendedAtAnyCallIsNeverLost) {
  const std::vector<Route> routes = Routes();
  const DiskBytes appended(3000, 0xA5);
  for (std::size_t index : {std::size_t{1}, std::size_t{5}, std::size_t{6}, std::size_t{7}}) {
    const Route& route = routes[index];
    SCOPED_TRACE(route.name);
    SimulatedDisk initial;
    DiskBytes original;
    ASSERT_TRUE(route.setUp(initial, original));
    SimulatedDisk traced(initial.Current());
    ASSERT_EQ(CleanOn(traced, route), QUOBREL_DONE);
    const std::vector<SimulatedDisk::Call> calls = traced.Calls();
    // The run's last look is after its last fsync (the folder's, once the
    // rename or the rollback copy's removal is durable).
    std::size_t lastLook = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].name == "fsync") lastLook = i;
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
      if (inKept) {
        ++besideIt;
        EXPECT_EQ(status, QUOBREL_CHANGED_WHILE_CLEANING);
        DiskBytes whole;
        ASSERT_TRUE(disk.FileBytes(report.appended_kept, whole));
        DiskBytes expected = original;
        expected.insert(expected.end(), appended.begin(), appended.end());
        EXPECT_TRUE(whole == expected) << "the kept file is not the recording as it was written";
      }
    }
    std::printf("[ appended ] %s: %zu calls, appended audio kept %zu times (%zu beside the file), %zu in the "
                "windows after the last look\n",
                route.name, calls.size(), kept, besideIt, window);
  }
}
