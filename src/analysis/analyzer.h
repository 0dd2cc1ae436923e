// Measures of one audio file: decode to 44.1 kHz float, feed the frame features, finish.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::analysis {

struct AnalysisResult {
  std::vector<std::uint8_t> wave;  // exactly 1,200 bytes: 400 points of (low, mid, high)
  std::optional<double> loud;      // LUFS, 2 decimals
  std::optional<double> noise;     // 4 decimals
  std::optional<double> beat;      // 0...1, 4 decimals
  std::optional<double> bpm;       // 80...160, 1 decimal
  double length = 0;               // seconds decoded

  bool operator==(const AnalysisResult&) const = default;
};

struct AnalysisDone {
  AnalysisResult result;
};
struct AnalysisFailed {};
struct AnalysisCancelled {};
using AnalysisOutcome = std::variant<AnalysisDone, AnalysisFailed, AnalysisCancelled>;

class Analyzer {
 public:
  static constexpr int sampleRate = 11025;  // rate of the decimated signal the frame features use
  static constexpr int decodeRate = 44100;  // rate every file is decoded to

  // Synchronous; may run on any thread. isCancelled is called only during the call.
  static AnalysisOutcome analyze(const std::string& path, const std::function<bool()>& isCancelled);
};

}  // namespace quorvel::analysis
