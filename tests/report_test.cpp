// SPDX-License-Identifier: MIT
// The tool's reports: the one line's levels and clipped shares, the
// picture's envelope, RMS band and clip marks (a long recording with a few
// clips marks only their columns), its level labels and time axis, and the
// escaping of the file name (user input) into the SVG.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/tool.h"
#include "test_support.h"

// The figures of a cleaned file's one line: the search's level of each
// channel as a magnitude, the clipped share rounded half up; mono shows one
// channel, more channels each in order.
TEST(ClipReport, LevelsAndRoundedShares) {
  struct Case {
    unsigned channels;
    std::uint64_t total;
    std::vector<std::uint64_t> clipped;
    std::vector<std::int32_t> upper;
    const char* text;
  };
  const Case cases[] = {
      {2, 116205, {190, 105}, {7715, -6858}, "levels 7715/6858, 0.16 % / 0.09 % clipped"},
      {2, 10000, {0, 10000}, {1, 2}, "levels 1/2, 0.00 % / 100.00 % clipped"},
      {2, 20000, {1, 3}, {10, 20}, "levels 10/20, 0.01 % / 0.02 % clipped"},  // 0.005 and 0.015 round up
      {2, 30000, {1, 599}, {-32768, 0}, "levels 32767/0, 0.00 % / 2.00 % clipped"},
      {1, 116205, {190}, {10983}, "level 10983, 0.16 % clipped"},  // mono: one channel
      {2, 0, {0, 0}, {0, 0}, "levels 0/0, 0.00 % / 0.00 % clipped"},
      {5, 10000, {1, 0, 200, 10000, 3}, {7, -8, 9, 10, -32768},
       "levels 7/8/9/10/32767, 0.01 % / 0.00 % / 2.00 % / 100.00 % / 0.03 % clipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatLevels(c.channels, c.total, c.upper.data(), c.clipped.data()), c.text);
  }
}

// Frames spread over columns as evenly as whole frames allow; each column
// keeps its lowest and highest sample, the band of one RMS deviation around
// its mean (never beyond its peaks, even with a bias), and how many of its
// samples lie at or beyond +-32765 on each side.
TEST(ReportPicture, EnvelopeRmsBandAndClipCounts) {
  Bytes recording = MakeRecording({{1, -1}, {5, 32765}, {-3, 0},   // column 0
                                   {7, 2}, {-32765, 4}, {0, 0},    // column 1
                                   {2, -32766}, {-8, 9}});         // column 2
  SampleImage image{recording.data(), recording.size()};
  ChannelEnvelope envelope[2];
  MeasureEnvelope(image, 3, envelope);
  EXPECT_EQ(envelope[0].low, (std::vector<std::int16_t>{-3, -32765, -8}));
  EXPECT_EQ(envelope[0].high, (std::vector<std::int16_t>{5, 7, 2}));
  EXPECT_EQ(envelope[1].low, (std::vector<std::int16_t>{-1, 0, -32766}));
  EXPECT_EQ(envelope[1].high, (std::vector<std::int16_t>{32765, 4, 9}));
  // Left, column 0: mean 1, mean square 11, deviation 3; column 1: mean
  // -10920, deviation 15446, the top held at the peak 7.
  EXPECT_EQ(envelope[0].rmsLow, (std::vector<std::int16_t>{-2, -26366, -8}));
  EXPECT_EQ(envelope[0].rmsHigh, (std::vector<std::int16_t>{4, 7, 2}));
  EXPECT_EQ(envelope[0].clippedHigh, (std::vector<std::uint64_t>{0, 0, 0}));
  EXPECT_EQ(envelope[0].clippedLow, (std::vector<std::uint64_t>{0, 1, 0}));
  EXPECT_EQ(envelope[1].clippedHigh, (std::vector<std::uint64_t>{1, 0, 0}));
  EXPECT_EQ(envelope[1].clippedLow, (std::vector<std::uint64_t>{0, 0, 1}));
  EXPECT_EQ(envelope[0].frames, 8u);

  Bytes biased = MakeConstantRecording(12, 1000, -32768);
  SampleImage biasedImage{biased.data(), biased.size()};
  MeasureEnvelope(biasedImage, 2, envelope);
  EXPECT_EQ(envelope[0].rmsLow, (std::vector<std::int16_t>{1000, 1000}));
  EXPECT_EQ(envelope[0].rmsHigh, (std::vector<std::int16_t>{1000, 1000}));
  EXPECT_EQ(envelope[1].rmsLow, (std::vector<std::int16_t>{-32768, -32768}));
  EXPECT_EQ(envelope[1].clippedLow, (std::vector<std::uint64_t>{6, 6}));
}

namespace {

// The clip marks of an SVG (the legend's swatch left out): each <rect> in
// the clip colour with its height.
std::vector<std::string> ClipMarkHeights(const std::string& svg) {
  std::vector<std::string> heights;
  const std::string colour = "fill=\"#d62728\"";
  for (std::size_t at = svg.find("<rect "); at != std::string::npos; at = svg.find("<rect ", at + 1)) {
    const std::string rect = svg.substr(at, svg.find('>', at) - at);
    if (rect.find(colour) == std::string::npos || rect.find("width=\"22\"") != std::string::npos) continue;
    const std::size_t height = rect.find("height=\"") + 8;
    heights.push_back(rect.substr(height, rect.find('"', height) - height));
  }
  return heights;
}

}  // namespace

// Ten minutes at 8 kHz with three lone clipped samples and one column
// clipped throughout: four marks, one pixel high for a lone sample and the
// tallest for the full column, and no other column marked. The level lines
// carry the levels found and where they were drawn.
TEST(ReportPicture, LongRecordingMarksOnlyColumnsThatClipped) {
  constexpr std::uint32_t kRate = 8000;
  constexpr std::size_t kFrames = 600 * kRate;
  constexpr std::size_t kColumnFrames = kFrames / kPictureColumns;
  std::vector<Frame> frames(kFrames);
  for (std::size_t f = 0; f < kFrames; ++f) {
    const std::int16_t value = static_cast<std::int16_t>(static_cast<int>(f % 200) * 120 - 12000);
    frames[f] = {value, value};
  }
  frames[100 * kColumnFrames + 7].first = 32765;
  frames[500 * kColumnFrames + 3].first = -32765;
  frames[900 * kColumnFrames].first = 32767;
  for (std::size_t f = 700 * kColumnFrames; f < 701 * kColumnFrames; ++f) frames[f].first = 32765;
  Bytes recording = MakeRecording(frames);

  ReportPicture picture;
  picture.name = "long.wav";
  picture.sampleRate = kRate;
  picture.frames = kFrames;
  MeasurePictureAudio(picture, false, recording.data(), recording.size());
  MeasurePictureAudio(picture, true, recording.data(), recording.size());
  ASSERT_EQ(picture.after[0].high.size(), kPictureColumns);
  picture.levelUpper[0] = 10983;
  picture.scaledUpper[0] = 32765;
  picture.levelLower[0] = 9763;
  picture.scaledLower[0] = 29124;
  picture.clippedSamples[0] = 3 + kColumnFrames;
  const std::string svg = RenderReportSvg(picture);

  EXPECT_EQ(ClipMarkHeights(svg), (std::vector<std::string>{"1.0", "24.0", "1.0", "1.0"}));
  EXPECT_NE(svg.find(">upper level 10983, drawn at 32765</text>"), std::string::npos);
  EXPECT_NE(svg.find(">lower level -9763, drawn at -29124</text>"), std::string::npos);
  // Each panel: the peak envelope and the RMS band inside it.
  EXPECT_NE(svg.find("fill=\"#b4c8e6\""), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#3f6fb0\""), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#f3cba3\""), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#d9802b\""), std::string::npos);
}

// Columns long enough for the four-frame blocks and a few frames after the
// last block: each extreme is found wherever it lies, in any lane of a block
// or after the blocks, in either channel.
TEST(ReportPicture, EnvelopeOfLongColumns) {
  constexpr std::size_t kColumnFrames = 11;  // two blocks and three frames more
  struct Case {
    std::size_t frame;  // within the second column
    int channel;
    std::int16_t value;
  };
  const Case cases[] = {{0, 0, 30000}, {1, 1, -30000}, {6, 0, -31000}, {7, 1, 31000}, {8, 0, 32000}, {10, 1, -32768}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "frame " << c.frame << ", channel " << c.channel << ", value " << c.value);
    std::vector<Frame> frames(2 * kColumnFrames, Frame{100, -100});
    frames[3] = {-5, 7};  // the first column's own extremes
    auto& chosen = frames[kColumnFrames + c.frame];
    (c.channel == 0 ? chosen.first : chosen.second) = c.value;
    Bytes recording = MakeRecording(frames);
    SampleImage image{recording.data(), recording.size()};
    ChannelEnvelope envelope[2];
    MeasureEnvelope(image, 2, envelope);
    EXPECT_EQ(envelope[0].low[0], -5);
    EXPECT_EQ(envelope[1].high[0], 7);
    const std::int16_t others = c.channel == 0 ? 100 : -100;  // the channel's other samples
    EXPECT_EQ(envelope[c.channel].low[1], std::min(c.value, others));
    EXPECT_EQ(envelope[c.channel].high[1], std::max(c.value, others));
    EXPECT_EQ(envelope[1 - c.channel].low[1], envelope[1 - c.channel].high[1]);
  }
}

// Tick steps keep the axis to a handful of labels, in seconds from the start
// of the file.
TEST(ReportPicture, TimeAxisInSeconds) {
  struct Case {
    std::uint64_t frames;
    std::uint32_t rate;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {3 * 44100, 44100, {">0.5</text>", ">1.0</text>", ">3.0</text>"}, {">3.5</text>", ">0.2</text>"}},
      {116205, 22050, {">1</text>", ">5</text>"}, {">6</text>", ">0.5</text>"}},
      {600 * 8000, 8000, {">120</text>", ">600</text>"}, {">60</text>"}},
      {5000, 44100, {">0.02</text>", ">0.10</text>"}, {">0.12</text>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    ReportPicture picture;
    picture.name = "m.wav";
    picture.sampleRate = c.rate;
    picture.frames = c.frames;
    const std::string svg = RenderReportSvg(picture);
    for (const std::string& label : c.present) EXPECT_NE(svg.find(label), std::string::npos) << label;
    for (const std::string& label : c.absent) EXPECT_EQ(svg.find(label), std::string::npos) << label;
  }
}

TEST(ReportPicture, EscapesNamesForXml) {
  struct Case {
    const char* name;
    std::string text, escaped;
  };
  const Case cases[] = {
      {"plain", "memo.wav", "memo.wav"},
      {"markup", "<a href='x'>&\"", "&lt;a href=&apos;x&apos;&gt;&amp;&quot;"},
      {"UTF-8 kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x99.wav", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x99.wav"},
      {"control characters", std::string("a\x01" "b\x1b" "c\td", 7), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\td"},
      {"NUL", std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"broken UTF-8", "x\xC3(\xFF", "x\xEF\xBF\xBD(\xEF\xBF\xBD"},
      {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut short", "ab\xE2\x82", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"not a character", "\xEF\xBF\xBF", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeXml(c.text), c.escaped);
  }
}
