// A script run in the bridge's page, waited for: tests and benchmarks ask the page this way.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "bridge/bridge.h"
#include "platform/dispatch.h"

namespace quorvel::testing {

// Runs the text as the body of an async function in the page and runs the main loop until its
// value comes; an error "timed out" when it does not come in time.
inline bridge::EvalResult evaluateAndWait(bridge::Bridge& bridge, const std::string& body, double seconds) {
  // Shared with the completion, which may come after a wait that gave up.
  auto result = std::make_shared<std::optional<bridge::EvalResult>>();
  bridge.evaluate(body, [result](bridge::EvalResult value) { *result = std::move(value); });
  if (!platform::runMainLoopUntil([&] { return result->has_value(); }, seconds)) {
    return bridge::EvalError{"timed out"};
  }
  return **result;
}

}  // namespace quorvel::testing
