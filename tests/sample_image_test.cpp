// SPDX-License-Identifier: MIT
// Frame layout and sample access: which bytes are samples, and how values
// outside the 16-bit range are stored.
#include <cstdint>

#include "engine/sample_image.h"
#include "stages/stages.h"
#include "test_support.h"

TEST(SampleImage, WritesKeepTheLow16BitsAndReadsAreSigned) {
  struct Case {
    std::int32_t written;
    std::uint8_t low, high;
    std::int16_t readBack;
  };
  const Case cases[] = {
      {0, 0x00, 0x00, 0},          {-1, 0xFF, 0xFF, -1},         {32767, 0xFF, 0x7F, 32767},
      {-32768, 0x00, 0x80, -32768}, {32800, 0x20, 0x80, -32736},  {-32769, 0xFF, 0x7F, 32767},
      {65536, 0x00, 0x00, 0},      {-33280, 0x00, 0x7E, 32256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    std::uint8_t bytes[4] = {0x11, 0x11, 0x11, 0x11};
    SampleImage image{bytes, sizeof bytes};
    WriteSample(image, 1, c.written);
    EXPECT_EQ(bytes[0], 0x11);
    EXPECT_EQ(bytes[1], c.low);
    EXPECT_EQ(bytes[2], c.high);
    EXPECT_EQ(bytes[3], 0x11);
    EXPECT_EQ(ReadSample(image, 1), c.readBack);
  }
}

TEST(SampleImage, VisitsOnlyWholeFramesFromByte256) {
  struct Case {
    std::uint64_t length;
    std::uint64_t frames;
  };
  const Case cases[] = {{0, 0}, {256, 0}, {259, 0}, {260, 1}, {263, 1}, {20000, 4936}, {20003, 4936}, {20004, 4937}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    SampleImage image{nullptr, c.length};
    std::uint64_t visited = 0, expectedOffset = kFrameRegionStart;
    ForEachFrame(image, [&](std::uint64_t offset) {
      EXPECT_EQ(offset, expectedOffset);
      expectedOffset += kFrameBytes;
      ++visited;
    });
    EXPECT_EQ(visited, c.frames);
    EXPECT_EQ(CountFrames(image), c.frames);
  }
}

// No stage may read or change the first 256 bytes or the 1 to 3 bytes past
// the last whole frame. The recording's header and tail are patterns that
// would wreck any stage that took them as samples.
TEST(SampleImage, NoStageTouchesTheHeaderOrTheTail) {
  struct Case {
    const char* name;
    void (*stage)(RunState&);
  };
  const Case cases[] = {{"SurveyLevels", SurveyLevels},
                        {"NormalizePeaks", NormalizePeaks},
                        {"EmphasizeHighs", EmphasizeHighs},
                        {"SearchLevels", SearchLevels}};
  for (std::size_t tail = 1; tail <= 3; ++tail) {
    const Bytes original = MakeNoiseRecording(20000 + tail, 7, 3000, 400, -300);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " tail " + std::to_string(tail));
      Bytes recording = original;
      std::string lines;
      RunState state;
      state.printer = CaptureInto(&lines);
      AttachImage(state, recording);
      state.levels = LevelRegisters{4000, -4000, 3000, -3000};
      c.stage(state);
      EXPECT_TRUE(std::equal(original.begin(), original.begin() + kHeaderBytes, recording.begin()));
      EXPECT_TRUE(std::equal(original.end() - static_cast<long>(tail), original.end(),
                             recording.end() - static_cast<long>(tail)));
    }
  }
}
