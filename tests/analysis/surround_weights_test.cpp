/*
 * Checks how a channel layout becomes one loudness weight per channel: 1 for the front and height
 * channels tested, 1.41 for surrounds and 0 for LFE. The first test builds FFmpeg layouts in
 * memory, including ones whose labels cannot be used and which must fall back to defaults chosen
 * by channel count. The second reads layouts from files through FfmpegDecoder, to show that the
 * labels survive opening.
 */
#include "analysis/surround_weights.h"

#include <gtest/gtest.h>

#include "analysis/ffmpeg_decoder.h"
#include "support/audio_fixtures.h"
#include "support/test_files.h"

namespace quorvel::analysis {
namespace {

using quorvel::testing::makeWithFfmpeg;
using quorvel::testing::sineWave;
using quorvel::testing::TempDir;
using quorvel::testing::writeWav;

// Default for six channels, in the interleaved order front left, front right, centre, LFE and two
// surrounds.
const std::vector<double> kDefault51{1, 1, 1, 0, 1.41, 1.41};

// Weights follow labels, not positions: with LFE2 third, the zero moves to index 2. Without usable
// labels only the six- and eight-channel defaults assume an LFE; four or five channels all count
// 1.
TEST(SurroundWeightsTest, LabelsGiveTheWeightsAndUnusableLayoutsTheDefaults) {
  struct Case {
    const char* layout;  // FFmpeg's layout description; "" for an unspecified order
    int channels;
    std::vector<double> weights;
  } cases[] = {
      {"5.1", 6, kDefault51},                                   // FL FR FC LFE BL BR
      {"5.1(side)", 6, kDefault51},                             // FL FR FC LFE SL SR
      {"hexagonal", 6, {1, 1, 1, 1.41, 1.41, 1.41}},            // FL FR FC BL BR BC
      {"7.1", 8, {1, 1, 1, 0, 1.41, 1.41, 1.41, 1.41}},
      {"FL+FR+LFE2+FC+SDL+SDR", 6, {1, 1, 0, 1, 1.41, 1.41}},     // second LFE, surround direct
      {"FL+FR+TFL+TFR", 4, {1, 1, 1, 1}},
      {"", 6, kDefault51},
      {"", 8, {1, 1, 1, 0, 1.41, 1.41, 1.41, 1.41}},
      {"", 4, {1, 1, 1, 1}},
      {"", 5, {1, 1, 1, 1, 1}},
      {"quad", 6, kDefault51},                                  // label count differs from channels
      {"FL+FR+FC+USR768+BL+BR", 6, kDefault51},                   // a channel without a name
  };
  for (const auto& c : cases) {
    // Starts zeroed, because the FFmpeg calls below expect a valid or empty layout.
    AVChannelLayout layout{};
    if (*c.layout) {
      ASSERT_EQ(av_channel_layout_from_string(&layout, c.layout), 0) << c.layout;
    } else {
      av_channel_layout_uninit(&layout);
      // An unspecified order has a channel count but no labels, so it is set by hand.
      layout.order = AV_CHANNEL_ORDER_UNSPEC;
      layout.nb_channels = c.channels;
    }
    // The count is passed separately from the layout, which lets "quad" bring four labels for six
    // channels.
    EXPECT_EQ(surroundWeights(layout, c.channels), c.weights) << c.layout << " " << c.channels;
    // Custom layouts such as the FL+FR+LFE2 one own an allocated channel map, which this frees.
    av_channel_layout_uninit(&layout);
  }
}

TEST(SurroundWeightsTest, DecoderReadsTheLayoutOfTheFile) {
  TempDir dir;
  writeWav(dir / "plain.wav", sineWave(440, 0.3, 0.5, 44100, 6), 6, 44100);
  // Both conversions start from the same six-channel samples, so only the stored layout differs
  // between the files.
  ASSERT_TRUE(makeWithFfmpeg(dir / "surround.flac", "-i " + dir / "plain.wav" + " -channel_layout 5.1"));
  ASSERT_TRUE(makeWithFfmpeg(dir / "hexagonal.wav", "-i " + dir / "plain.wav" + " -channel_layout hexagonal"));
  struct Case {
    const char* file;
    std::vector<double> weights;
  } cases[] = {
      {"surround.flac", kDefault51},
      {"hexagonal.wav", {1, 1, 1, 1.41, 1.41, 1.41}},
      {"plain.wav", kDefault51},  // no channel mask: the defaults
  };
  for (const auto& c : cases) {
    auto decoder = FfmpegDecoder::open(dir / c.file);
    ASSERT_TRUE(decoder) << c.file;
    EXPECT_EQ(decoder->nativeChannels(), 6);
    // The weights are available right after opening, before a client format is set.
    EXPECT_EQ(decoder->surroundWeights(6), c.weights) << c.file;
  }
}

}  // namespace
}  // namespace quorvel::analysis
