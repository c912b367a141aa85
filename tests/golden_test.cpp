// SPDX-License-Identifier: MIT
// Golden outputs: whole chains over the recordings in tests/data/, each with
// the exact lines it prints and the SHA-256 of the image it leaves. The
// values were recorded once and must hold unchanged on every compiler and
// processor the library is built for (x86-64, aarch64, armhf, i686 and
// Windows): a fused multiply-add, excess precision or a changed rounding
// anywhere in the chain shows up here.
#include <string>
#include <vector>

#include "engine/run.h"
#include "golden_recordings.h"
#include "test_support.h"

#ifndef QUOBREL_TEST_DATA_DIR
#error "QUOBREL_TEST_DATA_DIR must name tests/data"
#endif

namespace {

struct GoldenCase {
  const char* file;
  const char* inputSha256;
  const char* lines;  // every line the chain prints
  const char* outputSha256;
};

const GoldenCase kGoldenCases[] = {
    {"speech.wav", "6e33bb010ba36ee09ac17eff8c14c4a100797aefc893ffeea13542344d245f92",
         "Analyze - First Step ...\n"
         "L amp = 6826 - L DC bias = 856 - R amp = 5169 - R DC bias = 249\n"
         "Left channel DC bias removal is required... Processing...\n"
         "Right channel DC bias removal is required... Processing...\n"
         "Monitored Max. Peak: 5406 - 7236\n"
         "Starting normalization. Processing...\n"
         "Analyze - Second Step...\n"
         "Attempt to improve via equalization (HF strong boost)...\n"
         "Post normalization is requested...\n"
         "Monitored Max. Peak: 9763 - 9763\n"
         "Starting normalization. Processing...\n",
     "137fab4c775bd4a496583df2702b8d2160f630fe945369d7ee0b54c61f518c03"},
    {"silence.wav", "bfc53d8901b1f9ac758c22420b69c4358b4ea81d417c5f281b88a4367619bde2",
         "Analyze - First Step ...\n"
         "L amp = 0 - L DC bias = 0 - R amp = 0 - R DC bias = 0\n"
         "Monitored Max. Peak: 0 - 0\n"
         "Starting normalization. Processing...\n"
         "Warning: The result quality is not guaranteed.\n"
         "Analyze - Second Step...\n"
         "Attempt to improve via equalization (HF strong boost)...\n"
         "Post normalization is requested...\n"
         "Monitored Max. Peak: 8 - 8\n"
         "Starting normalization. Processing...\n"
         "Warning: The result quality is not guaranteed.\n",
     "bfc53d8901b1f9ac758c22420b69c4358b4ea81d417c5f281b88a4367619bde2"},
    {"clipped.wav", "3a044dbfab438803091a3463595b5865330f4cccb9f1491f0617046af9e63a87",
         "Analyze - First Step ...\n"
         "L amp = 32767 - L DC bias = -1901 - R amp = 32767 - R DC bias = 1711\n"
         "Left channel DC bias removal is required... Processing...\n"
         "Right channel DC bias removal is required... Processing...\n"
         "Monitored Max. Peak: 31057 - 30868\n"
         "Starting normalization. Processing...\n"
         "Analyze - Second Step...\n"
         "Attempt to improve via equalization (HF strong boost)...\n"
         "Post normalization is requested...\n"
         "Monitored Max. Peak: 17590 - 32767\n"
         "Starting normalization. Processing...\n",
     "8cd06b65959daf7fe86ebcbbe234df9977a9864f4a59eeccde772569d3bf8e6c"},
    {"square.wav", "b280e9121beeed3fe4c6add183eafbb50e1e3312e98fc9494fe40ff41271f888",
         "Analyze - First Step ...\n"
         "L amp = 32767 - L DC bias = 1330 - R amp = 32767 - R DC bias = -1331\n"
         "Left channel DC bias removal is required... Processing...\n"
         "Right channel DC bias removal is required... Processing...\n"
         "Monitored Max. Peak: 31438 - 31438\n"
         "Starting normalization. Processing...\n"
         "Analyze - Second Step...\n"
         "Attempt to improve via equalization (HF strong boost)...\n"
         "Post normalization is requested...\n"
         "Monitored Max. Peak: 9763 - 9763\n"
         "Starting normalization. Processing...\n",
     "3b2ac03eb4aff6a1254cc6f32e2a7872bd5ece23ad8c92d400cb9584e08a90da"},
    {"random.raw", "56fabf26a7cce1f74cb524f3174181089c7fb746036c84489966c80dd13e0291",
         "Analyze - First Step ...\n"
         "L amp = 32743 - L DC bias = 1952 - R amp = 32706 - R DC bias = 2326\n"
         "Left channel DC bias removal is required... Processing...\n"
         "Right channel DC bias removal is required... Processing...\n"
         "Monitored Max. Peak: 30475 - 30853\n"
         "Starting normalization. Processing...\n"
         "Analyze - Second Step...\n"
         "Attempt to improve via equalization (HF strong boost)...\n"
         "Post normalization is requested...\n"
         "Monitored Max. Peak: 31694 - 32767\n"
         "Starting normalization. Processing...\n",
     "5272bd8ff32041a1ff31a379fd6e4c2ed9eb68264b5fe440e29caf935393c924"},
};

std::string DataPath(const std::string& file) { return std::string(QUOBREL_TEST_DATA_DIR) + "/" + file; }

NativePath Native(const std::string& path) {
#if defined(_WIN32)
  return WidePath(path);
#else
  return path;
#endif
}

class GoldenFileTest : public TempDirTest {};

}  // namespace

// The committed files are what the generator makes, byte for byte, so the
// golden values below rest on known input.
TEST(GoldenRecordings, CommittedFilesMatchTheirGenerator) {
  for (const GoldenCase& c : kGoldenCases) {
    SCOPED_TRACE(c.file);
    Bytes committed;
    ASSERT_TRUE(ReadFileBytes(DataPath(c.file), committed));
    EXPECT_EQ(Sha256Hex(committed), c.inputSha256);
    EXPECT_TRUE(committed == MakeGoldenRecording(c.file));
  }
}

TEST(GoldenRecordings, ChainPrintsTheRecordedLinesAndLeavesTheRecordedBytes) {
  for (const GoldenCase& c : kGoldenCases) {
    SCOPED_TRACE(c.file);
    Bytes image;
    ASSERT_TRUE(ReadFileBytes(DataPath(c.file), image));
    std::string lines;
    RunState state;
    state.printer = CaptureInto(&lines);
    AttachImage(state, image);
    RunStages(state);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(Sha256Hex(image), c.outputSha256);
  }
}

// The same through files, as the export and the tool run: the platform's
// loading and safe writing give the same bytes, and the run's own lines
// frame the chain's.
TEST_F(GoldenFileTest, WholeRunsWriteTheRecordedBytes) {
  for (const GoldenCase& c : kGoldenCases) {
    SCOPED_TRACE(c.file);
    Bytes original;
    ASSERT_TRUE(ReadFileBytes(DataPath(c.file), original));
    const std::string path = Path(c.file);
    ASSERT_TRUE(WriteFileBytes(path, original));
    std::string lines;
    RunRequest request;
    request.sourceName = path;
    request.source = request.destination = Native(path);
    request.printer = CaptureInto(&lines);
    ASSERT_EQ(RunCleanup(request), kRunDone);
    EXPECT_EQ(lines, std::string(kBanner) + "\n\nProcessing...\n\n" + c.lines + "Updating file...\nDone !\n");
    Bytes written;
    ASSERT_TRUE(ReadFileBytes(path, written));
    EXPECT_EQ(Sha256Hex(written), c.outputSha256);
  }
}
