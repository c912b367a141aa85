// SPDX-License-Identifier: MIT
// The conversion rule between the file encodings and the chain's 16 bits:
// the boundary values of every encoding (largest, smallest, the ties either
// side of zero, NaN, infinities) in one table each way; every 16-bit value
// through every encoding and back; every code of the 8-bit encodings; G.711
// against sox's coder over every value; and the channel pairs of interleaved
// frames, whose other channels' bytes must stay as they are.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "samples/channel_pairs.h"
#include "samples/sample_encoding.h"
#include "test_support.h"

namespace {

// The defaults describe one little-endian channel. One-byte encodings leave the order at its
// default, and the single-sample tests leave the channel count at 1; the interleaved test further
// down passes 5.
SampleEncoding Encoding(SampleCoding coding, unsigned bytes, SampleByteOrder order = kLittleEndian,
                        unsigned channels = 1) {
  SampleEncoding encoding;
  encoding.coding = coding;
  encoding.bytes = bytes;
  encoding.order = order;
  encoding.channels = channels;
  return encoding;
}

// Copies the bit pattern with memcpy, since reading a float through an integer pointer is
// undefined behaviour. The shifts then put the lowest byte first whatever the host's byte order:
// -1.0f is 0xBF800000 and gives 00 00 80 BF.
Bytes FloatBytes(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits >> 16),
          static_cast<std::uint8_t>(bits >> 24)};
}

// The same for a 64-bit pattern: 1.0 is 0x3FF0000000000000 and gives six bytes of 00, then F0 3F.
// The bits have to be held in 64 bits, because the last shift is by 56.
Bytes DoubleBytes(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  Bytes bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return bytes;
}

// Turns the little-endian bytes of one sample into its big-endian form. It fits a single sample
// only: on several samples it would reverse their sequence too.
Bytes Reversed(Bytes bytes) { return Bytes(bytes.rbegin(), bytes.rend()); }

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInfinity = std::numeric_limits<double>::infinity();

// One row of either table. When decoding, stored is the input and chain the expected result; when
// encoding, chain is the input and stored the expected bytes. A row need not hold both ways:
// 24-bit FF FF 7F reads as 32767, but 32767 is written as 00 FF 7F.
struct Boundary {
  const char* name;
  SampleEncoding encoding;
  Bytes stored;
  std::int16_t chain;
};

}  // namespace

TEST(SampleEncoding, BoundaryValuesTo16Bits) {
  const SampleEncoding s24 = Encoding(kSampleSigned, 3);
  const SampleEncoding s32 = Encoding(kSampleSigned, 4);
  const SampleEncoding f32 = Encoding(kSampleFloat, 4);
  const SampleEncoding f64 = Encoding(kSampleFloat, 8);
  // Half of one 16-bit step, with 1.0 counted as 32768 steps. It is a power of two (2 to the -16),
  // so it and three times it are exact in float as well as double, and the casts below land on the
  // tie itself.
  const double tie = 0.5 / 32768;
  // The expected integers follow floor((v + half) / step), held to 32767 at the top. For 24 bits
  // the step is 256: -128 gives floor(0 / 256) = 0, -129 gives floor(-1 / 256) = -1, and 8388607
  // gives 32768, which saturates. Float follows the same rule, so 1.5 steps become 2 and -1.5
  // become -1. An 8-bit code is only scaled: unsigned 0xFF is (255 - 128) * 256 = 32512, so full
  // scale is not reached. A-law has no code for zero; its smallest values are 8 and -8.
  const Boundary cases[] = {
      {"16-bit largest", Encoding(kSampleSigned, 2), {0xFF, 0x7F}, 32767},
      {"16-bit big-endian smallest", Encoding(kSampleSigned, 2, kBigEndian), {0x80, 0x00}, -32768},
      {"24-bit largest saturates", s24, {0xFF, 0xFF, 0x7F}, 32767},
      {"24-bit smallest", s24, {0x00, 0x00, 0x80}, -32768},
      {"24-bit +128 ties upward", s24, {0x80, 0x00, 0x00}, 1},
      {"24-bit -128 ties upward", s24, {0x80, 0xFF, 0xFF}, 0},
      {"24-bit +127", s24, {0x7F, 0x00, 0x00}, 0},
      {"24-bit -129", s24, {0x7F, 0xFF, 0xFF}, -1},
      {"24-bit big-endian largest", Encoding(kSampleSigned, 3, kBigEndian), {0x7F, 0xFF, 0xFF}, 32767},
      {"24-bit big-endian -256", Encoding(kSampleSigned, 3, kBigEndian), {0xFF, 0xFF, 0x00}, -1},
      {"32-bit largest saturates", s32, {0xFF, 0xFF, 0xFF, 0x7F}, 32767},
      {"32-bit smallest", s32, {0x00, 0x00, 0x00, 0x80}, -32768},
      {"32-bit +32768 ties upward", s32, {0x00, 0x80, 0x00, 0x00}, 1},
      {"32-bit -32768 ties upward", s32, {0x00, 0x80, 0xFF, 0xFF}, 0},
      {"32-bit -32769", s32, {0xFF, 0x7F, 0xFF, 0xFF}, -1},
      {"32-bit big-endian smallest", Encoding(kSampleSigned, 4, kBigEndian), {0x80, 0x00, 0x00, 0x00}, -32768},
      {"float +1.0 saturates", f32, FloatBytes(1.0f), 32767},
      {"float -1.0", f32, FloatBytes(-1.0f), -32768},
      {"float largest below 1", f32, FloatBytes(32767.0f / 32768), 32767},
      {"float +tie", f32, FloatBytes(static_cast<float>(tie)), 1},
      {"float -tie", f32, FloatBytes(static_cast<float>(-tie)), 0},
      {"float 1.5 steps", f32, FloatBytes(static_cast<float>(3 * tie)), 2},
      {"float -1.5 steps", f32, FloatBytes(static_cast<float>(-3 * tie)), -1},
      {"float just below the tie", f32, FloatBytes(std::nextafter(static_cast<float>(tie), 0.0f)), 0},
      {"float -0", f32, FloatBytes(-0.0f), 0},
      {"float largest", f32, FloatBytes(std::numeric_limits<float>::max()), 32767},
      {"float lowest", f32, FloatBytes(std::numeric_limits<float>::lowest()), -32768},
      {"float NaN", f32, FloatBytes(std::numeric_limits<float>::quiet_NaN()), 0},
      {"float +infinity", f32, FloatBytes(std::numeric_limits<float>::infinity()), 32767},
      {"float -infinity", f32, FloatBytes(-std::numeric_limits<float>::infinity()), -32768},
      {"float big-endian -0.5", Encoding(kSampleFloat, 4, kBigEndian), Reversed(FloatBytes(-0.5f)), -16384},
      {"double +1.0 saturates", f64, DoubleBytes(1.0), 32767},
      {"double -1.0", f64, DoubleBytes(-1.0), -32768},
      {"double +tie", f64, DoubleBytes(tie), 1},
      {"double -tie", f64, DoubleBytes(-tie), 0},
      {"double just above the -tie", f64, DoubleBytes(std::nextafter(-tie, 0.0)), 0},
      {"double just below the -tie", f64, DoubleBytes(std::nextafter(-tie, -1.0)), -1},
      {"double NaN", f64, DoubleBytes(kNan), 0},
      {"double +infinity", f64, DoubleBytes(kInfinity), 32767},
      {"double -infinity", f64, DoubleBytes(-kInfinity), -32768},
      {"double big-endian 0.25", Encoding(kSampleFloat, 8, kBigEndian), Reversed(DoubleBytes(0.25)), 8192},
      {"8-bit unsigned smallest", Encoding(kSampleUnsigned, 1), {0x00}, -32768},
      {"8-bit unsigned largest", Encoding(kSampleUnsigned, 1), {0xFF}, 32512},
      {"8-bit unsigned middle", Encoding(kSampleUnsigned, 1), {0x80}, 0},
      {"8-bit signed smallest", Encoding(kSampleSigned, 1), {0x80}, -32768},
      {"8-bit signed largest", Encoding(kSampleSigned, 1), {0x7F}, 32512},
      {"A-law smallest positive", Encoding(kSampleALaw, 1), {0xD5}, 8},
      {"A-law smallest negative", Encoding(kSampleALaw, 1), {0x55}, -8},
      {"A-law largest", Encoding(kSampleALaw, 1), {0xAA}, 32256},
      {"A-law smallest", Encoding(kSampleALaw, 1), {0x2A}, -32256},
      {"mu-law zero", Encoding(kSampleMuLaw, 1), {0xFF}, 0},
      {"mu-law negative zero", Encoding(kSampleMuLaw, 1), {0x7F}, 0},
      {"mu-law largest", Encoding(kSampleMuLaw, 1), {0x80}, 32124},
      {"mu-law smallest", Encoding(kSampleMuLaw, 1), {0x00}, -32124},
  };
  for (const Boundary& c : cases) {
    SCOPED_TRACE(c.name);
    // DecodeSample gets a bare pointer and takes the length from the encoding, so a row with too
    // few bytes would be read past its end. ASSERT leaves the test before that can happen.
    ASSERT_EQ(c.stored.size(), c.encoding.bytes);
    EXPECT_EQ(DecodeSample(c.encoding, c.stored.data()), c.chain);
  }
}

TEST(SampleEncoding, BoundaryValuesBackFrom16Bits) {
  const SampleEncoding u8 = Encoding(kSampleUnsigned, 1);
  const SampleEncoding s8 = Encoding(kSampleSigned, 1);
  // Wider encodings hold the 16 bits at the top with zeros below. For 8 bits the code is floor((v
  // + 128) / 256), held to 127, plus 128 if unsigned: 127 gives 0 and so 0x80, 128 gives 1 and so
  // 0x81, -129 gives -1 and so 0x7F, while 32767 would give 128 and saturates to 0xFF.
  const Boundary cases[] = {
      {"24-bit largest", Encoding(kSampleSigned, 3), {0x00, 0xFF, 0x7F}, 32767},
      {"24-bit smallest", Encoding(kSampleSigned, 3), {0x00, 0x00, 0x80}, -32768},
      {"24-bit big-endian -1", Encoding(kSampleSigned, 3, kBigEndian), {0xFF, 0xFF, 0x00}, -1},
      {"32-bit largest", Encoding(kSampleSigned, 4), {0x00, 0x00, 0xFF, 0x7F}, 32767},
      {"32-bit big-endian smallest", Encoding(kSampleSigned, 4, kBigEndian), {0x80, 0x00, 0x00, 0x00}, -32768},
      {"float smallest is -1.0", Encoding(kSampleFloat, 4), FloatBytes(-1.0f), -32768},
      {"float largest", Encoding(kSampleFloat, 4), FloatBytes(32767.0f / 32768), 32767},
      {"float big-endian 1", Encoding(kSampleFloat, 4, kBigEndian), Reversed(FloatBytes(1.0f / 32768)), 1},
      {"double smallest is -1.0", Encoding(kSampleFloat, 8), DoubleBytes(-1.0), -32768},
      {"double big-endian largest", Encoding(kSampleFloat, 8, kBigEndian), Reversed(DoubleBytes(32767.0 / 32768)),
       32767},
      {"8-bit unsigned largest saturates", u8, {0xFF}, 32767},
      {"8-bit unsigned smallest", u8, {0x00}, -32768},
      {"8-bit unsigned +127 rounds down", u8, {0x80}, 127},
      {"8-bit unsigned +128 ties upward", u8, {0x81}, 128},
      {"8-bit unsigned -128 ties upward", u8, {0x80}, -128},
      {"8-bit unsigned -129", u8, {0x7F}, -129},
      {"8-bit signed largest saturates", s8, {0x7F}, 32767},
      {"8-bit signed -384 ties upward", s8, {0xFF}, -384},
      {"A-law zero", Encoding(kSampleALaw, 1), {0xD5}, 0},
      {"A-law -1", Encoding(kSampleALaw, 1), {0x55}, -1},
      {"A-law largest", Encoding(kSampleALaw, 1), {0xAA}, 32767},
      {"A-law smallest", Encoding(kSampleALaw, 1), {0x2A}, -32768},
      {"mu-law zero", Encoding(kSampleMuLaw, 1), {0xFF}, 0},
      {"mu-law largest", Encoding(kSampleMuLaw, 1), {0x80}, 32767},
      {"mu-law smallest", Encoding(kSampleMuLaw, 1), {0x00}, -32768},
  };
  for (const Boundary& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer has exactly the encoding's size and starts as 0xEE, a byte found in none of the
    // expected rows, so a byte that EncodeSample leaves unwritten shows up in the comparison.
    Bytes stored(c.encoding.bytes, 0xEE);
    EncodeSample(c.encoding, c.chain, stored.data());
    EXPECT_EQ(stored, c.stored);
  }
}

// 16, 24, 32-bit and float hold every 16-bit value: it comes back as it
// was. 8-bit, A-law and mu-law hold fewer: a value comes back as a code's
// value (encoding that again gives the same code), 8-bit within half a
// step; and every code survives the way through 16 bits (mu-law's two
// zeros become one).
TEST(SampleEncoding, EveryValueThroughEveryEncodingAndBack) {
  struct Case {
    const char* name;
    SampleEncoding encoding;
    // Chooses the check: true demands the very same value back, false demands a stable code and,
    // for 8 bits, a bounded error.
    bool keepsEvery16BitValue;
  };
  const Case cases[] = {
      {"16-bit", Encoding(kSampleSigned, 2), true},
      {"16-bit big-endian", Encoding(kSampleSigned, 2, kBigEndian), true},
      {"24-bit", Encoding(kSampleSigned, 3), true},
      {"24-bit big-endian", Encoding(kSampleSigned, 3, kBigEndian), true},
      {"32-bit", Encoding(kSampleSigned, 4), true},
      {"32-bit big-endian", Encoding(kSampleSigned, 4, kBigEndian), true},
      {"float", Encoding(kSampleFloat, 4), true},
      {"float big-endian", Encoding(kSampleFloat, 4, kBigEndian), true},
      {"double", Encoding(kSampleFloat, 8), true},
      {"double big-endian", Encoding(kSampleFloat, 8, kBigEndian), true},
      {"8-bit unsigned", Encoding(kSampleUnsigned, 1), false},
      {"8-bit signed", Encoding(kSampleSigned, 1), false},
      {"A-law", Encoding(kSampleALaw, 1), false},
      {"mu-law", Encoding(kSampleMuLaw, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted afresh for each encoding. The loop over the values ends once five failures are
    // reached, so a broken encoding does not print thousands of lines.
    int failures = 0;
    // The counter is wider than the sample on purpose: a 16-bit one could never exceed 32767, and
    // the loop would not end.
    for (std::int32_t value = -32768; value <= 32767 && failures < 5; ++value) {
      const std::int16_t sample = static_cast<std::int16_t>(value);
      // Eight bytes hold the widest encoding in the table, the double.
      std::uint8_t stored[8], again[8];
      EncodeSample(c.encoding, sample, stored);
      const std::int16_t back = DecodeSample(c.encoding, stored);
      if (c.keepsEvery16BitValue) {
        if (back != sample) {
          ++failures;
          ADD_FAILURE() << value << " came back as " << back;
        }
        continue;
      }
      // A decoded value must lie where its own code is chosen again. With 8-bit signed, 300 is
      // stored as 1, comes back as 256, and 256 is stored as 1 again.
      EncodeSample(c.encoding, back, again);
      if (std::memcmp(stored, again, c.encoding.bytes) != 0) {
        ++failures;
        ADD_FAILURE() << value << ": unstable code";
      }
      // Only the 8-bit encodings have an even step of 256, hence the bound of 128; the steps of
      // A-law and mu-law grow with the level. The top values are left out because the code
      // saturates at 32512: 32767 comes back 255 lower.
      if (c.encoding.coding != kSampleALaw && c.encoding.coding != kSampleMuLaw &&
          std::abs(back - value) > 128 && value < 32640) {
        ++failures;
        ADD_FAILURE() << value << " came back as " << back;
      }
    }
    // The code loop below is for one-byte encodings, with 256 codes to try. Wider integer and
    // float encodings hold more than 16 bits can carry, so their codes would not all survive; for
    // the 16-bit ones the value loop has already met every code.
    if (c.encoding.bytes != 1) continue;
    for (unsigned code = 0; code < 256; ++code) {
      const std::uint8_t stored = static_cast<std::uint8_t>(code);
      std::uint8_t again = 0;
      EncodeSample(c.encoding, DecodeSample(c.encoding, &stored), &again);
      // Both 0x7F and 0xFF decode to 0 in mu-law, and 0 is encoded as 0xFF, so 0x7F is the one
      // code that cannot come back as itself.
      const bool negativeZero = c.encoding.coding == kSampleMuLaw && code == 0x7F;
      EXPECT_EQ(again, negativeZero ? 0xFF : code) << "code " << code;
    }
  }
}

// G.711 as sox codes it: every code expanded, every 16-bit value
// compressed. sox first rounds a value to the coder's 13 (A-law) or 14
// (mu-law) bits, where the ITU's reference coder, ours, truncates: so sox's
// code for v is ours for v + 4 (A-law) or v + 2 (mu-law).
TEST(SampleEncoding, G711AgreesWithSoxOnEveryValue) {
  // Any nonzero status, including that of a shell that finds no sox, skips the comparison instead
  // of failing it.
  if (std::system("sox --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
  const std::string folder = testing::TempDir();
  Bytes linear;
  // Written in ascending order, low byte first, so the code sox produces at index i belongs to the
  // value i - 32768.
  for (std::int32_t value = -32768; value <= 32767; ++value) {
    linear.push_back(static_cast<std::uint8_t>(value & 0xFF));
    linear.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  }
  Bytes codes;
  for (unsigned code = 0; code < 256; ++code) codes.push_back(static_cast<std::uint8_t>(code));
  ASSERT_TRUE(WriteFileBytes(folder + "/linear.raw", linear));
  ASSERT_TRUE(WriteFileBytes(folder + "/codes.raw", codes));
  struct Law {
    const char* sox;
    SampleCoding coding;
    // Half the coder's step in 16-bit units: 13 bits drop the lowest three, a step of 8, and 14
    // bits drop the lowest two, a step of 4. Adding half a step before truncating equals rounding.
    std::int32_t soxRounding;
  };
  for (const Law& law : {Law{"a-law", kSampleALaw, 4}, Law{"u-law", kSampleMuLaw, 2}}) {
    SCOPED_TRACE(law.sox);
    const std::string raw16 = " -t raw -r 8000 -c 1 -e signed-integer -b 16 ";
    const std::string raw8 = std::string(" -t raw -r 8000 -c 1 -e ") + law.sox + " -b 8 ";
    // -D turns off dither, whose random noise would change the codes, and -V1 keeps warnings
    // quiet. Both sides name the same rate and channel count, so sox converts nothing but the
    // encoding.
    const std::string compress = "sox -D -V1" + raw16 + folder + "/linear.raw" + raw8 + folder + "/compressed.raw";
    const std::string expand = "sox -D" + raw8 + folder + "/codes.raw" + raw16 + folder + "/expanded.raw";
    ASSERT_EQ(std::system(compress.c_str()), 0);
    ASSERT_EQ(std::system(expand.c_str()), 0);
    Bytes compressed, expanded;
    ASSERT_TRUE(ReadFileBytes(folder + "/compressed.raw", compressed));
    ASSERT_TRUE(ReadFileBytes(folder + "/expanded.raw", expanded));
    // One code for each of the 65536 values, and two bytes for each of the 256 codes. The loops
    // below index by these sizes without further checks.
    ASSERT_EQ(compressed.size(), 65536u);
    ASSERT_EQ(expanded.size(), 512u);
    const SampleEncoding encoding = Encoding(law.coding, 1);
    int failures = 0;
    for (std::size_t i = 0; i < 65536 && failures < 5; ++i) {
      std::uint8_t code = 0;
      // The sum is formed in 32 bits and capped before the cast: for A-law, 32767 + 4 = 32771
      // would otherwise wrap to -32765 and get a code of the wrong sign.
      const std::int32_t value = std::min<std::int32_t>(static_cast<std::int32_t>(i) - 32768 + law.soxRounding, 32767);
      EncodeSample(encoding, static_cast<std::int16_t>(value), &code);
      if (code != compressed[i]) {
          ++failures;
          ADD_FAILURE() << "value " << static_cast<int>(i) - 32768;
        }
    }
    for (unsigned code = 0; code < 256; ++code) {
      const std::uint8_t stored = static_cast<std::uint8_t>(code);
      // Joins low and high byte as an int from 0 to 65535; the cast restores the sign. Bytes 00 82
      // make 33280, which becomes -32256. No rounding offset is needed in this direction.
      const std::int16_t soxValue = static_cast<std::int16_t>(expanded[2 * code] | (expanded[2 * code + 1] << 8));
      EXPECT_EQ(DecodeSample(encoding, &stored), soxValue) << "code " << code;
    }
  }
}

TEST(ChannelPairs, PairsInOrderAndAnOddLastChannelAlone) {
  struct Case {
    unsigned channels;
    // Expected channel indices, pair by pair; both lists of a row have the same length. A mono
    // pair names its channel twice, so five channels end with left 4 and right 4.
    std::vector<unsigned> lefts, rights;
    bool lastMono;
  };
  const Case cases[] = {
      {0, {}, {}, false},           {1, {0}, {0}, true},
      {2, {0}, {1}, false},         {4, {0, 2}, {1, 3}, false},
      {5, {0, 2, 4}, {1, 3, 4}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    const std::vector<ChannelPair> pairs = PlanChannelPairs(c.channels);
    // Must hold before the loop, which uses the index of a pair in the expected lists as well.
    ASSERT_EQ(pairs.size(), c.lefts.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      EXPECT_EQ(pairs[i].left, c.lefts[i]);
      EXPECT_EQ(pairs[i].right, c.rights[i]);
      // Only the last pair can be mono, and only in rows with an odd number of channels.
      EXPECT_EQ(pairs[i].mono, c.lastMono && i + 1 == pairs.size());
    }
  }
}

// Five channels of big-endian 24-bit frames: each pair read into stereo
// 16-bit frames (the last, mono, doubled) and written back changes only its
// own channels' bytes.
TEST(ChannelPairs, PairsOfInterleavedFramesGoToStereoImagesAndBack) {
  const SampleEncoding encoding = Encoding(kSampleSigned, 3, kBigEndian, 5);
  constexpr std::size_t kFrames = 3;
  Bytes frames;
  for (std::size_t i = 0; i < kFrames; ++i) {
    for (unsigned channel = 0; channel < 5; ++channel) {
      // Each channel and frame gets its own value, so a swap of either would show. Odd channels
      // add 127, just under half a step: channel 1 of frame 2 is 2002 * 256 + 127, stored as 07 D2
      // 7F, and still reads as 2002. That nonzero low byte would be lost if a channel outside the
      // pair were sent through 16 bits.
      const std::int32_t value = static_cast<std::int32_t>(((channel + 1) * 1000 + i) * 256 + 127 * (channel % 2));
      frames.push_back(static_cast<std::uint8_t>(value >> 16));
      frames.push_back(static_cast<std::uint8_t>(value >> 8));
      frames.push_back(static_cast<std::uint8_t>(value));
    }
  }
  for (const ChannelPair& pair : PlanChannelPairs(encoding.channels)) {
    SCOPED_TRACE(pair.left);
    // Four bytes per frame: left then right, each 16 bits with the low byte first.
    Bytes image(kFrames * 4, 0xEE);
    DecodePair(encoding, frames.data(), kFrames, pair, image.data());
    for (std::size_t i = 0; i < kFrames; ++i) {
      const std::int16_t left = static_cast<std::int16_t>(image[4 * i] | (image[4 * i + 1] << 8));
      const std::int16_t right = static_cast<std::int16_t>(image[4 * i + 2] | (image[4 * i + 3] << 8));
      EXPECT_EQ(left, static_cast<std::int16_t>((pair.left + 1) * 1000 + i));
      // For the mono pair right equals left, so this expects the doubled sample without a case of
      // its own.
      EXPECT_EQ(right, static_cast<std::int16_t>((pair.right + 1) * 1000 + i));
    }
    // Cleaned: every sample made negative, then written back.
    for (std::size_t i = 0; i < kFrames * 2; ++i) image[2 * i + 1] |= 0x80;
    // Starts from the original frames for every pair, so a byte changed by one pair cannot hide in
    // the result of another, and whatever EncodePair leaves alone keeps its old value.
    Bytes written = frames;
    EncodePair(encoding, image.data(), kFrames, pair, written.data());
    for (std::size_t i = 0; i < kFrames; ++i) {
      for (unsigned channel = 0; channel < 5; ++channel) {
        // A frame is 5 channels of 3 bytes, 15 in all.
        const std::size_t at = static_cast<std::size_t>(i * 15 + channel * 3);
        const bool own = channel == pair.left || channel == pair.right;
        // Picks the left half of the image frame for the left channel and the right half
        // otherwise; the mono channel matches left. The result is used only for the pair's own
        // channels.
        const std::int16_t cleaned = static_cast<std::int16_t>(
            image[4 * i + (channel == pair.left ? 0 : 2)] | (image[4 * i + (channel == pair.left ? 1 : 3)] << 8));
        if (own) {
          // Big-endian, so the high byte comes first. The third byte is 0 because 16 bits fill
          // only the upper two, even where the frame held 127 there before.
          EXPECT_EQ(written[at], static_cast<std::uint8_t>(cleaned >> 8));
          EXPECT_EQ(written[at + 1], static_cast<std::uint8_t>(cleaned & 0xFF));
          EXPECT_EQ(written[at + 2], 0);
        } else {
          EXPECT_TRUE(std::equal(written.begin() + static_cast<long>(at), written.begin() + static_cast<long>(at) + 3,
                                 frames.begin() + static_cast<long>(at)))
              << "channel " << channel << " of frame " << i << " changed";
        }
      }
    }
  }
}
