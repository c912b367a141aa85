// The tool's header check: which declared formats run, which are refused,
// and that lying or truncated chunk sizes are read safely.
#include <cstdint>
#include <string>
#include <vector>

#include "cli/wav_header.h"
#include "test_support.h"

namespace {

// Low byte first, as RIFF stores its numbers: 22050 (0x5622) becomes 22 56. Bits above the lowest
// sixteen are dropped.
void Append16(Bytes& bytes, std::uint32_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

// The low half goes first, so all four bytes come out little-endian: 1000000 (0x000F4240) becomes
// 40 42 0F 00.
void Append32(Bytes& bytes, std::uint32_t value) {
  Append16(bytes, value & 0xFFFF);
  Append16(bytes, value >> 16);
}

// The declared size is written as given and never compared with the body, which lets a test build
// a chunk that lies. No pad byte is added here; Wave does that. The id must have at least four
// characters.
void AppendChunk(Bytes& bytes, const char* id, const Bytes& body, std::uint32_t declaredSize) {
  bytes.insert(bytes.end(), id, id + 4);
  Append32(bytes, declaredSize);
  bytes.insert(bytes.end(), body.begin(), body.end());
}

// Sixteen bytes, with the byte rate and frame size derived from the arguments: 2 channels of 16
// bits give 88200 bytes per second and 4 bytes per frame.
Bytes FormatBody(std::uint16_t tag, std::uint16_t channels, std::uint16_t bits) {
  Bytes body;
  Append16(body, tag);
  Append16(body, channels);
  Append32(body, 22050);
  Append32(body, 22050u * channels * bits / 8u);
  Append16(body, static_cast<std::uint32_t>(channels * bits / 8));
  Append16(body, bits);
  return body;
}

// The 22 counts what follows it: 2 bytes of valid bits, 4 of channel mask and the 16-byte
// subformat, which is the tag plus the tail. The whole body is 40 bytes.
Bytes ExtensibleBody(std::uint16_t subFormat, std::uint16_t channels, std::uint16_t bits, std::uint16_t validBits) {
  Bytes body = FormatBody(0xFFFE, channels, bits);
  Append16(body, 22);
  Append16(body, validBits);
  Append32(body, 3);  // front left and right
  Append16(body, subFormat);
  const std::uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  body.insert(body.end(), tail, tail + 14);
  return body;
}

// Chunk sizes are true here, but the RIFF size is a fixed 1000000 whatever the chunks add up to.
// Wave({}) gives just the 12-byte header, onto which tests append broken chunks.
Bytes Wave(const std::vector<std::pair<std::string, Bytes>>& chunks, const char* riff = "RIFF",
           const char* form = "WAVE") {
  Bytes bytes(riff, riff + 4);
  Append32(bytes, 1000000);
  bytes.insert(bytes.end(), form, form + 4);
  for (const auto& chunk : chunks) {
    AppendChunk(bytes, chunk.first.c_str(), chunk.second, static_cast<std::uint32_t>(chunk.second.size()));
    // The pad byte is not counted in the declared size: a 27-byte JUNK body declares 27 and takes
    // up 28.
    if (chunk.second.size() % 2 == 1) bytes.push_back(0);
  }
  return bytes;
}

Bytes PcmWave(std::uint16_t tag, std::uint16_t channels, std::uint16_t bits) {
  return Wave({{"fmt ", FormatBody(tag, channels, bits)}, {"data", Bytes(64, 0)}});
}

}  // namespace

TEST(WavHeader, AcceptsOnly16BitStereoPcm) {
  struct Case {
    const char* name;
    Bytes header;
    WavVerdict verdict;
    const char* reason;
  };
  Bytes liar = Wave({});
  AppendChunk(liar, "LIST", Bytes(8, 0), 0x7FFFFFF0u);  // claims far more than the file holds
  // Ten bytes stop short of the bit depth, which lies at offset 14 of the format body.
  Bytes shortFormat = Wave({});
  AppendChunk(shortFormat, "fmt ", Bytes(10, 1), 16);  // the file ends inside the chunk
  // Several cases have no data chunk, so their verdict must come from the format chunk alone.
  const Case cases[] = {
      {"16-bit stereo", PcmWave(1, 2, 16), kWavStereo16, ""},
      {"mono", PcmWave(1, 1, 16), kWavRefused, "mono (1 channel)"},
      {"8-bit", PcmWave(1, 2, 8), kWavRefused, "8-bit samples"},
      {"8-bit mono", PcmWave(1, 1, 8), kWavRefused, "mono (1 channel), 8-bit samples"},
      {"24-bit", PcmWave(1, 2, 24), kWavRefused, "24-bit samples"},
      {"six channels", PcmWave(1, 6, 16), kWavRefused, "6 channels"},
      {"float", PcmWave(3, 2, 32), kWavRefused, "floating-point samples"},
      {"IMA ADPCM", PcmWave(0x11, 2, 4), kWavRefused, "compressed data (format tag 0x0011)"},
      {"extensible PCM", Wave({{"fmt ", ExtensibleBody(1, 2, 16, 16)}}), kWavStereo16, ""},
      {"extensible float", Wave({{"fmt ", ExtensibleBody(3, 2, 32, 32)}}), kWavRefused, "floating-point samples"},
      {"extensible 12 of 16 bits", Wave({{"fmt ", ExtensibleBody(1, 2, 16, 12)}}), kWavRefused,
       "12 valid bits in 16-bit containers"},
      {"chunks before the format", Wave({{"JUNK", Bytes(27, 0)}, {"bext", Bytes(602, 0)}, {"fmt ", FormatBody(1, 2, 16)}}),
       kWavStereo16, ""},
      {"RF64", Wave({{"ds64", Bytes(28, 0)}, {"fmt ", FormatBody(1, 2, 16)}}, "RF64"), kWavStereo16, ""},
      {"data before the format", Wave({{"data", Bytes(16, 0)}, {"fmt ", FormatBody(1, 2, 16)}}), kWavRefused,
       "sound data before any format chunk"},
      {"no format chunk", Wave({{"LIST", Bytes(30, 0)}}), kWavRefused, "no format chunk within the header"},
      {"chunk size past the end", liar, kWavRefused, "no format chunk within the header"},
      {"truncated format chunk", shortFormat, kWavRefused, "a format chunk too short to describe its samples"},
      {"RIFF but not WAVE", Wave({{"avih", Bytes(56, 0)}}, "RIFF", "AVI "), kWavRefused,
       "a RIFF file that holds no WAVE data"},
      {"big-endian RIFX", PcmWave(1, 2, 16), kWavRefused, "big-endian samples (a RIFX file)"},
      {"raw samples", Bytes(4096, 0x5A), kWavNoRiff, "no RIFF WAVE header"},
      {"eleven bytes", Bytes(11, 0), kWavNoRiff, "no RIFF WAVE header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes header = c.header;
    // PcmWave cannot set the form id, so it is patched in a copy. The match is by case name:
    // renaming the case in the table would leave it a plain RIFF file and fail the test.
    if (std::string(c.name) == "big-endian RIFX") std::copy_n("RIFX", 4, header.begin());
    const WavHeaderCheck check = CheckWavHeader(header.data(), header.size());
    EXPECT_EQ(check.verdict, c.verdict);
    EXPECT_EQ(check.reason, c.reason);
  }
}

// The declared rate rides along with any verdict that read a whole format
// chunk, refusals included (a forced file still gets its time axis).
TEST(WavHeader, ReportsTheDeclaredSampleRate) {
  struct Case {
    const char* name;
    Bytes header;
    std::uint32_t sampleRate;
  };
  // The rate field, at offsets 4 to 7, is inside the ten bytes present and would read as
  // 0x01010101. The expected 0 shows that a partial chunk's rate is not reported.
  Bytes shortFormat = Wave({});
  AppendChunk(shortFormat, "fmt ", Bytes(10, 1), 16);
  const Case cases[] = {
      {"16-bit stereo", PcmWave(1, 2, 16), 22050},
      {"mono, refused", PcmWave(1, 1, 16), 22050},
      {"truncated format chunk", shortFormat, 0},
      {"raw samples", Bytes(4096, 0x5A), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckWavHeader(c.header.data(), c.header.size()).sampleRate, c.sampleRate);
  }
}

// A recording as the engine sees it: the check reads at most its window, so
// a header chunk beyond it is not found, however large the file.
TEST(WavHeader, ReadsNoFurtherThanItsWindow) {
  // The format chunk starts 20 bytes past the window: 12 for the RIFF header, 8 for the JUNK
  // header, then a body as long as the window.
  Bytes header = Wave({{"JUNK", Bytes(kWavHeaderWindow, 0)}, {"fmt ", FormatBody(1, 2, 16)}});
  EXPECT_EQ(CheckWavHeader(header.data(), header.size()).verdict, kWavRefused);
  // With the body 100 bytes shorter, the format chunk starts 80 bytes before the window's end and,
  // at 24 bytes long, fits whole.
  header = Wave({{"JUNK", Bytes(kWavHeaderWindow - 100, 0)}, {"fmt ", FormatBody(1, 2, 16)}});
  EXPECT_EQ(CheckWavHeader(header.data(), header.size()).verdict, kWavStereo16);
}
