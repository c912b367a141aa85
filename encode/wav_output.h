// SPDX-License-Identifier: MIT
// A new 16-bit PCM WAV file for cleaned audio that came from another format:
// the RIFF header, the format chunk (plain PCM for 1 or 2 channels,
// WAVE_FORMAT_EXTENSIBLE with the speakers' mask beyond), a LIST INFO chunk
// with the source's tags, and the data chunk. The tags map to INFO by the
// table in wav_output.cpp (title INAM, artist IART, album IPRD, date ICRD,
// comment ICMT, genre IGNR, track IPRT, copyright ICOP, composer IMUS...);
// others have no place in INFO and are left out. Values are written as
// their UTF-8 bytes, NUL-ended. The file is plain RIFF, so its audio is at
// most kWavOutputMostDataBytes; longer audio is refused. The mark is not
// written here: it is a chunk the caller appends after the data, as for
// any cleaned WAV file.
#ifndef QUOBREL_ENCODE_WAV_OUTPUT_H
#define QUOBREL_ENCODE_WAV_OUTPUT_H

#include <cstdint>
#include <string>
#include <vector>

#include "decode/media_decode.h"

// The largest data chunk whose RIFF size still fits 32 bits with the header.
constexpr std::uint64_t kWavOutputMostDataBytes = 0xFFFFFFFFull - (std::uint64_t{1} << 20);

// The bytes of the file before its audio (which is frames * channels * 2
// bytes, little-endian, right after). False, with the reason, for audio
// too long for a WAV file, no channels or more than 65535, or no rate.
bool WavOutputHeader(unsigned channels, unsigned rate, std::uint64_t channelMask, std::uint64_t frames,
                     const std::vector<MediaTag>& tags, std::vector<std::uint8_t>& header, std::string& why);

// Samples as the data chunk's bytes (16-bit little-endian on any host),
// appended to out.
void AppendWavAudio(const std::int16_t* samples, std::uint64_t count, std::vector<std::uint8_t>& out);

#endif  // QUOBREL_ENCODE_WAV_OUTPUT_H
