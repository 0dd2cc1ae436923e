/*
 * Gives each channel a loudness weight, working from speaker labels when it can and from the
 * channel count when it cannot. surroundWeights asks descriptions for one label per channel and
 * passes each through weightOf. Without a full set of labels, or when their number differs from
 * the caller's count, defaultWeights decides from the count alone.
 */
#include "analysis/surround_weights.h"

#include <cstddef>

namespace quorvel::analysis {

namespace {

constexpr double kSurroundWeight = 1.41;

double weightOf(AVChannel channel) {
  switch (channel) {
    case AV_CHAN_LOW_FREQUENCY:
    case AV_CHAN_LOW_FREQUENCY_2:
      return 0.0;
    case AV_CHAN_SIDE_LEFT:
    case AV_CHAN_SIDE_RIGHT:
    case AV_CHAN_BACK_LEFT:
    case AV_CHAN_BACK_RIGHT:
    case AV_CHAN_BACK_CENTER:
    case AV_CHAN_SURROUND_DIRECT_LEFT:
    case AV_CHAN_SURROUND_DIRECT_RIGHT:
      return kSurroundWeight;
    default:
      return 1.0;
  }
}

std::vector<double> defaultWeights(int channels) {
  auto count = static_cast<std::size_t>(channels);
  if (channels != 6 && channels != 8) return std::vector<double>(count, 1.0);
  std::vector<double> weights(count, kSurroundWeight);
  // Takes the order to be left, right, centre, LFE, then surrounds, so 6 channels end in two
  // weights of 1.41 and 8 in four.
  weights[0] = weights[1] = weights[2] = 1.0;
  weights[3] = 0.0;
  return weights;
}

}  // namespace

std::optional<std::vector<AVChannel>> descriptions(const AVChannelLayout& layout) {
  if (layout.nb_channels <= 0 || layout.order == AV_CHANNEL_ORDER_UNSPEC) return std::nullopt;
  std::vector<AVChannel> channels;
  for (int i = 0; i < layout.nb_channels; ++i) {
    AVChannel channel = av_channel_layout_channel_from_index(&layout, static_cast<unsigned>(i));
    // One unnamed channel drops the whole list, since skipping it would shift later weights onto
    // the wrong channels.
    if (channel == AV_CHAN_NONE || channel == AV_CHAN_UNKNOWN) return std::nullopt;
    channels.push_back(channel);
  }
  return channels;
}

std::vector<double> surroundWeights(const AVChannelLayout& layout, int channels) {
  auto labels = descriptions(layout);
  if (!labels || labels->size() != static_cast<std::size_t>(channels)) return defaultWeights(channels);
  std::vector<double> weights;
  for (AVChannel channel : *labels) weights.push_back(weightOf(channel));
  return weights;
}

}  // namespace quorvel::analysis
