// Loudness weights of a file's channels from its channel layout: LFE channels count nothing and
// surround channels count 1.41 times.
#pragma once

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <optional>
#include <vector>

namespace quorvel::analysis {

// The layout's channels in order, or none when it names no channels, gives no order or holds an
// unknown channel.
std::optional<std::vector<AVChannel>> descriptions(const AVChannelLayout& layout);

// Exactly `channels` weights: from the layout when it names that many channels, otherwise the
// defaults (1, 1, 1, 0, then 1.41 for 6 or 8 channels; 1.0 each for other counts).
std::vector<double> surroundWeights(const AVChannelLayout& layout, int channels);

}  // namespace quorvel::analysis
