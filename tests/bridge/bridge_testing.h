// Shared pieces of the bridge's tests: the real store, library and player on a temporary support
// folder, a bridge on them (headless or with a web view), and what it pushed to the page.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "support/test_files.h"

namespace quorvel::bridge::testing {

// Runs the main loop until done() holds, for `seconds` at most; returns done().
bool waitFor(const std::function<bool()>& done, double seconds = 20);

// An event script as pushed: the name and the payload the page function receives.
struct PushedEvent {
  std::string name;
  nlohmann::json payload;
};
// No value unless the text is an event script.
std::optional<PushedEvent> parseEventScript(const std::string& script);

class Components {
 public:
  Components();
  ~Components();

  quorvel::testing::TempDir dir;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<library::Library> library;
  std::shared_ptr<playback::Player> player;
  std::shared_ptr<Bridge> bridge;
  std::vector<PushedEvent> events;  // every event the bridge pushed, in order

  // A bridge without a web view.
  void makeHeadlessBridge();
  // A bridge with a web view serving webRoot (none: the built-in page). Skips the test without a display.
  void makeBridge(std::optional<std::string> webRoot);

  // The events of one name pushed so far.
  std::vector<nlohmann::json> pushed(const std::string& name) const;
  // Waits until every push made so far has reached the main thread.
  void settlePushes();

 private:
  void observe();
};

// Initialises GTK once; false without a display.
bool displayAvailable();

}  // namespace quorvel::bridge::testing
