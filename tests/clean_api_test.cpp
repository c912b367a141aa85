// SPDX-License-Identifier: MIT
// libquobrel-clean through its public header, as a host calls it: the file
// entry's statuses and report, the in-memory entries against the file entry
// and the export, lines only to the host's callback, progress that can
// cancel (and then writes nothing), structures read and written only as
// far as their size field says, WAV files scaled as they are written
// against the whole pass, a recording refused for memory with what it
// needs, a file cut short reported, and a mono file's odd last byte in its
// source hash.
#include <quobrel/clean.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <sys/mount.h>
#endif

#include "test_support.h"

#ifndef QUOBREL_EXAMPLE_PATH
#error "QUOBREL_EXAMPLE_PATH must name the bundled example"
#endif

namespace {

// The example's own header is a plain 44-byte one.
constexpr std::size_t kExampleHeader = 44;
const char kExportGolden[] = "8426deb3a3a9282b9d2e1a91dc574d1fa7c7a10f4992920a4422ba2f719076dd";

Bytes Example() {
  Bytes example;
  EXPECT_TRUE(ReadFileBytes(QUOBREL_EXAMPLE_PATH, example));
  return example;
}

std::vector<std::int16_t> SamplesOf(const Bytes& bytes, std::size_t from) {
  std::vector<std::int16_t> samples;
  for (std::size_t at = from; at + 1 < bytes.size(); at += 2) {
    samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8))));
  }
  return samples;
}

// A mono WAV file of the example's left channel.
Bytes MonoExample() {
  const Bytes example = Example();
  Bytes mono(example.begin(), example.begin() + kExampleHeader);
  for (std::size_t at = kExampleHeader; at + 3 < example.size(); at += 4) mono.insert(mono.end(), {example[at], example[at + 1]});
  StampWavHeader(mono, 1, 1, 16);
  return mono;
}

void KeepLines(void* context, const char* text, std::size_t length) {
  static_cast<std::string*>(context)->append(text, length);
}

struct Progress {
  std::vector<double> seen;
  std::size_t cancelAt = SIZE_MAX;
};

int CountProgress(void* context, double done) {
  Progress& progress = *static_cast<Progress*>(context);
  progress.seen.push_back(done);
  return progress.seen.size() > progress.cancelAt ? 1 : 0;
}

class CleanApiTest : public TempDirTest {};

void PutLe(Bytes& bytes, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A chunk: its id, its size and its body, padded to an even length.
Bytes ChunkOf(const char* id, const Bytes& body) {
  Bytes chunk(id, id + 4);
  PutLe(chunk, static_cast<std::uint32_t>(body.size()), 4);
  chunk.insert(chunk.end(), body.begin(), body.end());
  if (body.size() % 2 == 1) chunk.push_back(0);
  return chunk;
}

Bytes FormatOf(unsigned channels) {
  Bytes body;
  PutLe(body, 1, 2);
  PutLe(body, channels, 2);
  PutLe(body, 22050, 4);
  PutLe(body, 22050 * 2 * channels, 4);
  PutLe(body, 2 * channels, 2);
  PutLe(body, 16, 2);
  return ChunkOf("fmt ", body);
}

Bytes WaveOf(const std::vector<Bytes>& chunks) {
  Bytes file = {'R', 'I', 'F', 'F'};
  PutLe(file, 0, 4);
  file.insert(file.end(), {'W', 'A', 'V', 'E'});
  for (const Bytes& chunk : chunks) file.insert(file.end(), chunk.begin(), chunk.end());
  const std::uint32_t size = static_cast<std::uint32_t>(file.size() - 8);
  for (std::size_t i = 0; i < 4; ++i) file[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  return file;
}

// Where the first chunk of this id starts (the end when there is none).
std::size_t Find(const Bytes& bytes, const char* id) {
  return static_cast<std::size_t>(std::search(bytes.begin(), bytes.end(), id, id + 4) - bytes.begin());
}

std::size_t Le32At(const Bytes& bytes, std::size_t at) {
  std::size_t value = 0;
  for (std::size_t i = 4; i-- > 0;) value = value << 8 | bytes[at + i];
  return value;
}

void LookAtNothing(void*, int, const std::uint8_t*, std::uint64_t) {}

// The looks a run made: each as stage, first channel and channel count
// (on_channels_audio), and how many on_audio made.
struct Looks {
  std::vector<std::vector<unsigned>> seen;
  unsigned plain = 0;
};

void CountLook(void* context, int, const std::uint8_t*, std::uint64_t) { ++static_cast<Looks*>(context)->plain; }

void KeepLook(void* context, int stage, unsigned first, unsigned count, const std::uint8_t*, std::uint64_t) {
  static_cast<Looks*>(context)->seen.push_back({static_cast<unsigned>(stage), first, count});
}

}  // namespace

// A file of five channels is cleaned as the pairs 1+2 and 3+4 and channel 5
// alone: each pair's audio and figures are those of the in-memory entry on
// that pair's samples (stereo, mono), the report's per-channel fields hold
// every channel's, its left and right fields the first pair's, and the
// looks come pair by pair, telling which channels each image holds.
TEST_F(CleanApiTest, ChannelPairsAreEachTheInMemoryCleanUp) {
  constexpr unsigned kChannels = 5;
  const std::vector<std::int16_t> stereo = SamplesOf(Example(), kExampleHeader);
  const std::size_t frames = stereo.size() / 2;
  std::vector<std::int16_t> interleaved;
  for (std::size_t f = 0; f < frames; ++f) {
    const std::int32_t left = stereo[2 * f], right = stereo[2 * f + 1];
    for (const std::int32_t value : {left, right, (left + right) / 2, -right / 2, left / 3}) {
      interleaved.push_back(static_cast<std::int16_t>(value));
    }
  }
  Bytes data;
  for (const std::int16_t sample : interleaved) PutLe(data, static_cast<std::uint16_t>(sample), 2);
  const std::string path = Path("five.wav");
  ASSERT_TRUE(WriteFileBytes(path, WaveOf({FormatOf(kChannels), ChunkOf("data", data)})));

  Looks looks;
  quobrel_options options;
  quobrel_options_init(&options);
  options.on_audio = CountLook;
  options.on_channels_audio = KeepLook;
  options.context = &looks;
  quobrel_report report;
  quobrel_report_init(&report);
  ASSERT_EQ(quobrel_clean_file(path.c_str(), path.c_str(), &options, &report), QUOBREL_DONE);
  EXPECT_EQ(report.channels, kChannels);
  EXPECT_EQ(report.channel_count, kChannels);
  EXPECT_EQ(report.frames, frames);
  EXPECT_EQ(report.converted, 0);
  EXPECT_EQ(looks.plain, 6u);
  const std::vector<std::vector<unsigned>> expectedLooks = {
      {QUOBREL_AUDIO_BEFORE, 0, 2}, {QUOBREL_AUDIO_AFTER, 0, 2}, {QUOBREL_AUDIO_BEFORE, 2, 2},
      {QUOBREL_AUDIO_AFTER, 2, 2},  {QUOBREL_AUDIO_BEFORE, 4, 1}, {QUOBREL_AUDIO_AFTER, 4, 1}};
  EXPECT_EQ(looks.seen, expectedLooks);
  EXPECT_EQ(report.upper_left, report.channel_upper[0]);
  EXPECT_EQ(report.upper_right, report.channel_upper[1]);
  EXPECT_EQ(report.clipped_right, report.channel_clipped[1]);
  Bytes written;
  ASSERT_TRUE(ReadFileBytes(path, written));
  const std::vector<std::int16_t> cleaned = SamplesOf(written, kExampleHeader);

  for (unsigned first = 0; first < kChannels; first += 2) {
    SCOPED_TRACE(first);
    const unsigned count = first + 1 < kChannels ? 2 : 1;
    std::vector<std::int16_t> pair;
    for (std::size_t f = 0; f < frames; ++f) {
      for (unsigned c = 0; c < count; ++c) pair.push_back(interleaved[f * kChannels + first + c]);
    }
    quobrel_report alone;
    quobrel_report_init(&alone);
    ASSERT_EQ(quobrel_clean_pcm16(pair.data(), frames, count, nullptr, &alone), QUOBREL_DONE);
    std::size_t differences = 0;
    for (std::size_t f = 0; f < frames; ++f) {
      for (unsigned c = 0; c < count; ++c) differences += pair[f * count + c] != cleaned[f * kChannels + first + c];
    }
    EXPECT_EQ(differences, 0u);
    for (unsigned c = 0; c < count; ++c) {
      const unsigned channel = first + c;
      SCOPED_TRACE(channel);
      EXPECT_EQ(report.channel_amplitude[channel], c == 0 ? alone.amplitude_left : alone.amplitude_right);
      EXPECT_EQ(report.channel_bias[channel], c == 0 ? alone.bias_left : alone.bias_right);
      EXPECT_EQ(report.channel_peak[channel], c == 0 ? alone.peak_left : alone.peak_right);
      EXPECT_EQ(report.channel_upper[channel], c == 0 ? alone.upper_left : alone.upper_right);
      EXPECT_EQ(report.channel_lower[channel], c == 0 ? alone.lower_left : alone.lower_right);
      EXPECT_EQ(report.channel_gain[channel], c == 0 ? alone.gain_left : alone.gain_right);
      EXPECT_EQ(report.channel_clipped[channel], c == 0 ? alone.clipped_left : alone.clipped_right);
    }
  }
}

// The in-memory entry gives the same audio and figures as the WAV-aware
// clean-up of a file holding the samples, stereo and mono.
TEST_F(CleanApiTest, Pcm16IsTheFileEntrysAudio) {
  struct Case {
    const char* name;
    Bytes file;
    unsigned channels;
  };
  const Case cases[] = {{"stereo", Example(), 2}, {"mono", MonoExample(), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("memo.wav");
    ASSERT_TRUE(WriteFileBytes(path, c.file));
    quobrel_report fileReport;
    quobrel_report_init(&fileReport);
    ASSERT_EQ(quobrel_clean_file(path.c_str(), path.c_str(), nullptr, &fileReport), QUOBREL_DONE);
    Bytes written;
    ASSERT_TRUE(ReadFileBytes(path, written));
    EXPECT_TRUE(fileReport.marked);

    std::vector<std::int16_t> samples = SamplesOf(c.file, kExampleHeader);
    quobrel_report memoryReport;
    quobrel_report_init(&memoryReport);
    ASSERT_EQ(quobrel_clean_pcm16(samples.data(), samples.size() / c.channels, c.channels, nullptr, &memoryReport),
              QUOBREL_DONE);
    std::vector<std::int16_t> fromFile = SamplesOf(written, kExampleHeader);
    fromFile.resize(samples.size());  // the mark follows the audio
    EXPECT_TRUE(samples == fromFile);
    EXPECT_EQ(memoryReport.channels, c.channels);
    EXPECT_EQ(fileReport.channels, c.channels);
    EXPECT_EQ(fileReport.sample_rate, 22050u);
    EXPECT_EQ(memoryReport.frames, fileReport.frames);
    EXPECT_EQ(memoryReport.clipped_left, fileReport.clipped_left);
    EXPECT_EQ(memoryReport.upper_right, fileReport.upper_right);
    EXPECT_EQ(memoryReport.amplitude_left, fileReport.amplitude_left);
    EXPECT_FALSE(memoryReport.marked);
  }
}

// The threads a host allows change nothing but the time: one, three and
// one per core give the same audio and report, on a recording long enough
// to be cut into many parts.
TEST_F(CleanApiTest, ThreadsChangeNothingButTheTime) {
  const Bytes recording = MakeNoiseRecording(800000, 7, 9000, 300, -40);
  std::vector<std::int16_t> first;
  quobrel_report firstReport;
  for (unsigned threads : {1u, 3u, 0u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::vector<std::int16_t> samples = SamplesOf(recording, kHeaderBytes);
    quobrel_options options;
    quobrel_options_init(&options);
    options.threads = threads;
    quobrel_report report;
    quobrel_report_init(&report);
    ASSERT_EQ(quobrel_clean_pcm16(samples.data(), samples.size() / 2, 2, &options, &report), QUOBREL_DONE);
    if (first.empty()) {
      first = samples;
      firstReport = report;
      continue;
    }
    EXPECT_TRUE(samples == first);
    EXPECT_EQ(std::memcmp(&report, &firstReport, sizeof report), 0);
  }
}

// A file of several read chunks, stereo and mono, each with an odd last
// byte, is read a chunk at a time while the survey walks what has arrived
// (mono doubled forwards chunk by chunk): on one, two and one thread per
// core it gets the audio and figures the in-memory entry gives.
TEST_F(CleanApiTest, LongFilesReadInChunksAreTheInMemoryAudio) {
  const Bytes stereo = MakeNoiseRecording(kHeaderBytes + 900001 * 4, 41, 7000, 260, -180);
  for (unsigned channels : {2u, 1u}) {
    // The 44-byte header, the audio (mono: the left samples), an odd byte.
    Bytes file(stereo.begin(), stereo.begin() + kExampleHeader);
    for (std::size_t at = kHeaderBytes; at + 3 < stereo.size(); at += 4) {
      file.insert(file.end(), stereo.begin() + static_cast<long>(at), stereo.begin() + static_cast<long>(at + 2 * channels));
    }
    file.push_back(0x5A);
    StampWavHeader(file, 1, static_cast<std::uint16_t>(channels), 16);
    const std::string path = Path("long.wav"), cleaned = Path("cleaned.wav");
    ASSERT_TRUE(WriteFileBytes(path, file));

    std::vector<std::int16_t> expected = SamplesOf(file, kExampleHeader);
    quobrel_report memoryReport;
    quobrel_report_init(&memoryReport);
    ASSERT_EQ(quobrel_clean_pcm16(expected.data(), expected.size() / channels, channels, nullptr, &memoryReport),
              QUOBREL_DONE);
    for (unsigned threads : {1u, 2u, 0u}) {
      SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(threads) + " threads");
      quobrel_options options;
      quobrel_options_init(&options);
      options.threads = threads;
      options.existing = QUOBREL_EXISTING_REPLACE;  // each round writes the same destination anew
      quobrel_report report;
      quobrel_report_init(&report);
      ASSERT_EQ(quobrel_clean_file(path.c_str(), cleaned.c_str(), &options, &report), QUOBREL_DONE);
      Bytes written;
      ASSERT_TRUE(ReadFileBytes(cleaned, written));
      std::vector<std::int16_t> samples = SamplesOf(written, kExampleHeader);
      samples.resize(expected.size());  // the odd byte and the mark follow the audio
      EXPECT_TRUE(samples == expected);
      EXPECT_EQ(written[kExampleHeader + expected.size() * 2], 0x5A);
      // Every figure, from the frames to the clip counts, and the gains.
      constexpr std::size_t kFigures = offsetof(quobrel_report, refusal) - offsetof(quobrel_report, frames);
      EXPECT_EQ(std::memcmp(&report.frames, &memoryReport.frames, kFigures), 0);
      EXPECT_EQ(report.gain_left, memoryReport.gain_left);
      EXPECT_EQ(report.gain_right, memoryReport.gain_right);
    }
  }
}

// The image entry and the raw file entry are the export's clean-up, and the
// report holds the figures the run printed.
TEST_F(CleanApiTest, ImageAndRawAreTheExportsCleanUp) {
  Bytes image = Example();
  std::string lines;
  quobrel_options options;
  quobrel_options_init(&options);
  options.on_line = KeepLines;
  options.context = &lines;
  quobrel_report report;
  quobrel_report_init(&report);
  ASSERT_EQ(quobrel_clean_image(image.data(), image.size(), &options, &report), QUOBREL_DONE);
  EXPECT_EQ(Sha256Hex(image), kExportGolden);
  EXPECT_EQ(lines.rfind("Analyze - First Step ...\nL amp = 2718 - L DC bias = 359 - R amp = 1773 - R DC bias = -197\n", 0),
            0u);
  EXPECT_EQ(report.amplitude_left, 2718);
  EXPECT_EQ(report.bias_left, 359);
  EXPECT_EQ(report.amplitude_right, 1773);
  EXPECT_EQ(report.bias_right, -197);
  EXPECT_EQ(report.peak_left, 2827);
  EXPECT_EQ(report.peak_right, 1956);
  EXPECT_EQ(report.clipped_left, 190u);
  EXPECT_EQ(report.clipped_right, 105u);
  EXPECT_EQ(report.frames, 116205u);

  const std::string path = Path("memo.wav");
  ASSERT_TRUE(WriteFileBytes(path, Example()));
  options.mode = QUOBREL_MODE_RAW;
  lines.clear();
  ASSERT_EQ(quobrel_clean_file(path.c_str(), path.c_str(), &options, &report), QUOBREL_DONE);
  Bytes written;
  ASSERT_TRUE(ReadFileBytes(path, written));
  EXPECT_EQ(Sha256Hex(written), kExportGolden);
  const std::string end = "Updating file...\nDone !\n";
  EXPECT_TRUE(lines.size() >= end.size() && lines.compare(lines.size() - end.size(), end.size(), end) == 0) << lines;
  EXPECT_EQ(report.sample_rate, 0u);
}

// Each outcome has its status; the report says why, and the lines reach only
// the host's callback (the standard output sees none).
TEST_F(CleanApiTest, StatusesAndTheirReports) {
  const std::string good = Path("good.wav"), bad = Path("bad.wav"), tiny = Path("tiny.wav");
  ASSERT_TRUE(WriteFileBytes(good, Example()));
  Bytes deep = Example();
  StampWavHeader(deep, 0x11, 2, 4);  // IMA ADPCM
  ASSERT_TRUE(WriteFileBytes(bad, deep));
  Bytes shortFile = MakeNoiseRecording(2000, 1, 1000, 0, 0);
  StampWavHeader(shortFile, 1, 2, 16);
  ASSERT_TRUE(WriteFileBytes(tiny, shortFile));

  // WebAssembly builds cannot capture the standard output: their runtime's
  // dup2 closes it and then fails to open the capture file again (with the
  // flags that created it), and every later line of the tests is lost.
#if !defined(__EMSCRIPTEN__)
  testing::internal::CaptureStdout();
#endif
  quobrel_report report;
  quobrel_report_init(&report);
  EXPECT_EQ(quobrel_clean_file(good.c_str(), good.c_str(), nullptr, &report), QUOBREL_DONE);
  EXPECT_EQ(quobrel_clean_file(good.c_str(), good.c_str(), nullptr, &report), QUOBREL_ALREADY_CLEANED);
  EXPECT_TRUE(report.marked);
  quobrel_options again;
  quobrel_options_init(&again);
  again.again = 1;
  EXPECT_EQ(quobrel_clean_file(good.c_str(), good.c_str(), &again, &report), QUOBREL_DONE);
  EXPECT_EQ(quobrel_clean_file(bad.c_str(), bad.c_str(), nullptr, &report), QUOBREL_REFUSED_FORMAT);
  EXPECT_EQ(std::string(report.refusal).rfind("a WAV file holding compressed audio (IMA ADPCM) (stereo, 22050 Hz)", 0), 0u);
  EXPECT_EQ(report.system_error, 0);
  EXPECT_EQ(quobrel_clean_file(tiny.c_str(), tiny.c_str(), nullptr, &report), QUOBREL_TOO_SHORT);
  EXPECT_EQ(report.refusal[0], '\0');
  EXPECT_EQ(quobrel_clean_file(Path("gone.wav").c_str(), good.c_str(), nullptr, &report), QUOBREL_COULD_NOT_OPEN);
  EXPECT_EQ(report.system_error, ENOENT);
  EXPECT_EQ(quobrel_clean_file(bad.c_str(), Path("no/such/folder.wav").c_str(), &again, &report),
            QUOBREL_REFUSED_FORMAT);
  quobrel_options raw;
  quobrel_options_init(&raw);
  raw.mode = QUOBREL_MODE_RAW;
  EXPECT_EQ(quobrel_clean_file(bad.c_str(), Path("no/such/folder.wav").c_str(), &raw, &report),
            QUOBREL_COULD_NOT_WRITE);
  EXPECT_EQ(report.system_error, ENOENT);
#if !defined(__EMSCRIPTEN__)
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
#endif

  Bytes now;
  ASSERT_TRUE(ReadFileBytes(bad, now));
  EXPECT_TRUE(now == deep);
  EXPECT_STREQ(quobrel_status_text(QUOBREL_ALREADY_CLEANED), "already cleaned");
  EXPECT_STREQ(quobrel_version(), "0.41.0");
}

// Progress rises to 1.0; a host that asks to stop at any step gets
// QUOBREL_CANCELLED and nothing written, on every entry.
TEST_F(CleanApiTest, ProgressAndCancel) {
  const std::string path = Path("memo.wav");
  const Bytes example = Example();
  ASSERT_TRUE(WriteFileBytes(path, example));
  Progress progress;
  quobrel_options options;
  quobrel_options_init(&options);
  options.on_progress = CountProgress;
  options.context = &progress;
  ASSERT_EQ(quobrel_clean_file(path.c_str(), path.c_str(), &options, nullptr), QUOBREL_DONE);
  ASSERT_FALSE(progress.seen.empty());
  for (std::size_t i = 1; i < progress.seen.size(); ++i) EXPECT_GT(progress.seen[i], progress.seen[i - 1]);
  EXPECT_EQ(progress.seen.back(), 1.0);

  for (std::size_t cancelAt = 0; cancelAt < 4; ++cancelAt) {
    SCOPED_TRACE(cancelAt);
    ASSERT_TRUE(WriteFileBytes(path, example));
    progress = Progress();
    progress.cancelAt = cancelAt;
    EXPECT_EQ(quobrel_clean_file(path.c_str(), path.c_str(), &options, nullptr), QUOBREL_CANCELLED);
    Bytes now;
    ASSERT_TRUE(ReadFileBytes(path, now));
    EXPECT_TRUE(now == example);
    EXPECT_EQ(ListDirectory(directory_).size(), 1u) << "a temporary was left behind";
    if (cancelAt >= 3) continue;  // in memory there is no load step

    Bytes image = example;
    progress = Progress();
    progress.cancelAt = cancelAt;
    EXPECT_EQ(quobrel_clean_image(image.data(), image.size(), &options, nullptr), QUOBREL_CANCELLED);
    EXPECT_TRUE(image == example);
    std::vector<std::int16_t> samples = SamplesOf(example, kExampleHeader), original = samples;
    progress = Progress();
    progress.cancelAt = cancelAt;
    EXPECT_EQ(quobrel_clean_pcm16(samples.data(), samples.size() / 2, 2, &options, nullptr), QUOBREL_CANCELLED);
    EXPECT_TRUE(samples == original);
  }
}

// Bad arguments are refused before anything is touched; an older host's
// shorter structures work, and the bytes past them stay as the host set them.
TEST_F(CleanApiTest, ArgumentsAndStructureSizes) {
  const std::string path = Path("memo.wav");
  ASSERT_TRUE(WriteFileBytes(path, Example()));
  std::int16_t samples[4] = {0, 0, 0, 0};
  quobrel_options options;
  quobrel_options_init(&options);
  EXPECT_EQ(quobrel_clean_file(nullptr, path.c_str(), nullptr, nullptr), QUOBREL_BAD_ARGUMENT);
  EXPECT_EQ(quobrel_clean_file(path.c_str(), nullptr, nullptr, nullptr), QUOBREL_BAD_ARGUMENT);
  EXPECT_EQ(quobrel_clean_pcm16(samples, 2, 3, nullptr, nullptr), QUOBREL_BAD_ARGUMENT);
  EXPECT_EQ(quobrel_clean_pcm16(nullptr, 2, 2, nullptr, nullptr), QUOBREL_BAD_ARGUMENT);
  EXPECT_EQ(quobrel_clean_pcm16(samples, 2, 2, nullptr, nullptr), QUOBREL_TOO_SHORT);
  EXPECT_EQ(quobrel_clean_image(nullptr, 30000, nullptr, nullptr), QUOBREL_BAD_ARGUMENT);
  const int unknownMode = 7;  // as a host of another version might pass it
  static_assert(sizeof options.mode == sizeof unknownMode, "the mode is an int");
  std::memcpy(&options.mode, &unknownMode, sizeof unknownMode);
  EXPECT_EQ(quobrel_clean_file(path.c_str(), path.c_str(), &options, nullptr), QUOBREL_BAD_ARGUMENT);
  quobrel_options_init(&options);
  options.size = sizeof(std::size_t);
  EXPECT_EQ(quobrel_clean_file(path.c_str(), path.c_str(), &options, nullptr), QUOBREL_BAD_ARGUMENT);
  quobrel_report report;
  quobrel_report_init(&report);
  report.size = 4;
  EXPECT_EQ(quobrel_clean_file(path.c_str(), path.c_str(), nullptr, &report), QUOBREL_BAD_ARGUMENT);
  Bytes now;
  ASSERT_TRUE(ReadFileBytes(path, now));
  EXPECT_TRUE(now == Example());

  // A host of the first header: its structures end before on_audio and gain_left.
  struct OldHost {
    quobrel_report report;
    unsigned char after[64];
  } old;
  std::memset(&old, 0xAB, sizeof old);
  old.report.size = offsetof(quobrel_report, gain_left);
  quobrel_options_init(&options);
  options.size = offsetof(quobrel_options, on_audio);
  options.on_audio = reinterpret_cast<quobrel_audio_function>(0x1);  // past its size: never read
  EXPECT_EQ(quobrel_clean_file(path.c_str(), path.c_str(), &options, &old.report), QUOBREL_DONE);
  EXPECT_EQ(old.report.size, offsetof(quobrel_report, gain_left));
  EXPECT_EQ(old.report.frames, 116258u);
  const unsigned char* past = reinterpret_cast<const unsigned char*>(&old.report) + offsetof(quobrel_report, gain_left);
  for (std::size_t i = 0; i < sizeof old.report - offsetof(quobrel_report, gain_left); ++i) EXPECT_EQ(past[i], 0xAB);
}

// A file's final scaling is done as the file is written, a stretch at a
// time, unless the host looks at the finished audio (then it is scaled whole
// first). Both give the same file and report, the audio is that of the
// in-memory entry, every other byte stays (the mark aside), and the mark
// names the written audio: on files of several stretches whose frames
// straddle a stretch's end, with partial last frames, odd mono sizes,
// trailing chunks, an earlier mark before or after the audio, and a rewrite
// in place behind a rollback copy.
TEST_F(CleanApiTest, ScalingWhileWritingGivesTheWholePassFile) {
  const Bytes noise = MakeNoiseRecording((std::size_t{16} << 20) + 300, 17, 9000, 200, -150);
  auto audio = [&](std::size_t length) { return Bytes(noise.begin() + 256, noise.begin() + 256 + static_cast<long>(length)); };
  const Bytes list = ChunkOf("LIST", {'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 2, 0, 0, 0, 'a', 0});
  const Bytes oldMark = ChunkOf("qbrl", Bytes(32, 0x11));
  enum Route { kRenamed, kSecondName, kBoundOver };
  struct Case {
    const char* name;
    unsigned channels;
    Bytes file;
    bool again;
    Route route;
  };
  const std::size_t stereoBytes = (std::size_t{16} << 20) + 7, monoBytes = (std::size_t{12} << 20) + 3;
  const Bytes mono = WaveOf({FormatOf(1), ChunkOf("data", audio(monoBytes)), list});
  const Case cases[] = {
      {"stereo, frames across the stretches' ends, a partial last frame, a trailing chunk", 2,
       WaveOf({FormatOf(2), ChunkOf("JUNK", {0, 0}), ChunkOf("data", audio(stereoBytes)), list}), false, kRenamed},
      {"mono, an odd size and a trailing chunk", 1, mono, false, kRenamed},
      {"mono, an earlier mark before the audio, cleaned again", 1,
       WaveOf({FormatOf(1), oldMark, ChunkOf("data", audio(monoBytes)), list}), true, kRenamed},
      {"stereo, an earlier mark after the audio, rewritten in place behind a rollback copy", 2,
       WaveOf({FormatOf(2), ChunkOf("data", audio(stereoBytes - 7)), oldMark}), true, kSecondName},
      {"mono, bound over another file (so written again from the start, in place)", 1, mono, false, kBoundOver},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#if !defined(__linux__) || defined(__EMSCRIPTEN__)
    if (c.route != kRenamed) continue;  // no links or mounts through node's files
#endif
    const std::size_t dataAt = Find(c.file, "data") + 8;
    const std::size_t dataBytes = Le32At(c.file, dataAt - 4);
    Bytes results[2];
    quobrel_report reports[2];
    for (int look = 0; look < 2; ++look) {
      SCOPED_TRACE(look == 1 ? "looked at before the write" : "scaled while written");
      const std::string path = Path("memo.wav"), other = stateDirectory_ + "/other name.wav";
      unlink(other.c_str());
      ASSERT_TRUE(WriteFileBytes(path, c.file));
      if (c.route == kSecondName) {
        ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
      }
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
      if (c.route == kBoundOver) {
        ASSERT_TRUE(WriteFileBytes(other, c.file));
        if (mount(other.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          std::printf("cannot bind-mount here (needs root): the route is skipped\n");
          break;
        }
      }
#endif
      quobrel_options options;
      quobrel_options_init(&options);
      options.again = c.again ? 1 : 0;
      options.on_audio = look == 1 ? LookAtNothing : nullptr;
      quobrel_report_init(&reports[look]);
      ASSERT_EQ(quobrel_clean_file(path.c_str(), path.c_str(), &options, &reports[look]), QUOBREL_DONE);
      ASSERT_TRUE(ReadFileBytes(path, results[look]));
      EXPECT_TRUE(reports[look].marked);
      EXPECT_TRUE(RollbackCopies().empty());
      quobrel_report second;
      quobrel_report_init(&second);
      EXPECT_EQ(quobrel_clean_file(path.c_str(), path.c_str(), nullptr, &second), QUOBREL_ALREADY_CLEANED)
          << "the mark does not name the written audio";
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
      if (c.route == kBoundOver) {
        EXPECT_EQ(umount2(path.c_str(), MNT_DETACH), 0);
      }
#endif
    }
    if (results[0].empty() || results[1].empty()) continue;
    EXPECT_TRUE(results[0] == results[1]);
    EXPECT_EQ(reports[0].clipped_left, reports[1].clipped_left);
    EXPECT_EQ(reports[0].clipped_right, reports[1].clipped_right);
    EXPECT_GT(reports[0].clipped_left + reports[0].clipped_right, 0u);

    // The audio: the in-memory entry's; a partial frame or odd byte as it was.
    std::vector<std::int16_t> samples = SamplesOf(Bytes(c.file.begin() + static_cast<long>(dataAt),
                                                        c.file.begin() + static_cast<long>(dataAt + dataBytes)), 0);
    samples.resize(samples.size() / c.channels * c.channels);
    quobrel_report memory;
    quobrel_report_init(&memory);
    ASSERT_EQ(quobrel_clean_pcm16(samples.data(), samples.size() / c.channels, c.channels, nullptr, &memory),
              QUOBREL_DONE);
    const Bytes& written = results[0];
    ASSERT_GE(written.size(), c.file.size());
    EXPECT_TRUE(SamplesOf(Bytes(written.begin() + static_cast<long>(dataAt),
                                written.begin() + static_cast<long>(dataAt + samples.size() * 2)), 0) == samples);
    EXPECT_EQ(memory.clipped_left, reports[0].clipped_left);
    EXPECT_EQ(memory.clipped_right, reports[0].clipped_right);
    // Every other byte: as it was, but for the RIFF size and the mark's body.
    const std::size_t markAt = Find(written, "qbrl");
    for (std::size_t at = 8; at < c.file.size(); ++at) {
      const bool audioByte = at >= dataAt && at < dataAt + samples.size() * 2;
      const bool markBody = markAt < c.file.size() && at >= markAt + 8 && at < markAt + 48;
      if (!audioByte && !markBody && written[at] != c.file[at]) {
        ADD_FAILURE() << "byte " << at << " changed";
        break;
      }
    }
  }
}

namespace {

// The test seam for the memory available, set for one scope.
struct MemoryAvailable {
  explicit MemoryAvailable(std::uint64_t bytes) { Set(bytes); }
  ~MemoryAvailable() { unsetenv("QUOBREL_TEST_MEMORY_AVAILABLE"); }
  void Set(std::uint64_t bytes) { setenv("QUOBREL_TEST_MEMORY_AVAILABLE", std::to_string(bytes).c_str(), 1); }
};

}  // namespace

// A recording whose clean-up would not fit is refused before anything is
// allocated: QUOBREL_NO_MEMORY with what it needs and what there is, no
// line, the file unchanged; it is cleaned once exactly that much is
// available. The need follows the route's own cost: mono audio is doubled
// into the image, so a mono file needs more than a stereo one of as many
// bytes.
TEST_F(CleanApiTest, ARecordingThatWouldNotFitIsRefusedWithWhatItNeeds) {
  const Bytes stereo = Example();
  Bytes mono = stereo;
  StampWavHeader(mono, 1, 1, 16);  // the same samples, read as one channel
  std::uint64_t needs[2] = {0, 0};
  const Bytes* files[2] = {&stereo, &mono};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "stereo" : "mono");
    const std::string path = Path("memo.wav");
    ASSERT_TRUE(WriteFileBytes(path, *files[i]));
    MemoryAvailable available(1000000);
    std::string lines;
    quobrel_options options;
    quobrel_options_init(&options);
    options.on_line = KeepLines;
    options.context = &lines;
    quobrel_report report;
    quobrel_report_init(&report);
    ASSERT_EQ(quobrel_clean_file(path.c_str(), path.c_str(), &options, &report), QUOBREL_NO_MEMORY);
    EXPECT_EQ(report.memory_available, 1000000u);
    EXPECT_GT(report.memory_needed, files[i]->size());
    EXPECT_EQ(lines, "");
    Bytes now;
    ASSERT_TRUE(ReadFileBytes(path, now));
    EXPECT_TRUE(now == *files[i]);
    needs[i] = report.memory_needed;

    available.Set(needs[i] - 1);
    EXPECT_EQ(quobrel_clean_file(path.c_str(), path.c_str(), &options, &report), QUOBREL_NO_MEMORY);
    EXPECT_EQ(report.memory_needed, needs[i]);
    available.Set(needs[i]);
    EXPECT_EQ(quobrel_clean_file(path.c_str(), path.c_str(), &options, &report), QUOBREL_DONE);
    EXPECT_EQ(report.memory_needed, 0u);
    EXPECT_EQ(report.memory_available, 0u);
  }
  EXPECT_GT(needs[1], needs[0] + (stereo.size() - kExampleHeader) / 2);
}

// Raw, the whole file is the image: refused when the file and the run's
// own memory would not fit, with the figures, no line, no destination;
// cleaned once exactly that much is available.
TEST_F(CleanApiTest, ARawImageThatWouldNotFitIsRefusedWithWhatItNeeds) {
  const Bytes file = Example();
  const std::string path = Path("memo.raw"), out = Path("out.raw");
  ASSERT_TRUE(WriteFileBytes(path, file));
  MemoryAvailable available(1000000);
  std::string lines;
  quobrel_options options;
  quobrel_options_init(&options);
  options.mode = QUOBREL_MODE_RAW;
  options.on_line = KeepLines;
  options.context = &lines;
  quobrel_report report;
  quobrel_report_init(&report);
  ASSERT_EQ(quobrel_clean_file(path.c_str(), out.c_str(), &options, &report), QUOBREL_NO_MEMORY);
  EXPECT_EQ(report.memory_available, 1000000u);
  const std::uint64_t need = report.memory_needed;
  EXPECT_GT(need, file.size());
  EXPECT_EQ(lines, "");
  Bytes now;
  EXPECT_FALSE(ReadFileBytes(out, now)) << "a destination was made";
  available.Set(need - 1);
  EXPECT_EQ(quobrel_clean_file(path.c_str(), out.c_str(), &options, &report), QUOBREL_NO_MEMORY);
  EXPECT_EQ(report.memory_needed, need);
  EXPECT_FALSE(ReadFileBytes(out, now)) << "a destination was made";
  available.Set(need);
  EXPECT_EQ(quobrel_clean_file(path.c_str(), out.c_str(), &options, &report), QUOBREL_DONE);
  EXPECT_EQ(report.memory_needed, 0u);
  ASSERT_TRUE(ReadFileBytes(out, now));
  EXPECT_EQ(now.size(), file.size());
  EXPECT_NE(lines.find("Processing..."), std::string::npos) << lines;
  ASSERT_TRUE(ReadFileBytes(path, now));
  EXPECT_TRUE(now == file) << "the source changed";
}

// A file cut short is cleaned as far as it goes, its length and header
// kept; the report tells what its header claims and what it holds. A
// streaming recorder's unknown size claims nothing.
TEST_F(CleanApiTest, AFileCutShortSaysHowMuchItHolds) {
  const Bytes example = Example();
  const std::uint64_t claimed = example.size() - kExampleHeader;
  Bytes cut = example;
  cut.resize(cut.size() - 100001);
  Bytes streaming = example;
  std::fill(streaming.begin() + 40, streaming.begin() + 44, std::uint8_t{0xFF});  // the data size
  struct Case {
    const char* name;
    Bytes file;
    std::uint64_t claimed, held;
  };
  const Case cases[] = {
      {"whole", example, 0, 0},
      {"cut short", cut, claimed, claimed - 100001},
      {"streaming", streaming, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("memo.wav");
    ASSERT_TRUE(WriteFileBytes(path, c.file));
    quobrel_report report;
    quobrel_report_init(&report);
    ASSERT_EQ(quobrel_clean_file(path.c_str(), path.c_str(), nullptr, &report), QUOBREL_DONE);
    EXPECT_EQ(report.audio_bytes_claimed, c.claimed);
    EXPECT_EQ(report.audio_bytes_held, c.held);
    Bytes now;
    ASSERT_TRUE(ReadFileBytes(path, now));
    ASSERT_GE(now.size(), c.file.size());
    if (c.claimed != 0) {
      EXPECT_EQ(now.size(), c.file.size());
    }
    EXPECT_TRUE(std::equal(c.file.begin(), c.file.begin() + 4, now.begin()));
    EXPECT_TRUE(std::equal(c.file.begin() + 8, c.file.begin() + kExampleHeader, now.begin() + 8));
  }
}

// The source hash in a mark covers a mono file's whole data chunk, its odd
// last byte too: a cleaned copy is known as its source's, and not as the
// copy of a source that differs only in that byte.
TEST_F(CleanApiTest, AMonoFilesOddLastByteIsInItsSourceHash) {
  const Bytes example = Example();
  Bytes data(example.begin() + kExampleHeader, example.begin() + kExampleHeader + 60001);
  const std::string source = Path("odd.wav"), other = Path("other.wav"), destination = Path("cleaned.wav");
  ASSERT_TRUE(WriteFileBytes(source, WaveOf({FormatOf(1), ChunkOf("data", data)})));
  data.back() ^= 0x5A;
  ASSERT_TRUE(WriteFileBytes(other, WaveOf({FormatOf(1), ChunkOf("data", data)})));
  quobrel_report report;
  quobrel_report_init(&report);
  ASSERT_EQ(quobrel_clean_file(source.c_str(), destination.c_str(), nullptr, &report), QUOBREL_DONE);
  EXPECT_EQ(report.mark_place, QUOBREL_MARK_IN_FILE);
  EXPECT_EQ(quobrel_clean_file(source.c_str(), destination.c_str(), nullptr, &report), QUOBREL_ALREADY_CLEANED);
  EXPECT_EQ(report.destination_done, 1);
  EXPECT_EQ(quobrel_clean_file(other.c_str(), destination.c_str(), nullptr, &report), QUOBREL_DESTINATION_EXISTS);
}
