// SPDX-License-Identifier: MIT
// How a recording of any number of channels goes through the chain, which
// cleans stereo images: channels 1+2, 3+4, ... each as one stereo image,
// and an odd last channel as a mono image (its samples on both sides, as
// for a mono file). Every pair is cleaned on its own; the file keeps its
// channel count and their order.
#ifndef QUOBREL_SAMPLES_CHANNEL_PAIRS_H
#define QUOBREL_SAMPLES_CHANNEL_PAIRS_H

#include <vector>

// The most channels a recording may have: the host API's report keeps each
// channel's figures in places of this number.
constexpr unsigned kMostChannels = 32;

struct ChannelPair {
  unsigned left = 0;   // channel indices from 0
  unsigned right = 0;  // the same as left for a mono pair
  bool mono = false;
};

// The pairs of a recording of `channels` channels, in channel order (none
// for 0 channels).
std::vector<ChannelPair> PlanChannelPairs(unsigned channels);

#endif  // QUOBREL_SAMPLES_CHANNEL_PAIRS_H
