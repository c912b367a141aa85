// The tool's check of a recording's RIFF header before the engine runs. The
// engine itself never reads the header: it takes any file as 16-bit stereo
// frames from byte 256 on. The tool refuses files that declare anything else,
// so that a mono, 8-bit, 24-bit, float or compressed recording is not turned
// into noise, unless the user forces it.
#ifndef QUOBREL_CLI_WAV_HEADER_H
#define QUOBREL_CLI_WAV_HEADER_H

#include <cstddef>
#include <cstdint>
#include <string>

enum WavVerdict {
  kWavStereo16,  // 16-bit 2-channel PCM: the engine's format
  kWavNoRiff,    // no RIFF WAVE header: raw data, or not a recording at all
  kWavRefused,   // a WAVE header declaring another format
};

struct WavHeaderCheck {
  WavVerdict verdict;
  std::string reason;  // for the refusals: what the file declares, in plain words
  // Frames per second as the format chunk declares it; 0 when no format
  // chunk was read far enough to hold it.
  std::uint32_t sampleRate = 0;
};

// How much of the start of a file the check reads.
constexpr std::size_t kWavHeaderWindow = std::size_t{1} << 20;

// Checks the first bytes of a file (at most kWavHeaderWindow of them).
WavHeaderCheck CheckWavHeader(const std::uint8_t* bytes, std::size_t size);

#endif  // QUOBREL_CLI_WAV_HEADER_H
