// SPDX-License-Identifier: MIT
// WAV files as recorders and converters write them, built here from the
// bundled example's audio, cleaned by the tool: the data chunk must hold the
// engine's result on the image (256 bytes of header space and the data
// chunk's audio, mono doubled), every other byte must stay as it was (the
// RIFF size grows by the mark's chunk where one is added), a second run must
// change nothing, and sox must read the same audio (Python's wave and
// libsndfile too, for the marked files). Then the refusals (left
// untouched, exit 1, a message that says what the file is and how to
// convert it), the mark's rules, --raw against the library's export, and
// the layout reader's own answers on broken sizes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
#include <sys/xattr.h>
#endif

#include "engine/dede_zizod.h"
#include "engine/run.h"
#include "test_support.h"
#include "tool_runner.h"
#include "samples/channel_pairs.h"
#include "samples/sample_encoding.h"
#include "aiff/aiff_layout.h"
#include "flac/flac_codec.h"
#include "wav/wav_layout.h"

#ifndef QUOBREL_EXAMPLE_PATH
#error "QUOBREL_EXAMPLE_PATH must name the bundled example"
#endif

namespace {

constexpr std::size_t kPlainHeader = 44;
constexpr std::size_t kMarkChunk = 48;
constexpr std::size_t kImageSpace = 256;
constexpr std::uint32_t kRate = 22050;
constexpr std::size_t kFrames = 30000;

void Put16(Bytes& bytes, std::uint32_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

void Put32(Bytes& bytes, std::uint32_t value) {
  Put16(bytes, value & 0xFFFF);
  Put16(bytes, value >> 16);
}

void Put64(Bytes& bytes, std::uint64_t value) {
  Put32(bytes, static_cast<std::uint32_t>(value));
  Put32(bytes, static_cast<std::uint32_t>(value >> 32));
}

std::uint32_t Get32(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16)) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes FormatBody(std::uint16_t tag, std::uint16_t channels, std::uint16_t bits) {
  Bytes body;
  Put16(body, tag);
  Put16(body, channels);
  Put32(body, kRate);
  Put32(body, kRate * channels * bits / 8u);
  Put16(body, static_cast<std::uint32_t>(channels * bits / 8u));
  Put16(body, bits);
  return body;
}

Bytes ExtensibleBody(std::uint16_t subFormat, std::uint16_t channels, std::uint16_t bits) {
  Bytes body = FormatBody(0xFFFE, channels, bits);
  Put16(body, 22);
  Put16(body, bits);  // valid bits
  Put32(body, 3);     // front left and right
  Put16(body, subFormat);
  const std::uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  body.insert(body.end(), tail, tail + 14);
  return body;
}

// A LIST chunk of INFO tags, as recorders and converters add them.
Bytes InfoList() {
  Bytes body = Text("INFO");
  const std::pair<const char*, const char*> tags[] = {{"INAM", "Voice memo 12"}, {"ISFT", "Recorder 2.1"}};
  for (const auto& tag : tags) {
    const Bytes value = Text(std::string(tag.second) + '\0');
    const Bytes id = Text(tag.first);
    body.insert(body.end(), id.begin(), id.end());
    Put32(body, static_cast<std::uint32_t>(value.size()));
    body.insert(body.end(), value.begin(), value.end());
    if (value.size() % 2 == 1) body.push_back(0);
  }
  return body;
}

Bytes CuePoints() {
  Bytes body;
  Put32(body, 1);
  Put32(body, 1);      // cue id
  Put32(body, 4410);   // position
  body.insert(body.end(), {'d', 'a', 't', 'a'});
  Put32(body, 0);
  Put32(body, 0);
  Put32(body, 4410);
  return body;
}

struct Chunk {
  std::string id;
  Bytes body;
  std::uint64_t declared;  // the size the header gives
};

Chunk Sized(const std::string& id, const Bytes& body) { return Chunk{id, body, body.size()}; }

// A RIFF file of chunks (each padded to an even size); riffSize 0 means
// "the right size".
struct Built {
  Bytes file;
  std::size_t dataOffset = 0;
};

Built BuildWave(const std::vector<Chunk>& chunks, const char* form = "RIFF", std::uint64_t riffSize = 0) {
  Built built;
  Bytes& file = built.file;
  file = Text(form);
  Put32(file, 0);
  const Bytes wave = Text("WAVE");
  file.insert(file.end(), wave.begin(), wave.end());
  for (const Chunk& chunk : chunks) {
    file.insert(file.end(), chunk.id.begin(), chunk.id.end());
    Put32(file, static_cast<std::uint32_t>(chunk.declared));
    if (chunk.id == "data") built.dataOffset = file.size();
    file.insert(file.end(), chunk.body.begin(), chunk.body.end());
    if (chunk.body.size() % 2 == 1) file.push_back(0);
  }
  const std::uint32_t size = riffSize != 0 ? static_cast<std::uint32_t>(riffSize) : static_cast<std::uint32_t>(file.size() - 8);
  for (unsigned i = 0; i < 4; ++i) file[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  return built;
}

// The bundled example's first frames as audio: stereo, or its left channel.
Bytes ExampleAudio(unsigned channels, std::size_t frames) {
  Bytes example;
  EXPECT_TRUE(ReadFileBytes(QUOBREL_EXAMPLE_PATH, example));
  Bytes audio;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t at = kPlainHeader + i * 4;
    for (std::size_t b = 0; b < channels * 2u; ++b) audio.push_back(example[at + b]);
  }
  return audio;
}

// The engine's result on the image of the audio: 256 bytes of header space,
// then the audio (each mono sample twice), cleaned by the chain's own entry;
// then back to the audio's form (mono: the left samples).
Bytes CleanedByEngine(const Bytes& audio, unsigned channels) {
  const std::size_t samples = audio.size() / 2;
  Bytes image(kImageSpace + (channels == 1 ? samples * 4 : audio.size()), 0);
  if (channels == 1) {
    for (std::size_t i = 0; i < samples; ++i) {
      for (std::size_t b = 0; b < 4; ++b) image[kImageSpace + 4 * i + b] = audio[2 * i + b % 2];
    }
  } else {
    std::copy(audio.begin(), audio.end(), image.begin() + kImageSpace);
  }
  RunState state;
  std::string lines;
  state.printer = CaptureInto(&lines);
  AttachImage(state, image);
  RunStages(state);
  Bytes cleaned(audio);
  if (channels == 1) {
    for (std::size_t i = 0; i < samples; ++i) {
      cleaned[2 * i] = image[kImageSpace + 4 * i];
      cleaned[2 * i + 1] = image[kImageSpace + 4 * i + 1];
    }
  } else {
    std::copy(image.begin() + kImageSpace, image.end(), cleaned.begin());
  }
  return cleaned;
}

// What sox reads from a file as raw signed 16-bit samples.
bool ReadWithSox(const std::string& path, const std::string& rawPath, Bytes& samples) {
  const std::string command = "sox -V1 '" + path + "' -t raw -e signed-integer -b 16 '" + rawPath + "' 2>/dev/null";
  return std::system(command.c_str()) == 0 && ReadFileBytes(rawPath, samples);
}

bool HaveSox() { return std::system("sox --version >/dev/null 2>&1") == 0; }

struct Layout {
  const char* name;
  Built built;
  std::size_t dataLength;  // the data chunk's audio bytes
  unsigned channels;
  bool marked;             // a mark chunk can be added
  bool formSize64 = false;  // an RF64 file: its ds64 chunk's size counts the mark
};

// Whether the folder's file system keeps user attributes (where a mark goes
// that the header cannot count).
bool KeepsUserAttributes(const std::string& folder) {
#if defined(_WIN32) || defined(__EMSCRIPTEN__)
  (void)folder;
  return false;  // the tool keeps no marks in attributes there
#else
  const std::string probe = folder + "/attribute-probe";
  if (!WriteFileBytes(probe, Bytes(1, 0))) return false;
  const bool kept = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  std::remove(probe.c_str());
  return kept;
#endif
}

std::vector<Layout> RealWorldLayouts() {
  const Bytes stereo = ExampleAudio(2, kFrames);
  const Bytes mono = ExampleAudio(1, kFrames);
  Bytes stereoOdd = stereo;
  stereoOdd.push_back(0x5A);  // a partial last frame of one byte
  Bytes monoOdd = mono;
  monoOdd.push_back(0xA5);
  const Chunk fmt = Sized("fmt ", FormatBody(1, 2, 16));
  const Chunk data = Sized("data", stereo);
  std::vector<Layout> layouts = {
      {"plain 44-byte header", BuildWave({fmt, data}), stereo.size(), 2, true},
      {"LIST/INFO and cue after the audio",
       BuildWave({fmt, data, Sized("LIST", InfoList()), Sized("cue ", CuePoints())}), stereo.size(), 2, true},
      {"bext before fmt", BuildWave({Sized("bext", Bytes(602, 0x20)), fmt, data}), stereo.size(), 2, true},
      {"JUNK and LIST before the audio, at an offset not a multiple of 4 from 256",
       BuildWave({fmt, Sized("JUNK", Bytes(26, 0)), Sized("LIST", InfoList()), data}), stereo.size(), 2, true},
      {"extensible format", BuildWave({Sized("fmt ", ExtensibleBody(1, 2, 16)), data}), stereo.size(), 2, true},
      {"mono", BuildWave({Sized("fmt ", FormatBody(1, 1, 16)), Sized("data", mono)}), mono.size(), 1, true},
      {"mono, odd data size with pad byte and a trailing chunk",
       BuildWave({Sized("fmt ", FormatBody(1, 1, 16)), Sized("data", monoOdd), Sized("LIST", InfoList())}),
       monoOdd.size(), 1, true},
      {"streaming sizes (0xFFFFFFFF)", BuildWave({fmt, Chunk{"data", stereo, 0xFFFFFFFFu}}, "RIFF", 0xFFFFFFFFu),
       stereo.size(), 2, false},
      {"data size past the end of the file", BuildWave({fmt, Chunk{"data", stereo, stereo.size() * 2}}),
       stereo.size(), 2, false},
      {"odd data size with pad byte and a trailing chunk",
       BuildWave({fmt, Sized("data", stereoOdd), Sized("LIST", InfoList())}), stereoOdd.size(), 2, true},
      {"bytes after the RIFF form", BuildWave({fmt, data}), stereo.size(), 2, false},
  };
  Built& trailing = layouts.back().built;
  trailing.file.insert(trailing.file.end(), 6, 0x00);
  // RF64: the sizes in a ds64 chunk, the data header's size unknown.
  Bytes ds64;
  Put64(ds64, 0);  // the RIFF size, filled in below
  Put64(ds64, stereo.size());
  Put64(ds64, kFrames);
  Put32(ds64, 0);
  Built rf64 = BuildWave({Sized("ds64", ds64), fmt, Chunk{"data", stereo, 0xFFFFFFFFu}, Sized("LIST", InfoList())},
                         "RF64", 0xFFFFFFFFu);
  const std::uint64_t riffSize = rf64.file.size() - 8;
  for (unsigned i = 0; i < 8; ++i) rf64.file[20 + i] = static_cast<std::uint8_t>(riffSize >> (8 * i));
  layouts.push_back({"RF64 with a ds64 chunk and a trailing chunk", rf64, stereo.size(), 2, true, true});
  return layouts;
}

class WavLayoutTest : public TempDirTest {};

}  // namespace

TEST_F(WavLayoutTest, RealWorldLayoutsKeepEveryByteButTheAudio) {
  const bool sox = HaveSox();
  if (!sox) std::printf("sox is not installed: the reader check is skipped\n");
  for (const Layout& layout : RealWorldLayouts()) {
    SCOPED_TRACE(layout.name);
    const Bytes& original = layout.built.file;
    const std::size_t dataOffset = layout.built.dataOffset;
    const std::size_t dataEnd = dataOffset + layout.dataLength;
    if (std::string(layout.name).find("multiple of 4") != std::string::npos) {
      EXPECT_NE((kImageSpace - dataOffset) % 4, 0u) << "the case must put the audio off the old frame grid";
    }
    const std::string path = Path("memo.wav");
    ASSERT_TRUE(WriteFileBytes(path, original));

    ToolResult result = RunTool({"-v", path});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(EndsWith(result.out, "Done !\n"));
    EXPECT_NE(result.err.find(layout.channels == 1 ? ": cleaned: level " : ": cleaned: levels "), std::string::npos)
        << result.err;
    Bytes written;
    ASSERT_TRUE(ReadFileBytes(path, written));
    ASSERT_EQ(written.size(), original.size() + (layout.marked ? kMarkChunk : 0));

    // The audio: the engine's result on the image.
    const Bytes audio(original.begin() + static_cast<long>(dataOffset), original.begin() + static_cast<long>(dataEnd));
    const Bytes expected = CleanedByEngine(audio, layout.channels);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), written.begin() + static_cast<long>(dataOffset)))
        << "the data chunk is not the engine's result on its image";
    EXPECT_FALSE(expected == audio);

    // Every other byte: as it was, but the RIFF size (an RF64 file's ds64
    // size) that counts the mark.
    const std::size_t sizeAt = layout.formSize64 ? 20 : 4;
    Bytes head(written.begin(), written.begin() + static_cast<long>(dataOffset));
    const std::uint64_t formSize = Get32(written, sizeAt) | (layout.formSize64 ? std::uint64_t{Get32(written, 24)} << 32 : 0);
    const std::uint64_t oldSize = Get32(original, sizeAt) | (layout.formSize64 ? std::uint64_t{Get32(original, 24)} << 32 : 0);
    EXPECT_EQ(formSize, oldSize + (layout.marked ? kMarkChunk : 0));
    std::copy(original.begin() + static_cast<long>(sizeAt), original.begin() + static_cast<long>(sizeAt) + (layout.formSize64 ? 8 : 4),
              head.begin() + static_cast<long>(sizeAt));
    EXPECT_TRUE(std::equal(original.begin(), original.begin() + static_cast<long>(dataOffset), head.begin()))
        << "a byte before the audio changed";
    EXPECT_TRUE(std::equal(original.begin() + static_cast<long>(dataEnd), original.end(),
                           written.begin() + static_cast<long>(dataEnd)))
        << "a byte after the audio changed";
    if (layout.marked) {
      const std::size_t mark = original.size();
      EXPECT_EQ(std::string(written.begin() + static_cast<long>(mark), written.begin() + static_cast<long>(mark) + 4),
                "qbrl");
      EXPECT_EQ(Get32(written, mark + 4), kMarkChunk - 8);
    }

    // A second run: cleaned already where the file carries a mark, in a
    // chunk or, where the header cannot count one, in the attribute.
    result = RunTool({path});
    Bytes again;
    ASSERT_TRUE(ReadFileBytes(path, again));
    if (layout.marked || KeepsUserAttributes(Path(""))) {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "quobrel: " + path + ": already cleaned\n");
      EXPECT_TRUE(again == written) << "the second run changed the file";
    } else {
      // No mark could go anywhere: the tool said so, and a second run
      // cleans it again.
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.err.find("already cleaned"), std::string::npos);
      EXPECT_NE(result.err.find("no mark written"), std::string::npos) << result.err;
    }

    // A reader sees the cleaned audio, nothing of the mark.
    if (sox) {
      Bytes samples;
      ASSERT_TRUE(ReadWithSox(path, Path("read.raw"), samples)) << "sox could not read the cleaned file";
      const std::size_t whole = layout.dataLength / (2u * layout.channels) * (2u * layout.channels);
      const Bytes& current = layout.marked ? written : again;
      EXPECT_EQ(samples.size(), whole);
      EXPECT_TRUE(std::equal(samples.begin(), samples.end(), current.begin() + static_cast<long>(dataOffset)))
          << "sox reads other audio";
    }
  }
}

// Readers of marked files see the cleaned audio and nothing of the mark, a
// chunk they skip: Python's wave module and libsndfile (called from Python
// through ctypes), on the marked layouts they can open (wave knows no
// extensible format chunk and no RF64).
TEST_F(WavLayoutTest, ReadersSeeTheCleanedAudioOfAMarkedFile) {
  if (std::system("/usr/bin/python3 -c 'import wave' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no /usr/bin/python3";
  struct Reader {
    const char* name;
    const char* script;
    bool extensible;  // it reads extensible format chunks and RF64
    const char* present;  // a command that succeeds when the reader is installed
  };
  const Reader readers[] = {
      {"Python's wave",
       "import sys, wave\n"
       "w = wave.open(sys.argv[1])\n"
       "open(sys.argv[2], 'wb').write(w.readframes(w.getnframes()))\n",
       false, "true"},
      {"libsndfile",
       "import ctypes, sys\n"
       "sf = ctypes.CDLL('libsndfile.so.1')\n"
       "class Info(ctypes.Structure):\n"
       "    _fields_ = [('frames', ctypes.c_int64), ('samplerate', ctypes.c_int), ('channels', ctypes.c_int),\n"
       "                ('format', ctypes.c_int), ('sections', ctypes.c_int), ('seekable', ctypes.c_int)]\n"
       "info = Info()\n"
       "sf.sf_open.restype = ctypes.c_void_p\n"
       "sf.sf_readf_short.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64]\n"
       "sf.sf_readf_short.restype = ctypes.c_int64\n"
       "handle = sf.sf_open(sys.argv[1].encode(), 0x10, ctypes.byref(info))\n"
       "if not handle: sys.exit(1)\n"
       "samples = (ctypes.c_short * (info.frames * info.channels))()\n"
       "got = sf.sf_readf_short(handle, samples, info.frames)\n"
       "open(sys.argv[2], 'wb').write(bytes(samples)[:got * info.channels * 2])\n",
       true, "/usr/bin/python3 -c \"import ctypes; ctypes.CDLL('libsndfile.so.1')\" 2>/dev/null"},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    if (std::system(reader.present) != 0) {
      std::printf("%s is not installed (it comes with sox): skipped\n", reader.name);
      continue;
    }
    ASSERT_TRUE(WriteFileBytes(Path("read.py"), Text(reader.script)));
    for (const Layout& layout : RealWorldLayouts()) {
      const std::string name = layout.name;
      if (!layout.marked || ((name == "extensible format" || layout.formSize64) && !reader.extensible)) continue;
      SCOPED_TRACE(name);
      const std::string path = Path("memo.wav");
      ASSERT_TRUE(WriteFileBytes(path, layout.built.file));
      ASSERT_EQ(RunTool({"-q", path}).status, 0);
      const std::string command = "/usr/bin/python3 " + Path("read.py") + " " + path + " " + Path("read.raw");
      if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "the reader could not read the marked file";
        continue;
      }
      Bytes samples, written;
      ASSERT_TRUE(ReadFileBytes(Path("read.raw"), samples));
      ASSERT_TRUE(ReadFileBytes(path, written));
      const std::size_t whole = layout.dataLength / (2u * layout.channels) * (2u * layout.channels);
      ASSERT_EQ(samples.size(), whole);
      EXPECT_TRUE(std::equal(samples.begin(), samples.end(), written.begin() + static_cast<long>(layout.built.dataOffset)));
    }
  }
}

// The mark: --again cleans a marked file once more and rewrites its mark in
// place; audio edited after cleaning is cleaned as usual; --no-mark writes
// none; --raw neither reads nor writes one.
TEST_F(WavLayoutTest, MarkRules) {
  const Layout plain = RealWorldLayouts()[0];
  const std::string path = Path("memo.wav");
  ASSERT_TRUE(WriteFileBytes(path, plain.built.file));
  ASSERT_EQ(RunTool({path}).status, 0);
  Bytes once;
  ASSERT_TRUE(ReadFileBytes(path, once));

  ToolResult result = RunTool({"-v", "--again", path});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(EndsWith(result.out, "Done !\n"));
  Bytes twice;
  ASSERT_TRUE(ReadFileBytes(path, twice));
  EXPECT_EQ(twice.size(), once.size()) << "the mark is rewritten where it is, not added again";
  EXPECT_FALSE(twice == once);
  EXPECT_NE(RunTool({path}).err.find("already cleaned"), std::string::npos);

  // An edit after cleaning: the audio no longer matches the mark.
  twice[plain.built.dataOffset + 1000] ^= 0x40;
  ASSERT_TRUE(WriteFileBytes(path, twice));
  result = RunTool({"-v", path});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err.find("already cleaned"), std::string::npos);
  EXPECT_TRUE(EndsWith(result.out, "Done !\n"));

  ASSERT_TRUE(WriteFileBytes(path, plain.built.file));
  ASSERT_EQ(RunTool({"--no-mark", "-q", path}).status, 0);
  Bytes unmarked;
  ASSERT_TRUE(ReadFileBytes(path, unmarked));
  EXPECT_EQ(unmarked.size(), plain.built.file.size());
  EXPECT_EQ(Get32(unmarked, 4), Get32(plain.built.file, 4));
  EXPECT_TRUE(std::equal(unmarked.begin() + 8, unmarked.end(), once.begin() + 8)) << "the same audio, no mark";
  result = RunTool({"-q", path});
  EXPECT_EQ(result.err.find("already cleaned"), std::string::npos) << "an unmarked file is cleaned again";

  // --raw on a marked file cleans it as the library does.
  ASSERT_TRUE(WriteFileBytes(path, once));
  result = RunTool({"-v", "--raw", path});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(EndsWith(result.out, "Done !\n"));
  Bytes raw;
  ASSERT_TRUE(ReadFileBytes(path, raw));
  EXPECT_EQ(raw.size(), once.size());
}

// With --raw the tool writes exactly what DedeZizod writes, on any file:
// here one with a LIST chunk after the audio; with -v it prints the same
// lines.
TEST_F(WavLayoutTest, RawIsByteIdenticalToTheExport) {
  const Bytes file = RealWorldLayouts()[1].built.file;
  ASSERT_TRUE(WriteFileBytes(Path("tool.wav"), file));
  ASSERT_TRUE(WriteFileBytes(Path("export.wav"), file));
  const ToolResult result = RunTool({"-v", "--raw", Path("tool.wav")});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string exportPath = Path("export.wav");
  const std::wstring exported(exportPath.begin(), exportPath.end());
  testing::internal::CaptureStdout();
  EXPECT_EQ(DedeZizod(exported.c_str(), exported.c_str()), 999);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), result.out) << "the same lines";
  Bytes byTool, byExport;
  ASSERT_TRUE(ReadFileBytes(Path("tool.wav"), byTool));
  ASSERT_TRUE(ReadFileBytes(Path("export.wav"), byExport));
  EXPECT_TRUE(byTool == byExport);
  EXPECT_FALSE(byTool == file);
}

// Files the clean-up cannot take: untouched, exit 1, no run, and a message
// that says what the file is and how to make one it takes, never a flag that
// would process it anyway.
TEST_F(WavLayoutTest, RefusalsSayWhatTheFileIsAndHowToConvertIt) {
  const Bytes audio = ExampleAudio(2, 8000);
  const Chunk data = Sized("data", audio);
  struct Case {
    const char* name;
    Bytes file;
    const char* says;
  };
  Bytes noise(30000);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 37 + 11);
  Bytes mp3 = noise;
  mp3[0] = 'I', mp3[1] = 'D', mp3[2] = '3';
  const Case cases[] = {
      {"12 valid bits in 24-bit samples", BuildWave({Sized("fmt ", [] {
         Bytes body = ExtensibleBody(1, 2, 24);
         body[18] = 12;
         return body;
       }()), data}).file,
       "a WAV file with 12 valid bits in 24-bit samples (stereo, 22050 Hz); only 8, 16, 24 or 32-bit PCM, 32 or "
       "64-bit float, A-law or mu-law samples can be cleaned. Convert it first, for example: sox in.wav -b 24 out.wav"},
      {"16-bit float", BuildWave({Sized("fmt ", FormatBody(3, 2, 16)), data}).file,
       "a WAV file with 16-bit floating-point samples (stereo, 22050 Hz)"},
      {"MP3 in a WAV file", BuildWave({Sized("fmt ", FormatBody(0x55, 2, 0)), data}).file,
       "a WAV file holding compressed audio (MP3) (stereo, 22050 Hz); compressed audio needs decoding into a new "
       "file first, for example: ffmpeg -i in.wav -c:a pcm_s16le out.wav"},
      {"40 channels", BuildWave({Sized("fmt ", FormatBody(1, 40, 16)), data}).file,
       "a WAV file with 16-bit PCM samples (40 channels, 22050 Hz); only files of up to 32 channels can be cleaned. "
       "Keep fewer first, for example: sox in.wav out.wav remix 1-32"},
      {"24-bit, 33 channels", BuildWave({Sized("fmt ", ExtensibleBody(1, 33, 24)), data}).file,
       "a WAV file with 24-bit PCM samples (33 channels, 22050 Hz); only files of up to 32 channels can be cleaned"},
      {"no data chunk", BuildWave({Sized("fmt ", FormatBody(1, 2, 16)), Sized("LIST", InfoList())}).file,
       "a WAV file without a data chunk (no audio); there is no audio to clean"},
      {"no format chunk", BuildWave({data}).file, "a WAV file without a format chunk"},
      {"not RIFF", noise, "not a WAV file (no RIFF WAVE header)"},
      {"an MP3 file", mp3, "an MP3 file, not a WAV file"},
      {"big-endian", [&] {
         Bytes file = BuildWave({Sized("fmt ", FormatBody(1, 2, 16)), data}).file;
         std::memcpy(file.data(), "RIFX", 4);
         return file;
       }(),
       "a WAV file with big-endian samples (RIFX)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("memo.wav");
    ASSERT_TRUE(WriteFileBytes(path, c.file));
    const ToolResult result = RunTool({path});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "") << "no run for a refused file";
    EXPECT_EQ(result.err.rfind("quobrel: " + path + ": refused: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_TRUE(EndsWith(result.err, ". The file was not changed.\n")) << result.err;
    EXPECT_EQ(result.err.find("--raw"), std::string::npos);
    EXPECT_EQ(result.err.find("--force"), std::string::npos);
    Bytes now;
    ASSERT_TRUE(ReadFileBytes(path, now));
    EXPECT_TRUE(now == c.file);
  }
}

// The text a command prints on its standard output, or empty.
std::string CommandOutput(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
    pclose(pipe);
  }
  return text;
}

// Where a WAV or AIFF file's audio lies, its encoding, and where its form's
// size is (RIFF's little-endian, an RF64 file's 64 bits in ds64, FORM's
// big-endian).
struct AudioPlace {
  bool found = false;
  bool aiff = false;
  SampleEncoding encoding;
  std::size_t offset = 0, end = 0, sizeAt = 4, sizeBytes = 4;
};

AudioPlace AudioPlaceOf(const Bytes& file) {
  AudioPlace place;
  place.aiff = LooksLikeAiff(file.data(), file.size());
  if (place.aiff) {
    AiffLayout layout;
    place.found = ReadAiffLayout(ReaderOverBytes(file.data(), file.size()), layout) && layout.verdict == kAiffCleanable;
    place.encoding = layout.encoding;
    place.offset = static_cast<std::size_t>(layout.audioOffset);
    place.end = place.offset + static_cast<std::size_t>(layout.audioLength);
  } else {
    WavLayout layout;
    place.found = ReadWavLayout(ReaderOverBytes(file.data(), file.size()), layout) &&
                  (layout.verdict == kWavConvertible || layout.verdict == kWavCleanable);
    place.encoding = layout.encoding;
    place.offset = static_cast<std::size_t>(layout.dataOffset);
    place.end = place.offset + static_cast<std::size_t>(layout.dataLength);
    place.sizeAt = layout.rf64 ? 20 : 4;
    place.sizeBytes = layout.rf64 ? 8 : 4;
  }
  return place;
}

// The chain's result on each channel pair of a file's audio, as 16-bit
// samples interleaved in the file's channel order.
Bytes CleanedPairsOf(const Bytes& file) {
  const AudioPlace place = AudioPlaceOf(file);
  const unsigned channels = place.encoding.channels;
  const std::uint64_t frames = (place.end - place.offset) / FrameBytes(place.encoding);
  Bytes samples(static_cast<std::size_t>(frames * 2 * channels));
  for (const ChannelPair& pair : PlanChannelPairs(channels)) {
    Bytes image(static_cast<std::size_t>(frames * 4));
    DecodePair(place.encoding, file.data() + place.offset, frames, pair, image.data());
    const Bytes cleaned = CleanedByEngine(image, 2);
    for (std::size_t i = 0; i < static_cast<std::size_t>(frames); ++i) {
      for (unsigned side = 0; side < (pair.mono ? 1u : 2u); ++side) {
        const unsigned channel = side == 0 ? pair.left : pair.right;
        std::memcpy(&samples[static_cast<std::size_t>((i * channels + channel) * 2)], &cleaned[4 * i + 2 * side], 2);
      }
    }
  }
  return samples;
}

// A destination's extension decides its format: each source (a 24-bit,
// float and 3-channel WAV, a 24-bit AIFF, a FLAC file) into a destination
// of another format holds the chain's result on each pair at the source's
// depth (as sox reads it back at 16 bits), the format and depth chosen by
// the rule; the destination is marked (a run on it finds it cleaned), a
// second run finds it done, and the source is untouched.
TEST_F(WavLayoutTest, ADestinationsExtensionDecidesItsFormat) {
  if (!HaveSox()) GTEST_SKIP() << "sox is not installed";
  const bool flac = FlacBuilt() && std::system("flac --version >/dev/null 2>&1") == 0;
  struct Case {
    const char* name;
    const char* options;  // how sox makes the source from the example
    const char* effects;
    const char* source;   // its name (.flac: flac encodes the WAV sox made)
    const char* destination;
    const char* type;     // what soxi says of the destination
    const char* bits;
  };
  const Case cases[] = {
      {"24-bit WAV into FLAC", "-b 24", "vol 0.7", "take.wav", "out.flac", "flac", "24"},
      {"24-bit WAV into AIFF", "-b 24", "vol 0.7", "take.wav", "out.aiff", "aiff", "24"},
      {"float WAV into FLAC", "-e floating-point -b 32", "vol 0.6", "take.wav", "out.flac", "flac", "24"},
      {"float WAV into AIFF-C", "-e floating-point -b 32", "vol 0.6", "take.wav", "out.aifc", "aifc", "32"},
      {"3-channel WAV into FLAC", "-b 16", "remix 2 1v0.6 1,2", "take.wav", "OUT.FLAC", "flac", "16"},
      {"24-bit AIFF into WAV", "-b 24", "vol 0.7", "take.aiff", "out.wav", "wav", "24"},
      {"FLAC into WAV", "-b 24", "vol 0.7", "take.flac", "out.wav", "wav", "24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool fromFlac = std::string(c.source).find(".flac") != std::string::npos;
    if ((fromFlac || std::string(c.destination).find("FLAC") != std::string::npos ||
         std::string(c.destination).find(".flac") != std::string::npos) &&
        !flac) {
      continue;
    }
    std::remove(Path(c.destination).c_str());
    const std::string made = Path(fromFlac ? "take.wav" : c.source), source = Path(c.source);
    std::string make = std::string("sox -D -V1 ") + QUOBREL_EXAMPLE_PATH + " " + c.options + " " + made + " " + c.effects;
    if (fromFlac) make += " && flac -s -f --channel-map=none -o " + source + " " + made + " 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    Bytes audioFile, original;
    ASSERT_TRUE(ReadFileBytes(made, audioFile));
    ASSERT_TRUE(ReadFileBytes(source, original));
    const Bytes expected = CleanedPairsOf(audioFile);

    const std::string destination = Path(c.destination);
    ToolResult result = RunTool({source, destination});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(CommandOutput("soxi -t " + destination), std::string(c.type) + "\n");
    EXPECT_EQ(CommandOutput("soxi -b " + destination), std::string(c.bits) + "\n");
    ASSERT_EQ(std::system(("sox -D -V1 " + destination + " -t raw -e signed-integer -b 16 " + Path("read.raw")).c_str()), 0);
    Bytes read;
    ASSERT_TRUE(ReadFileBytes(Path("read.raw"), read));
    EXPECT_TRUE(read == expected) << "the destination holds other audio than the chain's on each pair";
    Bytes now;
    ASSERT_TRUE(ReadFileBytes(source, now));
    EXPECT_TRUE(now == original) << "the source changed";

    result = RunTool({source, destination});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "quobrel: " + source + ": already cleaned into " + destination + "\n");
    result = RunTool({destination});
    EXPECT_EQ(result.err, "quobrel: " + destination + ": already cleaned\n");
  }

  // A cleaned source cannot be copied as it is into another format, nor
  // cleaned twice: refused, nothing written.
  const std::string cleaned = Path("cleaned.wav"), other = Path("other.aiff");
  Bytes example;
  ASSERT_TRUE(ReadFileBytes(QUOBREL_EXAMPLE_PATH, example));
  ASSERT_TRUE(WriteFileBytes(cleaned, example));
  ASSERT_EQ(RunTool({"-q", cleaned}).status, 0);
  const ToolResult result = RunTool({cleaned, other});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("refused: a 16-bit PCM WAV file (stereo, 22050 Hz) that is cleaned already; its "
                            "destination's name asks for another format"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(PathExists(other));
}

// A FLAC file's tags (one a line) but our mark.
std::string TagsButTheMark(const std::string& path) {
  const std::string tags = CommandOutput("metaflac --export-tags-to=- '" + path + "'");
  std::string kept;
  for (std::size_t at = 0; at < tags.size();) {
    const std::size_t end = tags.find('\n', at);
    const std::string line = tags.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    if (line.rfind("QUOBREL_MARK=", 0) != 0) kept += line;
    at = end == std::string::npos ? tags.size() : end + 1;
  }
  return kept;
}

// FLAC files made by flac and metaflac from the bundled example, cleaned by
// the tool in their own format: what flac decodes from the result is the
// engine's result on each 16-bit image the sample rule makes of a channel
// pair, brought back by the rule at the file's depth; every metadata block
// but STREAMINFO, SEEKTABLE and PADDING lists as it did, the tags but the
// mark too; flac -t passes; a dry run and a second run change nothing.
TEST_F(WavLayoutTest, FlacFilesAreCleanedInTheirOwnFormat) {
  if (!HaveSox() || std::system("flac --version >/dev/null 2>&1 && metaflac --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "sox, flac and metaflac are needed";
  }
  if (!FlacBuilt()) GTEST_SKIP() << "this build has no FLAC support";
  // A 4x4 PNG for a picture block.
  const Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D, 'I', 'H', 'D', 'R', 0, 0, 0, 4, 0, 0,
                     0, 4, 8, 2, 0, 0, 0, 0x26, 0x93, 0x09, 0x29, 0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60,
                     0x82};
  ASSERT_TRUE(WriteFileBytes(Path("cover.png"), png));
  const std::string cue = "FILE \"take.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n"
                          "    INDEX 01 00:02:00\n";
  ASSERT_TRUE(WriteFileBytes(Path("take.cue"), Bytes(cue.begin(), cue.end())));
  struct Case {
    const char* name;
    const char* sox;       // how sox writes the WAV file flac encodes: its options
    const char* effects;   // and effects
    const char* metaflac;  // what metaflac adds
    unsigned bits, channels;
  };
  const std::string tags = "--set-tag=TITLE=Memo --set-tag=ARTIST='Some One' --set-tag=DATE=2024";
  const std::string more = tags + " --import-picture-from=" + Path("cover.png") +
                           " --import-cuesheet-from=" + Path("take.cue");
  const Case cases[] = {
      {"16-bit with tags", "-b 16", "", tags.c_str(), 16, 2},
      {"24-bit with tags, a picture and a cue sheet", "-r 44100 -b 24", "vol 0.7", more.c_str(), 24, 2},
      {"24-bit, 5 channels", "-b 24", "remix 1 2v0.77 2 1v0.25 1,2", tags.c_str(), 24, 5},
      {"8-bit mono", "-b 8 -c 1", "", "", 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wav = Path("take.wav"), path = Path("take.flac");
    std::string make = std::string("sox -D -V1 ") + QUOBREL_EXAMPLE_PATH + " " + c.sox + " " + wav + " " + c.effects +
                       " && flac -s -f --channel-map=none -o " + path + " " + wav + " 2>/dev/null";
    if (c.metaflac[0] != '\0') make += " && metaflac " + std::string(c.metaflac) + " " + path;
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    Bytes original;
    ASSERT_TRUE(ReadFileBytes(path, original));
    const std::string raw = " -d -s -f --force-raw-format --endian=little --sign=signed -o ";
    ASSERT_EQ(std::system(("flac" + raw + Path("before.raw") + " " + path).c_str()), 0);
    Bytes before;
    ASSERT_TRUE(ReadFileBytes(Path("before.raw"), before));
    const std::string blocks = "metaflac --list --except-block-type=STREAMINFO,SEEKTABLE,PADDING,VORBIS_COMMENT ";
    const std::string listed = CommandOutput(blocks + path), tagged = TagsButTheMark(path);

    // What flac must decode: the rule's image of each pair, cleaned, back.
    SampleEncoding encoding;
    encoding.coding = kSampleSigned;
    encoding.bytes = c.bits / 8;
    encoding.channels = c.channels;
    const std::uint64_t frames = before.size() / FrameBytes(encoding);
    Bytes expected = before;
    for (const ChannelPair& pair : PlanChannelPairs(c.channels)) {
      Bytes image(static_cast<std::size_t>(frames * 4));
      DecodePair(encoding, before.data(), frames, pair, image.data());
      const Bytes cleaned = CleanedByEngine(image, 2);
      EncodePair(encoding, cleaned.data(), frames, pair, expected.data());
    }
    EXPECT_FALSE(expected == before);

    ToolResult result = RunTool({"-n", path});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find(c.bits == 16 ? ": would clean: " : ": would clean at 16-bit resolution: "),
              std::string::npos)
        << result.err;
    Bytes now;
    ASSERT_TRUE(ReadFileBytes(path, now));
    EXPECT_TRUE(now == original) << "a dry run changed the file";

    result = RunTool({path});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find(c.channels == 1 ? "level " : "levels "), std::string::npos) << result.err;
    EXPECT_EQ(std::system(("flac -t -s " + path).c_str()), 0) << "flac -t fails on the result";
    ASSERT_EQ(std::system(("flac" + raw + Path("after.raw") + " " + path).c_str()), 0);
    Bytes after;
    ASSERT_TRUE(ReadFileBytes(Path("after.raw"), after));
    EXPECT_TRUE(after == expected) << "flac decodes other audio than the chain's on each pair";
    EXPECT_EQ(CommandOutput(blocks + path), listed) << "a metadata block changed";
    EXPECT_EQ(TagsButTheMark(path), tagged) << "a tag changed";
    EXPECT_NE(CommandOutput("metaflac --show-tag=QUOBREL_MARK " + path).find("QUOBREL_MARK="), std::string::npos);

    Bytes cleaned;
    ASSERT_TRUE(ReadFileBytes(path, cleaned));
    result = RunTool({path});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "quobrel: " + path + ": already cleaned\n");
    ASSERT_TRUE(ReadFileBytes(path, now));
    EXPECT_TRUE(now == cleaned) << "the second run changed the file";
  }
}

// An AIFF file whose FORM cannot count a chunk (bytes after it): no byte
// but the audio changes, the mark goes into the attribute where the file
// system keeps one (a second run skips the file), and the tool says so
// where none can.
TEST_F(WavLayoutTest, AiffMarkGoesToTheAttributeWhereTheFormCannotCountIt) {
  if (!HaveSox()) GTEST_SKIP() << "sox is not installed";
  const std::string path = Path("memo.aiff");
  ASSERT_EQ(std::system(("sox -D -V1 " + std::string(QUOBREL_EXAMPLE_PATH) + " -b 24 " + path).c_str()), 0);
  Bytes original;
  ASSERT_TRUE(ReadFileBytes(path, original));
  original.insert(original.end(), {'x', 'y', 'z'});  // past the FORM
  ASSERT_TRUE(WriteFileBytes(path, original));
  const AudioPlace place = AudioPlaceOf(original);
  ASSERT_TRUE(place.found);
  ToolResult result = RunTool({path});
  ASSERT_EQ(result.status, 0) << result.err;
  Bytes written;
  ASSERT_TRUE(ReadFileBytes(path, written));
  ASSERT_EQ(written.size(), original.size());
  EXPECT_TRUE(std::equal(original.begin(), original.begin() + static_cast<long>(place.offset), written.begin()));
  EXPECT_TRUE(std::equal(original.begin() + static_cast<long>(place.end), original.end(),
                         written.begin() + static_cast<long>(place.end)));
  EXPECT_FALSE(written == original);
  result = RunTool({path});
  if (KeepsUserAttributes(Path(""))) {
    EXPECT_EQ(result.err, "quobrel: " + path + ": already cleaned\n");
  } else {
    EXPECT_NE(result.err.find("no mark written: its header's sizes do not describe the file exactly"),
              std::string::npos)
        << result.err;
  }
}

// AIFF and FLAC files the clean-up cannot take: the same refusal, naming
// the format.
TEST_F(WavLayoutTest, AiffAndFlacRefusalsNameTheFormat) {
  // An AIFF-C form: COMM (channels, frames, 16-bit, 22050 Hz as an 80-bit
  // number, the compression type and an empty name), SSND.
  const auto aifc = [](std::uint16_t channels, const char* compression) {
    const std::uint32_t frames = 4000;
    Bytes comm = {static_cast<std::uint8_t>(channels >> 8), static_cast<std::uint8_t>(channels)};
    for (int i = 3; i >= 0; --i) comm.push_back(static_cast<std::uint8_t>(frames >> (8 * i)));
    comm.insert(comm.end(), {0, 16, 0x40, 0x0D, 0xAC, 0x44, 0, 0, 0, 0, 0, 0});
    comm.insert(comm.end(), compression, compression + 4);
    comm.insert(comm.end(), {0, 0});
    Bytes body = {'A', 'I', 'F', 'C'};
    const auto chunk = [&body](const char (&id)[5], const Bytes& content) {
      for (std::size_t i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(id[i]));
      for (int i = 3; i >= 0; --i) body.push_back(static_cast<std::uint8_t>(content.size() >> (8 * i)));
      body.insert(body.end(), content.begin(), content.end());
    };
    chunk("COMM", comm);
    Bytes sound(8 + std::size_t{frames} * channels * 2, 0x21);
    std::fill(sound.begin(), sound.begin() + 8, 0);
    chunk("SSND", sound);
    Bytes file = {'F', 'O', 'R', 'M'};
    for (int i = 3; i >= 0; --i) file.push_back(static_cast<std::uint8_t>(body.size() >> (8 * i)));
    file.insert(file.end(), body.begin(), body.end());
    return file;
  };
  struct Case {
    const char* name;
    Bytes file;
    const char* says;
  };
  Bytes ogg, broken = {'f', 'L', 'a', 'C', 0x7F, 0xFF, 0xFF, 0xFF};
  broken.resize(30000, 0x5A);
  if (std::system(("flac -s -f --ogg -o " + Path("ogg.oga") + " " + QUOBREL_EXAMPLE_PATH + " 2>/dev/null").c_str()) != 0 ||
      !ReadFileBytes(Path("ogg.oga"), ogg)) {
    std::printf("flac cannot write Ogg FLAC here: that case is skipped\n");
  }
  // A build without libFLAC says so of a real FLAC file.
  Bytes flac;
  if (!FlacBuilt() &&
      std::system(("flac -s -f -o " + Path("plain.flac") + " " + QUOBREL_EXAMPLE_PATH + " 2>/dev/null").c_str()) == 0) {
    ReadFileBytes(Path("plain.flac"), flac);
  }
  const Case cases[] = {
      {"FLAC without FLAC support", flac,
       "refused: a FLAC file with 16-bit samples (stereo, 22050 Hz); FLAC support was not built into this library"},
      {"Ogg FLAC", ogg, "refused: an Ogg FLAC file; only native FLAC files can be cleaned. Convert it first"},
      {"FLAC metadata past the end", broken, "refused: a FLAC file whose metadata"},
      {"IMA ADPCM", aifc(2, "ima4"),
       "refused: an AIFF-C file holding compressed audio (ima4) (stereo, 22050 Hz); compressed audio needs decoding into a "
       "new file first, for example: sox in.aifc -b 24 out.aiff"},
      {"40 channels", aifc(40, "NONE"),
       "refused: an AIFF-C file with 16-bit PCM samples (40 channels, 22050 Hz); only files of up to 32 channels can be cleaned. Keep fewer first, for example: sox "
       "in.aiff out.aiff remix 1-32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file.empty()) continue;
    const std::string path = Path("memo.file");
    ASSERT_TRUE(WriteFileBytes(path, c.file));
    const ToolResult result = RunTool({path});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("quobrel: " + path + ": refused: a", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    Bytes now;
    ASSERT_TRUE(ReadFileBytes(path, now));
    EXPECT_TRUE(now == c.file);
  }
}

// The reader itself on sizes that lie: the audio never reaches past the
// file, a chunk running past the form ends the walk, and only a whole,
// bounded RIFF file can take a mark.
TEST(WavLayout, SizesThatLie) {
  const Bytes audio(4000, 0x11);
  struct Case {
    const char* name;
    Built built;
    WavVerdict verdict;
    std::uint64_t dataLength;
    bool runsToEnd, whole;
  };
  const Chunk fmt = Sized("fmt ", FormatBody(1, 2, 16));
  Built truncated = BuildWave({fmt, Sized("data", audio)});
  truncated.file.resize(truncated.file.size() - 1000);
  Built riffTooSmall = BuildWave({fmt, Sized("data", audio), Sized("LIST", InfoList())}, "RIFF", 100);
  // A RIFF size below its own form type, the file cut inside the data
  // chunk's header (found by the fuzzer).
  Built tinyRiff = BuildWave({Sized("fmt ", FormatBody(1, 1, 16)), Sized("data", Bytes(1, 0x01))}, "RIFF", 1);
  tinyRiff.file.resize(41);
  Built oddWithoutPad = BuildWave({fmt, Sized("data", Bytes(4001, 0x22))});
  oddWithoutPad.file.pop_back();
  // Whole chunks that end where the RIFF size says, then bytes the form
  // does not hold: a mark added after them could never be found again.
  Built bytesAfterForm = BuildWave({fmt, Sized("data", audio)});
  bytesAfterForm.file.insert(bytesAfterForm.file.end(), 6, 0x00);
  const Case cases[] = {
      {"exact", BuildWave({fmt, Sized("data", audio)}), kWavCleanable, 4000, false, true},
      {"cut short", truncated, kWavCleanable, 3000, true, false},
      {"data size 0", BuildWave({fmt, Chunk{"data", audio, 0}}, "RIFF", 0), kWavCleanable, 4000, true, false},
      {"RIFF size below the chunks", riffTooSmall, kWavCleanable, 4000, false, false},
      {"odd size without its pad byte", oddWithoutPad, kWavCleanable, 4001, false, false},
      {"bytes after the RIFF form", bytesAfterForm, kWavCleanable, 4000, false, false},
      {"RIFF size below the form type, cut in a chunk header", tinyRiff, kWavUnsupported, 0, false, false},
      {"format chunk past the end", BuildWave({Chunk{"fmt ", FormatBody(1, 2, 16), 0x7FFFFFF0}}), kWavUnsupported, 0,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WavLayout layout;
    ASSERT_TRUE(ReadWavLayout(ReaderOverBytes(c.built.file.data(), c.built.file.size()), layout));
    EXPECT_EQ(layout.verdict, c.verdict) << layout.description;
    EXPECT_EQ(layout.dataLength, c.dataLength);
    EXPECT_EQ(layout.dataRunsToEnd, c.runsToEnd);
    EXPECT_EQ(layout.structureWhole, c.whole);
    EXPECT_LE(layout.dataOffset + layout.dataLength, c.built.file.size());
  }
}

// The format chunks of other encodings: described as a sample encoding the
// conversion takes (with the refusal's words for a route that does not
// convert), compressed codecs and unusable depths refused.
TEST(WavLayout, OtherEncodingsAreDescribed) {
  const Bytes audio(6000, 0x11);
  struct Case {
    const char* name;
    Bytes format;
    WavVerdict verdict;
    WavProblem problem;
    SampleCoding coding;
    unsigned bytes, channels;
    const char* description;
  };
  Bytes valid24In32 = ExtensibleBody(1, 2, 32);
  valid24In32[18] = 24;
  Bytes valid12In24 = ExtensibleBody(1, 2, 24);
  valid12In24[18] = 12;
  Bytes badAlign = FormatBody(1, 2, 24);
  badAlign[12] = 4;
  const Case cases[] = {
      {"16-bit stereo", FormatBody(1, 2, 16), kWavCleanable, kWavNoProblem, kSampleSigned, 2, 2,
       "a 16-bit PCM WAV file (stereo, 22050 Hz)"},
      {"8-bit", FormatBody(1, 1, 8), kWavConvertible, kWavSampleFormat, kSampleUnsigned, 1, 1,
       "a WAV file with 8-bit PCM samples (mono, 22050 Hz)"},
      {"24-bit", FormatBody(1, 2, 24), kWavConvertible, kWavSampleFormat, kSampleSigned, 3, 2,
       "a WAV file with 24-bit PCM samples (stereo, 22050 Hz)"},
      {"24-bit extensible, 5 channels", ExtensibleBody(1, 5, 24), kWavConvertible, kWavSampleFormat, kSampleSigned, 3,
       5, "a WAV file with 24-bit PCM samples (5 channels, 22050 Hz)"},
      {"32-bit", FormatBody(1, 2, 32), kWavConvertible, kWavSampleFormat, kSampleSigned, 4, 2, nullptr},
      {"24 valid bits in 32", valid24In32, kWavConvertible, kWavSampleFormat, kSampleSigned, 4, 2, nullptr},
      {"float", FormatBody(3, 2, 32), kWavConvertible, kWavSampleFormat, kSampleFloat, 4, 2,
       "a WAV file with 32-bit floating-point samples (stereo, 22050 Hz)"},
      {"double", FormatBody(3, 1, 64), kWavConvertible, kWavSampleFormat, kSampleFloat, 8, 1, nullptr},
      {"extensible float", ExtensibleBody(3, 2, 32), kWavConvertible, kWavSampleFormat, kSampleFloat, 4, 2, nullptr},
      {"A-law", FormatBody(6, 1, 8), kWavConvertible, kWavSampleFormat, kSampleALaw, 1, 1,
       "a WAV file with 8-bit A-law samples (mono, 22050 Hz)"},
      {"mu-law", FormatBody(7, 2, 8), kWavConvertible, kWavSampleFormat, kSampleMuLaw, 1, 2, nullptr},
      {"16-bit, 6 channels", FormatBody(1, 6, 16), kWavConvertible, kWavSampleFormat, kSampleSigned, 2, 6,
       "a WAV file with 16-bit PCM samples (6 channels, 22050 Hz)"},
      {"16-bit, 33 channels", FormatBody(1, 33, 16), kWavConvertible, kWavChannelCount, kSampleSigned, 2, 33,
       "a WAV file with 16-bit PCM samples (33 channels, 22050 Hz)"},
      {"MP3", FormatBody(0x55, 2, 0), kWavUnsupported, kWavCompressed, kSampleSigned, 0, 0,
       "a WAV file holding compressed audio (MP3) (stereo, 22050 Hz)"},
      {"IMA ADPCM", FormatBody(0x11, 1, 4), kWavUnsupported, kWavCompressed, kSampleSigned, 0, 0, nullptr},
      {"12 valid bits in 24", valid12In24, kWavUnsupported, kWavSampleFormat, kSampleSigned, 0, 0,
       "a WAV file with 12 valid bits in 24-bit samples (stereo, 22050 Hz)"},
      {"16-bit float", FormatBody(3, 2, 16), kWavUnsupported, kWavSampleFormat, kSampleSigned, 0, 0, nullptr},
      {"40-bit", FormatBody(1, 2, 40), kWavUnsupported, kWavSampleFormat, kSampleSigned, 0, 0, nullptr},
      {"24-bit, frames of 4 bytes", badAlign, kWavUnsupported, kWavBrokenHeader, kSampleSigned, 0, 0,
       "a WAV file whose format chunk gives 4 bytes per frame of 24-bit stereo samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Built built = BuildWave({Sized("fmt ", c.format), Sized("data", audio)});
    WavLayout layout;
    ASSERT_TRUE(ReadWavLayout(ReaderOverBytes(built.file.data(), built.file.size()), layout));
    EXPECT_EQ(layout.verdict, c.verdict) << layout.description;
    EXPECT_EQ(layout.problem, c.problem);
    if (c.description != nullptr) {
      EXPECT_EQ(layout.description, c.description);
    }
    EXPECT_EQ(layout.dataOffset, built.dataOffset);
    EXPECT_EQ(layout.dataLength, audio.size());
    if (c.verdict == kWavUnsupported) continue;
    EXPECT_EQ(layout.encoding.coding, c.coding);
    EXPECT_EQ(layout.encoding.bytes, c.bytes);
    EXPECT_EQ(layout.encoding.channels, c.channels);
    EXPECT_EQ(layout.encoding.order, kLittleEndian);
  }
}

// Files written by sox from the bundled example: each described as what
// sox wrote, and its samples, brought to 16 bits by the rule, the same as
// sox reads from it (with no dither).
TEST_F(WavLayoutTest, FilesWrittenBySoxAreDescribedAndDecodedAsSoxReadsThem) {
  if (!HaveSox()) GTEST_SKIP() << "sox is not installed";
  struct Case {
    const char* name;
    const char* options;  // sox's output options and effects
    SampleCoding coding;
    unsigned bytes, channels;
  };
  const Case cases[] = {
      {"24-bit (extensible)", "-b 24", kSampleSigned, 3, 2},
      {"32-bit integer", "-b 32 -e signed-integer", kSampleSigned, 4, 2},
      {"float32", "-b 32 -e floating-point", kSampleFloat, 4, 2},
      {"float64", "-b 64 -e floating-point", kSampleFloat, 8, 2},
      {"8-bit", "-b 8", kSampleUnsigned, 1, 2},
      {"A-law", "-e a-law", kSampleALaw, 1, 1},
      {"mu-law", "-e mu-law", kSampleMuLaw, 1, 2},
      {"4-channel 24-bit", "-b 24 remix 1v0.7 2v0.3 1v0.5 2v-0.9", kSampleSigned, 3, 4},
      {"5-channel 24-bit", "-b 24 remix 1 2v0.77 2 1v0.25 1,2", kSampleSigned, 3, 5},
      {"32-bit integer, scaled", "-b 32 -e signed-integer remix 1v0.61 2v0.93", kSampleSigned, 4, 2},
      {"float32, scaled", "-b 32 -e floating-point remix 1v0.61 2v0.93", kSampleFloat, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("made.wav");
    const std::string channelOptions = c.channels == 1 ? std::string(" -c 1") : std::string();
    const std::string options = c.options;
    const std::size_t effects = options.find("remix");
    const std::string before = effects == std::string::npos ? options : options.substr(0, effects);
    const std::string after = effects == std::string::npos ? std::string() : options.substr(effects);
    const std::string command = std::string("sox -D -V1 ") + QUOBREL_EXAMPLE_PATH + " " + before + channelOptions +
                                " " + path + " " + after;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    Bytes file, read;
    ASSERT_TRUE(ReadFileBytes(path, file));
    const std::string readBack = "sox -D -V1 " + path + " -t raw -e signed-integer -b 16 " + Path("read.raw");
    ASSERT_EQ(std::system(readBack.c_str()), 0);
    ASSERT_TRUE(ReadFileBytes(Path("read.raw"), read));
    WavLayout layout;
    ASSERT_TRUE(ReadWavLayout(ReaderOverBytes(file.data(), file.size()), layout));
    EXPECT_EQ(layout.verdict, kWavConvertible) << layout.description;
    EXPECT_EQ(layout.encoding.coding, c.coding);
    EXPECT_EQ(layout.encoding.bytes, c.bytes);
    ASSERT_EQ(layout.encoding.channels, c.channels);
    const std::uint64_t frames = layout.dataLength / FrameBytes(layout.encoding);
    ASSERT_EQ(read.size(), frames * 2 * c.channels);
    for (const ChannelPair& pair : PlanChannelPairs(c.channels)) {
      SCOPED_TRACE(pair.left);
      Bytes image(static_cast<std::size_t>(frames * 4));
      DecodePair(layout.encoding, file.data() + layout.dataOffset, frames, pair, image.data());
      std::size_t differences = 0;
      for (std::size_t i = 0; i < static_cast<std::size_t>(frames); ++i) {
        const std::size_t at = static_cast<std::size_t>(i * 2 * c.channels);
        differences += std::memcmp(&image[4 * i], &read[at + 2 * pair.left], 2) != 0;
        differences += std::memcmp(&image[4 * i + 2], &read[at + 2 * pair.right], 2) != 0;
      }
      EXPECT_EQ(differences, 0u);
    }
  }
}

// Files of other encodings or of more than two channels, and AIFF and
// AIFF-C files, written by sox and ffmpeg from the bundled example (and two
// built here: a LIST chunk after the audio and a partial last frame; RF64),
// cleaned by the tool in their own format and encoding: the data chunk (an
// AIFF file's sample frames) is the engine's result on each 16-bit image the
// sample rule makes of a channel pair (an odd last channel a mono image),
// brought back by the rule; every other byte stays as it was (but for the
// mark); the one line has each channel's figures; a second run finds it
// cleaned; sox reads the cleaned samples.
TEST_F(WavLayoutTest, OtherEncodingsAreCleanedInTheirOwnEncoding) {
  if (!HaveSox()) GTEST_SKIP() << "sox is not installed";
  struct Case {
    const char* name;
    const char* options;  // sox's output options ("" for the built file)
    const char* effects;
    const char* extension = ".wav";
    bool ffmpeg = false;  // written by ffmpeg with these output options
  };
  const bool ffmpeg = std::system("ffmpeg -version >/dev/null 2>&1") == 0;
  if (!ffmpeg) std::printf("ffmpeg is not installed: its AIFF-C files are skipped\n");
  const Case cases[] = {
      {"AIFF 16-bit", "-b 16", "", ".aiff"},
      {"AIFF 24-bit", "-b 24", "vol 0.71", ".aiff"},
      {"AIFF 8-bit mono", "-b 8 -c 1", "", ".aiff"},
      {"AIFF 4-channel 24-bit", "-b 24", "remix 1v0.7 2v0.3 1v0.5 2v-0.9", ".aiff"},
      {"AIFF-C NONE 32-bit float", "-e floating-point -b 32", "vol 0.61", ".aifc"},
      {"AIFF-C sowt", "-c:a pcm_s16le -f aiff", "", ".aifc", true},
      {"AIFF-C fl32", "-c:a pcm_f32be -f aiff", "", ".aifc", true},
      {"24-bit extensible", "-b 24", "vol 0.71"},
      {"32-bit integer", "-b 32 -e signed-integer", "vol 0.93"},
      {"float32", "-b 32 -e floating-point", "vol 0.61"},
      {"float64", "-b 64 -e floating-point", "vol 0.61"},
      {"8-bit", "-b 8", ""},
      {"A-law mono", "-e a-law -c 1", ""},
      {"mu-law", "-e mu-law", ""},
      {"24-bit mono", "-b 24 -c 1", "vol 0.77"},
      {"4-channel 24-bit", "-b 24", "remix 1v0.7 2v0.3 1v0.5 2v-0.9"},
      {"5-channel 24-bit", "-b 24", "remix 1 2v0.77 2 1v0.25 1,2"},
      {"3-channel 16-bit", "-b 16", "remix 2 1v0.6 1,2"},
      {"24-bit plain with a LIST chunk after a partial last frame", "", ""},
      {"RF64 24-bit", "", "rf64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ffmpeg && !ffmpeg) continue;
    const std::string path = Path(std::string("memo") + c.extension);
    Bytes original;
    if (c.options[0] != '\0') {
      const std::string make =
          c.ffmpeg ? std::string("ffmpeg -v error -y -i ") + QUOBREL_EXAMPLE_PATH + " " + c.options + " " + path
                   : std::string("sox -D -V1 ") + QUOBREL_EXAMPLE_PATH + " " + c.options + " " + path + " " + c.effects;
      ASSERT_EQ(std::system(make.c_str()), 0) << make;
      ASSERT_TRUE(ReadFileBytes(path, original));
    } else {
      Bytes audio;
      const Bytes stereo = ExampleAudio(2, kFrames);
      for (std::size_t i = 0; i < stereo.size(); i += 2) {
        audio.push_back(static_cast<std::uint8_t>(i * 7));
        audio.push_back(stereo[i]);
        audio.push_back(stereo[i + 1]);
      }
      if (std::string(c.effects) == "rf64") {
        // The sizes in a ds64 chunk, the data header's size unknown.
        Bytes ds64;
        Put64(ds64, 0);  // the RIFF size, filled in below
        Put64(ds64, audio.size());
        Put64(ds64, kFrames);
        Put32(ds64, 0);
        original = BuildWave({Sized("ds64", ds64), Sized("fmt ", ExtensibleBody(1, 2, 24)),
                              Chunk{"data", audio, 0xFFFFFFFFu}, Sized("LIST", InfoList())},
                             "RF64", 0xFFFFFFFFu)
                       .file;
        const std::uint64_t riffSize = original.size() - 8;
        for (unsigned i = 0; i < 8; ++i) original[20 + i] = static_cast<std::uint8_t>(riffSize >> (8 * i));
      } else {
        audio.push_back(0x5A);  // a partial last frame of two bytes
        audio.push_back(0xA5);
        original = BuildWave({Sized("fmt ", FormatBody(1, 2, 24)), Sized("data", audio), Sized("LIST", InfoList())}).file;
      }
      ASSERT_TRUE(WriteFileBytes(path, original));
    }
    const AudioPlace place = AudioPlaceOf(original);
    ASSERT_TRUE(place.found);
    const bool aiff = place.aiff;
    const SampleEncoding& encoding = place.encoding;
    const std::size_t dataOffset = place.offset, dataEnd = place.end, sizeAt = place.sizeAt, sizeBytes = place.sizeBytes;
    const std::uint64_t frames = (dataEnd - dataOffset) / FrameBytes(encoding);
    const std::vector<ChannelPair> pairs = PlanChannelPairs(encoding.channels);

    // What the file must hold: each pair's image by the rule, cleaned on
    // its own, and back.
    Bytes expected(original.begin() + static_cast<long>(dataOffset), original.begin() + static_cast<long>(dataEnd));
    std::vector<Bytes> cleanedPairs;
    for (const ChannelPair& pair : pairs) {
      Bytes image(static_cast<std::size_t>(frames * 4));
      DecodePair(encoding, original.data() + dataOffset, frames, pair, image.data());
      cleanedPairs.push_back(CleanedByEngine(image, 2));
      EXPECT_FALSE(cleanedPairs.back() == image);
      EncodePair(encoding, cleanedPairs.back().data(), frames, pair, expected.data());
    }

    // A dry run says what a run would do and leaves the file as it was.
    ToolResult result = RunTool({"-n", path});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.err.find(encoding.bytes == 2 && encoding.coding == kSampleSigned ? ": would clean: "
                                                                                      : ": would clean at 16-bit resolution: "),
              std::string::npos)
        << result.err;
    Bytes untouched;
    ASSERT_TRUE(ReadFileBytes(path, untouched));
    EXPECT_TRUE(untouched == original);

    result = RunTool({"-v", path});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(EndsWith(result.out, "Done !\n"));
    const bool sixteen = encoding.coding == kSampleSigned && encoding.bytes == 2;
    EXPECT_NE(result.err.find(std::string(sixteen ? ": cleaned: " : ": cleaned at 16-bit resolution: ") +
                              (encoding.channels == 1 ? "level " : "levels ")),
              std::string::npos)
        << result.err;
    const std::string line = result.err.substr(result.err.find("level"));
    EXPECT_EQ(std::count(line.begin(), line.end(), '%'), static_cast<long>(encoding.channels)) << line;
    Bytes written;
    ASSERT_TRUE(ReadFileBytes(path, written));
    ASSERT_GE(written.size(), original.size());
    const std::size_t added = written.size() - original.size();
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), written.begin() + static_cast<long>(dataOffset)))
        << "the data chunk is not the engine's result brought back by the rule";
    // Every byte before the audio but the form's size (RF64: in ds64).
    std::uint64_t sizeBefore = 0, sizeAfter = 0;
    for (std::size_t n = 0; n < sizeBytes; ++n) {
      const std::size_t i = aiff ? n : sizeBytes - 1 - n;  // most significant first
      sizeBefore = (sizeBefore << 8) | original[sizeAt + i];
      sizeAfter = (sizeAfter << 8) | written[sizeAt + i];
    }
    EXPECT_EQ(sizeAfter, sizeBefore + added);
    if (aiff) {
      // The mark: an application chunk of our own after the last chunk.
      ASSERT_EQ(added, 52u);
      EXPECT_EQ(std::string(written.begin() + static_cast<long>(original.size()),
                            written.begin() + static_cast<long>(original.size()) + 12),
                std::string("APPL\0\0\0\x2cqbrl", 12));
    }
    Bytes unsized = written;
    std::copy(original.begin() + static_cast<long>(sizeAt), original.begin() + static_cast<long>(sizeAt + sizeBytes),
              unsized.begin() + static_cast<long>(sizeAt));
    EXPECT_TRUE(std::equal(original.begin(), original.begin() + static_cast<long>(dataOffset), unsized.begin()))
        << "a byte before the audio changed";
    EXPECT_TRUE(std::equal(original.begin() + static_cast<long>(dataEnd), original.end(),
                           written.begin() + static_cast<long>(dataEnd)))
        << "a byte after the audio changed";

    result = RunTool({path});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.err.find("already cleaned"), std::string::npos) << result.err;
    Bytes again;
    ASSERT_TRUE(ReadFileBytes(path, again));
    EXPECT_TRUE(again == written) << "the second run changed the file";

    const std::string read = "sox -D -V1 " + path + " -t raw -e signed-integer -b 16 " + Path("read.raw");
    ASSERT_EQ(std::system(read.c_str()), 0);
    Bytes samples;
    ASSERT_TRUE(ReadFileBytes(Path("read.raw"), samples));
    ASSERT_EQ(samples.size(), frames * 2 * encoding.channels);
    // (the cleaned samples themselves where the encoding holds every 16-bit
    // value; their nearest codes for 8-bit, A-law and mu-law)
    std::size_t differences = 0, lost = 0;
    for (std::size_t p = 0; p < pairs.size(); ++p) {
      Bytes held(static_cast<std::size_t>(frames * 4));
      DecodePair(encoding, written.data() + dataOffset, frames, pairs[p], held.data());
      const Bytes& cleaned = cleanedPairs[p];
      for (std::size_t i = 0; i < static_cast<std::size_t>(frames); ++i) {
        const std::size_t at = static_cast<std::size_t>(i * 2 * encoding.channels);
        for (unsigned side = 0; side < (pairs[p].mono ? 1u : 2u); ++side) {
          const unsigned channel = side == 0 ? pairs[p].left : pairs[p].right;
          differences += std::memcmp(&samples[at + 2 * channel], &held[4 * i + 2 * side], 2) != 0;
          lost += std::memcmp(&cleaned[4 * i + 2 * side], &held[4 * i + 2 * side], 2) != 0;
        }
      }
    }
    EXPECT_EQ(differences, 0u) << "sox reads other samples than the file holds";
    if (encoding.bytes > 1) {
      EXPECT_EQ(lost, 0u) << "the encoding lost some of the cleaned samples";
    }
  }
}
