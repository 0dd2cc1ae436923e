#include "bridge_testing.h"

#include <gtk/gtk.h>

#include "platform/dispatch.h"

namespace quorvel::bridge {

std::optional<BridgeTesting::CachedSongs> BridgeTesting::songsCache(Bridge& bridge) {
  std::optional<CachedSongs> cached;
  bridge.pushQueue_->sync([&] {
    if (bridge.songsCache_) cached = CachedSongs{bridge.songsCache_->version, bridge.songsCache_->json.data()};
  });
  return cached;
}

const char* BridgeTesting::trashedCache(Bridge& bridge) {
  const char* text = nullptr;
  bridge.pushQueue_->sync([&] {
    if (bridge.trashedCache_) text = bridge.trashedCache_->json.data();
  });
  return text;
}

bool BridgeTesting::replyOnItsWay(Bridge& bridge) { return bridge.outbox_->holding(); }

std::int32_t BridgeTesting::holdBehindReply(Bridge& bridge) {
  const auto crossing = bridge.outbox_->reply(bridge.outbox_->page(), "{}", true);
  return std::get<PageOutbox::Parts>(crossing).token;
}

void BridgeTesting::delivered(Bridge& bridge, std::int32_t token) {
  bridge.outbox_->part(token, 0);
  bridge.outbox_->delivered(token);
}

std::size_t BridgeTesting::heldScripts(Bridge& bridge) { return bridge.outbox_->waitingForTesting(); }

void BridgeTesting::loseStateReplies(Bridge& bridge, int count) { bridge.outbox_->loseHoldingRepliesForTesting(count); }

std::size_t BridgeTesting::partBytesFetched(Bridge& bridge) { return bridge.outbox_->partBytesGivenForTesting(); }

void BridgeTesting::drainPushQueue(Bridge& bridge) {
  bridge.pushQueue_->sync([] {});
}

}  // namespace quorvel::bridge

namespace quorvel::bridge::testing {

bool waitFor(const std::function<bool()>& done, double seconds) {
  return platform::runMainLoopUntil(done, seconds);
}

std::optional<PushedEvent> parseEvent(const std::string& text) {
  auto event = nlohmann::json::parse(text, nullptr, false);
  if (!event.is_array() || event.size() != 2 || !event[0].is_string()) return std::nullopt;
  return PushedEvent{event[0].get<std::string>(), event[1]};
}

bool displayAvailable() {
  static const bool available = [] {
    // An X server kept busy by other tests may turn a connection away for a moment: ask again
    // for a while before taking a named display for absent.
    const char* named = std::getenv("DISPLAY");
    for (int tries = 0; tries < 40; ++tries) {
      if (gtk_init_check(nullptr, nullptr)) return true;
      if (!named || !*named) return false;
      g_usleep(250'000);
    }
    return false;
  }();
  return available;
}

GtkWindow* shownToplevel(GType type) {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, type) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
      found = GTK_WINDOW(item->data);
  g_list_free(windows);
  return found;
}

GtkMessageDialog* shownMessageDialog() {
  GtkWindow* found = shownToplevel(GTK_TYPE_MESSAGE_DIALOG);
  return found ? GTK_MESSAGE_DIALOG(found) : nullptr;
}

void RecordingDesktop::chooseFolder(const FolderPanelOptions& options,
                                    const std::shared_ptr<store::DesktopWindow>& sheetWindow,
                                    std::function<void(std::optional<std::string>)> completion) {
  asked.push_back({"folder", options.message, sheetWindow != nullptr});
  lastPanel = options;
  if (holdFolderPanel) heldPanel = std::move(completion);
  else completion(folderAnswer);
}

void RecordingDesktop::alert(const std::string& message, const std::shared_ptr<store::DesktopWindow>& sheetWindow,
                             std::function<void()> completion) {
  asked.push_back({"alert", message, sheetWindow != nullptr});
  completion();
}

void RecordingDesktop::confirm(const std::string& message, const std::shared_ptr<store::DesktopWindow>& sheetWindow,
                               std::function<void(bool)> completion) {
  asked.push_back({"confirm", message, sheetWindow != nullptr});
  completion(confirmAnswer);
}

void RecordingDesktop::prompt(const std::string& message, const std::string& defaultText,
                              const std::shared_ptr<store::DesktopWindow>& sheetWindow,
                              std::function<void(std::optional<std::string>)> completion) {
  asked.push_back({"prompt", message, sheetWindow != nullptr, defaultText});
  completion(promptAnswer);
}

InstalledDesktop::InstalledDesktop() : desktop_(std::make_shared<RecordingDesktop>()) {
  installBridgeDesktop(desktop_);
}

InstalledDesktop::~InstalledDesktop() { installBridgeDesktop(nullptr); }

Components::Components()
    : store(store::Store::create(dir / "support")),
      library(library::Library::create(dir / "support")),
      player(std::make_shared<playback::Player>()) {}

Components::~Components() {
  bridge.reset();
  player->stop();
}

void Components::makeHeadlessBridge() {
  bridge = Bridge::createHeadless(store, library, player);
  observe();
}

void Components::makeBridge(std::optional<std::string> webRoot) {
  bridge = Bridge::create(store, library, player, std::move(webRoot));
  observe();
}

void Components::observe() {
  bridge->setEventObserverForTesting([this](const std::string& text) {
    if (auto event = parseEvent(text)) events.push_back(*event);
  });
  // On the main thread: the bridge pushes each report as it gets it, so one a test makes up later
  // is pushed after it.
  library->onProgress = [phase = reportedPhase_, forward = library->onProgress](const library::ScanProgress& progress) {
    *phase = progress.phase;
    forward(progress);
  };
}

std::vector<nlohmann::json> Components::pushed(const std::string& name) const {
  std::vector<nlohmann::json> found;
  for (const auto& event : events)
    if (event.name == name) found.push_back(event.payload);
  return found;
}

bool Components::scanDone() const { return library->progress().phase == "done" && *reportedPhase_ == "done"; }

void Components::settlePushes() {
  // Reports handed to the main queue become pushes only when it runs them.
  bool drained = false;
  platform::mainQueue::async([&] { drained = true; });
  waitFor([&] { return drained; });
  bool done = false;
  bridge->push("settled", [] { return std::optional<std::string>("{}"); });
  waitFor([&] {
    for (const auto& event : events)
      if (event.name == "settled") done = true;
    return done;
  });
  std::erase_if(events, [](const PushedEvent& event) { return event.name == "settled"; });
}

}  // namespace quorvel::bridge::testing
