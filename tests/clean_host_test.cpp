// SPDX-License-Identifier: MIT
// libquobrel-clean as a host program meets it: nothing but the public header
// quobrel/clean.h and the shared library. The same source is built twice, in
// the build tree against the library target and by the installed-tree test
// against the installed package, and runs on copies of the bundled example.
//
// Covered: the status of each kind of input, with every file left as it was
// when the call fails; the in-memory entries against the file entry on the
// same audio; the line callback against the classic run's exact lines; 16
// threads against one call at a time; structures of an older (shorter)
// and a newer (longer) host; the small-file replace; and the creator tag
// with its rule for a gone creator. POSIX only (temporary folders,
// descriptors, processes).
#include <quobrel/clean.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "example_run_lines.h"

namespace fs = std::filesystem;

namespace {

// MakeWav writes this rate into its headers, and the file entry's report must give it for the
// bundled example.
constexpr uint32_t kExampleRate = 22050;

// A file that cannot be opened gives an empty string, since the iterator over a failed stream is
// at its end at once. A missing file and an empty one therefore look alike to the caller.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The flush brings buffered bytes out while the stream can still report an error. The assertion
  // leaves this helper only; the calling test goes on unless it asks HasFatalFailure.
  ASSERT_TRUE(out.flush()) << path;
}

const std::string& Example() {
  // The file is read on the first call and kept. Tests that alter the recording work on a copy of
  // this string.
  static const std::string bytes = ReadFile(QUOBREL_EXAMPLE_PATH);
  return bytes;
}

uint32_t Le32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  // Goes from the highest byte down to the lowest: the bytes 22 56 00 00 (hex) build 0, 0, 0x56
  // and then 0x5622, which is 22050. Without the cast a byte above 0x7f could be sign-extended and
  // spoil the upper bits. The caller makes sure that four bytes lie at the offset.
  for (size_t i = 4; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Appends the low count bytes, lowest first, and drops the bits above them: 1000 (0x03e8) in two
// bytes becomes e8 03. The count may be 4 at most, because the value has 32 bits to shift.
void PutLe(std::string& bytes, uint32_t value, int count) {
  for (int i = 0; i < count; ++i) bytes.push_back(static_cast<char>(value >> (8 * i) & 0xff));
}

// Where a RIFF WAV file's data chunk lies.
struct Range {
  size_t offset = 0;
  size_t size = 0;
};

Range DataChunk(const std::string& wav) {
  // The walk starts behind the 12 bytes of "RIFF", the file size and "WAVE", and goes on only
  // while a whole 8-byte chunk header fits.
  for (size_t at = 12; at + 8 <= wav.size();) {
    const uint32_t size = Le32(wav, at + 4);
    // The declared size is cut to the bytes really there, so callers can take or replace the range
    // without leaving the string.
    if (wav.compare(at, 4, "data") == 0) return {at + 8, std::min<size_t>(size, wav.size() - at - 8)};
    // RIFF pads a chunk of odd size with one byte that its size does not count: a chunk of size 5
    // takes 8 + 5 + 1 = 14 bytes.
    at += 8 + size + (size & 1);
  }
  // ADD_FAILURE marks the test as failed but does not end it, which also lets it stand in a
  // function that returns a value. The caller gets an empty range.
  ADD_FAILURE() << "no data chunk";
  return {};
}

std::string MakeWav(unsigned channels, unsigned bits, const std::string& data) {
  std::string wav = "RIFF";
  // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the format chunk and 8 of the
  // data header, 36 in all. For 4000 bytes of audio it is 4036.
  PutLe(wav, static_cast<uint32_t>(36 + data.size()), 4);
  wav += "WAVEfmt ";
  PutLe(wav, 16, 4);
  PutLe(wav, 1, 2);  // PCM
  PutLe(wav, channels, 2);
  PutLe(wav, kExampleRate, 4);
  // Bytes a second, then bytes a frame: 16-bit stereo gives 22050 * 2 * 16 / 8 = 88200 and 2 * 16
  // / 8 = 4.
  PutLe(wav, kExampleRate * channels * bits / 8, 4);
  PutLe(wav, channels * bits / 8, 2);
  PutLe(wav, bits, 2);
  wav += "data";
  PutLe(wav, static_cast<uint32_t>(data.size()), 4);
  return wav + data;
}

// Builds each sample from its two bytes, low one first, so the result does not depend on the byte
// order of the machine. The bytes ff ff give 0xffff and so -1. A single byte left at the end is
// dropped.
std::vector<int16_t> Samples(const std::string& bytes) {
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const unsigned low = static_cast<unsigned char>(bytes[2 * i]);
    const unsigned high = static_cast<unsigned char>(bytes[2 * i + 1]);
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(high << 8 | low));
  }
  return samples;
}

std::string Bytes(const std::vector<int16_t>& samples) {
  std::string bytes;
  // The inverse of Samples. The cast to uint16_t keeps the bit pattern of a negative sample: -2
  // becomes 0xfffe and is written as fe ff.
  for (const int16_t sample : samples) PutLe(bytes, static_cast<uint16_t>(sample), 2);
  return bytes;
}

std::string ExampleAudio() {
  const Range data = DataChunk(Example());
  return Example().substr(data.offset, data.size);
}

// The example's left channel alone, as a mono recording.
std::string MonoExample() {
  const std::vector<int16_t> stereo = Samples(ExampleAudio());
  std::vector<int16_t> left;
  // Left samples have the even indices. The bound i + 1 leaves out a last frame that has no right
  // sample.
  for (size_t i = 0; i + 1 < stereo.size(); i += 2) left.push_back(stereo[i]);
  return MakeWav(1, 16, Bytes(left));
}

// What a host keeps of a call: its lines and its progress.
struct Host {
  std::vector<std::string> lines;
  int progress_calls = 0;
  // Turns false at the first value that falls below the one before it or exceeds 1.0, and stays
  // false.
  bool progress_in_order = true;
  double last_done = 0.0;
  // Set by a test before the call; OnProgress then asks the library to stop at its first report.
  bool cancel = false;
};

void OnLine(void* context, const char* text, size_t length) {
  // The context is the Host that OptionsFor stored. The text is copied by its length, so the line
  // outlives the call and needs no terminator.
  static_cast<Host*>(context)->lines.emplace_back(text, length);
}

int OnProgress(void* context, double done) {
  Host& host = *static_cast<Host*>(context);
  // A repeated value counts as in order; only a step back or a value above 1.0 does not.
  if (done < host.last_done || done > 1.0) host.progress_in_order = false;
  host.last_done = done;
  ++host.progress_calls;
  // A nonzero result stops the run, which then ends with QUOBREL_CANCELLED.
  return host.cancel ? 1 : 0;
}

// The options keep the address of the host, so it must live, at the same place, as long as calls
// use them. Copied options still report to the same host.
quobrel_options OptionsFor(Host& host) {
  quobrel_options options;
  // The init comes first because it sets the size and the defaults; run after the assignments it
  // would undo them.
  quobrel_options_init(&options);
  options.on_line = OnLine;
  options.on_progress = OnProgress;
  options.context = &host;
  return options;
}

quobrel_report NewReport() {
  quobrel_report report;
  quobrel_report_init(&report);
  return report;
}

// Everything a run measures, for comparing two runs (of any version of the
// report).
template <typename Report>
std::vector<int64_t> Measured(const Report& r) {
  // The template takes both quobrel_report and FirstReport, which share these field names. The
  // sample rate is left out: quobrel_clean_pcm16 is not told one. The casts are needed because a
  // braced list refuses to narrow an unsigned 64-bit value.
  return {r.channels,      static_cast<int64_t>(r.frames), r.amplitude_left, r.bias_left, r.amplitude_right,
          r.bias_right,    r.peak_left,  r.peak_right,     r.upper_left,     r.lower_left, r.upper_right,
          r.lower_right,   static_cast<int64_t>(r.clipped_left), static_cast<int64_t>(r.clipped_right)};
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  // Adds no separator, since each line brings its own newline.
  for (const std::string& line : lines) text += line;
  return text;
}

// Every file below a folder with its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Folders get an entry too, so a folder that a call creates or removes makes two snapshots
    // differ. The map sorts by path, which keeps the order of the directory walk out of the
    // comparison.
    files[entry.path().string()] = entry.is_regular_file() ? ReadFile(entry.path()) : std::string("<folder>");
  }
  return files;
}

// Gives each test a fresh temporary folder and removes it with its content afterwards, so the
// tests share no files and may use the same names.
class CleanHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quobrel-host-XXXXXX").string();
    // mkdtemp replaces the six X's in the string itself, so it needs a writable buffer, and the
    // pattern holds the real path afterwards. A fatal failure here keeps the test body from
    // running.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The form with an error code does not throw when a file cannot be removed, so cleaning up
    // does not fail a test.
    fs::remove_all(folder_, ignored);
  }
  // Returns the path even when writing failed; WriteFile has recorded the failure by then.
  fs::path Put(const std::string& name, const std::string& bytes) {
    const fs::path path = folder_ / name;
    WriteFile(path, bytes);
    return path;
  }
  fs::path folder_;
};

// One call of the file entry as a row describes it.
struct FileCall {
  std::optional<std::string> source, destination;  // nullopt: a null pointer
  quobrel_options options;
  quobrel_report report;
  // The options' context points to this member, so a FileCall is prepared and used in place. A
  // copy would still report to the host of the first one.
  Host host;
};

struct StatusCase {
  const char* name;
  quobrel_status expected;
  int expected_error;  // the report's system_error; -1: any nonzero
  // Runs after the loop has filled in default options and a fresh report, and changes just what
  // its row is about. An assertion that fails inside it ends only the lambda, so the loop checks
  // for that itself.
  std::function<void(const fs::path& folder, FileCall& call)> prepare;
};

// Stores a value that a C host may put into an enumeration field but C++
// cannot name (nor load) as the enumeration.
template <typename Enumeration>
void StoreOutOfRange(Enumeration& field, int value) {
  // With unequal sizes the copy would write past the field or leave part of it unset.
  static_assert(sizeof(Enumeration) == sizeof value, "an enumeration is an int, in C as in C++");
  std::memcpy(&field, &value, sizeof value);
}

// Source and destination are one path here, so a failing call that wrote early would damage the
// recording itself and show up in the snapshot.
void InPlace(FileCall& call, const fs::path& path) { call.source = call.destination = path.string(); }

// Each row prepares its files in a folder of its own, then the loop takes a snapshot, makes the
// call, and checks the status, the report and the files. A new kind of input needs only a new row.
TEST_F(CleanHost, EachKindOfInputEndsWithItsStatusAndAFailureChangesNoFile) {
  const std::vector<StatusCase> cases = {
      {"a good recording", QUOBREL_DONE, 0,
       [](const fs::path& folder, FileCall& call) {
         WriteFile(folder / "memo.wav", Example());
         call.source = (folder / "memo.wav").string();
         call.destination = (folder / "cleaned.wav").string();
       }},
      {"a recording cleaned before", QUOBREL_ALREADY_CLEANED, 0,
       [](const fs::path& folder, FileCall& call) {
         WriteFile(folder / "memo.wav", Example());
         InPlace(call, folder / "memo.wav");
         // This first run in place makes the recording a cleaned one. The call under test is the
         // second run, and the snapshot taken between them holds the cleaned file, which must stay
         // as it is.
         quobrel_report first = NewReport();
         ASSERT_EQ(quobrel_clean_file(call.source->c_str(), call.destination->c_str(), nullptr, &first),
                   QUOBREL_DONE);
       }},
      {"a missing source", QUOBREL_COULD_NOT_OPEN, ENOENT,
       [](const fs::path& folder, FileCall& call) {
         call.source = (folder / "missing.wav").string();
         call.destination = (folder / "cleaned.wav").string();
       }},
      {"a raw image below 20000 bytes", QUOBREL_TOO_SHORT, 0,
       [](const fs::path& folder, FileCall& call) {
         // One byte short of the 20000 that the row names, so the limit is met from just below.
         WriteFile(folder / "short.raw", Example().substr(0, 19999));
         InPlace(call, folder / "short.raw");
         call.options.mode = QUOBREL_MODE_RAW;
       }},
      {"a WAV file of 1000 frames", QUOBREL_TOO_SHORT, 0,
       [](const fs::path& folder, FileCall& call) {
         // Two channels of 16 bits take 4 bytes a frame, so 4000 bytes are the 1000 frames.
         WriteFile(folder / "short.wav", MakeWav(2, 16, ExampleAudio().substr(0, 4000)));
         InPlace(call, folder / "short.wav");
       }},
      {"a recording of 40 channels", QUOBREL_REFUSED_FORMAT, 0,
       [](const fs::path& folder, FileCall& call) {
         // A frame of 40 channels takes 80 bytes, so this is 120000 / 80 = 1500 frames, more than
         // the 1000 that count as too short for stereo.
         WriteFile(folder / "deep.wav", MakeWav(40, 16, ExampleAudio().substr(0, 120000)));
         InPlace(call, folder / "deep.wav");
       }},
      {"a destination in a missing folder", QUOBREL_COULD_NOT_WRITE, -1,
       [](const fs::path& folder, FileCall& call) {
         WriteFile(folder / "memo.wav", Example());
         call.source = (folder / "memo.wav").string();
         // The folder is not created here. The snapshot therefore also shows that the library does
         // not create it.
         call.destination = (folder / "missing" / "cleaned.wav").string();
       }},
      {"a run the progress callback cancels", QUOBREL_CANCELLED, 0,
       [](const fs::path& folder, FileCall& call) {
         WriteFile(folder / "memo.wav", Example());
         InPlace(call, folder / "memo.wav");
         call.host.cancel = true;
       }},
      {"a null source", QUOBREL_BAD_ARGUMENT, 0,
       [](const fs::path& folder, FileCall& call) { call.destination = (folder / "cleaned.wav").string(); }},
      {"a null destination", QUOBREL_BAD_ARGUMENT, 0,
       [](const fs::path& folder, FileCall& call) {
         WriteFile(folder / "memo.wav", Example());
         // The destination stays unset and reaches the library as a null pointer.
         call.source = (folder / "memo.wav").string();
       }},
      {"options of size 0", QUOBREL_BAD_ARGUMENT, 0,
       [](const fs::path& folder, FileCall& call) {
         WriteFile(folder / "memo.wav", Example());
         InPlace(call, folder / "memo.wav");
         call.options.size = 0;
       }},
      {"an unknown mode", QUOBREL_BAD_ARGUMENT, 0,
       [](const fs::path& folder, FileCall& call) {
         WriteFile(folder / "memo.wav", Example());
         InPlace(call, folder / "memo.wav");
         StoreOutOfRange(call.options.mode, 7);
       }},
      {"a report of size 0", QUOBREL_BAD_ARGUMENT, 0,
       [](const fs::path& folder, FileCall& call) {
         WriteFile(folder / "memo.wav", Example());
         InPlace(call, folder / "memo.wav");
         // The loop reads none of this report's fields after the call, since a size of 0 covers
         // none of them.
         call.report.size = 0;
       }},
  };
  int row = 0;
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = folder_ / std::to_string(row++);
    fs::create_directory(folder);
    FileCall call;
    // The context must be the host inside this very call, so the options are made once the object
    // has its final place and before prepare adjusts them.
    call.options = OptionsFor(call.host);
    call.report = NewReport();
    c.prepare(folder, call);
    // True after any fatal failure in this test, including one inside prepare; the remaining rows
    // are then not run.
    if (HasFatalFailure()) return;
    // Taken after prepare, so the files the row itself puts there belong to the starting state.
    const auto before = Snapshot(folder);

    const quobrel_status status =
        quobrel_clean_file(call.source ? call.source->c_str() : nullptr,
                           call.destination ? call.destination->c_str() : nullptr, &call.options, &call.report);

    EXPECT_EQ(status, c.expected) << quobrel_status_text(status);
    if (call.report.size != 0) {
      if (c.expected_error < 0) {
        EXPECT_NE(call.report.system_error, 0);
      } else {
        EXPECT_EQ(call.report.system_error, c.expected_error) << std::strerror(call.report.system_error);
      }
      // A refusal text must be there for a refused format and for no other status.
      EXPECT_EQ(call.report.refusal[0] != '\0', c.expected == QUOBREL_REFUSED_FORMAT) << call.report.refusal;
    }
    if (c.expected == QUOBREL_DONE) {
      // Holds because the one row that expects QUOBREL_DONE writes to a second path. A row that
      // cleans in place with success could not be checked this way.
      EXPECT_EQ(ReadFile(*call.source), Example()) << "the source changed";
      EXPECT_TRUE(fs::is_regular_file(*call.destination));
      EXPECT_EQ(call.report.channels, 2u);
      EXPECT_EQ(call.report.sample_rate, kExampleRate);
      // The example is 16-bit stereo, 4 bytes a frame.
      EXPECT_EQ(call.report.frames, ExampleAudio().size() / 4);
      EXPECT_GT(call.host.progress_calls, 0);
      EXPECT_TRUE(call.host.progress_in_order);
      ASSERT_FALSE(call.host.lines.empty());
      EXPECT_EQ(call.host.lines.back(), "Done !\n");
    } else {
      // Covers each status other than QUOBREL_DONE, a recording cleaned before included. Comparing
      // inside EXPECT_TRUE keeps whole audio files out of the failure message.
      EXPECT_TRUE(Snapshot(folder) == before) << "a failed call changed, added or removed a file";
    }
  }
}

// The in-memory entries check their arguments and lengths as the file
// entry does.
TEST_F(CleanHost, TheInMemoryEntriesRefuseBadArgumentsShortAudioAndStopWhenCancelled) {
  std::vector<int16_t> samples = Samples(ExampleAudio());
  const uint64_t frames = samples.size() / 2;
  std::string image = Example();
  // Points into the string's own buffer, so the image must not be resized while the rows use it.
  uint8_t* const bytes = reinterpret_cast<uint8_t*>(image.data());
  Host host;
  quobrel_options options = OptionsFor(host);
  quobrel_options cancelling = options;
  Host cancel_host;
  cancel_host.cancel = true;
  // The copied options still point to the first host; only this line makes them report to the one
  // that cancels.
  cancelling.context = &cancel_host;
  quobrel_options sizeless = options;
  sizeless.size = 0;

  struct Case {
    const char* name;
    std::function<quobrel_status(quobrel_report*)> call;
    quobrel_status expected;
  };
  // The rows share both buffers and check the status alone, so nothing here rests on what a
  // refused or cancelled call leaves in them. The row with three channels scales the frame count
  // to stay inside the samples: 9 stereo frames are 18 samples, and 9 / 3 * 2 = 6 frames of 3
  // channels are 18 again.
  const std::vector<Case> cases = {
      {"samples: a null buffer", [&](quobrel_report* r) { return quobrel_clean_pcm16(nullptr, frames, 2, &options, r); },
       QUOBREL_BAD_ARGUMENT},
      {"samples: no channel", [&](quobrel_report* r) { return quobrel_clean_pcm16(samples.data(), frames, 0, &options, r); },
       QUOBREL_BAD_ARGUMENT},
      {"samples: three channels",
       [&](quobrel_report* r) { return quobrel_clean_pcm16(samples.data(), frames / 3 * 2, 3, &options, r); },
       QUOBREL_BAD_ARGUMENT},
      {"samples: options of size 0",
       [&](quobrel_report* r) { return quobrel_clean_pcm16(samples.data(), frames, 2, &sizeless, r); },
       QUOBREL_BAD_ARGUMENT},
      {"samples: 1000 frames", [&](quobrel_report* r) { return quobrel_clean_pcm16(samples.data(), 1000, 2, &options, r); },
       QUOBREL_TOO_SHORT},
      {"samples: cancelled",
       [&](quobrel_report* r) { return quobrel_clean_pcm16(samples.data(), frames, 2, &cancelling, r); },
       QUOBREL_CANCELLED},
      {"image: a null buffer", [&](quobrel_report* r) { return quobrel_clean_image(nullptr, image.size(), &options, r); },
       QUOBREL_BAD_ARGUMENT},
      {"image: 19999 bytes", [&](quobrel_report* r) { return quobrel_clean_image(bytes, 19999, &options, r); },
       QUOBREL_TOO_SHORT},
      {"image: cancelled", [&](quobrel_report* r) { return quobrel_clean_image(bytes, image.size(), &cancelling, r); },
       QUOBREL_CANCELLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh report for each row, so no row sees what an earlier call stored.
    quobrel_report report = NewReport();
    const quobrel_status status = c.call(&report);
    EXPECT_EQ(status, c.expected) << quobrel_status_text(status);
  }
}

// The in-memory entry gives the audio and the measurements that the file
// entry gives for a file holding the same samples (unmarked, so that every
// other byte of the file stays as it was): stereo and mono.
TEST_F(CleanHost, CleaningSamplesInMemoryEqualsCleaningAFileHoldingThem) {
  const std::vector<std::pair<unsigned, std::string>> recordings = {{2, Example()}, {1, MonoExample()}};
  for (const auto& [channels, wav] : recordings) {
    SCOPED_TRACE(std::to_string(channels) + " channel(s)");
    const fs::path source = Put("memo" + std::to_string(channels) + ".wav", wav);
    const fs::path destination = folder_ / ("cleaned" + std::to_string(channels) + ".wav");
    quobrel_options options;
    quobrel_options_init(&options);
    options.mark = 0;
    quobrel_report file_report = NewReport();
    ASSERT_EQ(quobrel_clean_file(source.c_str(), destination.c_str(), &options, &file_report), QUOBREL_DONE);

    const Range data = DataChunk(wav);
    // A copy of the audio as it was before cleaning; quobrel_clean_pcm16 then cleans this buffer
    // in place.
    std::vector<int16_t> samples = Samples(wav.substr(data.offset, data.size));
    quobrel_report memory_report = NewReport();
    // The entry counts frames, not samples, hence the division: 2000 samples are 1000 stereo
    // frames or 2000 mono ones.
    ASSERT_EQ(quobrel_clean_pcm16(samples.data(), samples.size() / channels, channels, nullptr, &memory_report),
              QUOBREL_DONE);

    std::string expected = wav;
    // The expected file is the original with only its audio exchanged, so the comparison covers
    // the header and any other chunk as well. The number of samples does not change, so the
    // lengths agree.
    expected.replace(data.offset, data.size, Bytes(samples));
    EXPECT_TRUE(ReadFile(destination) == expected) << "the file's audio and the samples differ";
    EXPECT_EQ(Measured(memory_report), Measured(file_report));
    EXPECT_EQ(memory_report.channels, channels);
  }
}

// The raw byte image in memory is cleaned as the raw mode cleans a file.
TEST_F(CleanHost, CleaningAnImageInMemoryEqualsCleaningTheFileRaw) {
  const fs::path source = Put("memo.wav", Example());
  const fs::path destination = folder_ / "cleaned.raw";
  quobrel_options options;
  quobrel_options_init(&options);
  // The mark setting keeps its default here, yet the file must equal the cleaned image byte for
  // byte, so a raw run may add nothing to the file.
  options.mode = QUOBREL_MODE_RAW;
  quobrel_report file_report = NewReport();
  ASSERT_EQ(quobrel_clean_file(source.c_str(), destination.c_str(), &options, &file_report), QUOBREL_DONE);

  // The image entry works in place, so it gets a copy of its own to change.
  std::string image = Example();
  quobrel_report memory_report = NewReport();
  ASSERT_EQ(quobrel_clean_image(reinterpret_cast<uint8_t*>(image.data()), image.size(), nullptr, &memory_report),
            QUOBREL_DONE);
  EXPECT_TRUE(image == ReadFile(destination)) << "the image and the raw file differ";
  EXPECT_EQ(Measured(memory_report), Measured(file_report));
}

// Sends the standard output to a file while it lives.
class CapturedOutput {
 public:
  explicit CapturedOutput(const fs::path& path) : path_(path) {
    // Text still in the stdio buffer belongs to the old output; without this flush it would end up
    // in the file.
    std::fflush(stdout);
    // The copy keeps the real output open for Restore. The change is made at descriptor level and
    // so holds for the whole process, for this test and the library alike.
    saved_ = dup(STDOUT_FILENO);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    dup2(fileno(file), STDOUT_FILENO);
    // Closes only the extra descriptor; descriptor 1 keeps the file open.
    std::fclose(file);
  }
  ~CapturedOutput() { Restore(); }
  std::string Text() {
    // Ends the capture before reading, because the flush in Restore is what brings the last
    // buffered text into the file.
    Restore();
    return ReadFile(path_);
  }

 private:
  void Restore() {
    // Lets Text and the destructor both call this: the second call finds -1 and does nothing.
    if (saved_ < 0) return;
    // Must come before the switch back, or captured text still in the buffer would go to the real
    // output.
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }
  fs::path path_;
  int saved_ = -1;
};

// The callback gets the run's lines, exactly those the classic run prints,
// one whole line a call; without a callback nothing reaches the standard
// output.
TEST_F(CleanHost, TheLineCallbackReceivesExactlyTheRunsLinesOneAtATime) {
  Host host;
  quobrel_options options = OptionsFor(host);
  options.mode = QUOBREL_MODE_RAW;
  const fs::path memo = Put("memo.wav", Example());
  ASSERT_EQ(quobrel_clean_file(memo.c_str(), memo.c_str(), &options, nullptr), QUOBREL_DONE);
  // Joining checks the text and its order but not how it was split. The loop below does that: two
  // lines delivered in one call would join to the same text but contain two newlines.
  EXPECT_EQ(Joined(host.lines), kExampleRunLines);
  for (const std::string& line : host.lines) {
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << '"' << line << '"';
    EXPECT_EQ(line.back(), '\n') << '"' << line << '"';
  }

  const fs::path quiet = Put("quiet.wav", Example());
  CapturedOutput output(folder_ / "stdout.txt");
  // The status is kept and checked only after Text has restored the output, so a failure message
  // of the test framework cannot land in the captured file.
  const quobrel_status status = quobrel_clean_file(quiet.c_str(), quiet.c_str(), nullptr, nullptr);
  const std::string printed = output.Text();
  EXPECT_EQ(status, QUOBREL_DONE);
  EXPECT_EQ(printed, "") << "printed without a line callback";
}

// 16 different recordings (the example turned by a different number of
// frames each), cleaned one at a time and then all at once on 16 threads:
// the same bytes, lines and reports.
TEST_F(CleanHost, SixteenThreadsOnSixteenFilesWriteWhatOneCallAtATimeWrites) {
  constexpr int kFiles = 16;
  const Range data = DataChunk(Example());
  struct Job {
    fs::path source, one_at_a_time, together;
    Host alone_host, together_host;
    quobrel_report alone_report, together_report;
    // Starts as a failure, so a thread that stored no result cannot pass for a successful one.
    quobrel_status together_status = QUOBREL_BAD_ARGUMENT;
  };
  // Sized once and not grown afterwards, since the options and the threads hold addresses of its
  // elements.
  std::vector<Job> jobs(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    std::string wav = Example();
    std::string audio = ExampleAudio();
    // The shift is a multiple of the 4-byte frame, so left and right samples keep their places:
    // file 1 turns by 3988 bytes, file 15 by 59820.
    std::rotate(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(4 * 997 * static_cast<size_t>(i)), audio.end());
    wav.replace(data.offset, data.size, audio);
    Job& job = jobs[static_cast<size_t>(i)];
    job.source = Put("memo" + std::to_string(i) + ".wav", wav);
    job.one_at_a_time = folder_ / ("alone" + std::to_string(i) + ".wav");
    job.together = folder_ / ("together" + std::to_string(i) + ".wav");
    job.alone_report = NewReport();
    job.together_report = NewReport();
    quobrel_options options = OptionsFor(job.alone_host);
    ASSERT_EQ(quobrel_clean_file(job.source.c_str(), job.one_at_a_time.c_str(), &options, &job.alone_report),
              QUOBREL_DONE);
  }

  std::vector<std::thread> threads;
  for (Job& job : jobs) {
    // The loop variable is a reference to the vector's element, so each thread gets its own job
    // and no two write to the same host or report. The status is stored here and asserted on the
    // main thread.
    threads.emplace_back([&job] {
      quobrel_options options = OptionsFor(job.together_host);
      job.together_status = quobrel_clean_file(job.source.c_str(), job.together.c_str(), &options, &job.together_report);
    });
  }
  // All threads must have ended before their results are read; the join also makes their writes
  // visible here.
  for (std::thread& thread : threads) thread.join();

  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE("file " + std::to_string(i));
    const Job& job = jobs[static_cast<size_t>(i)];
    ASSERT_EQ(job.together_status, QUOBREL_DONE);
    EXPECT_TRUE(ReadFile(job.together) == ReadFile(job.one_at_a_time)) << "the bytes differ";
    EXPECT_EQ(job.together_host.lines, job.alone_host.lines);
    EXPECT_EQ(Measured(job.together_report), Measured(job.alone_report));
  }
  // Guards the test itself: if turning the audio had no effect, the files would be equal and
  // mixed-up results could go unnoticed.
  EXPECT_NE(ReadFile(jobs[0].one_at_a_time), ReadFile(jobs[1].one_at_a_time)) << "the recordings are not different";
}

// The structures as the first header (0.40.0) declared them: what a host
// built against it passes to a later library.
struct FirstOptions {
  // This layout is frozen. Fields added to the current header do not belong here, or the test
  // would no longer stand for a host of the first one.
  size_t size;
  quobrel_mode mode;
  int mark;
  int again;
  quobrel_line_function on_line;
  quobrel_progress_function on_progress;
  void* context;
};

struct FirstReport {
  // Frozen like FirstOptions, with the same field names as the current report, so that Measured
  // works on both.
  size_t size;
  int system_error;
  unsigned channels;
  uint32_t sample_rate;
  uint64_t frames;
  int32_t amplitude_left, bias_left, amplitude_right, bias_right;
  int32_t peak_left, peak_right;
  int32_t upper_left, lower_left, upper_right, lower_right;
  uint64_t clipped_left, clipped_right;
  char refusal[256];
};

// A host built against an older header passes shorter structures, one built
// against a newer header longer ones. The library reads and writes only the
// bytes the size covers and leaves the bytes past it as the host set them.
TEST_F(CleanHost, StructuresOfOlderAndNewerHostsAreAccepted) {
  static_assert(sizeof(FirstOptions) <= sizeof(quobrel_options), "the options only grow");
  static_assert(sizeof(FirstReport) <= sizeof(quobrel_report), "the report only grows");
  const fs::path source = Put("memo.wav", Example());
  Host reference_host;
  const quobrel_options reference_options = OptionsFor(reference_host);
  quobrel_report reference = NewReport();
  const fs::path reference_out = folder_ / "reference.wav";
  // The run with the current structures sets the bytes, lines and measurements that both other
  // hosts must get.
  ASSERT_EQ(quobrel_clean_file(source.c_str(), reference_out.c_str(), &reference_options, &reference), QUOBREL_DONE);
  const std::string expected = ReadFile(reference_out);
  constexpr unsigned char kHostsByte = 0xa5;
  const auto untouched = [](const unsigned char* bytes, size_t length) {
    return std::all_of(bytes, bytes + length, [](unsigned char byte) { return byte == kHostsByte; });
  };

  {
    SCOPED_TRACE("a host of the first header");
    Host host;
    const quobrel_options current = OptionsFor(host);
    // Filled in the order of the declaration. The callbacks and the context come from the current
    // options, so the lines arrive at this block's host.
    FirstOptions options{sizeof(FirstOptions), current.mode,        current.mark, current.again,
                         current.on_line,      current.on_progress, current.context};
    struct {
      FirstReport report;
      unsigned char after[64];
    } guarded;
    std::memset(&guarded, kHostsByte, sizeof guarded);
    // Set after the fill, which would overwrite it. The other fields still hold the fill pattern,
    // so measurements equal to the reference must have been written by the library.
    guarded.report.size = sizeof guarded.report;
    const fs::path destination = folder_ / "first.wav";
    ASSERT_EQ(quobrel_clean_file(source.c_str(), destination.c_str(), reinterpret_cast<quobrel_options*>(&options),
                                 reinterpret_cast<quobrel_report*>(&guarded.report)),
              QUOBREL_DONE);
    EXPECT_TRUE(ReadFile(destination) == expected);
    EXPECT_EQ(host.lines, reference_host.lines);
    EXPECT_EQ(Measured(guarded.report), Measured(reference));
    EXPECT_EQ(guarded.report.size, sizeof guarded.report);
    EXPECT_TRUE(untouched(guarded.after, sizeof guarded.after)) << "the library wrote past the host's report";
  }
  {
    SCOPED_TRACE("a host of a newer header");
    Host host;
    struct {
      quobrel_options options;
      unsigned char later[64];  // fields the library does not know, at their defaults
    } options{};
    // The braces above have zeroed the later bytes, and this assignment replaces the first member
    // only.
    options.options = OptionsFor(host);
    // Makes the size cover the later bytes too, as that of a newer host would.
    options.options.size = sizeof options;
    struct {
      quobrel_report report;
      unsigned char later[64];
    } report;
    quobrel_report_init(&report.report);
    // Comes after the init, which sets the size to that of the plain report.
    report.report.size = sizeof report;
    std::memset(report.later, kHostsByte, sizeof report.later);
    const fs::path destination = folder_ / "newer.wav";
    ASSERT_EQ(quobrel_clean_file(source.c_str(), destination.c_str(), &options.options, &report.report), QUOBREL_DONE);
    EXPECT_TRUE(ReadFile(destination) == expected);
    EXPECT_EQ(host.lines, reference_host.lines);
    EXPECT_EQ(Measured(report.report), Measured(reference));
    EXPECT_EQ(report.report.size, sizeof report);
    EXPECT_TRUE(untouched(report.later, sizeof report.later)) << "the library wrote into the host's newer fields";
  }
}

// The init functions write at the host's size: a host of the first header
// (whose inline init passes its own sizeof) gets its fields set and nothing
// past them touched.
TEST(CleanHostInit, InitWritesOnlyTheHostsStructure) {
  constexpr unsigned char kHostsByte = 0x5a;
  struct {
    FirstOptions options;
    unsigned char after[64];
  } options;
  struct {
    FirstReport report;
    unsigned char after[64];
  } report;
  // The pattern is laid first, so a field that the init leaves alone shows up in the checks below
  // as well as a write past the end.
  std::memset(&options, kHostsByte, sizeof options);
  std::memset(&report, kHostsByte, sizeof report);
  quobrel_options_init_sized(reinterpret_cast<quobrel_options*>(&options.options), sizeof options.options);
  quobrel_report_init_sized(reinterpret_cast<quobrel_report*>(&report.report), sizeof report.report);
  EXPECT_EQ(options.options.size, sizeof options.options);
  EXPECT_EQ(options.options.mode, QUOBREL_MODE_WAV);
  EXPECT_EQ(options.options.mark, 1);
  EXPECT_EQ(options.options.on_line, nullptr);
  EXPECT_EQ(report.report.size, sizeof report.report);
  EXPECT_EQ(report.report.frames, 0u);
  // A fatal check stops at the first changed byte instead of reporting up to 64 of them.
  for (unsigned char byte : options.after) ASSERT_EQ(byte, kHostsByte) << "init wrote past the host's options";
  for (unsigned char byte : report.after) ASSERT_EQ(byte, kHostsByte) << "init wrote past the host's report";

  quobrel_options current;
  quobrel_options_init(&current);
  EXPECT_EQ(current.size, sizeof current);
  EXPECT_EQ(current.mark, 1);
}

// The small-file replace a host's reports go through: an existing file gets
// the new bytes whole (through a link too: its target), a new one is made,
// a file that cannot be written stays as it was, and bad arguments are
// refused; no temporary is left either way.
TEST_F(CleanHost, ReplaceFileWritesTheWholeNewContentOrLeavesTheFileAsItWas) {
  const std::string fresh = "<svg>new</svg>\n";
  const fs::path old = Put("report.svg", "old report");
  // The link's target is relative and resolves in the link's own folder, so it means the report
  // beside it.
  fs::create_symlink("report.svg", folder_ / "link.svg");
  fs::create_directory(folder_ / "taken.svg");
  struct Row {
    const char* name;
    const char* path;  // below the folder; null: a null path
    const char* bytes;
    std::uint64_t length;
    quobrel_status status;
    // Null marks a row that must fail; report.svg is then compared with its content before the
    // call.
    const char* after;  // the content of report.svg (or the new file) afterwards
  };
  // The rows run in this order on one folder and build on each other: report.svg holds the new
  // text after the first, "linked" after the second and nothing after the fourth.
  const Row rows[] = {
      {"an existing file", "report.svg", fresh.data(), fresh.size(), QUOBREL_DONE, fresh.c_str()},
      {"through a link", "link.svg", "linked", 6, QUOBREL_DONE, "linked"},
      {"a new file", "new.svg", fresh.data(), fresh.size(), QUOBREL_DONE, fresh.c_str()},
      {"empty content", "report.svg", nullptr, 0, QUOBREL_DONE, ""},
      {"a folder's name", "taken.svg", "x", 1, QUOBREL_COULD_NOT_WRITE, nullptr},
      {"a missing folder", "missing/report.svg", "x", 1, QUOBREL_COULD_NOT_WRITE, nullptr},
      {"a null path", nullptr, "x", 1, QUOBREL_BAD_ARGUMENT, nullptr},
      {"null bytes with a length", "report.svg", nullptr, 5, QUOBREL_BAD_ARGUMENT, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = ReadFile(old);
    // The string must live until the call returns, since the library gets its c_str(). A null path
    // is kept apart, because a path cannot be built from a null pointer.
    const std::string path = row.path == nullptr ? std::string() : (folder_ / row.path).string();
    EXPECT_EQ(quobrel_replace_file(row.path == nullptr ? nullptr : path.c_str(),
                                   reinterpret_cast<const uint8_t*>(row.bytes), row.length),
              row.status);
    if (row.after != nullptr) {
      // The link row reads report.svg as well, which shows that the bytes reached the link's
      // target.
      EXPECT_EQ(ReadFile(std::string(row.path) == "new.svg" ? folder_ / "new.svg" : old), row.after);
    } else {
      EXPECT_EQ(ReadFile(old), before) << "a failed replace changed the file";
    }
    // A replace that renamed its new file over the link's own name would leave a regular file
    // here.
    EXPECT_TRUE(fs::is_symlink(folder_ / "link.svg"));
    EXPECT_FALSE(fs::exists(folder_ / "missing"));
    for (const auto& entry : fs::directory_iterator(folder_)) {
      EXPECT_EQ(entry.path().filename().string().find(".quobrel-"), std::string::npos) << entry.path();
    }
  }
}

// The creator tag a host names its leftovers by, and the rule that tells a
// gone creator: this process and a running one are not gone; another boot,
// a process that has ended (reaped or a zombie) are; another namespace, and
// any tag that is not exactly BOOT-SPACE-PID, are not.
TEST(CleanHostCreator, OnlyAProvablyGoneCreatorIsGone) {
  // With no buffer the call only tells the length, which leaves out the terminator; hence the one
  // byte more below.
  const size_t length = quobrel_creator_tag(nullptr, 0);
  std::vector<char> buffer(length + 1, 'x');
  ASSERT_EQ(quobrel_creator_tag(buffer.data(), buffer.size()), length);
  const std::string tag(buffer.data());
  ASSERT_EQ(tag.size(), length);
  // Even the shortest form of a tag, such as 0-0-1, needs 6 bytes, so 4 are too few. The call must
  // still return the full length and leave an empty string.
  char small[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(quobrel_creator_tag(small, sizeof small), length);
  EXPECT_EQ(small[0], '\0') << "a tag that does not fit is not cut";
  // The first two dashes part the tag: ab12-77-4242 gives the boot ab12, the space 77 and the
  // process 4242.
  const size_t first = tag.find('-'), second = tag.find('-', first + 1);
  ASSERT_NE(second, std::string::npos) << tag;
  const std::string boot = tag.substr(0, first), space = tag.substr(first + 1, second - first - 1);
  ASSERT_EQ(tag.substr(second + 1), std::to_string(getpid())) << tag;
  // A part that reads "0" counts as unknown here. Without it nothing is proved, so the rows that
  // depend on it then expect 0.
  const bool bootKnown = boot != "0", spaceKnown = space != "0";
  // Changes only the first character, so ab12 becomes bb12: the same length, still valid letters,
  // and a different boot whatever the first character was.
  const std::string otherBoot = std::string(1, boot[0] == 'a' ? 'b' : 'a') + boot.substr(1);

  // A child that has ended and was reaped, and one that has ended and was
  // not (waited for without reaping it).
  const pid_t reaped = fork();
  // _exit ends the child without running the parent's exit handlers or writing out its copied
  // stdio buffers a second time.
  if (reaped == 0) _exit(0);
  ASSERT_GT(reaped, 0);
  ASSERT_EQ(waitpid(reaped, nullptr, 0), reaped);
  const pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  ASSERT_GT(zombie, 0);
  siginfo_t ended;
  // WNOWAIT waits until the child has ended but leaves it unreaped, so it is surely a zombie when
  // the rows run.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &ended, WEXITED | WNOWAIT), 0);
  const std::string dead = boot + "-" + space + "-" + std::to_string(reaped);

  struct Row {
    const char* name;
    std::string tag;
    int gone;
  };
  // The malformed tags are built around a process that is gone, or around a boot that is not this
  // one. A lenient parser would accept them and answer 1, so the expected 0 shows that the form is
  // checked. Adding a digit to the space, 77 to 771, names another namespace.
  const Row rows[] = {
      {"this process", tag, 0},
      {"a running process", boot + "-" + space + "-" + std::to_string(getppid()), 0},
      {"another boot", otherBoot + "-" + space + "-" + std::to_string(getpid()), bootKnown ? 1 : 0},
      {"an ended, reaped process", dead, spaceKnown ? 1 : 0},
      {"an ended process not reaped yet", boot + "-" + space + "-" + std::to_string(zombie), spaceKnown ? 1 : 0},
      {"another namespace", boot + "-" + space + "1-" + std::to_string(reaped), 0},
      {"process 0", boot + "-" + space + "-0", 0},
      {"an empty tag", "", 0},
      {"no process", boot + "-" + space, 0},
      {"no boot", "-" + space + "-" + std::to_string(reaped), 0},
      {"a random tail after it", dead + "-1a2b3c4d", 0},
      {"a space after it", dead + " ", 0},
      {"a sign before the process", boot + "-" + space + "-+" + std::to_string(reaped), 0},
      {"a space before the process", boot + "-" + space + "- " + std::to_string(reaped), 0},
      {"an upper-case boot", "ABCDEF012345-" + space + "-" + std::to_string(getpid()), 0},
      {"a boot of other letters", "xyz-" + space + "-" + std::to_string(getpid()), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + ": " + row.tag);
    EXPECT_EQ(quobrel_creator_is_gone(row.tag.c_str()), row.gone);
  }
  EXPECT_EQ(quobrel_creator_is_gone(nullptr), 0);
  // Reaped only now, because a row above needs the process as a zombie.
  EXPECT_EQ(waitpid(zombie, nullptr, 0), zombie);
}

TEST(CleanHostVersion, TheVersionAndTheStatusTextsAreThoseOfTheHeader) {
  const std::string version = std::to_string(QUOBREL_VERSION_MAJOR) + "." + std::to_string(QUOBREL_VERSION_MINOR) +
                              "." + std::to_string(QUOBREL_VERSION_PATCH);
  // The macros come from the header at build time and the function from the library loaded at run
  // time, so this finds a header and a library that do not belong together.
  EXPECT_EQ(std::string(quobrel_version()), version);
  std::vector<std::string> texts;
  // Relies on the status values following one another from the first to the last named here. A
  // status added behind QUOBREL_BAD_ARGUMENT needs this bound moved.
  for (int status = QUOBREL_DONE; status <= QUOBREL_BAD_ARGUMENT; ++status) {
    const char* text = quobrel_status_text(static_cast<quobrel_status>(status));
    ASSERT_NE(text, nullptr);
    EXPECT_STRNE(text, "");
    // The list holds strings, so the texts are compared by content and not by address.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), text), 0) << text << " twice";
    texts.emplace_back(text);
  }
  EXPECT_EQ(texts.front(), "done");
}

}  // namespace
