// SPDX-License-Identifier: MIT
// A FLAC file as the file medium cleans it. The file is decoded whole: its
// samples become the medium's "data chunk", 32-bit little-endian integers
// interleaved, each FLAC sample shifted to the top of the 32 bits, so that
// the sample rule's 32-bit form brings it to 16 bits exactly as the rule
// says for its own depth ((s + 128) >> 8 for 24 bits; 8, 12 and 20 bits
// alike). After the clean-up they are brought back to the stream's depth
// by rounding to nearest, ties upward, saturated (exact for depths of 16
// bits and more, where the cleaned value is c * 2^(bits - 16); the sample
// rule's rounding to n bits below 16), and encoded again through the FLAC
// unit at the same depth, rate and channel count, at libFLAC's default
// compression level 5 (the flac tool's default: FLAC records no level),
// every metadata block kept (flac_codec.h) and the mark in a Vorbis comment
// (flac_mark.h). Memory: the file's bytes while it is decoded, the decoded
// samples (4 bytes each), and while it is encoded the new file's bytes
// (FlacMemoryNeed: what a whole clean-up holds at its peak, measured).
#ifndef QUOBREL_FLAC_FLAC_AUDIO_H
#define QUOBREL_FLAC_FLAC_AUDIO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flac/flac_codec.h"
#include "samples/audio_bytes.h"
#include "wav/wav_layout.h"

// The bytes of one decoded sample in the medium's form.
constexpr std::uint64_t kFlacDecodedSampleBytes = 4;

// Whether a file starting with these bytes may be a FLAC file (fLaC, or an
// ID3v2 tag or an Ogg page that may hold one): the medium then reads it
// whole to know.
bool MayBeFlac(const std::uint8_t* start, std::size_t length);

// The memory a clean-up of a FLAC file of fileLength bytes holds at its
// peak, whose decoded samples take decodedBytes (4 bytes a sample) of
// `channels` channels: while it is decoded, the file's bytes and the
// samples (twice them at a buffer's growth, unless the buffer was sized
// first from STREAMINFO's total: reserved); then the samples, the
// chain's image (4 bytes a frame) and the new file's bytes as they are
// encoded and assembled (about four times the file's length, measured).
std::uint64_t FlacMemoryNeed(std::uint64_t decodedBytes, unsigned channels, std::uint64_t fileLength, bool reserved);

// Whether ReadFlacAudio sizes the samples' buffer first for a stream of
// this many frames and channels (STREAMINFO's total, 0 when it gives none).
bool FlacReservesSamples(std::uint64_t frames, unsigned channels);

// Decodes a file's bytes into the medium's terms: layout (a convertible
// "data chunk" of the decoded samples at offset 0, its mark from the
// comment; for a FLAC file the clean-up cannot take, kWavUnsupported with
// the whole refusal text in its description), the stream's metadata, and
// the decoded samples. kFlacNotFlac: no FLAC file at all (read it as
// another format); kFlacNoMemory: the samples do not fit; kFlacOverBudget:
// decoding stopped once the samples decoded so far made FlacMemoryNeed
// pass memoryAvailable (UINT64_MAX: no limit), whatever STREAMINFO said.
FlacResult ReadFlacAudio(const std::uint8_t* bytes, std::uint64_t length, WavLayout& layout, FlacStream& stream,
                         AudioBytes& audio, std::uint64_t memoryAvailable);

// Brings cleaned samples in the medium's form to the values the stream's
// depth holds (nothing to do from 16 bits up), so that their hash is that
// of the samples the written file decodes to.
void SettleToDepth(AudioBytes& audio, unsigned bits);

// The cleaned samples (audio, in the medium's form) as a whole FLAC file in
// out: the stream's blocks, the mark comment with markBody (markBytes
// bytes; null: any earlier mark removed).
FlacResult WriteFlacAudio(const FlacStream& stream, const AudioBytes& audio,
                          const std::uint8_t* markBody, std::size_t markBytes, std::vector<std::uint8_t>& out,
                          std::string& message);

#endif  // QUOBREL_FLAC_FLAC_AUDIO_H
