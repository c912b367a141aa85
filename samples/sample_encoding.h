// SPDX-License-Identifier: MIT
// The one rule that brings a sample of any lossless encoding to the chain's
// 16 bits and the cleaned 16-bit sample back to that encoding. To 16 bits:
// rounding to nearest with ties upward at the 16-bit scale, computed
// exactly, then saturated to [-32768, 32767]: for n-bit integers above 16
// bits (s + 2^(n-17)) >> (n - 16) in 64-bit arithmetic (24-bit
// (s + 128) >> 8, 32-bit (s + 32768) >> 16); for float and double
// floor(x * 32768 + 0.5) in double, NaN giving 0; integers below 16 bits
// are shifted up (8-bit unsigned: (u - 128) * 256); A-law and mu-law
// expand by G.711. Back: integers above 16 bits c * 2^(n-16), float and
// double c / 32768 (exact in either), integers below 16 bits by the same
// rounding to n bits (8-bit unsigned then + 128), A-law and mu-law by
// G.711 compression. So 16, 24, 32-bit and float samples survive
// 16 -> encoding -> 16 unchanged; 8-bit, A-law and mu-law hold fewer
// values, and a 16-bit sample comes back as its nearest one.
//
// Buffers are interleaved frames of any number of channels in either byte
// order; the chain's side is 16-bit little-endian stereo frames, as in its
// image. Nothing here allocates, and every byte read or written lies inside
// the frames the caller names.
#ifndef QUOBREL_SAMPLES_SAMPLE_ENCODING_H
#define QUOBREL_SAMPLES_SAMPLE_ENCODING_H

#include <cstddef>
#include <cstdint>

#include "samples/channel_pairs.h"

enum SampleCoding {
  kSampleSigned,    // two's complement integers of 1 to 4 bytes
  kSampleUnsigned,  // offset-binary integers (8-bit WAV), 1 byte
  kSampleFloat,     // IEEE 754, 4 or 8 bytes
  kSampleALaw,      // G.711 A-law, 1 byte
  kSampleMuLaw,     // G.711 mu-law, 1 byte
};

enum SampleByteOrder { kLittleEndian, kBigEndian };

struct SampleEncoding {
  SampleCoding coding = kSampleSigned;
  unsigned bytes = 2;  // per sample
  SampleByteOrder order = kLittleEndian;
  unsigned channels = 2;
};

// True for the codings and sizes above (signed 1-4, unsigned 1, float 4 or
// 8, A-law and mu-law 1) and at least one channel.
bool EncodingIsValid(const SampleEncoding& encoding);

// True for the encoding the chain's image holds itself: 16-bit signed
// little-endian with 1 or 2 channels.
bool EncodingIsPlain16(const SampleEncoding& encoding);

// Bytes per frame (bytes * channels).
std::uint64_t FrameBytes(const SampleEncoding& encoding);

// "24-bit PCM", "32-bit float", "8-bit A-law": the encoding in plain words.
const char* EncodingName(const SampleEncoding& encoding);

// One sample. bits is the integer's width (8 to 32); its value is signed.
std::int16_t IntegerTo16(std::int32_t sample, unsigned bits);
std::int32_t IntegerFrom16(std::int16_t sample, unsigned bits);
std::int16_t FloatTo16(double sample);
double FloatFrom16(std::int16_t sample);
std::int16_t ALawTo16(std::uint8_t code);
std::uint8_t ALawFrom16(std::int16_t sample);
std::int16_t MuLawTo16(std::uint8_t code);
std::uint8_t MuLawFrom16(std::int16_t sample);

// The sample at `at` in the encoding (its coding, size and byte order) to
// 16 bits, and a 16-bit sample stored there in the encoding.
std::int16_t DecodeSample(const SampleEncoding& encoding, const std::uint8_t* at);
void EncodeSample(const SampleEncoding& encoding, std::int16_t sample, std::uint8_t* at);

// Frames [0, frames) of the pair's channels, from the interleaved `in`, to
// 16-bit little-endian stereo frames at `image` (4 bytes each; a mono pair
// gives its one channel on both sides).
void DecodePair(const SampleEncoding& encoding, const std::uint8_t* in, std::uint64_t frames, const ChannelPair& pair,
                std::uint8_t* image);

// The way back: the stereo frames at `image` into the pair's channels of
// the interleaved `out` (a mono pair takes the left samples); the other
// channels' bytes are left as they are.
void EncodePair(const SampleEncoding& encoding, const std::uint8_t* image, std::uint64_t frames,
                const ChannelPair& pair, std::uint8_t* out);

#endif  // QUOBREL_SAMPLES_SAMPLE_ENCODING_H
