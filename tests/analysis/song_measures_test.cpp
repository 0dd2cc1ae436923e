/*
 * Checks the finished measures of a song (loudness, length, waveform, noise, beat and tempo) on
 * signals whose answers are known in advance. Loudness and silence go through real WAV files and
 * the whole analyzer, while tempo and short-audio cases feed mono samples directly to a
 * FeatureSink and call finish(). Several tests depend on the difference between an empty optional,
 * meaning not measured or not found, and a measured zero. Clarity is tested alone on hand-made
 * autocorrelations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "analysis/analyzer.h"
#include "analysis/feature_sink.h"
#include "support/audio_fixtures.h"
#include "support/test_files.h"

namespace quorvel::analysis {
namespace {

using quorvel::testing::sineWave;
using quorvel::testing::TempDir;
using quorvel::testing::WavFormat;
using quorvel::testing::writeWav;

// A failed analysis is recorded with the path and yields an empty result, so the caller can go on
// to its own checks.
AnalysisResult analyzed(const std::string& path) {
  auto outcome = Analyzer::analyze(path, [] { return false; });
  EXPECT_TRUE(std::holds_alternative<AnalysisDone>(outcome)) << path << " outcome " << outcome.index();
  if (auto* done = std::get_if<AnalysisDone>(&outcome)) return done->result;
  return {};
}

// Returns nothing when the audio is too short for a single feature frame. Blocks hold 8192
// samples, the last one fewer.
std::optional<AnalysisResult> measure(const std::vector<float>& mono) {
  FeatureSink sink;
  sink.setChannels(1, std::nullopt);
  for (std::size_t at = 0; at < mono.size(); at += 8192) sink.consume(mono.data() + at, std::min<std::size_t>(8192, mono.size() - at));
  return sink.finish();
}

// A short decaying noise burst on every beat.
std::vector<float> clickTrack(double bpm, double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 44100), 0.0f);
  std::mt19937 random(11);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  // Beats are counted in seconds and rounded to a sample one by one, so intervals that are not
  // whole samples do not add up to a drift. At 120 BPM they lie 22,050 samples apart.
  for (double beat = 0; beat < seconds; beat += 60.0 / bpm) {
    auto start = static_cast<std::size_t>(std::lround(beat * 44100));
    // A burst lasts 1,323 samples (30 ms) and falls to 1/e every 350, so it is down to about 2 %
    // when it is cut. The second condition stops a burst at the end of the track.
    for (std::size_t i = 0; i < 1323 && start + i < out.size(); ++i) {
      out[start + i] = 0.8f * noise(random) * static_cast<float>(std::exp(-static_cast<double>(i) / 350.0));
    }
  }
  return out;
}

TEST(SongMeasuresTest, SineAtMinus23DbfsMeasuresMinus23LufsInStereoAndMono) {
  TempDir dir;
  const double peak = std::pow(10.0, -23.0 / 20.0);
  writeWav(dir / "stereo.wav", sineWave(1000, peak, 20, 44100, 2), 2, 44100, WavFormat::Float32);
  writeWav(dir / "mono.wav", sineWave(1000, peak, 20, 44100, 1), 1, 44100, WavFormat::Float32);
  for (const char* name : {"stereo.wav", "mono.wav"}) {
    auto result = analyzed(dir / name);
    ASSERT_TRUE(result.loud) << name;
    // Mono must read the same as stereo although it has half the channels: it counts as if played
    // from both sides, otherwise it would come out 3 dB lower.
    EXPECT_NEAR(*result.loud, -23.0, 0.1) << name;
    EXPECT_NEAR(result.length, 20.0, 1e-9) << name;
    ASSERT_EQ(result.wave.size(), 1200u);
    // The tone peaks at only 0.07 of full scale, so the waveform is scaled to the song's own
    // maximum.
    EXPECT_EQ(*std::max_element(result.wave.begin(), result.wave.end()), 255);
    // A steady tone has no onsets.
    EXPECT_EQ(result.beat, 0.0);
    EXPECT_FALSE(result.bpm);
  }
}

TEST(SongMeasuresTest, DigitalSilenceIsMinus70WithAnEmptyWaveformAndNoTempo) {
  TempDir dir;
  writeWav(dir / "silence.wav", std::vector<float>(44100 * 2 * 12, 0.0f), 2, 44100);
  auto result = analyzed(dir / "silence.wav");
  EXPECT_EQ(result.loud, -70.0);
  EXPECT_EQ(result.wave, std::vector<std::uint8_t>(1200, 0));
  // Twelve seconds would be long enough for the window, yet silence leaves noise empty, while beat
  // is a measured zero.
  EXPECT_FALSE(result.noise);
  EXPECT_EQ(result.beat, 0.0);
  EXPECT_FALSE(result.bpm);
  EXPECT_NEAR(result.length, 12.0, 1e-9);
}

TEST(SongMeasuresTest, ClickTracksGiveTheirTempo) {
  for (double bpm : {90.0, 120.0, 128.0, 150.0}) {
    auto result = measure(clickTrack(bpm, 60));
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->bpm) << bpm;
    // One beat at 120 BPM is about 21.5 frames of 1,024 samples. A whole lag of 21 gives 123.0 BPM
    // and 22 gives 117.5, so this tolerance demands a finer estimate than one frame.
    EXPECT_NEAR(*result->bpm, bpm, 0.5);
    ASSERT_TRUE(result->beat);
    EXPECT_GT(*result->beat, 0.15) << bpm;
    ASSERT_TRUE(result->noise);
    EXPECT_GT(*result->noise, 0.0);
  }
}

TEST(SongMeasuresTest, ShortAudioGetsLoudnessAndWaveButNoWindowMeasures) {
  // 100 frames (about 2.3 s): too short for the 5 s window.
  auto tone = sineWave(440, 0.5, (128 + 4 * (1023 + 99 * 256)) / 44100.0 + 1e-6, 44100);
  auto result = measure(tone);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->loud);
  // Each point stores low, mid and high in turn, so index 1 is the mid band of the first point.
  EXPECT_GT(result->wave[1], 200);  // the tone lies in the mid band
  // The 400 points spread over 100 frames, four to each; points 398 and 399 both fall into frame
  // 99.
  EXPECT_EQ(result->wave[3 * 399], result->wave[3 * 398]);  // neighbouring points share a frame
  EXPECT_FALSE(result->noise);
  EXPECT_FALSE(result->beat);
  EXPECT_FALSE(result->bpm);

  // 0.2 s forms frames but no 400 ms block: one block over everything decoded.
  result = measure(sineWave(1000, std::pow(10.0, -20.0 / 20.0), 0.2, 44100));
  ASSERT_TRUE(result && result->loud);
  EXPECT_NEAR(*result->loud, -20.0, 0.3);
  EXPECT_NEAR(result->length, 0.2, 1e-9);

  // Less than one frame: no result at all.
  EXPECT_FALSE(measure(sineWave(440, 0.5, 4219 / 44100.0, 44100)));
  FeatureSink empty;
  EXPECT_FALSE(empty.finish());
}

TEST(SongMeasuresTest, ClarityIsTheStrongestPeakAtBeatLagsWithinZeroAndOne) {
  // Builds an autocorrelation with energy 2.0 at lag 0 and one peak, so a peak of 1.0 must give a
  // clarity of 0.5.
  auto peakAt = [](std::size_t size, std::size_t lag, double value) {
    std::vector<double> r(size, 0.0);
    r[0] = 2.0;
    if (lag < size) r[lag] = value;
    return r;
  };
  // The two out-of-range peaks of 1.9 would score 0.95 if their lags were admitted, so a shifted
  // limit shows clearly. Lags 11 and 64 are outside and 63 is inside; there 5.0 / 2.0 = 2.5 is cut
  // to 1.
  struct Case {
    std::vector<double> r;
    double clarity;
  } cases[] = {
      {peakAt(64, 20, 1.0), 0.5},
      {peakAt(64, 11, 1.9), 0.0},    // lag below the beat range
      {peakAt(70, 64, 1.9), 0.0},    // lag above it
      {peakAt(64, 63, 5.0), 1.0},    // limited to 1
      {peakAt(64, 30, -1.0), 0.0},   // never negative
      {peakAt(12, 5, 1.0), 0.0},     // too few lags
      {std::vector<double>(64, 1e-10), 0.0},  // no energy
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(FeatureSink::clarity(c.r), c.clarity);
}

}  // namespace
}  // namespace quorvel::analysis
