// SPDX-License-Identifier: MIT
// The figures of a cleaned file's one line: the level the search found in
// each channel (about 2 % of its samples above it, before the final gain)
// and the share of the channel the final normalization clipped at the clip
// level. By design about 2 % are clipped, so the numbers show at a glance
// whether a recording lost more than its loudest peaks. Integer arithmetic
// only: a share is rounded to the nearest hundredth of a percent.
#include <cstdio>
#include <string>

#include "cli/tool.h"

unsigned long long ShareHundredths(std::uint64_t clipped, std::uint64_t total) {
  if (total == 0) return 0;
  return static_cast<unsigned long long>((clipped * 10000u + total / 2u) / total);
}

std::string PercentText(unsigned long long hundredths) {
  char text[64];
  std::snprintf(text, sizeof text, "%llu.%02llu %%", hundredths / 100u, hundredths % 100u);
  return text;
}

std::int32_t LevelMagnitude(std::int32_t level) {
  if (level >= 0) return level;
  return level == INT16_MIN ? INT16_MAX : -level;
}

std::string FormatLevels(unsigned channels, std::uint64_t samplesPerChannel, const std::int32_t* upper,
                         const std::uint64_t* clipped) {
  std::string levels, shares;
  for (unsigned channel = 0; channel < channels; ++channel) {
    levels += (channel == 0 ? "" : "/") + std::to_string(LevelMagnitude(upper[channel]));
    shares += (channel == 0 ? "" : " / ") + PercentText(ShareHundredths(clipped[channel], samplesPerChannel));
  }
  return (channels == 1 ? "level " : "levels ") + levels + ", " + shares + " clipped";
}
