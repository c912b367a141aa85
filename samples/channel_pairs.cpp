// SPDX-License-Identifier: MIT
// The channel-pair rule: two channels at a time in order, an odd last one
// alone.
#include "samples/channel_pairs.h"

std::vector<ChannelPair> PlanChannelPairs(unsigned channels) {
  std::vector<ChannelPair> pairs;
  pairs.reserve(channels / 2 + channels % 2);
  for (unsigned left = 0; left < channels; left += 2) {
    ChannelPair pair;
    pair.left = left;
    pair.mono = left + 1 == channels;
    pair.right = pair.mono ? left : left + 1;
    pairs.push_back(pair);
  }
  return pairs;
}
