// SPDX-License-Identifier: MIT
// The decoding route against the ffmpeg command. A table of files made here
// by ffmpeg from the bundled example (MP3 with ID3v2 tags and a cover,
// M4A/AAC with iTunes tags and a cover, Opus mono in Ogg with stream tags,
// Ogg Vorbis, ALAC, a video file with a voice track, WMA, a truncated MP3)
// is decoded through the unit from bytes in memory; each must give exactly
// the samples `ffmpeg -i FILE -f f32le -` prints, brought to 16 bits by the
// sample rule, at the same rate and channel count, with its tags and cover.
// Then the refusals: no audio stream, a concat list and an HLS playlist
// (which name other files), bytes of no format, a failing reader. Without
// FFmpeg in the build, the refusal that says so.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decode/media_decode.h"
#include "encode/media_encode.h"
#include "encode/wav_output.h"
#include "samples/sample_encoding.h"
#include "test_support.h"
#include "wav/wav_layout.h"

#ifndef QUOBREL_EXAMPLE_PATH
#error "QUOBREL_EXAMPLE_PATH must name the bundled example"
#endif

namespace {

// The shell runs even when ffmpeg is missing and then returns a non-zero status, so a missing
// command and a failing one both come back as false.
bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// Returns void because a gtest ASSERT needs it. A failed command ends only this helper: the
// failure is recorded, but the calling test carries on with its next line.
void RunCommand(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// The reader is built over the caller's buffer, so `bytes` has to stay alive until DecodeMedia
// returns. The result is handed back by value with the default limits applied; tests that need
// their own limits or reader call DecodeMedia directly.
DecodedMedia DecodeBytes(const Bytes& bytes) {
  DecodedMedia media;
  DecodeMedia(ReaderOverBytes(bytes.data(), bytes.size()), DecodeLimits(), media);
  return media;
}

// What the ffmpeg command prints as 32-bit floats, brought to 16 bits by the rule.
std::vector<std::int16_t> FfmpegSamples(const std::string& path, const std::string& scratch) {
  std::vector<std::int16_t> samples;
  const std::string command = "ffmpeg -nostdin -v error -y -i " + path + " -f f32le " + scratch;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  Bytes bytes;
  EXPECT_TRUE(ReadFileBytes(scratch, bytes));
  // Four bytes make one float, and channels stay interleaved as ffmpeg writes them, so stereo
  // gives two entries per frame. The `at + 4` bound drops an incomplete float at the end: 10 bytes
  // give 2 samples. An empty file gives an empty vector.
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    float value;
    std::memcpy(&value, bytes.data() + at, sizeof value);  // the host's order: little-endian builds only
    samples.push_back(FloatTo16(static_cast<double>(value)));
  }
  return samples;
}

// What ffprobe prints for the entries, one value a line.
std::string Probed(const std::string& path, const std::string& entries) {
  // `nw=1` drops the section wrappers and `nk=1` the key names, which leaves bare values that
  // tests can compare as whole strings.
  const std::string command = "ffprobe -v error -show_entries " + entries + " -of default=nw=1:nk=1 " + path;
  std::string text;
  if (std::FILE* pipe = popen(command.c_str(), "r")) {
    // A line longer than the block arrives in pieces of up to 255 characters, and appending them
    // joins it again. If the pipe can't be opened, the text stays empty.
    char block[256];
    while (std::fgets(block, sizeof block, pipe) != nullptr) text += block;
    pclose(pipe);
  }
  return text;
}

// The first tag with exactly this key wins. A missing tag gives "(none)" instead of an empty
// string, so a test can tell it from a tag that is present but empty.
std::string TagValue(const DecodedMedia& media, const std::string& key) {
  for (const MediaTag& tag : media.tags) {
    if (tag.key == key) return tag.value;
  }
  return "(none)";
}

class DecodeTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // A skip in SetUp keeps the test body from running. The build is checked first, so ffmpeg is
    // not launched for a build that can't decode anyway.
    if (!MediaDecodingBuilt()) GTEST_SKIP() << "built without FFmpeg";
    if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg command is not installed";
    source_ = std::string("-i ") + QUOBREL_EXAMPLE_PATH;
    cover_ = Path("cover.png");
    // The picture comes from ffmpeg's own colour source, a single 16x16 frame, so no image has to
    // be bundled.
    RunCommand("ffmpeg -nostdin -y -f lavfi -i color=c=red:s=16x16 -frames:v 1 " + cover_);
  }
  // Holds the `-i` option together with the path. It is placed first in the commands, which makes
  // the example input 0 in any `-map`.
  std::string source_;
  std::string cover_;
};

struct MadeFile {
  const char* name;
  const char* make;  // ffmpeg's options after the example (and the cover, with {cover})
  const char* codec;
  bool lossy;
  // What the decoder must report, not options passed to ffmpeg. The Opus row expects 48000
  // although its command sets no rate.
  unsigned channels;
  unsigned rate;
  const char* title;   // expected tag values ("" for none)
  const char* artist;
  bool cover;
};

// The spaces at both ends matter: the MP3 row has `-disposition` directly after {tags}, and only
// the trailing space keeps the two options apart. The comment value has no space because the shell
// would split it into two arguments.
constexpr const char kTags[] = " -metadata title=Standup -metadata artist=Ana -metadata date=2024"
                               " -metadata comment=Room_2 ";

TEST_F(DecodeTest, FilesMadeByFfmpegGiveItsSamplesTagsAndCover) {
  // In the cover rows, input 1 is the PNG, taken by `-map 1:v` and marked as an attached picture.
  // In the clip row, input 1 is an endless colour source, so `-shortest` is needed to stop at the
  // end of the audio.
  const MadeFile files[] = {
      {"memo.mp3", "{cover} -map 0:a -map 1:v -c:a libmp3lame -b:a 96k -c:v copy -id3v2_version 3 {tags}"
                   "-disposition:v attached_pic",
       "mp3", true, 2, 22050, "Standup", "Ana", true},
      {"memo.m4a", "{cover} -map 0:a -map 1:v -c:a aac -b:a 64k -c:v copy -disposition:v attached_pic {tags}",
       "aac", true, 2, 22050, "Standup", "Ana", true},
      {"voice.opus", "-ac 1 -c:a libopus -b:a 24k -metadata:s:a:0 title=Standup -metadata:s:a:0 artist=Ana",
       "opus", true, 1, 48000, "Standup", "Ana", false},
      {"memo.ogg", "-c:a libvorbis -q:a 2 {tags}", "vorbis", true, 2, 22050, "Standup", "Ana", false},
      {"memo-alac.m4a", "-c:a alac {tags}", "alac", false, 2, 22050, "Standup", "Ana", false},
      {"clip.mp4", "-f lavfi -i color=c=black:s=64x48:r=10 -map 1:v -map 0:a -shortest -c:v mpeg4 -c:a aac {tags}",
       "aac", true, 2, 22050, "Standup", "Ana", false},
      {"memo.wma", "-c:a wmav2 -b:a 64k {tags}", "wmav2", true, 2, 22050, "Standup", "Ana", false},
  };
  for (const MadeFile& file : files) {
    SCOPED_TRACE(file.name);
    std::string make = file.make;
    const std::size_t coverAt = make.find("{cover}");
    // 7 is the length of "{cover}", as 6 is that of "{tags}" below. The picture's `-i` lands after
    // `source_`, which is what makes it input 1.
    if (coverAt != std::string::npos) make.replace(coverAt, 7, "-i " + cover_);
    const std::size_t tagsAt = make.find("{tags}");
    if (tagsAt != std::string::npos) make.replace(tagsAt, 6, kTags);
    const std::string path = Path(file.name);
    RunCommand("ffmpeg -nostdin -y " + source_ + " " + make + " " + path);
    Bytes bytes;
    ASSERT_TRUE(ReadFileBytes(path, bytes));
    const DecodedMedia media = DecodeBytes(bytes);
    ASSERT_EQ(media.verdict, kDecoded) << media.description;
    EXPECT_EQ(media.codecId, file.codec);
    EXPECT_EQ(media.lossy, file.lossy);
    EXPECT_EQ(media.channels, file.channels);
    EXPECT_EQ(media.rate, file.rate);
    EXPECT_GT(media.bitRate, 0);
    const std::vector<std::int16_t> expected = FfmpegSamples(path, Path("decoded.f32"));
    // Sizes are compared first, so a length mismatch reports two numbers. The contents are then
    // compared as one bool, which keeps a failure from printing the sample vectors.
    ASSERT_EQ(media.samples.size(), expected.size());
    // `frames` counts per channel while `samples` is interleaved: 1000 stereo frames are 2000
    // samples.
    EXPECT_EQ(media.samples.size(), media.frames * media.channels);
    EXPECT_TRUE(media.samples == expected) << "the samples differ from the ffmpeg command's";
    EXPECT_EQ(TagValue(media, "title"), file.title);
    EXPECT_EQ(TagValue(media, "artist"), file.artist);
    EXPECT_EQ(TagValue(media, "encoder"), "(none)") << "technical tags are left out";
    if (file.cover) {
      Bytes cover;
      ASSERT_TRUE(ReadFileBytes(cover_, cover));
      // Byte equality is possible because the rows with a cover use `-c:v copy`, which stores the
      // PNG without encoding it again.
      EXPECT_TRUE(media.cover == cover);
      EXPECT_EQ(media.coverMime, "image/png");
    } else {
      // The clip row has a video stream, so this also checks that ordinary video is not taken for
      // a cover.
      EXPECT_TRUE(media.cover.empty());
    }
  }
}

TEST_F(DecodeTest, ATruncatedMp3GivesTheAudioUpToItsEnd) {
  const std::string whole = Path("whole.mp3");
  RunCommand("ffmpeg -nostdin -y " + source_ + " -c:a libmp3lame -b:a 64k " + whole);
  Bytes bytes;
  ASSERT_TRUE(ReadFileBytes(whole, bytes));
  // Multiplying before dividing keeps the integer arithmetic close: 10000 bytes become 6077.
  bytes.resize(bytes.size() * 3 / 5 + 77);  // mid-frame
  const std::string cut = Path("cut.mp3");
  ASSERT_TRUE(WriteFileBytes(cut, bytes));
  const DecodedMedia media = DecodeBytes(bytes);
  ASSERT_EQ(media.verdict, kDecoded) << media.description;
  // The reference is decoded from the cut file, not the whole one, so both decoders meet the same
  // broken end.
  const std::vector<std::int16_t> expected = FfmpegSamples(cut, Path("cut.f32"));
  EXPECT_TRUE(media.samples == expected) << media.samples.size() << " samples against " << expected.size();
}

TEST_F(DecodeTest, RefusalsSayWhatTheFileIs) {
  struct Refused {
    const char* name;
    std::string content;  // written as is, or made by ffmpeg when empty
    DecodeVerdict verdict;
    const char* says;
  };
  // The lists name memo.wav, which this test never creates; the refusal has to come from the list
  // format itself, not from a failed attempt to open that file.
  const Refused refusals[] = {
      {"video-only.mp4", "", kDecodeNoAudio, "no audio stream"},
      {"list.ffconcat", "ffconcat version 1.0\nfile 'memo.wav'\n", kDecodeRefusedFormat, "name other files"},
      {"list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nmemo.wav\n#EXT-X-ENDLIST\n",
       kDecodeRefusedFormat, "name other files"},
      {"noise.bin", std::string(4096, '\x5a'), kDecodeUnknownFormat, "not an audio or video file"},
  };
  for (const Refused& refused : refusals) {
    SCOPED_TRACE(refused.name);
    const std::string path = Path(refused.name);
    if (refused.content.empty()) {
      // `-t 1` ends the otherwise endless colour source. The result is a valid MP4 with only a
      // video stream, so the refusal must be about the audio and not the format.
      RunCommand("ffmpeg -nostdin -y -f lavfi -i color=c=black:s=64x48:r=10 -t 1 -c:v mpeg4 " + path);
    } else {
      ASSERT_TRUE(WriteFileBytes(path, Bytes(refused.content.begin(), refused.content.end())));
    }
    Bytes bytes;
    ASSERT_TRUE(ReadFileBytes(path, bytes));
    // Only the bytes are passed on, so the file's extension can't influence the verdict.
    const DecodedMedia media = DecodeBytes(bytes);
    EXPECT_EQ(media.verdict, refused.verdict) << media.description;
    EXPECT_NE(MediaRefusalText(media).find(refused.says), std::string::npos) << MediaRefusalText(media);
    EXPECT_TRUE(media.samples.empty());
  }
}

// Serves zeros for the first 4096 bytes. A request that crosses the boundary fails as a whole and
// writes nothing: 4096 bytes at offset 0 succeed, 1 byte at offset 4096 fails. The context is
// ignored.
bool FailingRead(void*, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
  if (offset + length > 4096) return false;
  std::memset(out, 0, length);
  return true;
}

TEST_F(DecodeTest, AFailingReadIsReportedNotTakenForTheEnd) {
  const std::string path = Path("memo.mp3");
  RunCommand("ffmpeg -nostdin -y " + source_ + " -c:a libmp3lame " + path);
  Bytes bytes;
  ASSERT_TRUE(ReadFileBytes(path, bytes));
  struct Failing {
    const Bytes* bytes;
  } failing{&bytes};
  WavByteReader reader;
  reader.context = &failing;
  // The full length is announced although only half can be read, so the refused read lies inside
  // the file and can't be mistaken for its end.
  reader.length = bytes.size();
  // The lambda captures nothing and reaches the file through `context`, so `failing` and `bytes`
  // must outlive the decoding.
  reader.read = [](void* context, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
    const Bytes& file = *static_cast<Failing*>(context)->bytes;
    // With a 1000-byte file, 100 bytes at offset 400 are served, and the same request at 401 is
    // refused.
    if (offset + length > file.size() / 2) return false;
    std::memcpy(out, file.data() + offset, length);
    return true;
  };
  DecodedMedia media;
  DecodeMedia(reader, DecodeLimits(), media);
  EXPECT_EQ(media.verdict, kDecodeReadFailed) << media.description;
  EXPECT_TRUE(media.samples.empty());
  // Now the readable part is only zeros, with no audio in it. The verdict must still be the failed
  // read, not an unknown format.
  reader.read = FailingRead;
  DecodeMedia(reader, DecodeLimits(), media);
  EXPECT_EQ(media.verdict, kDecodeReadFailed) << media.description;
}

TEST_F(DecodeTest, ALimitOnFramesRefusesLongerAudio) {
  const std::string path = Path("memo.ogg");
  RunCommand("ffmpeg -nostdin -y " + source_ + " -c:a libvorbis " + path);
  Bytes bytes;
  ASSERT_TRUE(ReadFileBytes(path, bytes));
  DecodeLimits limits;
  // One second at the example's 22050 Hz, which the Vorbis command leaves unchanged.
  limits.maxFrames = 22050;
  DecodedMedia media;
  DecodeMedia(ReaderOverBytes(bytes.data(), bytes.size()), limits, media);
  EXPECT_EQ(media.verdict, kDecodeTooLong);
  // Audio over the limit is refused outright; no shortened part is handed back.
  EXPECT_TRUE(media.samples.empty());
}

// The bundled example through the decoder (its WAV container is read too),
// with tags and the cover: the cleaned audio a lossy source would give.
EncodeInput ExampleInput(const std::string& cover) {
  Bytes bytes;
  EXPECT_TRUE(ReadFileBytes(QUOBREL_EXAMPLE_PATH, bytes));
  // Static because `input.samples` is a bare pointer into this object and has to stay valid after
  // the return. Another call replaces the contents, so an EncodeInput from an earlier call must
  // not be used after it.
  static DecodedMedia media;
  media = DecodeBytes(bytes);
  EXPECT_EQ(media.verdict, kDecoded);
  EncodeInput input;
  input.samples = media.samples.data();
  input.frames = media.frames;
  input.channels = media.channels;
  input.rate = media.rate;
  // Set by hand, to stand for a lossy source; the encoder test uses it as the lowest bit rate it
  // accepts.
  input.sourceBitRate = 96000;
  input.tags = {{"title", "Standup"}, {"artist", "Ana"}, {"date", "2024"}, {"comment", "Room 2"}};
  EXPECT_TRUE(ReadFileBytes(cover, input.cover));
  input.coverMime = "image/png";
  return input;
}

TEST_F(DecodeTest, EachLossyEncoderKeepsTheDurationTagsAndCover) {
  const EncodeInput input = ExampleInput(cover_);
  const double seconds = static_cast<double>(input.frames) / input.rate;
  const char* const extensions[] = {"mp3", "m4a", "opus", "ogg"};
  for (const char* extension : extensions) {
    SCOPED_TRACE(extension);
    LossyFormat format;
    ASSERT_TRUE(LossyFormatForExtension(extension, format));
    EncodedMedia encoded;
    EncodeLossy(format, input, encoded);
    ASSERT_TRUE(encoded.encoded) << encoded.description;
    EXPECT_GE(encoded.bitRate, input.sourceBitRate);
    const std::string path = Path(std::string("out.") + extension);
    ASSERT_TRUE(WriteFileBytes(path, encoded.bytes));
    // Read back by ffprobe (tags) and by the decoder (duration, cover).
    const std::string tags = Probed(path, "format_tags=title,artist,date:stream_tags=title,artist,date");
    // The tags may sit on the container or on the stream, so both were asked for and the values
    // are searched for instead of compared in a fixed order.
    EXPECT_NE(tags.find("Standup"), std::string::npos) << tags;
    EXPECT_NE(tags.find("Ana"), std::string::npos) << tags;
    EXPECT_NE(tags.find("2024"), std::string::npos) << tags;
    const DecodedMedia back = DecodeBytes(encoded.bytes);
    ASSERT_EQ(back.verdict, kDecoded) << back.description;
    // For Opus the two rates differ: a 22050 Hz input is encoded at 24000 but comes back at 48000.
    EXPECT_EQ(back.rate, format == kLossyOpus ? 48000u : encoded.rate) << "Opus decodes at 48 kHz";
    EXPECT_EQ(back.channels, input.channels);
    // Within one frame of the encoder (at most 1152 samples: MP3's).
    EXPECT_NEAR(static_cast<double>(back.frames) / back.rate, seconds, 1152.0 / back.rate);
    EXPECT_TRUE(back.cover == input.cover) << "the cover is carried";
  }
}

TEST(EncodeRule, TheBitRateIsNeverBelowTheSourcesUpToTheEncodersMost) {
  struct Case {
    LossyFormat format;
    std::int64_t source;
    unsigned channels;
    unsigned rate;
    std::int64_t chosen;
  };
  // A source between two steps goes up, so 96001 gives 112000. Above the top it is capped: 705600
  // gives 320000 for MP3. The cap can depend on rate and channels, as in the mono 8000 Hz M4A row
  // with 48000. Opus also has a floor, 2000 becoming 6000, and an MP3 source of 0 gives 128000.
  const Case cases[] = {
      {kLossyMp3, 96000, 2, 44100, 96000},   {kLossyMp3, 96001, 2, 44100, 112000},
      {kLossyMp3, 705600, 2, 44100, 320000}, {kLossyMp3, 150000, 1, 22050, 160000},
      {kLossyMp3, 0, 2, 48000, 128000},      {kLossyM4a, 63200, 2, 44100, 64000},
      {kLossyM4a, 2000000, 1, 8000, 48000},  {kLossyOpus, 23100, 1, 48000, 24000},
      {kLossyOpus, 2000, 1, 48000, 6000},    {kLossyOpus, 1411200, 2, 48000, 512000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " " << c.source);
    EXPECT_EQ(ChosenBitRate(c.format, c.source, c.channels, c.rate), c.chosen);
  }
  // Opus moves up to a rate it supports, MP3 keeps 22050 as it is, and M4A brings 192000 down to
  // 96000.
  EXPECT_EQ(EncodedRate(kLossyOpus, 44100), 48000u);
  EXPECT_EQ(EncodedRate(kLossyOpus, 22050), 24000u);
  EXPECT_EQ(EncodedRate(kLossyMp3, 22050), 22050u);
  EXPECT_EQ(EncodedRate(kLossyM4a, 192000), 96000u);
}

TEST_F(DecodeTest, TheWavOutputHoldsTheSamplesAndInfoTags) {
  const EncodeInput input = ExampleInput(cover_);
  Bytes file;
  std::string why;
  ASSERT_TRUE(WavOutputHeader(input.channels, input.rate, 0, input.frames, input.tags, file, why)) << why;
  // Takes a count of samples, not frames, and appends behind the header. The header comes first
  // and was given the frame count, so the two must agree.
  AppendWavAudio(input.samples, input.frames * input.channels, file);
  const std::string path = Path("out.wav");
  ASSERT_TRUE(WriteFileBytes(path, file));
  EXPECT_EQ(Probed(path, "format_tags=title,artist,date,comment"), "Standup\nAna\n2024\nRoom 2\n");
  EXPECT_EQ(Probed(path, "stream=codec_name,sample_rate,channels"), "pcm_s16le\n22050\n2\n");
  // A 16-bit value survives the trip through 32-bit float exactly, so the samples must come back
  // equal, not merely close.
  const std::vector<std::int16_t> back = FfmpegSamples(path, Path("out.f32"));
  EXPECT_TRUE(back == std::vector<std::int16_t>(input.samples, input.samples + input.frames * input.channels));
  // Stereo at 16 bits takes 4 bytes a frame, so this is the first frame count over the limit. With
  // a limit of 100 bytes it would be 26 frames, or 104 bytes.
  EXPECT_FALSE(WavOutputHeader(2, 48000, 0, kWavOutputMostDataBytes / 4 + 1, input.tags, file, why));
  EXPECT_FALSE(why.empty());
}

TEST(DecodeTexts, NotInPlaceSaysHowToCleanIntoANewFile) {
  DecodedMedia media;
  media.codecName = "AAC";
  media.lossy = true;
  // The suggested name swaps the extension, and a lossy source is also offered .m4a.
  EXPECT_EQ(NotInPlaceText("memo.m4a", media),
            "memo.m4a is AAC audio (lossy); cleaning it in place would encode it again. Clean it into a new "
            "file: quobrel memo.m4a memo.wav (or .flac, .m4a)");
  media.codecName = "WavPack";
  media.lossy = false;
  // The only dot is in the directory name, so it must not count as an extension: .wav is added
  // after `rec`. A lossless source is offered only .wav and .flac.
  EXPECT_EQ(NotInPlaceText("notes/take.1/rec", media),
            "notes/take.1/rec is WavPack audio (lossless, compressed); cleaning it in place would encode "
            "it again. Clean it into a new file: quobrel notes/take.1/rec notes/take.1/rec.wav (or .flac)");
}

// A plain TEST, because the DecodeTest fixture skips in exactly the build this one is for.
TEST(DecodeWithoutFfmpeg, EveryInputIsRefusedWithTheBuildItNeeds) {
  if (MediaDecodingBuilt()) GTEST_SKIP() << "built with FFmpeg";
  const Bytes bytes(1000, 0);
  const DecodedMedia media = DecodeBytes(bytes);
  EXPECT_EQ(media.verdict, kDecodeNotBuilt);
  EXPECT_NE(MediaRefusalText(media).find(kNeedsFfmpegText), std::string::npos);
}

}  // namespace
