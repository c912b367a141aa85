// SPDX-License-Identifier: MIT
// The AIFF and AIFF-C structure reader: files written by sox from the
// bundled example (AIFF 8/16/24/32-bit, AIFF-C NONE, fl32 and fl64, four
// channels) described as sox wrote them and decoded by the sample rule as
// sox reads them; then small hand-built files for what sox does not write
// (sowt, twos, raw, chunks out of order, odd sizes, SSND offsets, our own
// chunk) and for the refusals and sizes that lie; and the 80-bit rate.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aiff/aiff_layout.h"
#include "samples/channel_pairs.h"
#include "samples/sample_encoding.h"
#include "test_support.h"

#ifndef QUOBREL_EXAMPLE_PATH
#error "QUOBREL_EXAMPLE_PATH must name the bundled example"
#endif

namespace {

// Comm writes this rate by default, and the sox test expects it too: its sox commands never set a
// rate, so the bundled example has to be at 22050 Hz.
constexpr std::uint32_t kRate = 22050;

// Appends the low count bytes of value, highest first, so 0x1234 with count 2 becomes 0x12, 0x34.
// Higher bits are dropped without notice. Testing i before the decrement lets the unsigned counter
// stop after byte 0.
void PutBig(Bytes& bytes, std::uint64_t value, unsigned count) {
  for (unsigned i = count; i-- > 0;) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A whole-number rate as an 80-bit extended number.
Bytes Extended(std::uint32_t rate) {
  // Finds the highest set bit, which becomes the exponent. The rate must not be 0, or the search
  // would run below bit 0 and shift by a negative amount.
  int top = 31;
  while (((rate >> top) & 1u) == 0) --top;
  Bytes bytes;
  // The exponent is stored with a bias of 16383. For 22050 the top bit is 14, so 16397 is written
  // as 0x40 0x0D.
  PutBig(bytes, static_cast<std::uint64_t>(16383 + top), 2);
  // The format stores its leading 1 explicitly, so the top set bit has to land on bit 63. 22050
  // shifted left by 49 starts with the bytes 0xAC 0x44.
  PutBig(bytes, static_cast<std::uint64_t>(rate) << (63 - top), 8);
  return bytes;
}

// Builds a COMM body of 18 bytes: channels, frame count, bits, then the 10-byte rate. A
// compression type adds the AIFF-C fields and makes it 24 bytes. Nothing checks the arguments
// against each other or against the audio, so a case can make them disagree.
Bytes Comm(unsigned channels, std::uint32_t frames, unsigned bits, const char* compression = nullptr,
           std::uint32_t rate = kRate) {
  Bytes body;
  PutBig(body, channels, 2);
  PutBig(body, frames, 4);
  PutBig(body, bits, 2);
  const Bytes extended = Extended(rate);
  body.insert(body.end(), extended.begin(), extended.end());
  if (compression != nullptr) {
    // Copies exactly four characters without a terminator, which is why "raw " needs its trailing
    // space.
    body.insert(body.end(), compression, compression + 4);
    body.push_back(0);  // an empty name, padded to an even length
    body.push_back(0);
  }
  return body;
}

// Puts the two 4-byte header fields before the audio, so audio starts 8 + offset bytes into the
// body. The gap is filled with 0xEE; blockSize is just recorded and moves nothing.
Bytes Ssnd(const Bytes& audio, std::uint32_t offset = 0, std::uint32_t blockSize = 0) {
  Bytes body;
  PutBig(body, offset, 4);
  PutBig(body, blockSize, 4);
  body.insert(body.end(), offset, 0xEE);
  body.insert(body.end(), audio.begin(), audio.end());
  return body;
}

struct Chunk {
  std::string id;
  Bytes body;
  // The size written into the chunk header. It is kept apart from body.size() so that a case can
  // claim more bytes than the body has.
  std::uint64_t declared;
};

// Makes a chunk whose header tells the truth. The pad byte of an odd body is not part of the size.
Chunk Sized(const std::string& id, const Bytes& body) { return Chunk{id, body, body.size()}; }

struct Built {
  Bytes file;
  // Stays 0 when no SSND chunk was added.
  std::uint64_t ssnd = 0;   // SSND's body
};

// Joins the chunks in the given order behind a FORM header. A formSize of 0 means the real size;
// another value is written as it stands, for files whose FORM size lies.
Built BuildAiff(const std::vector<Chunk>& chunks, const char* type = "AIFC", std::uint64_t formSize = 0) {
  Built built;
  built.file = Text("FORM");
  // Holds the place of the FORM size, which is known once all the chunks are in and is filled in
  // at the end.
  PutBig(built.file, 0, 4);
  const Bytes form = Text(type);
  built.file.insert(built.file.end(), form.begin(), form.end());
  for (const Chunk& chunk : chunks) {
    built.file.insert(built.file.end(), chunk.id.begin(), chunk.id.end());
    PutBig(built.file, chunk.declared, 4);
    // Recorded after the id and size are written, so it points at the body and not at the chunk
    // header.
    if (chunk.id == "SSND") built.ssnd = built.file.size();
    built.file.insert(built.file.end(), chunk.body.begin(), chunk.body.end());
    // Chunks start at even offsets. Padding follows the real body length, not the declared one,
    // and the pad byte does count towards the FORM size.
    if (chunk.body.size() % 2 == 1) built.file.push_back(0);
  }
  // The FORM size leaves out its own id and size field, 8 bytes together.
  const std::uint64_t size = formSize != 0 ? formSize : built.file.size() - 8;
  for (unsigned i = 0; i < 4; ++i) built.file[4 + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
  return built;
}

// Expects the read to succeed for refused files as well: a refusal shows in the layout's verdict,
// not in the return value. A failed read is reported, but the layout is still returned.
AiffLayout LayoutOf(const Bytes& file) {
  AiffLayout layout;
  EXPECT_TRUE(ReadAiffLayout(ReaderOverBytes(file.data(), file.size()), layout));
  return layout;
}

// Gives the sox test a temporary directory through Path. The other tests work in memory and use
// plain TEST.
class AiffLayoutTest : public TempDirTest {};

}  // namespace

TEST_F(AiffLayoutTest, FilesWrittenBySoxAreDescribedAndDecodedAsSoxReadsThem) {
  // A nonzero status from the shell means sox could not be run, so the test is skipped rather than
  // failed.
  if (std::system("sox --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
  struct Case {
    const char* name;
    const char* file;
    const char* options;  // before the output file
    const char* effects;  // after it
    bool aifc;
    SampleCoding coding;
    unsigned bytes, channels;
  };
  // The vol effects scale the samples so that they generally need more than 16 bits, which makes
  // the narrowing to 16 bits matter. The remix gives four channels at different gains, so a
  // mixed-up channel shows as a difference.
  const Case cases[] = {
      {"AIFF 16-bit", "made.aiff", "-b 16", "", false, kSampleSigned, 2, 2},
      {"AIFF 24-bit", "made.aiff", "-b 24", "vol 0.71", false, kSampleSigned, 3, 2},
      {"AIFF 8-bit", "made.aiff", "-b 8", "", false, kSampleSigned, 1, 2},
      {"AIFF 32-bit", "made.aiff", "-b 32", "vol 0.93", false, kSampleSigned, 4, 2},
      {"AIFF mono 24-bit", "made.aiff", "-b 24 -c 1", "", false, kSampleSigned, 3, 1},
      {"AIFF-C 16-bit", "made.aifc", "-b 16", "", true, kSampleSigned, 2, 2},
      {"AIFF-C fl32", "made.aifc", "-e floating-point -b 32", "vol 0.61", true, kSampleFloat, 4, 2},
      {"AIFF-C fl64", "made.aifc", "-e floating-point -b 64", "vol 0.61", true, kSampleFloat, 8, 2},
      {"AIFF 4 channels 24-bit", "made.aiff", "-b 24", "remix 1 2v0.7 1v-0.5 2v0.3", false, kSampleSigned, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.file);
    // With -D sox adds no dither. Random low bits would otherwise make an exact comparison
    // impossible.
    const std::string make =
        std::string("sox -D -V1 ") + QUOBREL_EXAMPLE_PATH + " " + c.options + " " + path + " " + c.effects;
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const std::string readBack = "sox -D -V1 " + path + " -t raw -e signed-integer -b 16 -L " + Path("read.raw");
    ASSERT_EQ(std::system(readBack.c_str()), 0);
    Bytes file, read;
    ASSERT_TRUE(ReadFileBytes(path, file));
    ASSERT_TRUE(ReadFileBytes(Path("read.raw"), read));
    const AiffLayout layout = LayoutOf(file);
    // Stops here on a refusal, because the steps below use the audio offset, length and encoding.
    ASSERT_EQ(layout.verdict, kAiffCleanable) << layout.description;
    EXPECT_EQ(layout.aifc, c.aifc);
    EXPECT_EQ(layout.encoding.coding, c.coding);
    EXPECT_EQ(layout.encoding.bytes, c.bytes);
    EXPECT_EQ(layout.encoding.order, kBigEndian);
    ASSERT_EQ(layout.encoding.channels, c.channels);
    EXPECT_EQ(layout.rateHz, kRate);
    EXPECT_TRUE(layout.structureWhole);
    EXPECT_EQ(layout.appendOffset, file.size());
    const std::uint64_t frames = layout.audioLength / FrameBytes(layout.encoding);
    EXPECT_EQ(frames, layout.frameCount);
    // sox's output is interleaved 16-bit samples, 2 bytes per channel per frame. The size must
    // match before the loop below indexes into it.
    ASSERT_EQ(read.size(), frames * 2 * c.channels);
    for (const ChannelPair& pair : PlanChannelPairs(c.channels)) {
      SCOPED_TRACE(pair.left);
      // A decoded pair takes 4 bytes a frame: the left 16-bit sample, then the right.
      Bytes image(static_cast<std::size_t>(frames * 4));
      DecodePair(layout.encoding, file.data() + layout.audioOffset, frames, pair, image.data());
      std::size_t differences = 0;
      for (std::size_t i = 0; i < static_cast<std::size_t>(frames); ++i) {
        // Start of frame i in sox's output. With 4 channels, frame 10 starts at byte 80 and its
        // channel 3 at byte 86.
        const std::size_t at = static_cast<std::size_t>(i * 2 * c.channels);
        // Counts mismatches, so a wrong decode gives one failure with a total instead of one for
        // each sample.
        differences += std::memcmp(&image[4 * i], &read[at + 2 * pair.left], 2) != 0;
        differences += std::memcmp(&image[4 * i + 2], &read[at + 2 * pair.right], 2) != 0;
      }
      EXPECT_EQ(differences, 0u);
    }
  }
}

// What sox does not write: the other compression types, chunks in another
// order, odd sizes, an SSND offset, our own chunk; then refusals and sizes
// that lie.
TEST(AiffLayout, HandBuiltFiles) {
  Bytes audio;
  for (int i = 0; i < 400; ++i) PutBig(audio, static_cast<std::uint64_t>(i * 97) & 0xFFFF, 2);  // 200 stereo frames
  // The four-character signature, not the APPL id alone, marks a chunk as ours. With 32 more bytes
  // the body is 36 bytes long.
  Bytes appl = Text("qbrl");
  appl.insert(appl.end(), 32, 0x42);
  Bytes otherAppl = Text("abcd");
  otherAppl.push_back(1);
  const Chunk name = Sized("NAME", Text("memo"));
  const Chunk odd = Sized("ANNO", Text("odd"));  // 3 bytes and a pad byte
  Built cutShort = BuildAiff({Sized("COMM", Comm(2, 200, 16, "NONE")), Sized("SSND", Ssnd(audio))});
  // Takes the last 10 bytes of audio while FORM and SSND still claim them. Of the 790 bytes left,
  // 788 make whole 4-byte frames.
  cutShort.file.resize(cutShort.file.size() - 10);
  // All the audio is there, but SSND claims far more than the file holds.
  Built streaming = BuildAiff({Sized("COMM", Comm(2, 200, 16, "NONE")), Chunk{"SSND", Ssnd(audio), 0x7FFFFFF0}});
  struct Case {
    const char* name;
    Built built;
    AiffVerdict verdict;
    AiffProblem problem;
    SampleCoding coding;
    unsigned bytes;
    SampleByteOrder order;
    // 8 for SSND's own two fields plus its offset: 12 in the case with offset 4.
    std::uint64_t audioShift;  // from SSND's body to the audio
    std::uint64_t audioLength;
    bool whole, own;
  };
  // The expected length is what COMM's frames need, cut to what is there: 150 frames of 4 bytes
  // give 600 of the 800, and 266 frames of 3 bytes (20 bits rounded up) give 798. In refused cases
  // the values from coding to audioLength are placeholders that the loop never compares.
  const Case cases[] = {
      {"sowt after its audio, odd chunk, offset 4, block size 8",
       BuildAiff({Sized("FVER", Bytes(4, 0)), odd, Sized("SSND", Ssnd(audio, 4, 8)), Sized("COMM", Comm(2, 200, 16, "sowt"))}),
       kAiffCleanable, kAiffNoProblem, kSampleSigned, 2, kLittleEndian, 12, 800, true, false},
      {"twos 8-bit mono", BuildAiff({Sized("COMM", Comm(1, 800, 8, "twos")), name, Sized("SSND", Ssnd(audio))}),
       kAiffCleanable, kAiffNoProblem, kSampleSigned, 1, kBigEndian, 8, 800, true, false},
      {"raw 8-bit", BuildAiff({Sized("COMM", Comm(2, 400, 8, "raw ")), Sized("SSND", Ssnd(audio))}), kAiffCleanable,
       kAiffNoProblem, kSampleUnsigned, 1, kBigEndian, 8, 800, true, false},
      {"AIFF 20-bit in 3 bytes", BuildAiff({Sized("COMM", Comm(1, 266, 20)), Sized("SSND", Ssnd(audio))}, "AIFF"),
       kAiffCleanable, kAiffNoProblem, kSampleSigned, 3, kBigEndian, 8, 798, true, false},
      {"our own chunk", BuildAiff({Sized("COMM", Comm(2, 200, 16)), Sized("SSND", Ssnd(audio)), Sized("APPL", appl)}, "AIFF"),
       kAiffCleanable, kAiffNoProblem, kSampleSigned, 2, kBigEndian, 8, 800, true, true},
      {"another application's chunk",
       BuildAiff({Sized("COMM", Comm(2, 200, 16)), Sized("APPL", otherAppl), Sized("SSND", Ssnd(audio))}, "AIFF"),
       kAiffCleanable, kAiffNoProblem, kSampleSigned, 2, kBigEndian, 8, 800, true, false},
      {"COMM counts fewer frames than SSND holds",
       BuildAiff({Sized("COMM", Comm(2, 150, 16)), Sized("SSND", Ssnd(audio))}, "AIFF"), kAiffCleanable,
       kAiffNoProblem, kSampleSigned, 2, kBigEndian, 8, 600, true, false},
      {"FORM size past the end",
       BuildAiff({Sized("COMM", Comm(2, 200, 16)), Sized("SSND", Ssnd(audio))}, "AIFF", 0x10000), kAiffCleanable,
       kAiffNoProblem, kSampleSigned, 2, kBigEndian, 8, 800, false, false},
      {"cut short", cutShort, kAiffCleanable, kAiffNoProblem, kSampleSigned, 2, kBigEndian, 8, 788, false, false},
      {"SSND size past the end", streaming, kAiffCleanable, kAiffNoProblem, kSampleSigned, 2, kBigEndian, 8, 800,
       false, false},
      {"ima4", BuildAiff({Sized("COMM", Comm(2, 200, 16, "ima4")), Sized("SSND", Ssnd(audio))}), kAiffUnsupported,
       kAiffCompressed, kSampleSigned, 0, kBigEndian, 0, 0, true, false},
      {"A-law", BuildAiff({Sized("COMM", Comm(2, 200, 16, "alaw")), Sized("SSND", Ssnd(audio))}), kAiffUnsupported,
       kAiffCompressed, kSampleSigned, 0, kBigEndian, 0, 0, true, false},
      {"12-bit", BuildAiff({Sized("COMM", Comm(2, 200, 12)), Sized("SSND", Ssnd(audio))}, "AIFF"), kAiffUnsupported,
       kAiffSampleFormat, kSampleSigned, 0, kBigEndian, 0, 0, true, false},
      {"no COMM", BuildAiff({Sized("SSND", Ssnd(audio))}, "AIFF"), kAiffUnsupported, kAiffNoAudio, kSampleSigned, 0,
       kBigEndian, 0, 0, true, false},
      {"no sample frames", BuildAiff({Sized("COMM", Comm(2, 0, 16))}, "AIFF"), kAiffUnsupported, kAiffNoAudio,
       kSampleSigned, 0, kBigEndian, 0, 0, true, false},
      {"short COMM", BuildAiff({Sized("COMM", Bytes(10, 1)), Sized("SSND", Ssnd(audio))}, "AIFF"), kAiffUnsupported,
       kAiffBrokenHeader, kSampleSigned, 0, kBigEndian, 0, 0, true, false},
      {"SSND offset past its audio", BuildAiff({Sized("COMM", Comm(2, 200, 16)), Sized("SSND", [&] {
                                                 Bytes body = Ssnd(audio);
                                                 // Turns the offset into 0x7F000000, far beyond the
                                                 // 808-byte body. The chunk size stays true, so the
                                                 // structure still counts as whole.
                                                 body[0] = 0x7F;
                                                 return body;
                                               }())},
                                               "AIFF"),
       kAiffUnsupported, kAiffBrokenHeader, kSampleSigned, 0, kBigEndian, 0, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes& file = c.built.file;
    const AiffLayout layout = LayoutOf(file);
    EXPECT_EQ(layout.verdict, c.verdict) << layout.description;
    EXPECT_EQ(layout.problem, c.problem);
    EXPECT_EQ(layout.structureWhole, c.whole);
    // Where the structure is not whole there is no place to append, and the offset stays 0.
    EXPECT_EQ(layout.appendOffset, c.whole ? file.size() : 0u);
    EXPECT_EQ(layout.ownChunk, c.own);
    if (c.own) {
      // The offset points at the chunk's header: 8 bytes of id and size plus the 36-byte body, at
      // the very end of the file.
      EXPECT_EQ(layout.ownChunkOffset, file.size() - 44);
      EXPECT_EQ(layout.ownChunkSize, 36u);
    }
    if (c.verdict != kAiffCleanable) {
      EXPECT_NE(AiffRefusalText(layout).find(layout.description), std::string::npos);
      continue;
    }
    EXPECT_TRUE(AiffRefusalText(layout).empty());
    EXPECT_EQ(layout.encoding.coding, c.coding);
    EXPECT_EQ(layout.encoding.bytes, c.bytes);
    EXPECT_EQ(layout.encoding.order, c.order);
    EXPECT_EQ(layout.rateHz, kRate);
    EXPECT_EQ(layout.audioOffset, c.built.ssnd + c.audioShift);
    EXPECT_EQ(layout.audioLength, c.audioLength);
    // Must hold for the cut and oversized files too, since a caller reads the audio from this
    // range.
    EXPECT_LE(layout.audioOffset + layout.audioLength, file.size());
  }
}

TEST(AiffLayout, DescriptionsAndRefusals) {
  const Bytes audio(800, 0);
  struct Case {
    Bytes file;
    const char* says;
  };
  // Only the wording is compared here, not the verdict. The 6-channel case asks for 60 frames of
  // 18 bytes, 1080 in all, from 800 bytes of audio, and the description must still start the same
  // way.
  const Case cases[] = {
      {BuildAiff({Sized("COMM", Comm(2, 200, 16, "sowt")), Sized("SSND", Ssnd(audio))}).file,
       "an AIFF-C file with 16-bit PCM samples, little-endian (stereo, 22050 Hz)"},
      {BuildAiff({Sized("COMM", Comm(6, 60, 24)), Sized("SSND", Ssnd(audio))}, "AIFF").file,
       "an AIFF file with 24-bit PCM samples (6 channels, 22050 Hz)"},
      {BuildAiff({Sized("COMM", Comm(1, 200, 32, "fl32")), Sized("SSND", Ssnd(audio))}).file,
       "an AIFF-C file with 32-bit float samples (mono, 22050 Hz)"},
      {BuildAiff({Sized("COMM", Comm(2, 200, 16, "ima4")), Sized("SSND", Ssnd(audio))}).file,
       "an AIFF-C file holding compressed audio (ima4) (stereo, 22050 Hz); compressed audio needs decoding into a "
       "new file first"},
      {Text("RIFF....WAVEfmt "), "not an AIFF file (no FORM AIFF header)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const AiffLayout layout = LayoutOf(c.file);
    const std::string text = layout.verdict == kAiffCleanable ? layout.description : AiffRefusalText(layout);
    // rfind from position 0 can match only at the start, so this is a prefix test; more text may
    // follow.
    EXPECT_EQ(text.rfind(c.says, 0), 0u) << text;
  }
}

TEST(AiffLayout, TheRateIsAn80BitExtendedNumber) {
  // 1 is the edge case: its top bit is bit 0, so the exponent is the bare bias. Whole numbers of
  // this size are exact in a double, so plain equality is right.
  for (std::uint32_t rate : {8000u, 11025u, 22050u, 44100u, 48000u, 96000u, 192000u, 1u}) {
    SCOPED_TRACE(rate);
    EXPECT_EQ(ReadExtended80(Extended(rate).data()), static_cast<double>(rate));
  }
  // Exponent 0x400E means 2 to the 15th, so the first 16 mantissa bits, 0xAC44, are the whole part
  // 44100, and the next bit, 0x80, is one half.
  const std::uint8_t fraction[10] = {0x40, 0x0E, 0xAC, 0x44, 0x80, 0, 0, 0, 0, 0};  // 44100.5
  EXPECT_EQ(ReadExtended80(fraction), 44100.5);
  // The same exponent and mantissa as 44100, with the sign bit set in the first byte.
  const std::uint8_t negative[10] = {0xC0, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
  const std::uint8_t zero[10] = {};
  // An exponent of all ones marks infinity. Like zero and negative numbers, it is no usable rate
  // and must read as 0.0.
  const std::uint8_t infinity[10] = {0x7F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(ReadExtended80(negative), 0.0);
  EXPECT_EQ(ReadExtended80(zero), 0.0);
  EXPECT_EQ(ReadExtended80(infinity), 0.0);
}
