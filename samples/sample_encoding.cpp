// SPDX-License-Identifier: MIT
// The conversion rule, one sample at a time, and the loops that apply it to
// a channel pair of interleaved frames. The integer rule is written once for
// every width: above 16 bits it adds half of the dropped part and shifts
// (arithmetic, so ties go upward for negative samples too) in 64-bit
// arithmetic, then saturates, since only the largest values can round past
// 32767; below 16 bits the same rounding runs the other way, from 16 bits
// to the smaller width. Floats are widened to double exactly, scaled by
// 32768 (exact: a power of two), and floor(y + 0.5) is taken; infinities
// saturate and NaN gives 0. G.711 is the ITU's segment coding: A-law over
// 13-bit and mu-law over 14-bit magnitudes (the 16-bit sample shifted
// down), expanded back to the 16-bit scale. A loop picks its sample reader
// or writer once per call, not once per sample.
#include "samples/sample_encoding.h"

#include <cmath>
#include <cstring>

namespace {

// Width of the samples in the chain's image; the integer conversions widen or narrow around it.
constexpr int kChainBits = 16;
constexpr std::int32_t kMost16 = 32767;
constexpr std::int32_t kLeast16 = -32768;
constexpr double kFloatScale = 32768.0;
// An image frame is a left and a right 16-bit sample, for a mono pair as well.
constexpr unsigned kImageFrameBytes = 4;
constexpr unsigned kImageSampleBytes = 2;
constexpr std::int32_t kUnsignedOffset = 128;  // 8-bit offset binary

// G.711's constants: A-law's even-bit inversion and segment ends (13-bit
// magnitudes), mu-law's bias and clip (14-bit magnitudes).
constexpr std::uint8_t kALawInvert = 0x55;
// A G.711 code byte is one sign bit, three segment bits and four bits for the step within the
// segment.
constexpr std::uint8_t kSignBit = 0x80;
constexpr std::uint8_t kQuantMask = 0x0F;
constexpr unsigned kSegmentShift = 4;
constexpr std::uint8_t kSegmentMask = 0x70;
// The last magnitude of each segment; each end is about twice the one before, so the steps get
// coarser as the level rises.
constexpr std::int32_t kALawSegmentEnds[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
constexpr std::int32_t kMuLawSegmentEnds[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
// On the 16-bit scale, as MuLawTo16 uses it; MuLawFrom16 shifts it down by 2 to 33 for its 14-bit
// magnitudes.
constexpr std::int32_t kMuLawBias = 0x84;
constexpr std::int32_t kMuLawClip = 8159;

// Compares in 64 bits and narrows only a value known to lie within the bounds.
std::int32_t Saturate(std::int64_t value, std::int32_t least, std::int32_t most) {
  return value < least ? least : value > most ? most : static_cast<std::int32_t>(value);
}

// The index of the first segment whose end is not below the magnitude, or 8 when it is past them
// all. With the A-law ends, 0x40 is above 0x1F and 0x3F but not 0x7F, which gives segment 2.
int Segment(std::int32_t magnitude, const std::int32_t (&ends)[8]) {
  int segment = 0;
  while (segment < 8 && magnitude > ends[segment]) ++segment;
  return segment;
}

// The integer of `bytes` bytes at `at`, as unsigned bits.
std::uint32_t LoadBits(const std::uint8_t* at, unsigned bytes, SampleByteOrder order) {
  std::uint32_t bits = 0;
  // Takes the most significant byte first in either order, so the little-endian bytes 01 02 03
  // give 0x030201. Fewer than four bytes leave the upper bits zero; SignExtend fills them in for
  // signed samples.
  for (unsigned i = 0; i < bytes; ++i) bits = (bits << 8) | at[order == kBigEndian ? i : bytes - 1 - i];
  return bits;
}

// Writes the lowest byte first, at the end of the field for big-endian. Bits above the given width
// are dropped, so a negative value keeps its two's complement form.
void StoreBits(std::uint8_t* at, unsigned bytes, SampleByteOrder order, std::uint32_t bits) {
  for (unsigned i = 0; i < bytes; ++i) {
    at[order == kBigEndian ? bytes - 1 - i : i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
}

std::uint64_t LoadBits64(const std::uint8_t* at, SampleByteOrder order) {
  const std::uint64_t first = LoadBits(at, 4, order);
  const std::uint64_t second = LoadBits(at + 4, 4, order);
  // The half at the lower address is the high one only in big-endian order.
  return order == kBigEndian ? (first << 32) | second : (second << 32) | first;
}

void StoreBits64(std::uint8_t* at, SampleByteOrder order, std::uint64_t bits) {
  const std::uint32_t high = static_cast<std::uint32_t>(bits >> 32);
  const std::uint32_t low = static_cast<std::uint32_t>(bits);
  StoreBits(at, 4, order, order == kBigEndian ? high : low);
  StoreBits(at + 4, 4, order, order == kBigEndian ? low : high);
}

// Flipping the sign bit and then subtracting it maps the upper half of the range to negatives: for
// 8 bits, 0xFF becomes 127, then -1. At width 32 the shifted sign wraps to 0, so the mask becomes
// all ones as needed.
std::int32_t SignExtend(std::uint32_t bits, unsigned width) {
  const std::uint32_t sign = std::uint32_t{1} << (width - 1);
  const std::int64_t value = static_cast<std::int64_t>(bits & ((sign << 1) - 1)) ^ sign;
  return static_cast<std::int32_t>(value - sign);
}

// Order and width are template arguments, so each combination is a plain function that a
// SampleDecoder can point to.
template <SampleByteOrder Order, unsigned Bytes>
std::int16_t DecodeSigned(const std::uint8_t* at) {
  return IntegerTo16(SignExtend(LoadBits(at, Bytes, Order), 8 * Bytes), 8 * Bytes);
}

template <SampleByteOrder Order, unsigned Bytes>
void EncodeSigned(std::int16_t sample, std::uint8_t* at) {
  StoreBits(at, Bytes, Order, static_cast<std::uint32_t>(IntegerFrom16(sample, 8 * Bytes)));
}

// Moves the midpoint from 128 to 0 before scaling: byte 0 gives -32768, 128 gives 0 and 255 gives
// 32512.
std::int16_t DecodeUnsigned8(const std::uint8_t* at) {
  return IntegerTo16(static_cast<std::int32_t>(*at) - kUnsignedOffset, 8);
}

// IntegerFrom16 saturates to -128..127, so adding the offset always lands in a byte's 0..255.
void EncodeUnsigned8(std::int16_t sample, std::uint8_t* at) {
  *at = static_cast<std::uint8_t>(IntegerFrom16(sample, 8) + kUnsignedOffset);
}

template <SampleByteOrder Order>
std::int16_t DecodeFloat32(const std::uint8_t* at) {
  const std::uint32_t bits = LoadBits(at, 4, Order);
  float value;
  // The bits are copied rather than read through a cast pointer, which would break the aliasing
  // rules and could be misaligned.
  std::memcpy(&value, &bits, sizeof value);
  return FloatTo16(static_cast<double>(value));
}

template <SampleByteOrder Order>
void EncodeFloat32(std::int16_t sample, std::uint8_t* at) {
  const float value = static_cast<float>(FloatFrom16(sample));  // exact: 16 bits fit a float
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  StoreBits(at, 4, Order, bits);
}

template <SampleByteOrder Order>
std::int16_t DecodeFloat64(const std::uint8_t* at) {
  const std::uint64_t bits = LoadBits64(at, Order);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return FloatTo16(value);
}

template <SampleByteOrder Order>
void EncodeFloat64(std::int16_t sample, std::uint8_t* at) {
  const double value = FloatFrom16(sample);
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  StoreBits64(at, Order, bits);
}

std::int16_t DecodeALaw(const std::uint8_t* at) { return ALawTo16(*at); }
void EncodeALaw(std::int16_t sample, std::uint8_t* at) { *at = ALawFrom16(sample); }
std::int16_t DecodeMuLaw(const std::uint8_t* at) { return MuLawTo16(*at); }
void EncodeMuLaw(std::int16_t sample, std::uint8_t* at) { *at = MuLawFrom16(sample); }

typedef std::int16_t (*SampleDecoder)(const std::uint8_t* at);
typedef void (*SampleEncoder)(std::int16_t sample, std::uint8_t* at);

// Expects an encoding that EncodingIsValid accepts. Other widths are not reported: a signed width
// outside 1 to 3 is read as 4 bytes, and a float width other than 8 as 4 bytes.
template <SampleByteOrder Order>
SampleDecoder DecoderInOrder(const SampleEncoding& encoding) {
  switch (encoding.coding) {
    case kSampleSigned:
      switch (encoding.bytes) {
        case 1: return DecodeSigned<Order, 1>;
        case 2: return DecodeSigned<Order, 2>;
        case 3: return DecodeSigned<Order, 3>;
        default: return DecodeSigned<Order, 4>;
      }
    case kSampleUnsigned: return DecodeUnsigned8;
    case kSampleFloat: return encoding.bytes == 8 ? DecodeFloat64<Order> : DecodeFloat32<Order>;
    case kSampleALaw: return DecodeALaw;
    case kSampleMuLaw: return DecodeMuLaw;
  }
  // Reached only by a coding value outside the cases above, so that a callable function is still
  // returned.
  return DecodeSigned<Order, 2>;
}

// Must stay in step with DecoderInOrder, case for case, or samples would be written back in
// another format than they were read.
template <SampleByteOrder Order>
SampleEncoder EncoderInOrder(const SampleEncoding& encoding) {
  switch (encoding.coding) {
    case kSampleSigned:
      switch (encoding.bytes) {
        case 1: return EncodeSigned<Order, 1>;
        case 2: return EncodeSigned<Order, 2>;
        case 3: return EncodeSigned<Order, 3>;
        default: return EncodeSigned<Order, 4>;
      }
    case kSampleUnsigned: return EncodeUnsigned8;
    case kSampleFloat: return encoding.bytes == 8 ? EncodeFloat64<Order> : EncodeFloat32<Order>;
    case kSampleALaw: return EncodeALaw;
    case kSampleMuLaw: return EncodeMuLaw;
  }
  return EncodeSigned<Order, 2>;
}

SampleDecoder DecoderFor(const SampleEncoding& encoding) {
  return encoding.order == kBigEndian ? DecoderInOrder<kBigEndian>(encoding) : DecoderInOrder<kLittleEndian>(encoding);
}

SampleEncoder EncoderFor(const SampleEncoding& encoding) {
  return encoding.order == kBigEndian ? EncoderInOrder<kBigEndian>(encoding) : EncoderInOrder<kLittleEndian>(encoding);
}

// The image is little-endian whatever the recording's byte order or the host's.
void StoreImageSample(std::uint8_t* at, std::int16_t sample) {
  StoreBits(at, kImageSampleBytes, kLittleEndian, static_cast<std::uint16_t>(sample));
}

std::int16_t LoadImageSample(const std::uint8_t* at) {
  return static_cast<std::int16_t>(SignExtend(LoadBits(at, kImageSampleBytes, kLittleEndian), kChainBits));
}

}  // namespace

// Admits just the combinations the decoder and encoder tables have a function for. The byte order
// is not looked at, since one-byte codings ignore it.
bool EncodingIsValid(const SampleEncoding& encoding) {
  if (encoding.channels == 0) return false;
  switch (encoding.coding) {
    case kSampleSigned: return encoding.bytes >= 1 && encoding.bytes <= 4;
    case kSampleFloat: return encoding.bytes == 4 || encoding.bytes == 8;
    case kSampleUnsigned:
    case kSampleALaw:
    case kSampleMuLaw: return encoding.bytes == 1;
  }
  return false;
}

// True for little-endian signed 16-bit mono or stereo; the same samples in big-endian order, or
// with three channels, do not count.
bool EncodingIsPlain16(const SampleEncoding& encoding) {
  return encoding.coding == kSampleSigned && encoding.bytes == 2 && encoding.order == kLittleEndian &&
         (encoding.channels == 1 || encoding.channels == 2);
}

std::uint64_t FrameBytes(const SampleEncoding& encoding) {
  // Widened before multiplying, so the product is not cut to the fields' own width.
  return static_cast<std::uint64_t>(encoding.bytes) * encoding.channels;
}

const char* EncodingName(const SampleEncoding& encoding) {
  switch (encoding.coding) {
    // Signed and unsigned share their names, so both kinds of 8-bit samples read "8-bit PCM".
    case kSampleSigned:
    case kSampleUnsigned:
      switch (encoding.bytes) {
        case 1: return "8-bit PCM";
        case 2: return "16-bit PCM";
        case 3: return "24-bit PCM";
        default: return "32-bit PCM";
      }
    case kSampleFloat: return encoding.bytes == 8 ? "64-bit float" : "32-bit float";
    case kSampleALaw: return "8-bit A-law";
    case kSampleMuLaw: return "8-bit mu-law";
  }
  return "PCM";
}

std::int16_t IntegerTo16(std::int32_t sample, unsigned bits) {
  // Multiplies instead of shifting left, as a left shift of a negative value was undefined before
  // C++20. An 8-bit -128 becomes -32768, and 16-bit samples pass unchanged.
  if (bits <= kChainBits) return static_cast<std::int16_t>(sample * (std::int32_t{1} << (kChainBits - bits)));
  const unsigned shift = bits - kChainBits;
  // For 24 bits the shift is 8 and the half is 128: 8388607 + 128 shifts down to 32768, which the
  // next line brings back to 32767. A tie such as -384, or -1.5 steps, gives -1.
  const std::int64_t rounded = (static_cast<std::int64_t>(sample) + (std::int64_t{1} << (shift - 1))) >> shift;
  return static_cast<std::int16_t>(Saturate(rounded, kLeast16, kMost16));
}

// Widening only appends zero bits, so IntegerTo16 gives back the same sample. Narrowing loses
// detail and can round past the top: for 8 bits, 32767 + 128 shifts down to 128 and is held at
// 127.
std::int32_t IntegerFrom16(std::int16_t sample, unsigned bits) {
  if (bits >= kChainBits) {
    return static_cast<std::int32_t>(static_cast<std::int64_t>(sample) * (std::int64_t{1} << (bits - kChainBits)));
  }
  const unsigned shift = kChainBits - bits;
  const std::int32_t rounded = (static_cast<std::int32_t>(sample) + (std::int32_t{1} << (shift - 1))) >> shift;
  const std::int32_t most = (std::int32_t{1} << (bits - 1)) - 1;
  return Saturate(rounded, -most - 1, most);
}

std::int16_t FloatTo16(double sample) {
  // Comes first because NaN fails both range comparisons below and would reach the integer cast.
  if (std::isnan(sample)) return 0;
  const double rounded = std::floor(sample * kFloatScale + 0.5);
  // The limits are tested before the cast, since converting an out-of-range double to an integer
  // is undefined. A sample of 1.0 scales to 32768 and ends as 32767.
  if (rounded >= kMost16) return static_cast<std::int16_t>(kMost16);
  if (rounded <= kLeast16) return static_cast<std::int16_t>(kLeast16);
  return static_cast<std::int16_t>(rounded);
}

// Gives -1.0 up to just under 1.0, and FloatTo16 returns the same sample from it.
double FloatFrom16(std::int16_t sample) { return sample / kFloatScale; }

// Rebuilds the middle of the code's step. Code 0xFA inverts to 0xAF: step 15, segment 2, so (240 +
// 264) << 1 = 1008, positive because the sign bit is set.
std::int16_t ALawTo16(std::uint8_t code) {
  const std::uint8_t bits = code ^ kALawInvert;
  std::int32_t magnitude = (bits & kQuantMask) << 4;
  const int segment = (bits & kSegmentMask) >> kSegmentShift;
  // Segment 0 has no implied leading bit, so only the half step of 8 is added; the others add
  // 0x108, that bit plus the half step. The smallest result is thus 8 or -8, never 0.
  if (segment == 0) {
    magnitude += 8;
  } else {
    magnitude = (magnitude + 0x108) << (segment - 1);
  }
  return static_cast<std::int16_t>((bits & kSignBit) != 0 ? magnitude : -magnitude);
}

// Takes 1000 to 125, which falls in segment 2; 125 >> 2 leaves step 15, so the code is 0x2F, and
// with the mask 0xFA. ALawTo16 turns that into 1008.
std::uint8_t ALawFrom16(std::int16_t sample) {
  std::int32_t value = sample >> 3;  // 13 bits
  std::uint8_t mask = 0xD5;          // positive: the sign bit set, then the inversion
  if (value < 0) {
    mask = kALawInvert;
    // The extra -1 maps -1 to 0 and -4096 to 4095, so the lowest sample still fits the last
    // segment.
    value = -value - 1;
  }
  const int segment = Segment(value, kALawSegmentEnds);
  if (segment >= 8) return static_cast<std::uint8_t>(0x7F ^ mask);
  std::int32_t code = segment << kSegmentShift;
  // Segments 0 and 1 have steps of the same size, hence the same shift; from segment 2 on it grows
  // by one per segment.
  code |= (value >> (segment < 2 ? 1 : segment)) & kQuantMask;
  return static_cast<std::uint8_t>(code ^ mask);
}

// Undoes the inversion of all bits, rebuilds the biased magnitude and takes the bias off again.
// Code 0xCE inverts to 0x31: (8 + 132) << 3 = 1120, less 132 gives 988. Codes 0xFF and 0x7F both
// give 0.
std::int16_t MuLawTo16(std::uint8_t code) {
  const std::uint8_t bits = static_cast<std::uint8_t>(~code);
  std::int32_t magnitude = ((bits & kQuantMask) << 3) + kMuLawBias;
  magnitude <<= (bits & kSegmentMask) >> kSegmentShift;
  return static_cast<std::int16_t>((bits & kSignBit) != 0 ? kMuLawBias - magnitude : magnitude - kMuLawBias);
}

// Takes 1000 to 250, then 283 with the bias, which lies in segment 3; 283 >> 4 leaves step 1, so
// the code is 0x31, inverted to 0xCE. MuLawTo16 turns that into 988.
std::uint8_t MuLawFrom16(std::int16_t sample) {
  std::int32_t value = sample >> 2;  // 14 bits
  std::uint8_t mask = 0xFF;
  if (value < 0) {
    value = -value;
    mask = 0x7F;
  }
  // Clipped before the bias is added, so the sum is at most 8192.
  if (value > kMuLawClip) value = kMuLawClip;
  value += kMuLawBias >> 2;
  const int segment = Segment(value, kMuLawSegmentEnds);
  // A clipped peak reaches exactly 8192, one past the last end, and gets the largest code of its
  // sign: 0x80 for positive, 0x00 for negative.
  if (segment >= 8) return static_cast<std::uint8_t>(0x7F ^ mask);
  const std::int32_t code = (segment << kSegmentShift) | ((value >> (segment + 1)) & kQuantMask);
  return static_cast<std::uint8_t>(code ^ mask);
}

// Looks the decoder up on each call, so it suits single samples; DecodePair does the lookup once
// for a whole run.
std::int16_t DecodeSample(const SampleEncoding& encoding, const std::uint8_t* at) { return DecoderFor(encoding)(at); }

void EncodeSample(const SampleEncoding& encoding, std::int16_t sample, std::uint8_t* at) {
  EncoderFor(encoding)(sample, at);
}

// Needs `frames` whole frames at `in` and four bytes per frame at `image`. Both channel indices
// must be below the encoding's channel count, as they are not checked here.
void DecodePair(const SampleEncoding& encoding, const std::uint8_t* in, std::uint64_t frames, const ChannelPair& pair,
                std::uint8_t* image) {
  const SampleDecoder decode = DecoderFor(encoding);
  const std::uint64_t frameBytes = FrameBytes(encoding);
  // Offsets within a frame: in 24-bit audio of 6 channels, the pair 2 and 3 starts at bytes 6 and
  // 9 of each 18-byte frame.
  const std::uint64_t left = static_cast<std::uint64_t>(pair.left) * encoding.bytes;
  const std::uint64_t right = static_cast<std::uint64_t>(pair.right) * encoding.bytes;
  for (std::uint64_t i = 0; i < frames; ++i) {
    const std::uint8_t* frame = in + i * frameBytes;
    std::uint8_t* out = image + i * kImageFrameBytes;
    StoreImageSample(out, decode(frame + left));
    // For a mono pair, right equals left, so the same sample lands on both sides without a special
    // case.
    StoreImageSample(out + kImageSampleBytes, decode(frame + right));
  }
}

// Writes only this pair's samples and leaves the other channels' bytes in `out` alone, so pairs
// can be put back one after another into the same buffer.
void EncodePair(const SampleEncoding& encoding, const std::uint8_t* image, std::uint64_t frames,
                const ChannelPair& pair, std::uint8_t* out) {
  const SampleEncoder encode = EncoderFor(encoding);
  const std::uint64_t frameBytes = FrameBytes(encoding);
  const std::uint64_t left = static_cast<std::uint64_t>(pair.left) * encoding.bytes;
  const std::uint64_t right = static_cast<std::uint64_t>(pair.right) * encoding.bytes;
  for (std::uint64_t i = 0; i < frames; ++i) {
    std::uint8_t* frame = out + i * frameBytes;
    const std::uint8_t* in = image + i * kImageFrameBytes;
    encode(LoadImageSample(in), frame + left);
    // A mono pair keeps the image's left side. Its right index is the same channel, so writing it
    // too would replace the left result.
    if (!pair.mono) encode(LoadImageSample(in + kImageSampleBytes), frame + right);
  }
}
