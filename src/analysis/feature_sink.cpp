/*
 * Turns interleaved audio blocks of any size into two running results: loudness pieces and
 * per-frame spectral features. Each block is split into channel planes, which feed two paths. One
 * filters and squares them at the full rate and averages the energy into pieces; the other mixes
 * them to mono, decimates by four and cuts overlapping frames for the FFT. Samples that do not yet
 * fill a filter span, a frame or a piece wait in members for the next block, so block boundaries
 * leave no gaps. setChannels() must run before the first block because it sizes the per-channel
 * state.
 */
#include "analysis/feature_sink.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "analysis/vector_ops.h"

namespace quorvel::analysis {

namespace {

// K-weighting for 44.1 kHz: a high shelf, then a high pass.
constexpr float kShelfB0 = 1.5309095946396625f, kShelfB1 = -2.651169032402396f, kShelfB2 = 1.1691668584809876f;
constexpr float kShelfA1 = -1.663750110244495f, kShelfA2 = 0.7126575309627482f;
constexpr float kPassB0 = 0.994607809439911f, kPassB1 = -1.989215618879822f, kPassB2 = 0.994607809439911f;
constexpr float kPassA1 = -1.9892010416922554f, kPassA2 = 0.9892301960673886f;

// Bands of the 1,024-point spectrum at 11,025 Hz.
constexpr int kLowBegin = 1, kLowEnd = 19;
constexpr int kMidBegin = 19, kMidEnd = 233;
constexpr int kHighBegin = 233, kHighEnd = 512;

// Decimator outputs computed together; each output still sums its 128 products in tap order.
constexpr std::size_t kOutputBlock = 16;
constexpr std::size_t kPhaseTaps = FeatureSink::kTaps / FeatureSink::kFactor;

// Up to four channels go through the K-weighting side by side, one per vector lane.
using Lanes = float __attribute__((vector_size(16)));
constexpr int kLanes = 4;

// One sample through both sections. The terms that need no previous output are summed first, which
// keeps the recurrence through the last output one multiply and one subtraction long.
struct LaneState {
  Lanes x1{}, x2{}, y1a{}, y2a{}, y1b{}, y2b{};

  Lanes step(Lanes x) {
    Lanes ya = (kShelfB0 * x + kShelfB1 * x1 + kShelfB2 * x2 - kShelfA2 * y2a) - kShelfA1 * y1a;
    Lanes yb = (kPassB0 * ya + kPassB1 * y1a + kPassB2 * y2a - kPassA2 * y2b) - kPassA1 * y1b;
    // Shift the histories only after both outputs are computed, older value first. y1a and y2a
    // serve twice, as the first section's output history and the second's input history, so yb
    // above still needs their old values.
    x2 = x1;
    x1 = x;
    y2a = y1a;
    y1a = ya;
    y2b = y1b;
    y1b = yb;
    return yb;
  }
};

// Adds weight × (K-weighted sample)² of each of Count channels to energy, in channel order.
template <int Count, typename Filter>
void addWeightedEnergy(Filter* const* filters, const float* const* inputs, const float* weights, float* energy,
                       std::size_t frames) {
  // The state is worked on in a local copy and written back after the loop, so each filter
  // continues where it stopped in the previous block. Lanes from Count up stay zero.
  LaneState s;
  for (int l = 0; l < Count; ++l) {
    const Filter& f = *filters[l];
    s.x1[l] = f.x1, s.x2[l] = f.x2, s.y1a[l] = f.y1a, s.y2a[l] = f.y2a, s.y1b[l] = f.y1b, s.y2b[l] = f.y2b;
  }
  for (std::size_t j = 0; j < frames; ++j) {
    Lanes x{};
    for (int l = 0; l < Count; ++l) x[l] = inputs[l][j];
    Lanes y = s.step(x);
    Lanes squares = y * y;
    float e = energy[j];
    for (int l = 0; l < Count; ++l) e = squares[l] * weights[l] + e;
    energy[j] = e;
  }
  for (int l = 0; l < Count; ++l) {
    Filter& f = *filters[l];
    f.x1 = s.x1[l], f.x2 = s.x2[l], f.y1a = s.y1a[l], f.y2a = s.y2a[l], f.y1b = s.y1b[l], f.y2b = s.y2b[l];
  }
}

}  // namespace

FeatureSink::FeatureSink()
    : window_(makeFftwFloats(kFrameLength)),
      frame_(makeFftwFloats(kFrameLength)),
      power_(kFrameLength / 2),
      mag_(kBandCount),
      work_(kBandCount),
      compressed_(kBandCount),
      previous_(kBandCount),
      logs_(kBandCount),
      previousLogs_(kBandCount) {
  // Windowed-sinc low pass, 5 kHz cut-off at 44.1 kHz, Blackman weights, taps summing to 1.
  const double cutoff = 2.0 * M_PI * 5000.0 / 44100.0;
  std::array<double, kTaps> raw{};
  double total = 0;
  for (int i = 0; i < kTaps; ++i) {
    // With an even number of taps the centre falls between two of them, so k is never 0 and the
    // sinc needs no special case for a division by zero.
    double k = i - 63.5;
    double ideal = std::sin(cutoff * k) / (M_PI * k);
    double blackman = 0.42 - 0.5 * std::cos(2.0 * M_PI * i / 127.0) + 0.08 * std::cos(4.0 * M_PI * i / 127.0);
    raw[static_cast<std::size_t>(i)] = blackman * ideal;
    total += raw[static_cast<std::size_t>(i)];
  }
  for (std::size_t i = 0; i < kTaps; ++i) lowPass_[i] = static_cast<float>(raw[i] / total);

  // Periodic Hann with the 0.8165 normalisation factor the thresholds were tuned with.
  if (window_) {
    for (int i = 0; i < kFrameLength; ++i) {
      window_[static_cast<std::size_t>(i)] =
          static_cast<float>(0.8165 * (1.0 - std::cos(2.0 * M_PI * i / kFrameLength)));
    }
  }
  // consume() ignores all input unless the FFT and both buffers exist, so the later steps use them
  // without checking again.
  ready_ = fft_.valid() && window_ && frame_;

  for (auto* list : {&low_, &mid_, &high_, &flatness_, &flux_, &level_, &jumps_}) list->reserve(kReservedFrames);
}

// A count below 1 becomes 1. Surplus weights are ignored, and channels beyond a short list keep
// 1.0. The count is also the stride consume() uses to read the interleaved block, so it must match
// the data.
void FeatureSink::setChannels(int count, const std::optional<std::vector<double>>& weights) {
  channels_ = std::max(count, 1);
  auto c = static_cast<std::size_t>(channels_);
  loudnessWeights_.assign(c, 1.0f);
  if (weights) {
    for (std::size_t i = 0; i < c && i < weights->size(); ++i) loudnessWeights_[i] = static_cast<float>((*weights)[i]);
  }
  filters_.assign(c, KWeighting{});
  planes_.assign(c, {});
}

void FeatureSink::consume(const float* interleaved, std::size_t frames) {
  // Without an FFT no frame can be formed; nothing is counted, so finish() reports no result.
  if (!ready_ || frames == 0) return;
  samples_ += static_cast<std::int64_t>(frames);
  const auto c = static_cast<std::size_t>(channels_);

  if (energy_.size() < frames) {
    energy_.assign(frames, 0.0f);
    mono_.assign(frames, 0.0f);
  }
  for (std::size_t i = 0; i < c; ++i) {
    auto& plane = planes_[i];
    if (plane.size() < frames) plane.assign(frames, 0.0f);
    float* out = plane.data();
    const float* in = interleaved + i;
    for (std::size_t j = 0; j < frames; ++j) out[j] = in[j * c];
  }

  addLoudness(frames);

  // Mono mix of the channels that count, averaged.
  float* mono = mono_.data();
  std::fill(mono, mono + frames, 0.0f);
  int counted = 0;
  for (std::size_t i = 0; i < c; ++i) {
    // Weights only decide whether a channel joins the mix, not how strongly: 1.41 and 1.0 count
    // alike here. The negated test also leaves out a NaN weight.
    if (!(loudnessWeights_[i] > 0)) continue;
    const float* plane = planes_[i].data();
    for (std::size_t j = 0; j < frames; ++j) mono[j] += plane[j];
    ++counted;
  }
  if (counted >= 2) {
    const float scale = 1.0f / static_cast<float>(counted);
    for (std::size_t j = 0; j < frames; ++j) mono[j] *= scale;
  }
  wide_.insert(wide_.end(), mono, mono + frames);

  decimate();

  // Frames overlap by 768 samples. If 2,017 samples are waiting, four frames are formed and 993
  // samples stay for the next block.
  while (pending_.size() - pendingStart_ >= kFrameLength) {
    computeFrame(pending_.data() + pendingStart_);
    pendingStart_ += kHop;
  }
  // Dropping used samples moves the remainder to the front, so it is done only after many have
  // piled up rather than after every block.
  if (pendingStart_ > kCompactAfter) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_));
    pendingStart_ = 0;
  }
}

void FeatureSink::addLoudness(std::size_t frames) {
  float* energy = energy_.data();
  std::fill(energy, energy + frames, 0.0f);
  const std::size_t filtering = std::min(static_cast<std::size_t>(channels_), filters_.size());
  KWeighting* group[kLanes];
  const float* inputs[kLanes];
  float weights[kLanes];
  int grouped = 0;
  // The channel count is a template argument, so the run-time group size has to be mapped to a
  // constant here. Five counted channels go through as a group of four and then one; both add to
  // the same energy array.
  auto flush = [&] {
    switch (grouped) {
      case 1: addWeightedEnergy<1>(group, inputs, weights, energy, frames); break;
      case 2: addWeightedEnergy<2>(group, inputs, weights, energy, frames); break;
      case 3: addWeightedEnergy<3>(group, inputs, weights, energy, frames); break;
      case 4: addWeightedEnergy<4>(group, inputs, weights, energy, frames); break;
      default: break;
    }
    grouped = 0;
  };
  for (std::size_t i = 0; i < filtering; ++i) {
    if (!(loudnessWeights_[i] > 0)) continue;
    group[grouped] = &filters_[i];
    inputs[grouped] = planes_[i].data();
    weights[grouped] = loudnessWeights_[i];
    if (++grouped == kLanes) flush();
  }
  flush();

  // A mono file plays through both speakers, so its energy counts twice.
  const double gain = channels_ == 1 ? 2.0 : 1.0;
  std::size_t position = 0;
  while (position < frames) {
    // A block may end inside a piece or span several. A first block of 8,192 frames completes one
    // piece of 4,410 and leaves 3,782 in the sum; the next block supplies the missing 628.
    std::size_t take = std::min(frames - position, static_cast<std::size_t>(kPieceLength - pieceCount_));
    pieceSum_ += static_cast<double>(sumOf(energy + position, take)) * gain;
    pieceCount_ += static_cast<int>(take);
    position += take;
    if (pieceCount_ == kPieceLength) {
      pieces_.push_back(static_cast<float>(pieceSum_ / kPieceLength));
      pieceSum_ = 0;
      pieceCount_ = 0;
    }
  }
}

void FeatureSink::decimate() {
  const std::size_t available = wide_.size() - wideStart_;
  if (available < kTaps) return;
  // Counts only outputs whose 128 taps all have input. With 8,192 samples available that is 8064 /
  // 4 + 1 = 2,017, rounded up to 2,032 for whole blocks. The 15 extra outputs read the zero
  // padding and are not passed on.
  const std::size_t outputs = (available - kTaps) / kFactor + 1;
  const std::size_t padded = (outputs + kOutputBlock - 1) / kOutputBlock * kOutputBlock;

  // Split the input into its four phases so every tap becomes a contiguous multiply-add over outputs:
  // phases_[r][m] = wide[wideStart + 4m + r], zero past the end.
  const std::size_t phaseLength = padded + kPhaseTaps - 1;
  const float* wide = wide_.data() + wideStart_;
  for (std::size_t r = 0; r < kFactor; ++r) {
    auto& phase = phases_[r];
    if (phase.size() < phaseLength) phase.resize(phaseLength);
    std::size_t valid = available > r ? std::min(phaseLength, (available - r + kFactor - 1) / kFactor) : 0;
    float* out = phase.data();
    for (std::size_t m = 0; m < valid; ++m) out[m] = wide[kFactor * m + r];
    std::fill(out + valid, out + phaseLength, 0.0f);
  }

  if (narrow_.size() < padded) narrow_.resize(padded);
  for (std::size_t j0 = 0; j0 < padded; j0 += kOutputBlock) {
    float acc[kOutputBlock] = {};
    for (std::size_t q = 0; q < kPhaseTaps; ++q) {
      for (std::size_t r = 0; r < kFactor; ++r) {
        const float tap = lowPass_[kFactor * q + r];
        const float* x = phases_[r].data() + j0 + q;
        for (std::size_t jj = 0; jj < kOutputBlock; ++jj) acc[jj] += x[jj] * tap;
      }
    }
    std::copy(acc, acc + kOutputBlock, narrow_.data() + j0);
  }
  pending_.insert(pending_.end(), narrow_.data(), narrow_.data() + outputs);

  // Advance by four inputs per output, not by the filter length: the next output still needs most
  // of the samples just read. In the example 8,068 are released and 124 remain.
  wideStart_ += kFactor * outputs;
  if (wideStart_ > kCompactAfter) {
    wide_.erase(wide_.begin(), wide_.begin() + static_cast<std::ptrdiff_t>(wideStart_));
    wideStart_ = 0;
  }
}

// Appends exactly one value to each of the seven feature lists, which keeps index i meaning frame
// i in all of them. The samples must hold kFrameLength values.
void FeatureSink::computeFrame(const float* samples) {
  float* frame = frame_.get();
  const float* window = window_.get();
  for (int i = 0; i < kFrameLength; ++i) frame[i] = samples[i] * window[i];
  float* power = power_.data();
  fft_.powerSpectrum(frame, power);

  low_.push_back(sumOf(power + kLowBegin, kLowEnd - kLowBegin));
  mid_.push_back(sumOf(power + kMidBegin, kMidEnd - kMidBegin));
  high_.push_back(sumOf(power + kHighBegin, kHighEnd - kHighBegin));

  float* mag = mag_.data();
  float* logs = logs_.data();
  float* compressed = compressed_.data();
  for (int i = 0; i < kBandCount; ++i) mag[i] = std::sqrt(power[kBandStart + i]);
  const float level = sumOf(mag, kBandCount) / static_cast<float>(kBandCount);
  for (int i = 0; i < kBandCount; ++i) logs[i] = lnPositive(mag[i] + 1e-9f);
  const float meanLog = sumOf(logs, kBandCount) / static_cast<float>(kBandCount);
  // Geometric mean over arithmetic mean: near 1 for an even spectrum, near 0 when a few bins
  // dominate. The small offset inside the logarithm and rounding could push it past 1, hence the
  // cap; near silence gives 0.
  const float flatness = level > 1e-7f ? std::min(std::exp(meanLog) / level, 1.0f) : 0.0f;
  flatness_.push_back(flatness);
  level_.push_back(level);
  for (int i = 0; i < kBandCount; ++i) compressed[i] = lnOnePlus(mag[i]);

  // Share of the loud bins (within 30 dB of the peak) that rose by more than 6 dB.
  if (!hasPrevious_) {
    jumps_.push_back(0.0f);
  } else {
    const float peak = *std::max_element(logs, logs + kBandCount);
    // The logs are natural, so 3.454 is a magnitude ratio of about 31.6 and 0.693 below is a
    // doubling. The fixed lower limit, a magnitude of about 1e-6, stops silence from counting: an
    // all-zero frame has logs near -20.7, no loud bins and a share of 0.
    const float floor = std::max(-13.815511f, peak - 3.454f);
    const float* before = previousLogs_.data();
    int loud = 0, rose = 0;
    for (int i = 0; i < kBandCount; ++i) {
      if (!(logs[i] > floor)) continue;
      ++loud;
      if (logs[i] - before[i] > 0.693f) ++rose;
    }
    jumps_.push_back(loud > 0 ? static_cast<float>(rose) / static_cast<float>(loud) : 0.0f);
  }
  // Swapping keeps this frame's logs for the next comparison without copying. The old contents are
  // overwritten by the next frame.
  std::swap(logs_, previousLogs_);

  // The flag is set here, not in the jump step above, because both steps must see the first frame
  // as having no predecessor.
  if (!hasPrevious_) {
    flux_.push_back(0.0f);
    hasPrevious_ = true;
  } else {
    float* rise = work_.data();
    const float* before = previous_.data();
    // Only bins that grew add to the flux; a decaying note contributes 0 instead of cancelling a
    // new one.
    for (int i = 0; i < kBandCount; ++i) rise[i] = std::max(compressed[i] - before[i], 0.0f);
    flux_.push_back(sumOf(rise, kBandCount));
  }
  std::swap(compressed_, previous_);
}

}  // namespace quorvel::analysis
