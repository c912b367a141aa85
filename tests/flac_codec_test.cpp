// SPDX-License-Identifier: MIT
// The FLAC unit on files written by the flac tool from the bundled example
// (16 and 24 bits, with tags, a picture, a cue sheet, its seek table and
// padding, an APPLICATION block and an ID3v2 tag added here): decoded as
// `flac -d` decodes them, encoded again from changed samples into a file
// that `flac -t` passes and `flac -d` reads as those samples, with every
// block but STREAMINFO, SEEKTABLE and PADDING byte-identical (and
// `metaflac --list` showing them the same), the seek points pointing at
// frames, and the audio starting where it did. Then the refusals: Ogg FLAC,
// no FLAC at all, a cut or damaged stream, an MD5 that does not match; and
// the mark comment, replaced when a stream is marked again.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flac/flac_codec.h"
#include "flac/flac_mark.h"
#include "samples/sample_encoding.h"
#include "test_support.h"

#ifndef QUOBREL_EXAMPLE_PATH
#error "QUOBREL_EXAMPLE_PATH must name the bundled example"
#endif

namespace {

constexpr std::uint64_t kCdFrame = 588;  // samples per CD sector: cue sheets index in them
constexpr std::uint64_t kFrames = 390 * kCdFrame;

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

bool HaveFlacTools() { return Shell("flac --version >/dev/null 2>&1 && metaflac --version >/dev/null 2>&1 && sox --version >/dev/null 2>&1"); }

// What metaflac lists, without the blocks that change (each block's
// section starts with "METADATA block #"), and without the block numbers.
std::vector<std::string> ListedBlocks(const std::string& path, const std::string& listPath) {
  std::vector<std::string> blocks;
  if (!Shell("metaflac --list '" + path + "' > '" + listPath + "'")) return blocks;
  Bytes text;
  if (!ReadFileBytes(listPath, text)) return blocks;
  std::string all(text.begin(), text.end());
  std::size_t at = 0;
  while ((at = all.find("METADATA block #", at)) != std::string::npos) {
    std::size_t end = all.find("METADATA block #", at + 1);
    std::string block = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? all.size() : end;
    block = block.substr(block.find('\n') + 1);
    if (block.find("type: 0 (STREAMINFO)") != std::string::npos || block.find("type: 3 (SEEKTABLE)") != std::string::npos ||
        block.find("type: 1 (PADDING)") != std::string::npos) {
      continue;
    }
    blocks.push_back(block);
  }
  return blocks;
}

// Raw little-endian samples of `bytes` bytes each as integers.
std::vector<std::int32_t> RawSamples(const Bytes& raw, unsigned bytes) {
  std::vector<std::int32_t> samples;
  for (std::size_t at = 0; at + bytes <= raw.size(); at += bytes) {
    std::uint32_t value = 0;
    for (unsigned i = bytes; i-- > 0;) value = (value << 8) | raw[at + i];
    const unsigned shift = 32 - 8 * bytes;
    samples.push_back(static_cast<std::int32_t>(value << shift) >> shift);
  }
  return samples;
}

bool DecodeWithFlac(const std::string& path, const std::string& rawPath, unsigned bytes, std::vector<std::int32_t>& samples) {
  if (!Shell("flac -s -f -d --force-raw-format --endian=little --sign=signed -o '" + rawPath + "' '" + path + "'")) {
    return false;
  }
  Bytes raw;
  if (!ReadFileBytes(rawPath, raw)) return false;
  samples = RawSamples(raw, bytes);
  return true;
}

// Inserts an APPLICATION block after STREAMINFO (which is never last here).
Bytes WithApplicationBlock(const Bytes& flac) {
  const Bytes body = {'q', 't', 's', 't', 1, 2, 3, 4, 5};
  Bytes block = {2, 0, 0, static_cast<std::uint8_t>(body.size())};
  block.insert(block.end(), body.begin(), body.end());
  Bytes out = flac;
  out.insert(out.begin() + 42, block.begin(), block.end());
  return out;
}

Bytes WithId3Tag(const Bytes& flac) {
  // A version 2.4 tag of 20 bytes (its size in 7-bit bytes), all padding.
  Bytes out(30 + flac.size(), 0);
  const std::uint8_t header[10] = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 20};
  std::memcpy(out.data(), header, sizeof header);
  std::memcpy(out.data() + 30, flac.data(), flac.size());
  return out;
}

class FlacCodecTest : public TempDirTest {
 protected:
  // A WAV of the example at 44100 Hz, a whole number of CD sectors long,
  // and a FLAC file of it written by flac with tags, a picture and a cue
  // sheet (flac adds its seek table and padding).
  bool MakeFlac(unsigned bits, const std::string& flacOptions, const std::string& path) {
    const std::string wav = Path("source.wav");
    const std::string cue = Path("memo.cue");
    const std::string picture = Path("cover.png");
    const std::string cueText = "FILE \"source.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                "  TRACK 02 AUDIO\n    INDEX 01 00:02:00\n";
    return WriteFileBytes(cue, Bytes(cueText.begin(), cueText.end())) &&
           WriteFileBytes(picture, Bytes(300, 0x89)) &&
           Shell(std::string("sox -D -V1 ") + QUOBREL_EXAMPLE_PATH + " -b " + std::to_string(bits) + " " + wav +
               " rate 44100 vol 0.83 trim 0 " + std::to_string(kFrames) + "s") &&
           Shell("flac -s -f " + flacOptions + " --tag=TITLE='Voice memo' --tag=ARTIST=Someone --picture='3|image/png|cover|1x1x24|" +
               picture + "' --cuesheet=" + cue + " -o " + path + " " + wav + " 2>/dev/null");
  }
};

}  // namespace

TEST_F(FlacCodecTest, DecodedAsFlacDecodesAndEncodedWithEveryBlockKept) {
  if (!FlacBuilt()) GTEST_SKIP() << "built without FLAC support";
  if (!HaveFlacTools()) GTEST_SKIP() << "flac, metaflac or sox is not installed";
  struct Case {
    const char* name;
    unsigned bits;
    const char* flacOptions;
    bool application, id3;
  };
  const Case cases[] = {
      {"16-bit", 16, "", true, false},
      {"24-bit", 24, "", true, false},
      {"24-bit at level 8 with an ID3v2 tag", 24, "-8", true, true},
      {"16-bit without seek table or padding", 16, "--no-seektable --no-cued-seekpoints --no-padding", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = Path("source.flac");
    ASSERT_TRUE(MakeFlac(c.bits, c.flacOptions, source));
    Bytes bytes;
    ASSERT_TRUE(ReadFileBytes(source, bytes));
    if (c.application) bytes = WithApplicationBlock(bytes);
    if (c.id3) bytes = WithId3Tag(bytes);
    ASSERT_TRUE(WriteFileBytes(source, bytes));
    ASSERT_TRUE(Shell("flac -s -t " + source)) << "the source made for the test is not valid";

    FlacStream stream;
    std::vector<std::int32_t> samples;
    std::string message;
    ASSERT_EQ(DecodeFlacInterleaved(bytes.data(), bytes.size(), stream, samples, message), kFlacOk) << message;
    EXPECT_EQ(stream.bitsPerSample, c.bits);
    EXPECT_EQ(stream.channels, 2u);
    EXPECT_EQ(stream.sampleRate, 44100u);
    EXPECT_EQ(stream.frames, kFrames);
    EXPECT_EQ(stream.prefix.size(), c.id3 ? 30u : 0u);
    std::vector<unsigned> types;
    for (const FlacBlock& block : stream.blocks) types.push_back(block.type);
    const bool seekTable = std::string(c.flacOptions).find("no-seektable") == std::string::npos;
    for (unsigned type : {kFlacVorbisComment, kFlacPicture, kFlacCueSheet, kFlacApplication, kFlacSeekTable, kFlacPadding}) {
      const bool expected = type == kFlacApplication ? c.application
                            : type == kFlacSeekTable || type == kFlacPadding ? seekTable
                                                                              : true;
      EXPECT_EQ(std::count(types.begin(), types.end(), type), expected ? 1 : 0) << "block type " << type;
    }
    std::vector<std::int32_t> byFlac;
    ASSERT_TRUE(DecodeWithFlac(source, Path("source.raw"), c.bits / 8, byFlac));
    EXPECT_TRUE(samples == byFlac) << "decoded other samples than flac -d";

    // Cleaned: through the sample rule to 16 bits, halved, and back.
    std::vector<std::int32_t> cleaned(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const std::int16_t chain = IntegerTo16(samples[i], c.bits);
      cleaned[i] = IntegerFrom16(static_cast<std::int16_t>(chain / 2), c.bits);
    }
    Bytes written;
    ASSERT_EQ(EncodeFlacInterleaved(stream, cleaned, written, message), kFlacOk) << message;
    const std::string result = Path("cleaned.flac");
    ASSERT_TRUE(WriteFileBytes(result, written));
    EXPECT_TRUE(Shell("flac -s -t " + result)) << "flac -t fails on the written file";
    std::vector<std::int32_t> readBack;
    ASSERT_TRUE(DecodeWithFlac(result, Path("cleaned.raw"), c.bits / 8, readBack));
    EXPECT_TRUE(readBack == cleaned) << "flac -d reads other samples than were encoded";
    EXPECT_EQ(ListedBlocks(result, Path("after.txt")), ListedBlocks(source, Path("before.txt")));

    // Block by block: the same types in the same order; every body but
    // STREAMINFO's and SEEKTABLE's as it was; the audio where it was.
    FlacStream after;
    ASSERT_EQ(ReadFlacMetadata(written.data(), written.size(), after, message), kFlacOk);
    ASSERT_EQ(after.blocks.size(), stream.blocks.size());
    EXPECT_EQ(after.audioOffset, stream.audioOffset);
    EXPECT_EQ(after.prefix, stream.prefix);
    EXPECT_EQ(after.frames, stream.frames);
    EXPECT_EQ(after.bitsPerSample, c.bits);
    for (std::size_t i = 0; i < after.blocks.size(); ++i) {
      SCOPED_TRACE(i);
      const FlacBlock& was = stream.blocks[i];
      const FlacBlock& now = after.blocks[i];
      EXPECT_EQ(now.type, was.type);
      EXPECT_EQ(now.body.size(), was.body.size());
      if (was.type == kFlacStreamInfo) {
        EXPECT_FALSE(std::equal(now.body.end() - 16, now.body.end(), was.body.end() - 16)) << "the MD5 is the old one";
      } else if (was.type == kFlacSeekTable) {
        // Each seek point that is no placeholder names a frame's first byte.
        for (std::size_t at = 0; at + 18 <= now.body.size(); at += 18) {
          std::uint64_t sample = 0, offset = 0;
          for (std::size_t b = 0; b < 8; ++b) sample = (sample << 8) | now.body[at + b];
          for (std::size_t b = 8; b < 16; ++b) offset = (offset << 8) | now.body[at + b];
          if (sample == ~std::uint64_t{0}) continue;
          const std::size_t frame = static_cast<std::size_t>(after.audioOffset + offset);
          ASSERT_LT(frame + 1, written.size());
          EXPECT_EQ(written[frame], 0xFF);
          EXPECT_EQ(written[frame + 1] & 0xFE, 0xF8) << "seek point " << at / 18 << " is not at a frame";
        }
      } else {
        EXPECT_TRUE(now.body == was.body) << "block type " << was.type << " changed";
      }
    }
  }
}

// Other depths by the same rules: the 24-bit stream written at 20 and at 12
// bits, each read back by flac as what was encoded.
TEST_F(FlacCodecTest, OtherDepthsEncodeByTheSameRule) {
  if (!FlacBuilt()) GTEST_SKIP() << "built without FLAC support";
  if (!HaveFlacTools()) GTEST_SKIP() << "flac, metaflac or sox is not installed";
  const std::string source = Path("source.flac");
  ASSERT_TRUE(MakeFlac(24, "", source));
  Bytes bytes;
  ASSERT_TRUE(ReadFileBytes(source, bytes));
  FlacStream stream;
  std::vector<std::int32_t> samples;
  std::string message;
  ASSERT_EQ(DecodeFlacInterleaved(bytes.data(), bytes.size(), stream, samples, message), kFlacOk) << message;
  for (unsigned bits : {20u, 12u}) {
    SCOPED_TRACE(bits);
    FlacStream narrower = stream;
    narrower.bitsPerSample = bits;
    std::vector<std::int32_t> values(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) values[i] = IntegerFrom16(IntegerTo16(samples[i], 24), bits);
    Bytes written;
    ASSERT_EQ(EncodeFlacInterleaved(narrower, values, written, message), kFlacOk) << message;
    ASSERT_TRUE(WriteFileBytes(Path("narrow.flac"), written));
    EXPECT_TRUE(Shell("flac -s -t " + Path("narrow.flac")));
    FlacStream readStream;
    std::vector<std::int32_t> readBack;
    ASSERT_EQ(DecodeFlacInterleaved(written.data(), written.size(), readStream, readBack, message), kFlacOk);
    EXPECT_EQ(readStream.bitsPerSample, bits);
    EXPECT_TRUE(readBack == values);
    // A value outside the depth is not encoded.
    values[7] = 1 << (bits - 1);
    EXPECT_EQ(EncodeFlacInterleaved(narrower, values, written, message), kFlacEncodeFailed);
  }
}

TEST_F(FlacCodecTest, RefusalsSayWhatTheFileIs) {
  if (!FlacBuilt()) GTEST_SKIP() << "built without FLAC support";
  if (!HaveFlacTools()) GTEST_SKIP() << "flac, metaflac or sox is not installed";
  const std::string source = Path("source.flac");
  ASSERT_TRUE(MakeFlac(16, "", source));
  ASSERT_TRUE(Shell("flac -s -f --ogg -o " + Path("memo.oga") + " " + Path("source.wav")));
  Bytes flac, ogg, wav;
  ASSERT_TRUE(ReadFileBytes(source, flac));
  ASSERT_TRUE(ReadFileBytes(Path("memo.oga"), ogg));
  ASSERT_TRUE(ReadFileBytes(Path("source.wav"), wav));
  FlacStream stream;
  std::string message;
  ASSERT_EQ(ReadFlacMetadata(flac.data(), flac.size(), stream, message), kFlacOk);
  Bytes cut(flac.begin(), flac.begin() + static_cast<long>(flac.size() / 2));
  Bytes damaged = flac;
  damaged[static_cast<std::size_t>(stream.audioOffset) + 5000] ^= 0x10;
  Bytes otherMd5 = flac;
  otherMd5[42 - 1] ^= 0x01;  // the MD5's last byte (STREAMINFO's body ends at 42)
  Bytes cutInMetadata(flac.begin(), flac.begin() + 100);
  struct Case {
    const char* name;
    const Bytes* file;
    FlacResult result;
    const char* says;
  };
  const Case cases[] = {
      {"Ogg FLAC", &ogg, kFlacOgg, "an Ogg FLAC file"},
      {"a WAV file", &wav, kFlacNotFlac, "not a FLAC file"},
      {"cut in half", &cut, kFlacBroken, "cannot be decoded"},
      {"a damaged frame", &damaged, kFlacBroken, "cannot be decoded"},
      {"another MD5", &otherMd5, kFlacBroken, "does not match its MD5"},
      {"cut in its metadata", &cutInMetadata, kFlacBroken, "metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int32_t> samples;
    EXPECT_EQ(DecodeFlacInterleaved(c.file->data(), c.file->size(), stream, samples, message), c.result);
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
  }
  EXPECT_TRUE(LooksLikeFlac(flac.data(), flac.size()));
  EXPECT_TRUE(LooksLikeOggFlac(ogg.data(), ogg.size()));
  EXPECT_FALSE(LooksLikeFlac(wav.data(), wav.size()));
}

// A build without libFLAC refuses FLAC, saying so.
TEST(FlacCodec, ABuildWithoutFlacSaysSo) {
  if (FlacBuilt()) GTEST_SKIP() << "built with FLAC support";
  const Bytes flac = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34};
  FlacStream stream;
  std::vector<std::int32_t> samples;
  std::string message;
  EXPECT_EQ(DecodeFlacInterleaved(flac.data(), flac.size(), stream, samples, message), kFlacNotBuilt);
  EXPECT_EQ(message, "FLAC support was not built");
}

namespace {

void PutComment(Bytes& block, const std::string& text) {
  for (int i = 0; i < 4; ++i) block.push_back(static_cast<std::uint8_t>(text.size() >> (8 * i)));
  block.insert(block.end(), text.begin(), text.end());
}

// A Vorbis comment block's body: the vendor string, then the comments,
// counted as `count` says (their number when it is negative).
Bytes CommentBody(const std::vector<std::string>& comments, long long count = -1) {
  Bytes body;
  PutComment(body, "vendor");
  const std::uint32_t counted = count < 0 ? static_cast<std::uint32_t>(comments.size()) : static_cast<std::uint32_t>(count);
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(counted >> (8 * i)));
  for (const std::string& comment : comments) PutComment(body, comment);
  return body;
}

// The comments of a Vorbis comment block's body (which must be whole).
std::vector<std::string> CommentsOf(const Bytes& body) {
  auto length = [&](std::size_t at) {
    return static_cast<std::size_t>(body[at] | body[at + 1] << 8 | body[at + 2] << 16) |
           static_cast<std::size_t>(body[at + 3]) << 24;
  };
  std::size_t at = 4 + length(0);
  const std::size_t count = length(at);
  at += 4;
  std::vector<std::string> comments;
  for (std::size_t i = 0; i < count; ++i) {
    comments.emplace_back(body.begin() + static_cast<long>(at + 4), body.begin() + static_cast<long>(at + 4 + length(at)));
    at += 4 + length(at);
  }
  return comments;
}

}  // namespace

// Marking a stream again replaces its mark comment (whatever the case of
// its name): one mark, the new one, the other comments kept in their order.
// A comment block that cannot take a mark says why, in words.
TEST(FlacMark, MarkedAgainKeepsOneMarkAndTheOtherComments) {
  FlacStream stream;
  stream.blocks.push_back(FlacBlock{kFlacStreamInfo, Bytes(34, 0)});
  stream.blocks.push_back(FlacBlock{kFlacVorbisComment, CommentBody({"TITLE=Memo", "quobrel_mark=00ff", "DATE=2024"})});
  stream.blocks.push_back(FlacBlock{kFlacPadding, Bytes(100, 0)});
  std::uint8_t first[40], second[40], found[40];
  for (std::size_t i = 0; i < sizeof first; ++i) {
    first[i] = static_cast<std::uint8_t>(i);
    second[i] = static_cast<std::uint8_t>(0xF0 - i);
  }
  ASSERT_TRUE(FlacMarkProblem(stream, sizeof first).empty());
  ASSERT_TRUE(SetFlacMark(stream, first, sizeof first));
  ASSERT_TRUE(SetFlacMark(stream, second, sizeof second));
  const std::vector<std::string> comments = CommentsOf(stream.blocks[1].body);
  ASSERT_EQ(comments.size(), 3u);
  EXPECT_EQ(comments[0], "TITLE=Memo");
  EXPECT_EQ(comments[1], "DATE=2024");
  EXPECT_EQ(comments[2].rfind(kFlacMarkField, 0), 0u);
  ASSERT_EQ(FindFlacMark(stream, found, sizeof found), sizeof second);
  EXPECT_EQ(std::memcmp(found, second, sizeof second), 0);

  stream.blocks[1].body = CommentBody({"TITLE=Memo"}, 0xFFFFFFFFll);
  EXPECT_EQ(FlacMarkProblem(stream, sizeof first),
            "whose Vorbis comment block is damaged (it counts 4294967295 comments, more than its 28 bytes hold)");
  EXPECT_FALSE(SetFlacMark(stream, first, sizeof first));
}
