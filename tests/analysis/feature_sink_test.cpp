/*
 * Feeds synthetic samples straight into FeatureSink, without files or decoders, and checks the
 * per-frame features, the loudness pieces and the finished result. Each sink gets its channel
 * count and optional weights first, then blocks of interleaved frames; the test then reads the
 * collected series or calls finish(). Expected values come from the frame arithmetic, from the
 * energy of a sine, or from a second sink fed in another way. The last test covers the
 * single-precision logarithms, using double precision as the reference.
 */
#include "analysis/feature_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "analysis/vector_ops.h"
#include "support/audio_fixtures.h"

namespace quorvel::analysis {
namespace {

using quorvel::testing::sineWave;

// Music-like stereo: two tones, a little noise and a few hits, different in each channel.
std::vector<float> busyStereo(double seconds) {
  auto frames = static_cast<std::size_t>(seconds * 44100);
  std::vector<float> out(frames * 2);
  // A fixed seed makes the signal repeatable, though both sinks are fed from one copy anyway.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  for (std::size_t i = 0; i < frames; ++i) {
    double t = static_cast<double>(i) / 44100;
    // Every half second the first 600 samples, about 14 ms, get an extra burst of up to 0.2 in the
    // left channel only.
    float hit = (i % 22050) < 600 ? 0.4f * noise(random) * 10 : 0.0f;
    out[2 * i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t)) + noise(random) + hit;
    out[2 * i + 1] = static_cast<float>(0.2 * std::sin(2 * M_PI * 1250 * t)) + noise(random);
  }
  return out;
}

void feed(FeatureSink& sink, const std::vector<float>& interleaved, int channels, std::size_t block) {
  const auto c = static_cast<std::size_t>(channels);
  const std::size_t frames = interleaved.size() / c;
  // The pointer advances in samples and the count is in frames. The last block is cut to what
  // remains: 264,600 frames in blocks of 8192 make 32 full blocks and one of 2,456.
  for (std::size_t at = 0; at < frames; at += block) sink.consume(interleaved.data() + at * c, std::min(block, frames - at));
}

TEST(FeatureSinkTest, BlocksOfOneFrameAndOf8192FramesGiveTheSameFeatures) {
  auto audio = busyStereo(6.0);
  FeatureSink single, large;
  single.setChannels(2, std::nullopt);
  large.setChannels(2, std::nullopt);
  feed(single, audio, 2, 1);
  feed(large, audio, 2, 8192);

  ASSERT_EQ(single.samples(), large.samples());
  // Six seconds give 1 + (264,600 - 4,220) / 1,024 = 255 frames, so the comparisons below do not
  // pass on empty series.
  ASSERT_GT(large.low().size(), 250u);
  // Exact equality is intended: filter, decimator and window state must carry over between blocks
  // without depending on where a block ends.
  EXPECT_EQ(single.low(), large.low());
  EXPECT_EQ(single.mid(), large.mid());
  EXPECT_EQ(single.high(), large.high());
  EXPECT_EQ(single.level(), large.level());
  EXPECT_EQ(single.flatness(), large.flatness());
  EXPECT_EQ(single.jumps(), large.jumps());
  EXPECT_EQ(single.flux(), large.flux());
  // Piece sums are taken per block, so they agree to single precision rather than bit for bit.
  ASSERT_EQ(single.pieces().size(), large.pieces().size());
  for (std::size_t i = 0; i < large.pieces().size(); ++i) {
    EXPECT_NEAR(single.pieces()[i], large.pieces()[i], 1e-5 * large.pieces()[i]) << i;
  }
  EXPECT_EQ(single.pieceCount(), large.pieceCount());
  EXPECT_EQ(single.finish(), large.finish());
}

TEST(FeatureSinkTest, FramesAndPiecesFollowTheSampleCounts) {
  // The first frame needs 128 + 4 × 1,023 = 4,220 mono samples; each further one 1,024 more.
  auto tone = sineWave(440, 0.5, 1.0, 44100);
  // Each pair brackets a threshold: 4,219 is one sample short of the first frame, and 5,244 =
  // 4,220 + 1,024 completes the second.
  for (auto [frames, expected] : {std::pair{4219u, 0u}, {4220u, 1u}, {5243u, 1u}, {5244u, 2u}}) {
    FeatureSink sink;
    sink.setChannels(1, std::nullopt);
    sink.consume(tone.data(), frames);
    EXPECT_EQ(sink.low().size(), expected) << frames;
    EXPECT_EQ(sink.jumps().size(), expected);
    if (expected > 0) {
      // Frame 0 reports zero for both change measures, while its level is already a real value.
      EXPECT_EQ(sink.jumps()[0], 0.0f);
      EXPECT_EQ(sink.flux()[0], 0.0f);
      EXPECT_GT(sink.level()[0], 0.0f);
    }
  }
  FeatureSink sink;
  sink.setChannels(1, std::nullopt);
  // A piece is 4,410 samples, or 100 ms. These 13,330 samples fill three and leave 100 in the open
  // one, which is what pieceCount() reports.
  sink.consume(tone.data(), 4410 * 3 + 100);
  EXPECT_EQ(sink.pieces().size(), 3u);
  EXPECT_EQ(sink.pieceCount(), 100);
  EXPECT_EQ(sink.samples(), 4410 * 3 + 100);
}

TEST(FeatureSinkTest, SineFramePowerIsOnTheTwiceDftScale) {
  // With the window's mean square of 1 and the spectrum at twice the DFT, a sine of amplitude A puts
  // (A × 1,024)² into its band; 1 kHz lies in the mid band, well inside the decimator's pass band.
  FeatureSink sink;
  sink.setChannels(1, std::nullopt);
  auto tone = sineWave(1000, 0.5, 2.0, 44100);
  sink.consume(tone.data(), tone.size());
  // Two seconds give 83 frames, so frame 50 lies well away from both ends of the signal.
  ASSERT_GT(sink.mid().size(), 50u);
  // For A = 0.5 the expected power is 512² = 262,144, with 0.2 % allowed.
  EXPECT_NEAR(sink.mid()[50], 0.25 * 1024 * 1024, 0.002 * 0.25 * 1024 * 1024);
  EXPECT_LT(sink.low()[50], 1e-3);
  EXPECT_LT(sink.high()[50], 1e-3);
  EXPECT_LT(sink.flatness()[50], 1e-3);
}

TEST(FeatureSinkTest, ZeroWeightChannelIsLeftOutOfLoudnessAndMonoMix) {
  // Weights in 5.1 order: the zero at index 3 removes the LFE, and 1.41 applies to the two
  // surrounds.
  const std::vector<double> weights{1, 1, 1, 0, 1.41, 1.41};
  auto tone = sineWave(440, 0.5, 2.0, 44100);
  auto sixChannels = [&](int channel) {
    std::vector<float> out(tone.size() * 6, 0.0f);
    for (std::size_t i = 0; i < tone.size(); ++i) out[i * 6 + static_cast<std::size_t>(channel)] = tone[i];
    return out;
  };

  FeatureSink lfeOnly;
  lfeOnly.setChannels(6, weights);
  feed(lfeOnly, sixChannels(3), 6, 8192);
  ASSERT_FALSE(lfeOnly.pieces().empty());
  EXPECT_TRUE(std::all_of(lfeOnly.pieces().begin(), lfeOnly.pieces().end(), [](float p) { return p == 0; }));
  EXPECT_TRUE(std::all_of(lfeOnly.level().begin(), lfeOnly.level().end(), [](float l) { return l == 0; }));

  // A surround channel alone: its energy counts 1.41 times, and the mix is it divided by the
  // five channels that count.
  FeatureSink surround, front;
  surround.setChannels(6, weights);
  front.setChannels(6, weights);
  feed(surround, sixChannels(4), 6, 8192);
  feed(front, sixChannels(0), 6, 8192);
  ASSERT_EQ(surround.pieces().size(), front.pieces().size());
  for (std::size_t i = 0; i < front.pieces().size(); ++i) {
    EXPECT_NEAR(surround.pieces()[i], 1.41f * front.pieces()[i], 1e-5 * front.pieces()[i]);
  }
  std::vector<float> fifth(tone.size());
  // Five channels have a non-zero weight, so one of them alone reaches the mix at a fifth of its
  // amplitude.
  for (std::size_t i = 0; i < tone.size(); ++i) fifth[i] = tone[i] * 0.2f;
  FeatureSink mono;
  mono.setChannels(1, std::nullopt);
  feed(mono, fifth, 1, 8192);
  // The mono reference holds no factor of 1.41: the weight's size affects only the loudness
  // pieces, while the mix merely asks whether it is zero.
  EXPECT_EQ(surround.level(), mono.level());
  EXPECT_EQ(surround.low(), mono.low());
}

TEST(VectorOpsTest, LogarithmsAreWithinAFewUnitsInTheLastPlace) {
  // Measures the error in steps between neighbouring floats at the exact result, so one limit
  // serves both tiny and large logarithms.
  auto ulps = [](float value, double exact) {
    float rounded = static_cast<float>(exact);
    return std::abs(value - exact) / (std::nextafter(std::abs(rounded), INFINITY) - std::abs(rounded));
  };
  double worst = 0, worstOnePlus = 0;
  // Steps of 0.1 % visit about 90,000 values over 39 decades; nextafter() guarantees that x moves
  // on each time.
  for (float x = 1e-9f; x < 1e30f; x = std::nextafter(x * 1.001f, INFINITY)) {
    // Close to 1 the logarithm nears zero, so that region is left to the finer loop below.
    if (std::abs(x - 1.0f) > 1e-3f) worst = std::max(worst, ulps(lnPositive(x), std::log(static_cast<double>(x))));
    worstOnePlus = std::max(worstOnePlus, ulps(lnOnePlus(x), std::log1p(static_cast<double>(x))));
  }
  for (float x = 0.7f; x < 1.5f; x = std::nextafter(x + 1e-5f, INFINITY)) {
    // At exactly 1 the result is zero, where a relative error means nothing; the equality check
    // below covers it.
    if (x != 1.0f) worst = std::max(worst, ulps(lnPositive(x), std::log(static_cast<double>(x))));
  }
  EXPECT_LE(worst, 2.0);
  EXPECT_LE(worstOnePlus, 3.0);
  EXPECT_EQ(lnPositive(1.0f), 0.0f);
  EXPECT_EQ(lnOnePlus(0.0f), 0.0f);
  // Infinity and NaN must pass through as they would in the standard logarithm.
  EXPECT_EQ(lnPositive(INFINITY), INFINITY);
  EXPECT_TRUE(std::isnan(lnPositive(NAN)));
}

}  // namespace
}  // namespace quorvel::analysis
