// The page commands' tests: a display-free bridge on a real store, library and player, a music
// folder beside the support folder, and desktop services answered by the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bridge_testing.h"
#include "store/desktop.h"

namespace quorvel::bridge {

namespace testing {

// The store's save panels, alerts and file manager as the test sees them: every call is noted, and
// save panels give what the test put in their answer.
class RecordingStoreDesktop final : public store::Desktop {
 public:
  std::vector<std::string> calls;
  std::optional<std::string> savePanelAnswer;
  // When set, a save panel is left open: its completion waits here until the test calls it.
  bool holdSavePanel = false;
  std::function<void(std::optional<std::string>)> heldSavePanel;

  void runSavePanel(const store::SavePanelOptions& options, const std::shared_ptr<store::DesktopWindow>&,
                    std::function<void(std::optional<std::string>)> completion) override;
  void showWarning(const std::string& title, const std::string& message,
                   const std::shared_ptr<store::DesktopWindow>&) override;
  void revealFile(const std::string& path, std::function<void(std::optional<std::string>)> done) override;
  void openFolder(const std::string& path, std::function<void(std::optional<std::string>)> done) override;
};

class CommandFixture : public ::testing::Test, public Components {
 protected:
  CommandFixture();
  ~CommandFixture() override;

  // Runs a command and waits for its reply: the reply's text, or none for null. A command that does
  // not answer within 10 s fails the test.
  std::optional<std::string> call(const nlohmann::json& message);
  // The reply parsed (null for none).
  nlohmann::json callJSON(const nlohmann::json& message);
  // Whether the last reply call() had was given as holding the events pushed after it.
  bool lastReplyHeldLaterEvents = false;

  // A real WAV song in the music folder; returns its id.
  std::string addSong(const std::string& rel, double seconds = 1.5);
  // Opens the folder through the bridge and waits until its scan and analyses are over.
  void openAndWait(const std::string& folder);
  void waitUntilDone();

  const std::string music;
  InstalledDesktop dialogs;
  std::shared_ptr<RecordingStoreDesktop> desktop;
};

// The id the library gives a song at that relative path.
std::string songId(const std::string& rel);

}  // namespace testing
}  // namespace quorvel::bridge
