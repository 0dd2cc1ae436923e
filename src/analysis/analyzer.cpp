#include "analysis/analyzer.h"

namespace quorvel::analysis {

// Placeholder until the decoders land: every file yields no measures.
AnalysisOutcome Analyzer::analyze(const std::string&, const std::function<bool()>& isCancelled) {
  if (isCancelled && isCancelled()) return AnalysisCancelled{};
  return AnalysisFailed{};
}

}  // namespace quorvel::analysis
