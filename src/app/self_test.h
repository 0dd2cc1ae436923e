// The unattended check of the whole chain (--selftest REPORT): scan and analysis, the state reply,
// waveforms, playback and its time reports, the page's own path to the native side, the page's
// hook and, with --save-to, the playlist export. Writes one JSON report, then quits normally.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch.h"

namespace quorvel::bridge {
class Bridge;
}
namespace quorvel::library {
class Library;
}
namespace quorvel::playback {
class Player;
}

namespace quorvel::app {

class SelfTest : public std::enable_shared_from_this<SelfTest> {
  struct Private {};

 public:
  static constexpr double kAnalysisWaitSeconds = 120;
  static constexpr double kWatchdogSeconds = 200;
  static constexpr double kPageAnswerSeconds = 15;
  static constexpr double kPollSeconds = 0.5;
  static constexpr double kPlaybackWaitSeconds = 2;
  static constexpr std::size_t kWavesChecked = 5;
  // The "playlist" member counting path lines that name an existing file.
  static constexpr std::string_view kExistingKey = "existing";
  // Run in the page as the body of an async function.
  static const std::string_view pageScript;

  // errors: the launch errors, first in the report's list. quit asks the application to terminate
  // normally once the report is written.
  static std::shared_ptr<SelfTest> create(std::string output, std::shared_ptr<bridge::Bridge> bridge,
                                          std::shared_ptr<library::Library> library,
                                          std::shared_ptr<playback::Player> player, std::vector<std::string> errors,
                                          std::function<void()> quit);
  SelfTest(std::string output, std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<library::Library> library,
           std::shared_ptr<playback::Player> player, std::vector<std::string> errors, std::function<void()> quit,
           Private);

  void start();

  // The report's "playlist" object for the text of a written playlist and the export's reply.
  static nlohmann::json playlistReport(const std::string& text, const nlohmann::json& reply);

 private:
  void waitForAnalysis();
  void checkState();
  void checkWaves(const std::vector<std::string>& first, const std::set<std::string>& decoded,
                  const std::optional<std::string>& then);
  void checkPlayback(const std::optional<std::string>& song);
  void askPage();
  void checkPlaylist();
  void finish();

  // Runs body on the main queue after the delay, holding this test weakly.
  platform::DelayedTask after(double seconds, std::function<void(SelfTest&)> body);
  // Sends a page command; the reply goes to body, holding this test weakly.
  void send(const std::string& command, nlohmann::json args,
            std::function<void(SelfTest&, const std::optional<std::string>&)> body);
  double secondsSinceStart() const;

  const std::string output_;
  const std::shared_ptr<bridge::Bridge> bridge_;
  const std::shared_ptr<library::Library> library_;
  const std::shared_ptr<playback::Player> player_;
  const double started_;  // wall clock
  const std::function<void()> quit_;
  std::vector<std::string> errors_;
  bool finished_ = false;
  nlohmann::json report_;
};

}  // namespace quorvel::app
