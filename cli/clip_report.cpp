// SPDX-License-Identifier: MIT
// The clip report printed after each cleaned file: how many samples per
// channel the final normalization clipped at the clip level, and their share
// of the channel. By design about 2 % are, so the numbers show at a glance
// whether a recording lost more than its loudest peaks. Integer arithmetic
// only: the share is rounded to the nearest hundredth of a percent.
#include <cstdio>
#include <string>

#include "cli/tool.h"

unsigned long long ShareHundredths(std::uint64_t clipped, std::uint64_t total) {
  if (total == 0) return 0;
  return static_cast<unsigned long long>((clipped * 10000u + total / 2u) / total);
}

static std::string ChannelPart(const char* channel, std::uint64_t clipped, std::uint64_t total) {
  const unsigned long long share = ShareHundredths(clipped, total);
  char text[128];
  std::snprintf(text, sizeof text, "%s %llu (%llu.%02llu %%)", channel, static_cast<unsigned long long>(clipped),
                share / 100u, share % 100u);
  return text;
}

std::string FormatClipReport(const std::string& name, unsigned channels, std::uint64_t samplesPerChannel,
                             std::uint64_t clippedLeft, std::uint64_t clippedRight) {
  char total[64];
  std::snprintf(total, sizeof total, "%llu", static_cast<unsigned long long>(samplesPerChannel));
  if (channels == 1) {
    // Both channels of the doubled image hold the same samples.
    return "quobrel: " + name + ": clipped" + ChannelPart("", clippedLeft, samplesPerChannel) + " of " + total +
           " samples\n";
  }
  return "quobrel: " + name + ": clipped " + ChannelPart("left", clippedLeft, samplesPerChannel) + ", " +
         ChannelPart("right", clippedRight, samplesPerChannel) + " of " + total + " samples per channel\n";
}
