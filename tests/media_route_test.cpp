// SPDX-License-Identifier: MIT
// Compressed and foreign recordings through the installed form of the tool.
// A table of files made here by ffmpeg from the bundled example (MP3 with
// ID3v2 tags and a cover, M4A/AAC with iTunes tags, Opus mono in Ogg with
// stream tags, Ogg Vorbis, a video file with a voice track, WMA, a
// truncated MP3) and a three-channel ALAC file: each is refused in place (exit 1, the file untouched,
// the sentence that says how), then cleaned into a WAV file whose audio is
// exactly the chain's (quobrel_clean_pcm16) on the samples `ffmpeg -f
// f32le` prints brought to 16 bits by the sample rule, with the tags
// carried over, and a rerun finds it done. A file with no audio stream is
// refused with a message. Then one lossy output per encoder (its duration
// within the encoder's padding, its tags kept, a rerun skipped), a batch
// under --output-dir with --format and --dry-run; recordings that would not
// fit in the memory available, refused with their size.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <quobrel/clean.h>

#include "decode/media_decode.h"
#include "samples/sample_encoding.h"
#include "test_support.h"
#include "tool_runner.h"
#include "wav/wav_layout.h"

#ifndef QUOBREL_EXAMPLE_PATH
#error "QUOBREL_EXAMPLE_PATH must name the bundled example"
#endif

namespace {

bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

void RunCommand(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

std::string Output(const std::string& command) {
  std::string text;
  if (std::FILE* pipe = popen(command.c_str(), "r")) {
    char block[256];
    while (std::fgets(block, sizeof block, pipe) != nullptr) text += block;
    pclose(pipe);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A tag as ffprobe reads it (the container's, else the first stream's).
std::string ProbedTag(const std::string& path, const std::string& key) {
  const std::string format =
      Output("ffprobe -v error -show_entries format_tags=" + key + " -of default=nw=1:nk=1 " + path);
  if (!format.empty()) return format;
  return Output("ffprobe -v error -select_streams a:0 -show_entries stream_tags=" + key +
                " -of default=nw=1:nk=1 " + path);
}

double ProbedSeconds(const std::string& path) {
  return std::atof(Output("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 " + path).c_str());
}

// The samples and channels ffmpeg decodes (as floats, brought to 16 bits
// by the rule).
std::vector<std::int16_t> FfmpegSamples(const std::string& path, const std::string& scratch, unsigned& channels) {
  std::vector<std::int16_t> samples;
  channels = static_cast<unsigned>(std::atoi(
      Output("ffprobe -v error -select_streams a:0 -show_entries stream=channels -of default=nw=1:nk=1 " + path)
          .c_str()));
  const std::string command = "ffmpeg -nostdin -v error -y -i " + path + " -f f32le " + scratch;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  Bytes bytes;
  EXPECT_TRUE(ReadFileBytes(scratch, bytes));
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    float value;
    std::memcpy(&value, bytes.data() + at, sizeof value);  // little-endian builds only
    samples.push_back(FloatTo16(static_cast<double>(value)));
  }
  return samples;
}

// The 16-bit samples of a WAV file's data chunk.
std::vector<std::int16_t> WavSamples(const Bytes& file, unsigned& channels) {
  WavLayout layout;
  std::vector<std::int16_t> samples;
  // More than two channels are "convertible" to the WAV route, which cleans two.
  if (!ReadWavLayout(ReaderOverBytes(file.data(), file.size()), layout) || layout.format.bitsPerSample != 16 ||
      (layout.verdict != kWavCleanable && layout.verdict != kWavConvertible)) {
    return samples;
  }
  channels = layout.format.channels;
  for (std::uint64_t at = 0; at + 2 <= layout.dataLength; at += 2) {
    const std::uint8_t* p = file.data() + layout.dataOffset + at;
    samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8))));
  }
  return samples;
}

bool FileExists(const std::string& path) {
  Bytes bytes;
  return ReadFileBytes(path, bytes);
}

class MediaRouteTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (!MediaDecodingBuilt()) GTEST_SKIP() << "built without FFmpeg";
    if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg command is not installed";
    source_ = std::string("-i ") + QUOBREL_EXAMPLE_PATH;
    cover_ = Path("cover.png");
    RunCommand("ffmpeg -nostdin -y -f lavfi -i color=c=red:s=16x16 -frames:v 1 " + cover_);
  }

  std::string Make(const std::string& name, std::string make) {
    const std::size_t coverAt = make.find("{cover}");
    if (coverAt != std::string::npos) make.replace(coverAt, 7, "-i " + cover_);
    const std::string path = Path(name);
    RunCommand("ffmpeg -nostdin -y " + source_ + " " + make + " " + path);
    return path;
  }

  std::string source_;
  std::string cover_;
};

constexpr const char kTags[] = " -metadata title=Standup -metadata artist=Ana ";

struct MadeFile {
  const char* name;
  const char* make;   // ffmpeg's options after the example ({cover}: the picture's input)
  const char* words;  // the codec as the refusal names it
  const char* extension;  // the lossy output the refusal offers besides .wav and .flac (", .mp3")
  bool tagged;
  bool truncate;  // cut mid-frame after it is made
};

TEST_F(MediaRouteTest, RefusedInPlaceThenCleanedIntoAWavFile) {
  const std::string tags = kTags;
  const MadeFile files[] = {
      {"memo.mp3", "{cover} -map 0:a -map 1:v -c:a libmp3lame -b:a 96k -c:v copy -id3v2_version 3 -disposition:v "
                   "attached_pic",
       "MP3", ", .mp3", true, false},
      {"memo.m4a", "-c:a aac -b:a 64k", "AAC", ", .m4a", true, false},
      {"voice.opus", "-ac 1 -c:a libopus -b:a 24k -metadata:s:a:0 title=Standup -metadata:s:a:0 artist=Ana", "Opus",
       ", .opus", false, false},
      {"memo.ogg", "-c:a libvorbis -q:a 2", "Vorbis", ", .ogg", true, false},
      {"clip.mp4", "-f lavfi -i color=c=black:s=64x48:r=10 -map 1:v -map 0:a -shortest -c:v mpeg4 -c:a aac", "AAC", "",
       true, false},
      {"memo.wma", "-c:a wmav2 -b:a 64k", "WMA", "", true, false},
      {"cut.mp3", "-c:a libmp3lame -b:a 64k", "MP3", ", .mp3", true, true},
  };
  for (const MadeFile& file : files) {
    SCOPED_TRACE(file.name);
    const std::string path = Make(file.name, std::string(file.make) + (file.tagged ? tags : std::string(" ")));
    Bytes original;
    ASSERT_TRUE(ReadFileBytes(path, original));
    if (file.truncate) {
      original.resize(original.size() * 3 / 5 + 77);
      ASSERT_TRUE(WriteFileBytes(path, original));
    }

    for (const std::vector<std::string>& inPlace : {std::vector<std::string>{path},
                                                     std::vector<std::string>{"--in-place", path}}) {
      const ToolResult refused = RunTool(inPlace);
      EXPECT_EQ(refused.status, 1);
      const std::string stem = path.substr(0, path.rfind('.'));
      EXPECT_EQ(refused.err.find("quobrel: " + path + " is " + file.words), 0u) << refused.err;
      EXPECT_NE(refused.err.find(" audio (lossy); cleaning it in place would encode it again. Clean it into a new "
                                 "file: quobrel " + path + " " + stem + ".wav (or .flac" + file.extension + ")\n"),
                std::string::npos)
          << refused.err;
      Bytes now;
      ASSERT_TRUE(ReadFileBytes(path, now));
      EXPECT_TRUE(now == original) << "the source was changed";
    }

    const std::string cleaned = Path(std::string(file.name) + ".wav");
    const ToolResult run = RunTool({path, cleaned});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(std::string("; ") + file.words), std::string::npos) << "the route is told: " << run.err;
    Bytes written;
    ASSERT_TRUE(ReadFileBytes(cleaned, written));
    unsigned channels = 0, wavChannels = 0;
    std::vector<std::int16_t> expected = FfmpegSamples(path, Path("decoded.f32"), channels);
    ASSERT_EQ(quobrel_clean_pcm16(expected.data(), expected.size() / channels, channels, nullptr, nullptr),
              QUOBREL_DONE);
    const std::vector<std::int16_t> samples = WavSamples(written, wavChannels);
    EXPECT_EQ(wavChannels, channels);
    ASSERT_EQ(samples.size(), expected.size());
    EXPECT_TRUE(samples == expected) << "the audio is not the chain's on the decoded samples";
    EXPECT_EQ(ProbedTag(cleaned, "title"), "Standup");
    EXPECT_EQ(ProbedTag(cleaned, "artist"), "Ana");

    const ToolResult again = RunTool({path, cleaned});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "quobrel: " + path + ": already cleaned into " + cleaned + "\n");
    Bytes now;
    ASSERT_TRUE(ReadFileBytes(path, now));
    EXPECT_TRUE(now == original);
  }
}

// Three channels, lossless (ALAC): refused in place as compressed, then
// cleaned a channel pair at a time (1+2 as stereo, 3 as mono), each pair
// as the chain cleans it alone.
TEST_F(MediaRouteTest, ThreeLosslessChannelsAreCleanedAPairAtATime) {
  const std::string path = Make("three.m4a", "-ac 3 -c:a alac");
  const ToolResult refused = RunTool({path});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(" is ALAC audio (lossless, compressed); cleaning it in place"), std::string::npos)
      << refused.err;
  const std::string cleaned = Path("three.wav");
  const ToolResult run = RunTool({path, cleaned});
  ASSERT_EQ(run.status, 0) << run.err;
  unsigned channels = 0, wavChannels = 0;
  std::vector<std::int16_t> decoded = FfmpegSamples(path, Path("decoded.f32"), channels);
  ASSERT_EQ(channels, 3u);
  const std::size_t frames = decoded.size() / channels;
  std::vector<std::int16_t> pair(frames * 2), single(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    pair[2 * i] = decoded[3 * i];
    pair[2 * i + 1] = decoded[3 * i + 1];
    single[i] = decoded[3 * i + 2];
  }
  ASSERT_EQ(quobrel_clean_pcm16(pair.data(), frames, 2, nullptr, nullptr), QUOBREL_DONE);
  ASSERT_EQ(quobrel_clean_pcm16(single.data(), frames, 1, nullptr, nullptr), QUOBREL_DONE);
  Bytes written;
  ASSERT_TRUE(ReadFileBytes(cleaned, written));
  const std::vector<std::int16_t> samples = WavSamples(written, wavChannels);
  ASSERT_EQ(wavChannels, 3u);
  ASSERT_EQ(samples.size(), decoded.size());
  bool same = true;
  for (std::size_t i = 0; i < frames && same; ++i) {
    same = samples[3 * i] == pair[2 * i] && samples[3 * i + 1] == pair[2 * i + 1] && samples[3 * i + 2] == single[i];
  }
  EXPECT_TRUE(same) << "each pair is not the chain's on its own";
}

TEST_F(MediaRouteTest, FilesWithoutUsableAudioAreRefusedWithAMessage) {
  const std::string video = Make("video-only.mp4", "-f lavfi -i color=c=black:s=64x48:r=10 -map 1:v -t 1 -c:v mpeg4");
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{video}, std::vector<std::string>{video, Path("out.wav")}}) {
    const ToolResult result = RunTool(arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "quobrel: " + video + ": refused: a file with no audio stream. The file was not changed.\n");
  }
  EXPECT_FALSE(FileExists(Path("out.wav")));
  // A destination of no format the tool writes is refused before any work.
  const std::string memo = Make("memo.mp3", "-c:a libmp3lame -b:a 64k");
  const ToolResult result = RunTool({memo, Path("memo.txt")});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("not .txt"), std::string::npos) << result.err;
  EXPECT_FALSE(FileExists(Path("memo.txt")));
}

TEST_F(MediaRouteTest, LossyOutputsKeepDurationAndTagsAndAreFoundAgain) {
  const std::string memo = Make("memo.m4a", std::string("-c:a aac -b:a 64k") + kTags);
  // The decoded audio's length: the cleaned WAV file's.
  ASSERT_EQ(RunTool({memo, Path("decoded.wav")}).status, 0);
  const double seconds = ProbedSeconds(Path("decoded.wav"));
  struct Output {
    const char* extension;
    double padding;  // seconds an encoder may add or drop at the ends
  };
  const Output outputs[] = {{"mp3", 0.08}, {"m4a", 0.05}, {"opus", 0.05}, {"flac", 0.0}};
  for (const Output& output : outputs) {
    SCOPED_TRACE(output.extension);
    const std::string path = Path(std::string("out.") + output.extension);
    const ToolResult run = RunTool({memo, path});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NEAR(ProbedSeconds(path), seconds, output.padding + 1e-6);
    EXPECT_EQ(ProbedTag(path, "title"), "Standup");
    EXPECT_EQ(ProbedTag(path, "artist"), "Ana");
    const ToolResult again = RunTool({memo, path});
    EXPECT_EQ(again.err, "quobrel: " + memo + ": already cleaned into " + path + "\n");
    // Another source's output is not this one's.
    const std::string other = Make("other.mp3", "-c:a libmp3lame -b:a 64k");
    const ToolResult foreign = RunTool({other, path});
    EXPECT_EQ(foreign.status, 1);
    EXPECT_NE(foreign.err.find("exists and is not a cleaned copy"), std::string::npos) << foreign.err;
    // --overwrite replaces it with the other's cleaned copy, found done by a rerun.
    const ToolResult replaced = RunTool({"--overwrite", other, path});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_NE(replaced.err.find("quobrel: " + other + ": cleaned"), std::string::npos) << replaced.err;
    EXPECT_EQ(RunTool({other, path}).err, "quobrel: " + other + ": already cleaned into " + path + "\n");
  }
}

TEST_F(MediaRouteTest, ABatchUnderAnOutputFolderTakesTheirFormatAndADryRunWritesNothing) {
  const std::string folder = Path("memos");
  ASSERT_EQ(std::system(("mkdir -p " + folder).c_str()), 0);
  Make("memos/a.m4a", "-c:a aac -b:a 64k");
  Make("memos/b.opus", "-ac 1 -c:a libopus -b:a 24k");
  const std::string out = Path("out");
  const ToolResult dry = RunTool({"--dry-run", "--output-dir", out, folder});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.err.find("memos/a.m4a: would clean: "), std::string::npos) << dry.err;
  EXPECT_NE(dry.err.find("AAC audio (lossy) decoded, written as WAV"), std::string::npos) << dry.err;
  EXPECT_FALSE(FileExists(out + "/memos/a.wav"));
  struct stat made;
  EXPECT_NE(stat(out.c_str(), &made), 0) << "a dry run made the output folder";
  for (const char* format : {"wav", "m4a"}) {
    SCOPED_TRACE(format);
    const std::vector<std::string> arguments = {"--format", format, "--output-dir", out, folder};
    const ToolResult run = RunTool(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(FileExists(out + "/memos/a." + format));
    EXPECT_TRUE(FileExists(out + "/memos/b." + format));
    const ToolResult again = RunTool(arguments);
    EXPECT_NE(again.err.find("2 files: 0 processed, 2 skipped"), std::string::npos) << again.err;
  }
  const ToolResult inPlace = RunTool({"--in-place", folder});
  EXPECT_EQ(inPlace.status, 1);
  EXPECT_NE(inPlace.err.find("2 refused"), std::string::npos) << inPlace.err;
}

// The test seam for the memory available, set in this process for one
// scope (the host API reads it on every call).
struct MemoryAvailable {
  explicit MemoryAvailable(std::uint64_t bytes) { Set(bytes); }
  ~MemoryAvailable() { unsetenv("QUOBREL_TEST_MEMORY_AVAILABLE"); }
  void Set(std::uint64_t bytes) { setenv("QUOBREL_TEST_MEMORY_AVAILABLE", std::to_string(bytes).c_str(), 1); }
};

// An MP3 file whose Info header says it holds two frames: FFmpeg takes its
// length from there, so only the decoding itself finds how long it is.
Bytes WithWrongLength(Bytes mp3) {
  const char* const tags[] = {"Xing", "Info"};
  for (const char* tag : tags) {
    const auto at = std::search(mp3.begin(), mp3.end(), tag, tag + 4);
    if (at == mp3.end() || mp3.end() - at < 12 || (at[7] & 1) == 0) continue;  // no frame count
    const std::uint8_t two[] = {0, 0, 0, 2};
    std::copy(two, two + 4, at + 8);
    return mp3;
  }
  ADD_FAILURE() << "no Xing or Info header with a frame count";
  return mp3;
}

// A decoded recording whose clean-up would not fit is refused before its
// audio is decoded, by the length its headers give: QUOBREL_NO_MEMORY
// with what it needs and what there is, no line, no destination; it is
// cleaned once exactly that much is available. Each output has its own
// cost (FLAC's encoder takes more than a WAV file's bytes). An MP3 file
// whose header gives a wrong length is stopped as it is decoded, its need
// unknown. The tool says the same in its one line.
TEST_F(MediaRouteTest, DecodedRecordingsThatWouldNotFitAreRefusedWithTheirSize) {
  const std::string mp3 = Make("memo.mp3", "-c:a libmp3lame -b:a 64k");
  const std::string m4a = Make("memo.m4a", "-c:a aac -b:a 64k");
  Bytes bytes;
  ASSERT_TRUE(ReadFileBytes(mp3, bytes));
  const std::string wrong = Path("wrong.mp3");
  ASSERT_TRUE(WriteFileBytes(wrong, WithWrongLength(bytes)));
  struct Row {
    std::string source, destination;
  };
  const Row rows[] = {{mp3, Path("memo.wav")}, {m4a, Path("memo.flac")}};
  std::uint64_t needs[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.destination);
    MemoryAvailable available(1000000);
    std::string lines;
    quobrel_options options;
    quobrel_options_init(&options);
    options.on_line = [](void* context, const char* text, std::size_t length) {
      static_cast<std::string*>(context)->append(text, length);
    };
    options.context = &lines;
    quobrel_report report;
    quobrel_report_init(&report);
    ASSERT_EQ(quobrel_clean_file(row.source.c_str(), row.destination.c_str(), &options, &report), QUOBREL_NO_MEMORY);
    EXPECT_EQ(report.memory_available, 1000000u);
    needs[i] = report.memory_needed;
    // The image alone takes 4 bytes a frame.
    EXPECT_GT(needs[i], report.frames * 4) << needs[i];
    EXPECT_EQ(lines, "");
    EXPECT_FALSE(FileExists(row.destination));
    available.Set(needs[i] - 1);
    EXPECT_EQ(quobrel_clean_file(row.source.c_str(), row.destination.c_str(), &options, &report), QUOBREL_NO_MEMORY);
    EXPECT_EQ(report.memory_needed, needs[i]);
    EXPECT_FALSE(FileExists(row.destination));
    available.Set(needs[i]);
    EXPECT_EQ(quobrel_clean_file(row.source.c_str(), row.destination.c_str(), &options, &report), QUOBREL_DONE);
    EXPECT_EQ(report.memory_needed, 0u);
    EXPECT_TRUE(FileExists(row.destination));
  }
  // Half way from the run's own 32 MiB to the MP3 file's need: its two
  // frames would fit; decoded, its audio does not.
  const std::uint64_t between = (needs[0] + (std::uint64_t{32} << 20)) / 2;
  const std::string wrongOut = Path("wrong.wav");
  {
    MemoryAvailable available(between);
    quobrel_report report;
    quobrel_report_init(&report);
    EXPECT_EQ(quobrel_clean_file(wrong.c_str(), wrongOut.c_str(), nullptr, &report), QUOBREL_NO_MEMORY);
    EXPECT_EQ(report.memory_needed, 0u);
    EXPECT_EQ(report.memory_available, between);
    EXPECT_FALSE(FileExists(wrongOut));
  }

  ToolLaunch launch;
  launch.arguments = {mp3, Path("tool.wav")};
  launch.environment = {"QUOBREL_TEST_MEMORY_AVAILABLE=1000000"};
  ToolResult result = RunToolAs(launch);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err.rfind("quobrel: " + mp3 + ": refused: cleaning it needs about ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find(" MB of memory, and 1.0 MB is available. The file was not changed.\n"), std::string::npos)
      << result.err;
  EXPECT_FALSE(FileExists(Path("tool.wav")));
  launch.arguments = {wrong, wrongOut};
  launch.environment = {"QUOBREL_TEST_MEMORY_AVAILABLE=" + std::to_string(between)};
  result = RunToolAs(launch);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err.rfind("quobrel: " + wrong + ": refused: cleaning it needs more memory than the ", 0), 0u)
      << result.err;
  EXPECT_FALSE(FileExists(wrongOut));
  launch.environment = {"QUOBREL_TEST_MEMORY_AVAILABLE=10000000000"};
  result = RunToolAs(launch);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(FileExists(wrongOut));
  Bytes now;
  ASSERT_TRUE(ReadFileBytes(mp3, now));
  EXPECT_TRUE(now == bytes) << "a refused source changed";
}

}  // namespace
