// The song's measures from the sink's running sequences: waveform overview, gated loudness, noise,
// beat clarity and tempo.
#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/feature_sink.h"
#include "analysis/vector_ops.h"
#include "platform/text.h"

namespace quorvel::analysis {

namespace {

constexpr std::size_t kWavePoints = 400;
constexpr float kMidGain = 1.6f, kHighGain = 3.2f;
// When the loudest value does not exceed this, waveformOf uses a scale of 0 and every byte comes
// out 0, so near-silence is not blown up to full height.
constexpr float kWaveFloor = 0.25f;

constexpr double kLoudnessOffset = -0.691;
constexpr double kAbsoluteGate = -70.0;
constexpr double kRelativeGate = -10.0;
constexpr std::size_t kBlockPieces = 4;  // 400 ms blocks moved by 100 ms

constexpr double kWindowStart = 0.3;
constexpr std::size_t kWindowFrames = 1291;  // about 30 s
// With a shorter window, finish() returns only length, waveform and loudness.
constexpr std::size_t kMinimumWindow = 215;  // about 5 s
constexpr double kNoisePercentile = 0.2;
constexpr float kLevelFloor = 1e-6f;
constexpr double kCorrelationFloor = 1e-9;
constexpr float kJumpThreshold = 0.1f;
constexpr double kOnsetShare = 0.03;
constexpr std::size_t kFirstClarityLag = 12, kClarityLagEnd = 64;  // 0.28 to 1.46 s
constexpr double kTempoGate = 0.15;
constexpr int kSlowestTenths = 800, kFastestTenths = 1600;
constexpr double kSlowest = 80.0, kFastest = 160.0;
// Equals 44100 / 1024, so one entry of the feature sequences covers 1,024 samples.
constexpr double kFramesPerSecond = 43.06640625;
constexpr double kFramesPerMinute = 60.0 * kFramesPerSecond;
constexpr int kRefineSteps = 75;
constexpr double kRefineStep = 0.02;
constexpr int kHarmonics = 4;

double roundTo(double value, int decimals) {
  double scale = std::pow(10.0, decimals);
  return platform::roundHalfAway(value * scale) / scale;
}

double loudnessOf(double energy) { return kLoudnessOffset + 10.0 * std::log10(energy); }

// Returns three bytes per point, in the order low, mid, high. The sequences must be equally long
// and not empty, because n - 1 would wrap at 0; finish() returns before that can happen.
std::vector<std::uint8_t> waveformOf(const std::vector<float>& low, const std::vector<float>& mid,
                                     const std::vector<float>& high) {
  const std::size_t n = low.size();
  std::vector<float> values(3 * kWavePoints);
  float peak = 0;
  for (std::size_t t = 0; t < kWavePoints; ++t) {
    // Integer arithmetic splits n frames into 400 nearly equal runs. With n = 1000, point 1 covers
    // frames 2 to 4 (s = 2, e = 5).
    std::size_t s = std::min(n - 1, t * n / kWavePoints);
    std::size_t e = std::min(n, (t + 1) * n / kWavePoints);
    std::size_t length = std::max(e, s + 1) - s;  // neighbouring points share a frame when n < 400
    auto count = static_cast<float>(length);
    float a = std::sqrt(sumOf(low.data() + s, length) / count);
    float b = kMidGain * std::sqrt(sumOf(mid.data() + s, length) / count);
    float c = kHighGain * std::sqrt(sumOf(high.data() + s, length) / count);
    values[3 * t] = a;
    values[3 * t + 1] = b;
    values[3 * t + 2] = c;
    peak = std::max({peak, a, b, c});
  }
  // One peak serves all three bands, so their heights stay comparable with each other after
  // scaling.
  const float scale = peak > kWaveFloor ? 255.0f / peak : 0.0f;
  std::vector<std::uint8_t> wave(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    float v = values[i] * scale;
    // Written so that a NaN from damaged samples becomes 0 rather than an undefined conversion.
    wave[i] = v > 0.0f ? static_cast<std::uint8_t>(v < 255.0f ? v : 255.0f) : 0;
  }
  return wave;
}

// Gated loudness after ITU-R BS.1770 over 400 ms blocks.
std::optional<double> gatedLoudness(const std::vector<float>& pieces, double pieceSum, int pieceCount) {
  std::vector<double> blocks;
  if (pieces.size() >= kBlockPieces) {
    blocks.reserve(pieces.size() - kBlockPieces + 1);
    // Blocks overlap by three pieces, so five pieces give two blocks. The unfinished last piece is
    // left out here and counts only in the short case below.
    for (std::size_t w = 0; w + kBlockPieces <= pieces.size(); ++w) {
      float sum = pieces[w] + pieces[w + 1] + pieces[w + 2] + pieces[w + 3];
      blocks.push_back(static_cast<double>(sum) * 0.25);
    }
  } else {
    // Too short for one block: a single block over everything decoded.
    double frames = static_cast<double>(pieces.size()) * FeatureSink::kPieceLength + pieceCount;
    if (frames < 1) return std::nullopt;
    float sum = 0;
    for (float p : pieces) sum += p;
    // Multiplying by the piece length turns the means back into sums, so that the partial piece is
    // weighted by its true number of frames.
    blocks.push_back((static_cast<double>(sum) * FeatureSink::kPieceLength + pieceSum) / frames);
  }

  double keptSum = 0;
  std::size_t kept = 0;
  for (double e : blocks) {
    // The test for e > 0 comes first so that log10 never sees zero; a NaN energy fails it as well.
    if (e > 0 && loudnessOf(e) > kAbsoluteGate) keptSum += e, ++kept;
  }
  if (kept == 0) return kAbsoluteGate;
  // The second gate lies 10 below the loudness of the mean energy, not below the mean of the
  // loudness values. If the kept blocks average -14, blocks at or below -24 drop out.
  const double relative = loudnessOf(keptSum / static_cast<double>(kept)) + kRelativeGate;
  double leftSum = 0;
  std::size_t left = 0;
  for (double e : blocks) {
    if (e > 0 && loudnessOf(e) > kAbsoluteGate && loudnessOf(e) > relative) leftSum += e, ++left;
  }
  if (left == 0) return kAbsoluteGate;
  double loud = loudnessOf(leftSum / static_cast<double>(left));
  if (!std::isfinite(loud)) return std::nullopt;
  return roundTo(loud, 2);
}

// Mean flatness of the frames louder than the window's 20th level percentile.
std::optional<double> noiseOf(const std::vector<float>& level, const std::vector<float>& flatness,
                              std::size_t start, std::size_t end) {
  // Sorted as a copy, since level[j] must stay paired with flatness[j] in the loop below.
  std::vector<float> sorted(level.begin() + static_cast<std::ptrdiff_t>(start),
                            level.begin() + static_cast<std::ptrdiff_t>(end));
  // NaNs from damaged samples sort last; a plain < is no ordering once they are present.
  std::sort(sorted.begin(), sorted.end(), [](float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
  // The percentile is interpolated between neighbours. For 215 frames the position is 214 * 0.2 =
  // 42.8, so the threshold lies 80 % of the way from sorted[42] to sorted[43]. The range must not
  // be empty.
  const double position = static_cast<double>(sorted.size() - 1) * kNoisePercentile;
  const auto i0 = static_cast<std::size_t>(position);
  const std::size_t i1 = std::min(i0 + 1, sorted.size() - 1);
  const float threshold =
      sorted[i0] + static_cast<float>(position - static_cast<double>(i0)) * (sorted[i1] - sorted[i0]);
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t j = start; j < end; ++j) {
    // Both comparisons are strict, so a window of one constant level keeps no frame and yields no
    // value. NaN levels are skipped too.
    if (level[j] > threshold && level[j] > kLevelFloor) {
      sum += static_cast<double>(flatness[j]);
      ++count;
    }
  }
  if (count == 0) return std::nullopt;
  return roundTo(sum / static_cast<double>(count), 4);
}

// Autocorrelation normalised per lag, sampled at every multiple of the beat period.
double bestSearchTempo(const std::vector<double>& r, std::size_t frames) {
  const std::size_t m = r.size();
  const auto total = static_cast<double>(frames);
  std::vector<double> q(m);
  // Lag k sums only frames - k products, so each lag is divided by its own count; otherwise long
  // lags would look weaker than they are. The caller has already ruled out an r[0] near zero.
  for (std::size_t k = 0; k < m; ++k) q[k] = (r[k] / (total - static_cast<double>(k))) / (r[0] / total);
  auto at = [&](double x) {
    auto x0 = static_cast<std::size_t>(x);
    double f = x - static_cast<double>(x0);
    // Beat periods are rarely whole frames, so values are interpolated linearly. The check keeps
    // q[x0 + 1] inside the array.
    return x0 + 1 < m ? (1 - f) * q[x0] + f * q[x0 + 1] : 0.0;
  };
  double best = 0, bestScore = -std::numeric_limits<double>::infinity();
  for (int i = kSlowestTenths; i <= kFastestTenths; ++i) {
    double tempo = i / 10.0;
    double period = kFramesPerMinute / tempo;
    // At 120 BPM the period is 2583.98 / 120 = 21.53 frames. Stopping at m - 2 keeps both
    // interpolation points in range, and at least one multiple is used so the division below is
    // never by zero. Needs m >= 2.
    auto multiples = std::max<long>(1, static_cast<long>(static_cast<double>(m - 2) / period));
    double score = 0;
    for (long k = 1; k <= multiples; ++k) score += at(static_cast<double>(k) * period);
    // Averaging keeps fast tempos, which fit more multiples into the same lags, from winning by
    // count alone.
    score /= static_cast<double>(multiples);
    if (score > bestScore) best = tempo, bestScore = score;
  }
  return best;
}

// Goertzel powers of x at the given angular frequencies (radians per frame). The recurrences run
// side by side, which lets them use the vector units; each one is computed exactly as on its own.
void goertzelPowers(const std::vector<double>& x, const double* omegas, double* powers, std::size_t count) {
  constexpr std::size_t kLanes = 8;
  for (std::size_t base = 0; base < count; base += kLanes) {
    double kappa[kLanes], s1[kLanes] = {}, s2[kLanes] = {};
    for (std::size_t l = 0; l < kLanes; ++l) {
      // The last pass may be partly filled: refineTempo's 604 frequencies leave four lanes over.
      // Those run with a zero coefficient and their results are never stored.
      kappa[l] = base + l < count ? 2.0 * std::cos(omegas[base + l]) : 0.0;
    }
    for (double v : x) {
      for (std::size_t l = 0; l < kLanes; ++l) {
        double s0 = v + kappa[l] * s1[l] - s2[l];
        s2[l] = s1[l];
        s1[l] = s0;
      }
    }
    for (std::size_t l = 0; l < kLanes && base + l < count; ++l) {
      // This is the squared magnitude of the frequency's term, obtained from the last two states
      // without complex arithmetic.
      powers[base + l] = s1[l] * s1[l] + s2[l] * s2[l] - kappa[l] * s1[l] * s2[l];
    }
  }
}

// The tempo near the candidate (±1.5 BPM in 0.02 steps) whose first four harmonics carry the most
// flux power; returns it with that power.
std::pair<double, double> refineTempo(const std::vector<double>& x, double candidate) {
  constexpr std::size_t kSteps = 2 * kRefineSteps + 1;
  std::vector<double> omegas(kSteps * kHarmonics), powers(kSteps * kHarmonics);
  for (std::size_t s = 0; s < kSteps; ++s) {
    // Step 0 is candidate - 1.5, step 75 the candidate itself and step 150 candidate + 1.5.
    double t = candidate + kRefineStep * (static_cast<double>(s) - kRefineSteps);
    for (int h = 1; h <= kHarmonics; ++h) {
      omegas[s * kHarmonics + static_cast<std::size_t>(h - 1)] = 2.0 * M_PI * h * t / 60.0 / kFramesPerSecond;
    }
  }
  goertzelPowers(x, omegas.data(), powers.data(), omegas.size());
  double best = candidate, bestPower = -std::numeric_limits<double>::infinity();
  for (std::size_t s = 0; s < kSteps; ++s) {
    double power = 0;
    for (int h = 0; h < kHarmonics; ++h) power += powers[s * kHarmonics + static_cast<std::size_t>(h)];
    if (power > bestPower) {
      best = candidate + kRefineStep * (static_cast<double>(s) - kRefineSteps);
      bestPower = power;
    }
  }
  return {best, bestPower};
}

}  // namespace

// Returns unnormalised sums, with r[0] as the total energy of the mean-free flux; callers compare
// it with kCorrelationFloor to detect a constant flux. Fewer than three frames give an empty
// result, so callers check the size before reading r[0].
std::vector<double> FeatureSink::autocorrelation(std::size_t begin, std::size_t end, std::size_t maxLag) const {
  if (end < begin + 3) return {};
  std::vector<float> x(flux_.begin() + static_cast<std::ptrdiff_t>(begin), flux_.begin() + static_cast<std::ptrdiff_t>(end));
  // Without removing the mean, a constant offset would raise every lag and hide the periodic part.
  const float mean = sumOf(x.data(), x.size()) / static_cast<float>(x.size());
  for (float& v : x) v -= mean;
  const std::size_t lags = std::min(x.size(), maxLag);
  std::vector<double> r(lags);
  for (std::size_t k = 0; k < lags; ++k) r[k] = static_cast<double>(dotOf(x.data(), x.data() + k, x.size() - k));
  return r;
}

bool FeatureSink::hasOnsets(std::size_t begin, std::size_t end) const {
  if (end <= begin) return false;
  std::size_t count = 0;
  for (std::size_t j = begin; j < end; ++j) count += jumps_[j] > kJumpThreshold ? 1 : 0;
  // A window of 1,291 frames needs 38.73, so at least 39 jumps.
  return static_cast<double>(count) >= kOnsetShare * static_cast<double>(end - begin);
}

// The highest peak relative to lag 0, between 0 and 1. Starting best at 0 turns purely negative
// correlation into 0. Unlike bestSearchTempo, it does not correct for the shrinking overlap at
// longer lags.
double FeatureSink::clarity(const std::vector<double>& r) {
  if (r.size() <= kFirstClarityLag || r[0] <= kCorrelationFloor) return 0;
  double best = 0;
  for (std::size_t k = kFirstClarityLag; k < std::min(r.size(), kClarityLagEnd); ++k) best = std::max(best, r[k] / r[0]);
  return std::min(best, 1.0);
}

// Fills the result in stages, and each early return hands back what is known so far, leaving the
// later fields as they were constructed.
std::optional<AnalysisResult> FeatureSink::finish() const {
  const std::size_t n = low_.size();
  if (samples_ <= 0 || n == 0) return std::nullopt;

  AnalysisResult result;
  result.length = static_cast<double>(samples_) / Analyzer::decodeRate;
  result.wave = waveformOf(low_, mid_, high_);
  result.loud = gatedLoudness(pieces_, pieceSum_, pieceCount_);

  // The analysis window: about 30 s from 30 % into the song, pulled back to fit.
  auto start = static_cast<std::size_t>(kWindowStart * static_cast<double>(n));
  // With n = 1500 the start moves from 450 back to 209, so the window still has 1,291 frames. With
  // n = 1000 it becomes 0 and the window is the whole song.
  if (start + kWindowFrames > n) start = n >= kWindowFrames ? n - kWindowFrames : 0;
  const std::size_t end = std::min(start + kWindowFrames, n);
  if (end - start < kMinimumWindow) return result;

  result.noise = noiseOf(level_, flatness_, start, end);

  const auto r = autocorrelation(start, end);
  if (r.size() < 2 || r[0] <= kCorrelationFloor) {
    result.beat = 0.0;
    return result;
  }
  // Without enough onsets the beat is set to 0, even if a slow swell of the flux correlates well
  // with itself.
  const double beat = hasOnsets(start, end) ? roundTo(clarity(r), 4) : 0.0;
  result.beat = beat;

  // Tempo over the whole song.
  if (!hasOnsets(0, n)) return result;
  const auto rAll = autocorrelation(0, n);
  if (rAll.size() < 2 || rAll[0] <= kCorrelationFloor) return result;
  // Either the window or the whole song may show the beat, so a song with an unclear middle
  // section can still get a tempo.
  if (std::max(beat, clarity(rAll)) < kTempoGate) return result;

  const double best = bestSearchTempo(rAll, n);
  std::vector<double> candidates;
  // The autocorrelation can favour a tempo off by a factor of 3:2, so those relatives compete as
  // well when in range. For 120, 80 joins and 180 is dropped.
  for (double c : {best, best * 1.5, best / 1.5}) {
    if (c >= kSlowest && c <= kFastest) candidates.push_back(c);
  }
  double chosen = best;
  if (!candidates.empty()) {
    const float mean = sumOf(flux_.data(), n) / static_cast<float>(n);
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<double>(flux_[i] - mean);
    double bestPower = -std::numeric_limits<double>::infinity();
    for (double c : candidates) {
      auto [tempo, power] = refineTempo(x, c);
      if (power > bestPower) chosen = tempo, bestPower = power;
    }
  }
  // Refinement can step up to 1.5 BPM beyond the range, for example from 80 to 78.5, hence the
  // clamp.
  result.bpm = std::clamp(roundTo(chosen, 1), kSlowest, kFastest);
  return result;
}

}  // namespace quorvel::analysis
