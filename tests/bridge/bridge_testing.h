// Shared pieces of the bridge's tests: the real store, library and player on a temporary support
// folder, a bridge on them (headless or with a web view), and what it pushed to the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "bridge/bridge_desktop.h"
#include "support/test_files.h"

typedef struct _GtkMessageDialog GtkMessageDialog;

namespace quorvel::bridge {

// Looks into the bridge's state.
struct BridgeTesting {
  struct CachedSongs {
    std::int64_t version;
    const char* text;  // the cached text's own storage, to tell reuse from a new encoding
  };
  static std::optional<CachedSongs> songsCache(Bridge& bridge);
  // The cached trashed records' text, as its own storage.
  static const char* trashedCache(Bridge& bridge);
  // Whether a reply is on its way to the page, holding back what is pushed meanwhile.
  static bool replyOnItsWay(Bridge& bridge);
  // Puts a reply on its way that holds back what is pushed after it, as a state reply does, and
  // gives its token; delivered() then plays the relay's part: every part fetched, the page has it.
  static std::int32_t holdBehindReply(Bridge& bridge);
  static void delivered(Bridge& bridge, std::int32_t token);
  // Scripts pushed and waiting behind a reply.
  static std::size_t heldScripts(Bridge& bridge);
  // How many bytes of replies in parts the relay has fetched so far.
  static std::size_t partBytesFetched(Bridge& bridge);
  // The next `count` state replies reach the page as null, as if lost on their way.
  static void loseStateReplies(Bridge& bridge, int count);
  // Returns once every push made so far has left the push queue for the main queue.
  static void drainPushQueue(Bridge& bridge);
  // The pace of the follows of a folder that came back, from the next one on.
  static void setFollowPace(Bridge& bridge, FolderFollow::Pace pace) { bridge.followPace_ = pace; }
  // Whether a folder that came back is being followed.
  static bool following(Bridge& bridge) { return bridge.follow_.has_value(); }
};

}  // namespace quorvel::bridge

namespace quorvel::bridge::testing {

// Runs the main loop until done() holds, for `seconds` at most; returns done().
bool waitFor(const std::function<bool()>& done, double seconds = 60);

// An event script as pushed: the name and the payload the page function receives.
struct PushedEvent {
  std::string name;
  nlohmann::json payload;
};
// No value unless the text is an event as the page reads it: [name, payload].
std::optional<PushedEvent> parseEvent(const std::string& text);

// Answers the bridge's dialogs as told and records what it was asked, without a display.
class RecordingDesktop final : public BridgeDesktop {
 public:
  struct Asked {
    std::string kind;  // "folder", "alert", "confirm", "prompt"
    std::string message;
    bool asSheet = false;
    std::string defaultText;  // prompts only
  };
  std::vector<Asked> asked;
  std::vector<std::string> openedURLs;
  std::optional<FolderPanelOptions> lastPanel;

  // What the next dialogs answer.
  std::optional<std::string> folderAnswer;
  bool confirmAnswer = false;
  std::optional<std::string> promptAnswer;
  // When set, the folder panel is left open: its completion waits here until the test calls it.
  bool holdFolderPanel = false;
  std::function<void(std::optional<std::string>)> heldPanel;

  void chooseFolder(const FolderPanelOptions& options, const std::shared_ptr<store::DesktopWindow>& sheetWindow,
                    std::function<void(std::optional<std::string>)> completion) override;
  void alert(const std::string& message, const std::shared_ptr<store::DesktopWindow>& sheetWindow,
             std::function<void()> completion) override;
  void confirm(const std::string& message, const std::shared_ptr<store::DesktopWindow>& sheetWindow,
               std::function<void(bool)> completion) override;
  void prompt(const std::string& message, const std::string& defaultText,
              const std::shared_ptr<store::DesktopWindow>& sheetWindow,
              std::function<void(std::optional<std::string>)> completion) override;
  void openURL(const std::string& url) override { openedURLs.push_back(url); }
};

// Installs a RecordingDesktop for the life of the object.
class InstalledDesktop {
 public:
  InstalledDesktop();
  ~InstalledDesktop();
  RecordingDesktop& operator*() const { return *desktop_; }
  RecordingDesktop* operator->() const { return desktop_.get(); }

 private:
  std::shared_ptr<RecordingDesktop> desktop_;
};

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
  // Waits until every report handed to the main queue so far, and every push, has reached the page.
  void settlePushes();
  // Whether the library's scan and analysis are over and its closing report, which may wait for
  // the spacing of the last songs, has gone to the bridge: a report a test makes up after that is
  // the last the page gets. (The page may never be handed the closing report itself: a state that
  // goes out before it holds it instead.)
  bool scanDone() const;

 private:
  void observe();

  // The phase of the last report the library gave the bridge.
  std::shared_ptr<std::string> reportedPhase_ = std::make_shared<std::string>();
};

// Initialises GTK once; false without a display.
bool displayAvailable();

// Skips a test that needs a display only where none is named: a named display that can't be opened
// is a failure, so that a test run on one never passes by skipping.
#define QUORVEL_NEED_DISPLAY()                                                              \
  do {                                                                                      \
    if (::quorvel::bridge::testing::displayAvailable()) break;                              \
    if (const char* named = std::getenv("DISPLAY"); named && *named) {                      \
      FAIL() << "couldn't open the display " << named;                                      \
    }                                                                                       \
    GTEST_SKIP() << "needs a display";                                                      \
  } while (false)

// The message dialog on screen now, or null.
GtkMessageDialog* shownMessageDialog();
// The last visible toplevel window of the type, or none.
GtkWindow* shownToplevel(GType type);

}  // namespace quorvel::bridge::testing
