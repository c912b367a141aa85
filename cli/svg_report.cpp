// SPDX-License-Identifier: MIT
// The report picture: one self-contained SVG document with, per channel, the
// waveform before the clean-up and after it, each as its peak envelope
// (lowest and highest sample of each pixel column) in a light colour with
// the RMS band inside it in a strong one; the levels the search found, drawn
// where the final normalization put them and labelled there with both
// values; and, along the top and bottom edges of the "after" panels, a mark
// per column whose height grows with the share of the column's samples
// clipped on that side (a lone clipped sample still shows as one pixel, and
// a long recording with a few clips is not painted red). The time axis is in
// seconds from the start of the file at the recording's rate; the sample
// axis spans the whole 16-bit range in every panel, so the gain shows. A
// recording of more than two channels gets the two panels of each channel
// in order, one under the other, at the same size.
//
// Also the picture's data: the envelopes measured from the library's look at
// the audio (quobrel_options.on_audio) and the figures taken from its
// report, shared by the tool and the browser page.
//
// Coordinates are computed in integer tenths of a pixel and every measure in
// integers: the picture is the same on every machine, like the rest of the
// tool's output.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "cli/tool.h"
#include "samples/image_frames.h"
#include "stages/lanes.h"

namespace {

constexpr std::int64_t kWidth = 1200;
constexpr std::int64_t kPlotLeft = 110;
constexpr std::int64_t kPlotWidth = 960;
constexpr std::int64_t kFirstPanelTop = 96;
constexpr std::int64_t kPanelHeight = 130;
constexpr std::int64_t kPanelPitch = 170;  // panel height plus its title and gap
// The clip mark's height in tenths: at least one pixel, the most for a
// column that is clipped throughout; between them it grows with the square
// root of the clipped share, so a few percent still read at a glance.
constexpr std::int64_t kClipMarkLeastTenths = 10;
constexpr std::int64_t kClipMarkMostTenths = 240;
constexpr std::int64_t kLegendMarkHeight = 5;
constexpr std::int64_t kSampleSpan = 65535;  // -32768 .. 32767
constexpr std::int64_t kMostTicks = 10;
constexpr std::int64_t kLegendPitch = 22;  // from one legend row to the next
constexpr int kFramesPerBlock = 4;  // frames the envelope takes in at once

const char* const kChannelNames[2] = {"Left", "Right"};

// "Left channel", "Mono channel"; "Channel 3" of more than two.
std::string ChannelName(const ReportPicture& picture, unsigned channel) {
  if (picture.channels == 1) return "Mono channel";
  if (picture.channels == 2) return std::string(kChannelNames[channel]) + " channel";
  return "Channel " + std::to_string(channel + 1);
}
const char kBeforeColour[] = "#3f6fb0";  // the RMS band; the peaks in the light tint
const char kBeforePeakColour[] = "#b4c8e6";
const char kAfterColour[] = "#d9802b";
const char kAfterPeakColour[] = "#f3cba3";
const char kLabelHalo[] = " stroke=\"#fafafa\" stroke-width=\"3\" stroke-linejoin=\"round\" paint-order=\"stroke\"";
const char kLevelColour[] = "#1f8a3b";
const char kClipColour[] = "#d62728";
const char kFont[] = "font-family=\"DejaVu Sans, Arial, Helvetica, sans-serif\"";

// A length in tenths of a pixel as SVG text: "123.4".
std::string Tenths(std::int64_t tenths) {
  char text[32];
  const char* sign = tenths < 0 ? "-" : "";
  const std::int64_t magnitude = tenths < 0 ? -tenths : tenths;
  std::snprintf(text, sizeof text, "%s%lld.%lld", sign, static_cast<long long>(magnitude / 10),
                static_cast<long long>(magnitude % 10));
  return text;
}

std::string Number(std::int64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  return text;
}

// The height, in tenths, of a sample value within a panel whose top is top.
std::int64_t SampleY(std::int64_t top, std::int64_t value) {
  return top * 10 + (32767 - value) * kPanelHeight * 10 / kSampleSpan;
}

// The middle of a column, in tenths.
std::int64_t ColumnX(std::uint64_t column, std::uint64_t columns) {
  return kPlotLeft * 10 + static_cast<std::int64_t>((column * 2u + 1u) * kPlotWidth * 10 / (columns * 2u));
}

std::int64_t ColumnEdgeX(std::uint64_t column, std::uint64_t columns) {
  return kPlotLeft * 10 + static_cast<std::int64_t>(column * kPlotWidth * 10 / columns);
}

std::string Text(std::int64_t x, std::int64_t y, const std::string& anchor, const std::string& size,
                 const std::string& body, const std::string& extra = "") {
  return "<text x=\"" + Number(x) + "\" y=\"" + Number(y) + "\" text-anchor=\"" + anchor + "\" font-size=\"" +
         size + "\"" + extra + ">" + body + "</text>\n";
}

std::string Line(std::int64_t x1Tenths, std::int64_t y1Tenths, std::int64_t x2Tenths, std::int64_t y2Tenths,
                 const std::string& style) {
  return "<line x1=\"" + Tenths(x1Tenths) + "\" y1=\"" + Tenths(y1Tenths) + "\" x2=\"" + Tenths(x2Tenths) +
         "\" y2=\"" + Tenths(y2Tenths) + "\" " + style + "/>\n";
}

// A band as one closed shape: along the highs, back along the lows.
std::string BandShape(const std::vector<std::int16_t>& low, const std::vector<std::int16_t>& high, std::int64_t top,
                      const char* colour) {
  const std::size_t columns = high.size();
  if (columns == 0 || low.size() != columns) return "";
  std::string points;
  for (std::size_t c = 0; c < columns; ++c) {
    points += Tenths(ColumnX(c, columns)) + "," + Tenths(SampleY(top, high[c])) + " ";
  }
  for (std::size_t c = columns; c-- > 0;) {
    points += Tenths(ColumnX(c, columns)) + "," + Tenths(SampleY(top, low[c])) + " ";
  }
  points.pop_back();
  return std::string("<polygon fill=\"") + colour + "\" stroke=\"" + colour +
         "\" stroke-width=\"0.6\" stroke-linejoin=\"round\" points=\"" + points + "\"/>\n";
}

// The peak envelope, then the RMS band over it.
std::string EnvelopeShapes(const ChannelEnvelope& envelope, std::int64_t top, const char* peakColour,
                           const char* rmsColour) {
  return BandShape(envelope.low, envelope.high, top, peakColour) +
         BandShape(envelope.rmsLow, envelope.rmsHigh, top, rmsColour);
}

std::uint64_t SquareRoot(std::uint64_t value) {
  std::uint64_t root = 0, bit = std::uint64_t{1} << 62;
  while (bit > value) bit >>= 2;
  while (bit != 0) {
    if (value >= root + bit) {
      value -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
    bit >>= 2;
  }
  return root;
}

// The clip mark's height for count clipped samples of a column of
// columnFrames frames; 0 for none.
std::int64_t ClipMarkTenths(std::uint64_t count, std::uint64_t columnFrames) {
  if (count == 0) return 0;
  if (count >= columnFrames) return kClipMarkMostTenths;
  constexpr std::uint64_t kMostSquared = static_cast<std::uint64_t>(kClipMarkMostTenths * kClipMarkMostTenths);
  const std::int64_t tenths = static_cast<std::int64_t>(SquareRoot(count * kMostSquared / columnFrames));
  return tenths < kClipMarkLeastTenths ? kClipMarkLeastTenths : tenths;
}

// The marks along one edge of a panel: down from the top for samples
// clipped above, up from the bottom for those below. Neighbouring columns of
// one height share a rectangle.
std::string ClipMarks(const std::vector<std::uint64_t>& counts, std::uint64_t frames, std::int64_t top,
                      bool fromTop) {
  std::string marks;
  const std::size_t columns = counts.size();
  if (columns == 0) return marks;
  const std::uint64_t columnFrames = frames / columns > 0 ? frames / columns : 1;
  for (std::size_t c = 0; c < columns;) {
    const std::int64_t height = ClipMarkTenths(counts[c], columnFrames);
    std::size_t end = c + 1;
    while (end < columns && ClipMarkTenths(counts[end], columnFrames) == height) ++end;
    if (height != 0) {
      const std::int64_t x = ColumnEdgeX(c, columns);
      std::int64_t width = ColumnEdgeX(end, columns) - x;
      if (width < 10) width = 10;  // at least one pixel, so a lone clip shows
      const std::int64_t y = fromTop ? top * 10 : (top + kPanelHeight) * 10 - height;
      marks += "<rect x=\"" + Tenths(x) + "\" y=\"" + Tenths(y) + "\" width=\"" + Tenths(width) + "\" height=\"" +
               Tenths(height) + "\" fill=\"" + kClipColour + "\"/>\n";
    }
    c = end;
  }
  return marks;
}

std::string SecondsLabel(std::uint64_t milliseconds, std::uint64_t step) {
  char text[32];
  const unsigned long long whole = milliseconds / 1000u, part = milliseconds % 1000u;
  if (step % 1000u == 0) {
    std::snprintf(text, sizeof text, "%llu", whole);
  } else if (step % 100u == 0) {
    std::snprintf(text, sizeof text, "%llu.%01llu", whole, part / 100u);
  } else if (step % 10u == 0) {
    std::snprintf(text, sizeof text, "%llu.%02llu", whole, part / 10u);
  } else {
    std::snprintf(text, sizeof text, "%llu.%03llu", whole, part);
  }
  return text;
}

// Vertical grid lines through all panels and second labels below the last.
std::string TimeAxis(const ReportPicture& picture, std::int64_t bottom) {
  static const std::uint64_t kSteps[] = {1,    2,    5,     10,    20,    50,     100,    200,    500,    1000,
                                         2000, 5000, 10000, 15000, 30000, 60000, 120000, 300000, 600000, 1800000,
                                         3600000};
  const std::uint64_t rate = picture.sampleRate;
  const std::uint64_t firstFrame = picture.firstFrame, lastFrame = picture.firstFrame + picture.frames;
  const std::uint64_t startMs = firstFrame * 1000u / rate, endMs = lastFrame * 1000u / rate;
  std::uint64_t step = kSteps[sizeof kSteps / sizeof kSteps[0] - 1];
  for (const std::uint64_t candidate : kSteps) {
    if ((endMs - startMs) / candidate < static_cast<std::uint64_t>(kMostTicks)) {
      step = candidate;
      break;
    }
  }
  std::string axis;
  const std::int64_t panelsTop = kFirstPanelTop * 10;
  for (std::uint64_t ms = (startMs + step - 1) / step * step; ms <= endMs; ms += step) {
    // The tick's frame, measured from the first frame drawn.
    const std::int64_t frame = static_cast<std::int64_t>(ms * rate / 1000u) - static_cast<std::int64_t>(firstFrame);
    if (frame < 0 || picture.frames == 0) continue;
    const std::int64_t x =
        kPlotLeft * 10 + frame * kPlotWidth * 10 / static_cast<std::int64_t>(picture.frames);
    axis += Line(x, panelsTop, x, bottom * 10 + 50, "stroke=\"#c8c8c8\" stroke-width=\"1\"");
    axis += Text(x / 10, bottom + 20, "middle", "12", SecondsLabel(ms, step));
  }
  axis += Text(kPlotLeft + kPlotWidth / 2, bottom + 44, "middle", "13", "time (s)");
  return axis;
}

std::string PanelFrame(std::int64_t top, const std::string& title) {
  std::string panel;
  panel += "<rect x=\"" + Number(kPlotLeft) + "\" y=\"" + Number(top) + "\" width=\"" + Number(kPlotWidth) +
           "\" height=\"" + Number(kPanelHeight) + "\" fill=\"#fafafa\" stroke=\"#888\" stroke-width=\"1\"/>\n";
  panel += Text(kPlotLeft, top - 8, "start", "13", title, " font-weight=\"bold\"");
  panel += Text(kPlotLeft - 6, top + 4, "end", "11", "32767", " dominant-baseline=\"hanging\"");
  panel += Text(kPlotLeft - 6, top + kPanelHeight / 2 + 4, "end", "11", "0");
  panel += Text(kPlotLeft - 6, top + kPanelHeight - 2, "end", "11", "-32768");
  const std::int64_t middle = top + kPanelHeight / 2;
  panel += Text(28, middle, "middle", "12", "sample value",
                " transform=\"rotate(-90 28 " + Number(middle) + ")\"");
  return panel;
}

std::string ZeroLine(std::int64_t top) {
  const std::int64_t y = SampleY(top, 0);
  return Line(kPlotLeft * 10, y, (kPlotLeft + kPlotWidth) * 10, y, "stroke=\"#999\" stroke-width=\"0.5\"");
}

std::string ShareText(std::uint64_t clipped, std::uint64_t total) {
  const unsigned long long hundredths = ShareHundredths(clipped, total);
  char text[96];
  std::snprintf(text, sizeof text, "%llu samples clipped (%llu.%02llu %%)", static_cast<unsigned long long>(clipped),
                hundredths / 100u, hundredths % 100u);
  return text;
}

// A dashed line where a found level lands, labelled on the line itself with
// the level found and the value it was drawn at: below the line in the upper
// half, above it in the lower, so the label stays inside the panel.
std::string LevelLine(std::int64_t top, std::int32_t position, const std::string& label) {
  const std::int64_t y = SampleY(top, position);
  std::string line = Line(kPlotLeft * 10, y, (kPlotLeft + kPlotWidth) * 10, y,
                          std::string("stroke=\"") + kLevelColour + "\" stroke-width=\"1.2\" stroke-dasharray=\"6 4\"");
  const std::int64_t labelY = position >= 0 ? y / 10 + 13 : y / 10 - 4;
  line += Text(kPlotLeft + 8, labelY, "start", "11", label,
               std::string(" fill=\"") + kLevelColour + "\" font-weight=\"bold\"" + kLabelHalo);
  return line;
}

// "upper level 10983, drawn at 32765"
std::string LevelLabel(const char* which, std::int32_t found, std::int32_t drawn) {
  return std::string(which) + " level " + Number(found) + ", drawn at " + Number(drawn);
}

std::string AfterPanel(const ReportPicture& picture, unsigned channel, std::int64_t top) {
  const ChannelEnvelope& after = picture.after[channel];
  std::string panel = PanelFrame(top, ChannelName(picture, channel) + ", after: " +
                                          ShareText(picture.clippedSamples[channel], picture.frames));
  panel += EnvelopeShapes(after, top, kAfterPeakColour, kAfterColour);
  panel += ZeroLine(top);
  panel += ClipMarks(after.clippedHigh, after.frames, top, true);
  panel += ClipMarks(after.clippedLow, after.frames, top, false);
  panel += LevelLine(top, picture.scaledUpper[channel],
                     LevelLabel("upper", picture.levelUpper[channel], picture.scaledUpper[channel]));
  panel += LevelLine(top, -picture.scaledLower[channel],
                     LevelLabel("lower", -picture.levelLower[channel], -picture.scaledLower[channel]));
  return panel;
}

std::string BeforePanel(const ReportPicture& picture, unsigned channel, std::int64_t top) {
  std::string panel = PanelFrame(top, ChannelName(picture, channel) + ", before");
  panel += EnvelopeShapes(picture.before[channel], top, kBeforePeakColour, kBeforeColour);
  panel += ZeroLine(top);
  return panel;
}

enum SwatchKind { kPeakAndRmsSwatch, kMarkSwatch, kDashedSwatch };

// A legend entry: its swatch (for the waveforms the peak tint with the RMS
// colour across its middle) and its text; returns the x after it.
std::string LegendSwatch(std::int64_t x, std::int64_t y, const char* colour, const char* peakColour,
                         const std::string& label, SwatchKind kind) {
  std::string swatch;
  if (kind == kDashedSwatch) {
    swatch = Line(x * 10, (y - 4) * 10, (x + 22) * 10, (y - 4) * 10,
                  std::string("stroke=\"") + colour + "\" stroke-width=\"1.5\" stroke-dasharray=\"6 4\"");
  } else if (kind == kMarkSwatch) {
    swatch = "<rect x=\"" + Number(x) + "\" y=\"" + Number(y - 10) + "\" width=\"22\" height=\"" +
             Number(kLegendMarkHeight) + "\" fill=\"" + colour + "\"/>\n";
  } else {
    swatch = "<rect x=\"" + Number(x) + "\" y=\"" + Number(y - 10) + "\" width=\"22\" height=\"12\" fill=\"" +
             peakColour + "\"/>\n";
    swatch += "<rect x=\"" + Number(x) + "\" y=\"" + Number(y - 7) + "\" width=\"22\" height=\"6\" fill=\"" + colour +
              "\"/>\n";
  }
  return swatch + Text(x + 28, y, "start", "12", label);
}

std::string Subtitle(const ReportPicture& picture) {
  const std::uint64_t ms = picture.frames * 1000u / picture.sampleRate;
  char text[160];
  std::snprintf(text, sizeof text, "%llu frames at %u Hz%s, %llu.%02llu s; the final normalization clips "
                "beyond the levels the search found",
                static_cast<unsigned long long>(picture.frames), picture.sampleRate,
                picture.sampleRateAssumed ? " (assumed: no header)" : "", static_cast<unsigned long long>(ms / 1000u),
                static_cast<unsigned long long>(ms % 1000u / 10u));
  return text;
}

}  // namespace

// The first frame of a column: frame f lies in column f * columns / frames
// (rounded down), so column c starts at c * frames / columns rounded up.
static std::uint64_t FirstFrameOfColumn(std::uint64_t column, std::uint64_t columns, std::uint64_t frames) {
  return (column * frames + columns - 1) / columns;
}

// Calls visit(column, offset, end) for each column with the byte offsets of
// its first frame and just past its last one.
template <typename ColumnAction>
static void ForEachColumn(const SampleImage& image, std::uint64_t columns, ColumnAction visit) {
  const std::uint64_t frames = CountFrames(image);
  for (std::uint64_t column = 0; column < columns; ++column) {
    visit(static_cast<std::size_t>(column), FrameOffset(FirstFrameOfColumn(column, columns, frames)),
          FrameOffset(FirstFrameOfColumn(column + 1, columns, frames)));
  }
}

// The lowest and highest sample of each channel over the frames from offset
// to end (byte offsets of whole frames): four frames at a time in lanes of
// eight samples (left, right, left, ...), the rest one frame at a time.
static void ColumnExtremes(const SampleImage& image, std::uint64_t offset, std::uint64_t end, std::int16_t low[2],
                           std::int16_t high[2]) {
  low[0] = low[1] = INT16_MAX;
  high[0] = high[1] = INT16_MIN;
  std::uint64_t at = offset;
#if defined(QUOBREL_HAVE_LANES)
  typedef Lanes<kFramesPerBlock * 2>::Short Block;
  Block lows = Block{} + INT16_MAX, highs = Block{} + INT16_MIN;
  for (; end - at >= sizeof(Block); at += sizeof(Block)) {
    Block samples;
    std::memcpy(&samples, image.bytes + at, sizeof samples);
    samples = ImageOrderLanes<kFramesPerBlock * 2>(samples);
    const Block below = samples < lows, above = samples > highs;
    lows = (samples & below) | (lows & ~below);
    highs = (samples & above) | (highs & ~above);
  }
  for (int lane = 0; lane < kFramesPerBlock * 2; ++lane) {
    const int channel = lane % 2;
    low[channel] = lows[lane] < low[channel] ? lows[lane] : low[channel];
    high[channel] = highs[lane] > high[channel] ? highs[lane] : high[channel];
  }
#endif
  for (; at < end; at += kFrameBytes) {
    for (int channel = 0; channel < 2; ++channel) {
      const std::int16_t sample = ReadSample(image, at + (channel == 0 ? 0 : kRightSampleOffset));
      low[channel] = sample < low[channel] ? sample : low[channel];
      high[channel] = sample > high[channel] ? sample : high[channel];
    }
  }
}

// What a column adds up besides its extremes, per channel: the sum of its
// samples and of their squares, and the samples at or beyond the clip level
// above and below.
struct ColumnSums {
  std::int64_t sum[2] = {0, 0};
  std::uint64_t squares[2] = {0, 0};
  std::uint64_t clippedHigh[2] = {0, 0}, clippedLow[2] = {0, 0};
};

static ColumnSums SumColumn(const SampleImage& image, std::uint64_t offset, std::uint64_t end) {
  ColumnSums sums;
  for (std::uint64_t at = offset; at < end; at += kFrameBytes) {
    for (int channel = 0; channel < 2; ++channel) {
      const std::int64_t sample = ReadSample(image, at + (channel == 0 ? 0 : kRightSampleOffset));
      sums.sum[channel] += sample;
      sums.squares[channel] += static_cast<std::uint64_t>(sample * sample);
      sums.clippedHigh[channel] += sample >= kClipLevel ? 1u : 0u;
      sums.clippedLow[channel] += sample <= -kClipLevel ? 1u : 0u;
    }
  }
  return sums;
}

// The band of one RMS deviation around the column's mean, within its peaks.
static void RmsBand(std::int64_t sum, std::uint64_t squares, std::uint64_t count, std::int16_t low,
                    std::int16_t high, std::int16_t& bandLow, std::int16_t& bandHigh) {
  bandLow = bandHigh = 0;
  if (count == 0) return;
  const std::int64_t frames = static_cast<std::int64_t>(count);
  const std::int64_t mean = sum >= 0 ? sum / frames : -((-sum + frames - 1) / frames);
  const std::uint64_t meanSquare = squares / count;
  const std::uint64_t squaredMean = static_cast<std::uint64_t>(mean * mean);
  const std::int64_t deviation =
      static_cast<std::int64_t>(SquareRoot(meanSquare > squaredMean ? meanSquare - squaredMean : 0));
  const std::int64_t bottom = mean - deviation, top = mean + deviation;
  bandLow = static_cast<std::int16_t>(bottom < low ? low : bottom);
  bandHigh = static_cast<std::int16_t>(top > high ? high : top);
}

void MeasureEnvelope(const SampleImage& image, std::uint64_t columns, ChannelEnvelope envelope[2]) {
  const std::size_t count = static_cast<std::size_t>(columns);
  for (int channel = 0; channel < 2; ++channel) {
    ChannelEnvelope& measured = envelope[channel];
    for (std::vector<std::int16_t>* values : {&measured.low, &measured.high, &measured.rmsLow, &measured.rmsHigh}) {
      values->assign(count, 0);
    }
    measured.clippedHigh.assign(count, 0);
    measured.clippedLow.assign(count, 0);
    measured.frames = CountFrames(image);
  }
  ForEachColumn(image, columns, [&](std::size_t column, std::uint64_t offset, std::uint64_t end) {
    std::int16_t low[2], high[2];
    ColumnExtremes(image, offset, end, low, high);
    const ColumnSums sums = SumColumn(image, offset, end);
    const std::uint64_t frames = (end - offset) / kFrameBytes;
    for (int channel = 0; channel < 2; ++channel) {
      ChannelEnvelope& measured = envelope[channel];
      measured.low[column] = low[channel];
      measured.high[column] = high[channel];
      RmsBand(sums.sum[channel], sums.squares[channel], frames, low[channel], high[channel],
              measured.rmsLow[column], measured.rmsHigh[column]);
      measured.clippedHigh[column] = sums.clippedHigh[channel];
      measured.clippedLow[column] = sums.clippedLow[channel];
    }
  });
}

void MeasurePictureAudio(ReportPicture& picture, bool after, const std::uint8_t* bytes, std::uint64_t length,
                         unsigned firstChannel, unsigned channelCount) {
  const SampleImage image{const_cast<std::uint8_t*>(bytes), length};
  const std::uint64_t frames = CountFrames(image);
  ChannelEnvelope measured[2];
  MeasureEnvelope(image, frames < kPictureColumns ? frames : kPictureColumns, measured);
  ChannelEnvelope* envelopes = after ? picture.after : picture.before;
  for (unsigned side = 0; side < channelCount && side < 2; ++side) {
    if (firstChannel + side < QUOBREL_MOST_CHANNELS) envelopes[firstChannel + side] = std::move(measured[side]);
  }
}

// A level's magnitude as the final normalization takes it.
static std::int32_t Magnitude(std::int32_t level) {
  if (level >= 0) return level;
  return level == INT16_MIN ? INT16_MAX : -level;
}

// Where a level lands after the second normalization: its magnitude times
// the channel's gain, at most the clip level.
static std::int32_t ScaledLevel(std::int32_t magnitude, float gain) {
  const float scaled = static_cast<float>(magnitude) * gain;
  return scaled >= static_cast<float>(kClipLevel) ? kClipLevel : static_cast<std::int32_t>(scaled);
}

void TakePictureFigures(const quobrel_report& report, bool raw, ReportPicture& picture) {
  picture.frames = report.frames;
  picture.channels = report.channel_count == 0 ? 2 : report.channel_count;
  picture.firstFrame = raw ? kFrameRegionStart / kFrameBytes : 0;
  for (unsigned channel = 0; channel < picture.channels; ++channel) {
    picture.clippedSamples[channel] = report.channel_clipped[channel];
    picture.levelUpper[channel] = Magnitude(report.channel_upper[channel]);
    picture.levelLower[channel] = Magnitude(report.channel_lower[channel]);
    picture.scaledUpper[channel] = ScaledLevel(picture.levelUpper[channel], report.channel_gain[channel]);
    picture.scaledLower[channel] = ScaledLevel(picture.levelLower[channel], report.channel_gain[channel]);
  }
}

std::string RenderReportSvg(const ReportPicture& picture) {
  const unsigned channels = picture.channels < 1 ? 1 : picture.channels;
  const std::int64_t bottom = kFirstPanelTop + (2 * std::int64_t{channels} - 1) * kPanelPitch + kPanelHeight;
  const std::int64_t legendY = bottom + 76;
  const std::int64_t height = legendY + kLegendPitch + 24;
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Number(kWidth) + "\" height=\"" + Number(height) +
         "\" viewBox=\"0 0 " + Number(kWidth) + " " + Number(height) + "\" " + kFont + ">\n";
  const std::string name = EscapeXml(picture.name);
  svg += "<title>Quobrel clean-up report: " + name + "</title>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  svg += Text(kWidth / 2, 32, "middle", "20", "Quobrel clean-up report: " + name, " font-weight=\"bold\"");
  svg += Text(kWidth / 2, 56, "middle", "13", Subtitle(picture), " fill=\"#444\"");
  svg += TimeAxis(picture, bottom);
  for (unsigned channel = 0; channel < channels; ++channel) {
    const std::int64_t top = kFirstPanelTop + 2 * std::int64_t{channel} * kPanelPitch;
    svg += BeforePanel(picture, channel, top);
    svg += AfterPanel(picture, channel, top + kPanelPitch);
  }
  svg += LegendSwatch(kPlotLeft, legendY, kBeforeColour, kBeforePeakColour, "before: peaks, RMS inside",
                      kPeakAndRmsSwatch);
  svg += LegendSwatch(kPlotLeft + 230, legendY, kAfterColour, kAfterPeakColour, "after: peaks, RMS inside",
                      kPeakAndRmsSwatch);
  svg += LegendSwatch(kPlotLeft + 460, legendY, kLevelColour, "", "levels found by the search, as normalized",
                      kDashedSwatch);
  svg += LegendSwatch(kPlotLeft, legendY + kLegendPitch, kClipColour, "",
                      "samples clipped at \xC2\xB1" "32765: the taller the mark, the more of its column",
                      kMarkSwatch);
  svg += "</svg>\n";
  return svg;
}

// Appends the code point's UTF-8 form.
static void AppendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Decodes one UTF-8 sequence at text[at]; returns its length, or 0 when it
// is broken, overlong, a surrogate or beyond U+10FFFF.
static std::size_t DecodeUtf8(const std::string& text, std::size_t at, std::uint32_t& code) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  std::size_t length;
  std::uint32_t smallest;
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1Fu, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0Fu, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07u, smallest = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3Fu);
  }
  if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Characters XML 1.0 allows in a document.
static bool AllowedInXml(std::uint32_t code) {
  if (code < 0x20) return code == 0x09 || code == 0x0A || code == 0x0D;
  return code != 0xFFFE && code != 0xFFFF;
}

std::string EscapeXml(const std::string& text) {
  static constexpr std::uint32_t kReplacement = 0xFFFD;
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::uint32_t code = 0;
    std::size_t length = DecodeUtf8(text, at, code);
    if (length == 0) {
      length = 1;
      code = kReplacement;
    }
    at += length;
    switch (code) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: AppendUtf8(out, AllowedInXml(code) ? code : kReplacement);
    }
  }
  return out;
}
