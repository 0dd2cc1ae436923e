// The streaming half of the analysis: interleaved 44.1 kHz float blocks of any size in, loudness pieces
// and per-frame features out; finish() turns them into the song's measures.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "analysis/analyzer.h"
#include "analysis/real_fft.h"

namespace quorvel::analysis {

class FeatureSink {
 public:
  static constexpr int kFrameLength = 1024;
  static constexpr int kHop = 256;
  static constexpr int kFactor = 4;              // 44,100 Hz down to 11,025 Hz
  static constexpr int kTaps = 128;
  static constexpr int kBandStart = 6;           // magnitude bins 6...464
  static constexpr int kBandCount = 459;
  static constexpr int kPieceLength = 4410;      // 0.1 s of sample frames
  static constexpr std::size_t kReservedFrames = 15503;  // about six minutes
  static constexpr std::size_t kCompactAfter = 65536;
  static constexpr std::size_t kMaxLags = 261;

  FeatureSink();
  FeatureSink(const FeatureSink&) = delete;
  FeatureSink& operator=(const FeatureSink&) = delete;

  // Once, before the first block. Missing weights count 1.0; a weight of 0 leaves a channel out of
  // the loudness and the mono mix.
  void setChannels(int count, const std::optional<std::vector<double>>& weights);
  // frames × channels interleaved samples.
  void consume(const float* interleaved, std::size_t frames);
  // None when nothing was consumed or no frame was formed.
  std::optional<AnalysisResult> finish() const;

  // Autocorrelation of the mean-removed flux of frames [begin, end) at lags 0...min(count, maxLag) - 1;
  // empty below 3 frames.
  std::vector<double> autocorrelation(std::size_t begin, std::size_t end, std::size_t maxLag = kMaxLags) const;
  // At least 3 % of the frames in [begin, end) have a jump share above 0.1.
  bool hasOnsets(std::size_t begin, std::size_t end) const;
  // Strongest normalised autocorrelation peak at lags 12...63, 0 to 1.
  static double clarity(const std::vector<double>& r);

  std::int64_t samples() const { return samples_; }
  int channels() const { return channels_; }
  const std::vector<float>& loudnessWeights() const { return loudnessWeights_; }
  // Per frame, index i belonging to frame i.
  const std::vector<float>& low() const { return low_; }
  const std::vector<float>& mid() const { return mid_; }
  const std::vector<float>& high() const { return high_; }
  const std::vector<float>& level() const { return level_; }
  const std::vector<float>& flatness() const { return flatness_; }
  const std::vector<float>& jumps() const { return jumps_; }
  const std::vector<float>& flux() const { return flux_; }
  // Mean K-weighted energy of every completed 0.1 s, and the piece being filled.
  const std::vector<float>& pieces() const { return pieces_; }
  double pieceSum() const { return pieceSum_; }
  int pieceCount() const { return pieceCount_; }

 private:
  // State of the two K-weighting sections in cascade: x1/x2 the input history, y1a/y2a the first
  // section's output (the second's input), y1b/y2b the second's output.
  struct KWeighting {
    float x1 = 0, x2 = 0, y1a = 0, y2a = 0, y1b = 0, y2b = 0;
  };

  void addLoudness(std::size_t frames);
  void decimate();
  void computeFrame(const float* samples);

  // Set at creation.
  RealFft fft_;
  bool ready_ = false;
  std::array<float, kTaps> lowPass_{};
  FftwBuffer<float> window_;
  FftwBuffer<float> frame_;
  std::vector<float> power_, mag_, work_, compressed_, previous_, logs_, previousLogs_;

  // Running state carried from block to block.
  std::int64_t samples_ = 0;
  int channels_ = 1;
  std::vector<float> loudnessWeights_{1.0f};
  std::vector<KWeighting> filters_;
  std::vector<float> wide_;
  std::size_t wideStart_ = 0;
  std::vector<float> pending_;
  std::size_t pendingStart_ = 0;
  bool hasPrevious_ = false;
  double pieceSum_ = 0;
  int pieceCount_ = 0;

  // Scratch that only grows.
  std::vector<std::vector<float>> planes_;
  std::vector<float> energy_, mono_, narrow_;
  std::array<std::vector<float>, kFactor> phases_;

  // Results.
  std::vector<float> low_, mid_, high_, flatness_, flux_, level_, jumps_;
  std::vector<float> pieces_;
};

}  // namespace quorvel::analysis
