// SPDX-License-Identifier: MIT
// Power cuts at every step of every write route, on the simulated disk.
//
// Each route is a recording on a disk set up for it and one clean through
// the host API. The clean is run once with the disk copied before each of
// its file system calls; for every such cut, every state a power loss may
// leave there (sampled evenly where there are more than kMostStatesPerCut)
// is a disk of its own, on which the same clean is run again, as a user
// would after the machine came back. Then the recording must be the
// original or exactly one clean of it (never missing, torn, or cleaned
// twice), with its mode and attributes; a separate source must be as it
// was; a backup, where there is one, the original; and no rollback copy may
// be left. The counts (cuts, states, states run again, failures) are
// printed per route. Then second-order cuts: a sample of the states with a
// rollback copy to apply, cut at every call of the run that repairs them.
// Then the steps of the rename and rollback routes in the recorded calls,
// a rollback copy whose removal fails after it was applied, copies that
// must not be applied (another file's, a new take's), states a real disk
// can leave and the simulated one cannot (a hole past the old end), and
// audio a recorder appends during a run, kept where it was written.
//
// The runs use one thread: the simulated disk serves one caller at a time.
#include <quobrel/clean.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>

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

struct Route {
  const char* name;
  const char* destination;  // the recording's path when the same
  std::function<bool(SimulatedDisk&, DiskBytes&)> setUp;  // the disk and the recording's bytes
  bool backup;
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

// Noise of this amplitude as a FLAC stream, with a seek table of this many
// points all at the first frame after STREAMINFO (the clean merges them
// into one: the file shrinks); empty where FLAC was not built.
DiskBytes FlacRecording(int amplitude, std::uint32_t seekPoints = 0) {
  if (!FlacBuilt()) return DiskBytes();
  const DiskBytes wav = MakeNoiseRecording(44 + Frames() * 4, 31, amplitude, 200, -90);
  FlacStream stream;
  stream.channels = 2;
  stream.bitsPerSample = 16;
  stream.sampleRate = 22050;
  stream.frames = Frames();
  FlacBlock info;
  info.type = kFlacStreamInfo;
  info.body.assign(34, 0);
  stream.blocks.push_back(info);
  std::vector<std::int32_t> samples;
  for (std::size_t i = 44; i + 1 < wav.size(); i += 2) {
    samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(wav[i] | (wav[i + 1] << 8))));
  }
  DiskBytes bytes;
  std::string message;
  if (EncodeFlacInterleaved(stream, samples, bytes, message) != kFlacOk) return DiskBytes();
  if (seekPoints > 0) {
    const std::size_t after = 4 + 4 + 34;  // "fLaC", STREAMINFO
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

bool PlainDisk(SimulatedDisk& disk, const DiskBytes& bytes) {
  if (!disk.MakeFolders(kFolder) || !disk.MakeFolders(kStateHome, 0700) || !disk.PutFile(kRecording, bytes, 0640)) {
    return false;
  }
  // An attribute of the user's own, to be kept by every route.
  const int fd = disk.Open(AT_FDCWD, kRecording, O_RDWR, 0);
  const bool set = fd >= 0 && disk.SetAttribute(fd, kKeptAttribute, "12", 2, 0) == 0 && disk.Sync(fd) == 0;
  disk.Close(fd);
  return set;
}

// A rollback route: the recording made by make, with a second link.
Route TwoLinks(const char* name, DiskBytes (*make)()) {
  return {name, kRecording,
          [make](SimulatedDisk& disk, DiskBytes& bytes) {
            bytes = make();
            return !bytes.empty() && PlainDisk(disk, bytes) && disk.AddLink(kRecording, "/rec/take.wav");
          },
          false};
}

std::vector<Route> Routes() {
  return {
      {"a new destination", "/rec/memo-clean.wav",
       [](SimulatedDisk& disk, DiskBytes& bytes) { return PlainDisk(disk, bytes = Recording()); }, false},
      {"temporary and rename over the source", kRecording,
       [](SimulatedDisk& disk, DiskBytes& bytes) { return PlainDisk(disk, bytes = Recording()); }, false},
      {"a chunk after the audio, the mark after it", kRecording,
       [](SimulatedDisk& disk, DiskBytes& bytes) { return PlainDisk(disk, bytes = WithTrailingChunk()); }, false},
      {"the mark in an attribute (bytes after the RIFF form)", kRecording,
       [](SimulatedDisk& disk, DiskBytes& bytes) {
         return PlainDisk(disk, bytes = Recording(DiskBytes(6, 0)));
       },
       false},
      {"the backup's hard link", kRecording,
       [](SimulatedDisk& disk, DiskBytes& bytes) { return PlainDisk(disk, bytes = Recording()); }, true},
      {"rollback route: a file with two links", kRecording,
       [](SimulatedDisk& disk, DiskBytes& bytes) {
         return PlainDisk(disk, bytes = Recording()) && disk.AddLink(kRecording, "/rec/take.wav");
       },
       false},
      {"rollback route: a folder that takes no new entry", kRecording,
       [](SimulatedDisk& disk, DiskBytes& bytes) {
         return PlainDisk(disk, bytes = Recording()) && disk.SetFolderMode(kFolder, 0555);
       },
       false},
      {"rollback route: a bind mount", kRecording,
       [](SimulatedDisk& disk, DiskBytes& bytes) {
         return PlainDisk(disk, bytes = Recording()) && disk.SetMountPoint(kRecording);
       },
       false},
      TwoLinks("rollback route: a FLAC that grows", [] { return FlacRecording(300); }),
      TwoLinks("rollback route: a FLAC that shrinks", [] { return FlacRecording(9000, 2000); }),
      TwoLinks("rollback route: AIFF", AiffRecording),
      TwoLinks("rollback route: RF64 (its ds64 updated)", Rf64Recording),
      TwoLinks("rollback route: a streaming WAV", StreamingRecording),
      TwoLinks("rollback route: the mark in an attribute", [] { return Recording(DiskBytes(6, 0)); }),
  };
}

quobrel_status Clean(const Route& route) {
  quobrel_options options;
  quobrel_options_init(&options);
  options.threads = 1;
  if (route.backup) {
    options.backup_suffix = kBackupSuffix;
    options.existing = QUOBREL_EXISTING_REPLACE;
  }
  return quobrel_clean_file(kRecording, route.destination, &options, nullptr);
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
  std::size_t before = 0, after = 0;  // the recording's length, and the clean's
};

class PowerLossTest : public ::testing::Test {
 protected:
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

  // What is wrong with a disk after the rerun ("" when nothing).
  static std::string Judge(const SimulatedDisk& disk, const Route& route, const DiskBytes& original,
                           const DiskBytes& cleaned, const SimulatedDisk::Attributes& attributes) {
    DiskBytes now;
    if (!disk.FileBytes(route.destination, now)) return "the recording is missing";
    const bool same = route.destination == std::string(kRecording);
    if (now != cleaned && !(same && now == original)) {
      return now.size() != cleaned.size() ? "the recording has " + std::to_string(now.size()) + " bytes"
                                          : "the recording is neither the original nor one clean of it";
    }
    if (!same) {
      DiskBytes source;
      if (!disk.FileBytes(kRecording, source) || source != original) return "the source changed";
    }
    SimulatedDisk::Attributes kept;
    disk.FileAttributes(route.destination, kept);
    if (same && kept.mode != attributes.mode) return "the mode is " + std::to_string(kept.mode);
    if (same && kept.extended.count(kKeptAttribute) == 0) return "the attribute is lost";
    if (route.backup) {
      DiskBytes backup;
      const std::string name = std::string(kRecording) + kBackupSuffix;
      if (disk.FileBytes(name, backup) && backup != original) return "the backup is not the original";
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

  // What a route must leave.
  struct Expected {
    DiskBytes original, cleaned;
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
  // run again and judged; each state is also shown to look.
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
        const SimulatedDisk::Image image = SimulatedDisk::CrashState(cuts[cut], state);
        if (look) look(image);
        SimulatedDisk after(image);
        const quobrel_status rerun = CleanOn(after, route);
        std::string wrong = Judge(after, route, expected.original, expected.cleaned, expected.attributes);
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
    Expected expected;
    EXPECT_TRUE(route.setUp(initial, expected.original));
    initial.FileAttributes(kRecording, expected.attributes);
    SimulatedDisk reference(initial.Current());
    EXPECT_EQ(CleanOn(reference, route), QUOBREL_DONE);
    EXPECT_TRUE(reference.FileBytes(route.destination, expected.cleaned));
    EXPECT_NE(expected.cleaned, expected.original);
    figures.before = expected.original.size();
    figures.after = expected.cleaned.size();

    std::vector<SimulatedDisk::Call> calls;
    const std::vector<SimulatedDisk::Image> cuts = CutsOf(initial.Current(), route, false, calls);
    std::vector<SimulatedDisk::Image> toRepair;
    std::set<DiskBytes> seen;  // one state for each content of the recording
    JudgeCuts(cuts, calls, route, expected, MostStatesPerCut(), "", figures, firstFailure,
              [&](const SimulatedDisk::Image& image) {
                if (repairs == 0) return;
                const SimulatedDisk disk(image);
                DiskBytes now;
                if (HasRollbackCopy(disk) && disk.FileBytes(kRecording, now) && now != expected.original &&
                    seen.insert(now).second) {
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
    if (std::strstr(route.name, "FLAC") != nullptr && !FlacBuilt()) continue;
    std::string firstFailure;
    const Figures figures = Enumerate(route, firstFailure);
    std::printf("power loss: %-55s %6zu -> %6zu bytes, %4llu cuts, %8llu states, %6llu run again, %llu failures\n",
                route.name, figures.before, figures.after, static_cast<unsigned long long>(figures.cuts),
                static_cast<unsigned long long>(figures.states), static_cast<unsigned long long>(figures.enumerated),
                static_cast<unsigned long long>(figures.failures));
    EXPECT_EQ(figures.failures, 0u) << firstFailure;
  }
}

// A cut during the run that repairs a cut (second order): the state it
// leaves must be repaired by the run after it.
TEST_F(PowerLossTest, EveryCutOfARepairIsRepairedInTurn) {
  for (const Route& route : Routes()) {
    if (std::strncmp(route.name, "rollback route", 14) != 0) continue;
    SCOPED_TRACE(route.name);
    if (std::strstr(route.name, "FLAC") != nullptr && !FlacBuilt()) continue;
    std::string firstFailure, secondFailure;
    Figures second;
    Enumerate(route, firstFailure, Repairs(), &second, &secondFailure);
    std::printf("power loss, repairs cut: %-48s %4llu cuts, %8llu states, %6llu run again, %llu failures\n",
                route.name, static_cast<unsigned long long>(second.cuts),
                static_cast<unsigned long long>(second.states), static_cast<unsigned long long>(second.enumerated),
                static_cast<unsigned long long>(second.failures));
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

// A separate destination whose rollback copy cannot be applied (it is cut
// short): nothing is written, and the report says a rollback is pending.
TEST_F(PowerLossTest, PendingRollbackOfADestinationIsReported) {
  SimulatedDisk setUp;
  DiskBytes original;
  ASSERT_TRUE(PlainDisk(setUp, original = Recording()));
  ASSERT_TRUE(setUp.PutFile("/rec/out.wav", Recording(DiskBytes(2, 7)), 0644));
  ASSERT_TRUE(setUp.AddLink("/rec/out.wav", "/rec/out-link.wav"));  // rewritten in place
  auto run = [](quobrel_report* report) {
    quobrel_options options;
    quobrel_options_init(&options);
    options.threads = 1;
    options.existing = QUOBREL_EXISTING_REPLACE;
    return quobrel_clean_file(kRecording, "/rec/out.wav", &options, report);
  };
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

// The same for a recording cleaned in place: the run refuses to read it,
// says that a rollback is pending, and gives no system error (there was
// none) for a reason.
TEST_F(PowerLossTest, PendingRollbackOfTheSourceIsReported) {
  DiskBytes original;
  SimulatedDisk::Image killed;
  ASSERT_TRUE(KilledBeforeTheSync(Routes()[5], original, killed));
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
  const Route route = Routes()[5];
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
// (the run then fails and names it); in the recording, right after the
// original audio (or cleaned with it, when it came before the run read
// it, or after the original and the new content's tail, when it came once
// a rewrite in place had made the file longer), never after the cleaned
// audio. The one write of a rewrite in place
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
  const Route route = Routes()[5];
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
