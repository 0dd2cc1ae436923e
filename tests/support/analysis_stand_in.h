// An analysis that succeeds at once, for tests and benchmarks about everything around it.
#pragma once

#include <functional>
#include <string>

#include "analysis/analyzer.h"

namespace quorvel::testing {

// Fixed measures and a waveform of the stored size (1,200 bytes), whatever the file.
inline analysis::AnalysisOutcome analyzedAtOnce(const std::string&, const std::function<bool()>&) {
  analysis::AnalysisResult result;
  result.wave.assign(1'200, 7);
  result.loud = -12.5;
  result.noise = 0.01;
  result.beat = 0.5;
  result.bpm = 120;
  result.length = 0;
  return analysis::AnalysisDone{result};
}

}  // namespace quorvel::testing
