// The one object through which the native side and the page meet: it owns the web view and the
// quorvel: file server, accepts the page's commands, pushes events into the page and switches the
// music folder. Everything here runs on the main thread unless it says otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/browser_links.h"
#include "bridge/folder_follow.h"
#include "bridge/gtk_desktop.h"
#include "bridge/page_outbox.h"
#include "library/library.h"
#include "platform/dispatch.h"
#include "platform/folder_watch.h"
#include "playback/player.h"
#include "store/song_lookup.h"
#include "store/store.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

typedef struct _GAppLaunchContext GAppLaunchContext;

namespace quorvel::bridge {

class WebFiles;
class WebViewHost;
class MessageHandler;

// The settings the page's script engine runs with, which its process takes from ours when it
// starts: call first thing in the run, before any thread. The engine then collects its whole heap each
// time rather than its youngest objects first. A library the page let go (another folder opened)
// has long been among the older objects, which a collection of the youngest leaves in place: the web
// process grew by a library's worth with each folder until a collection of everything, which its
// own rules put off for several. The page's heap is small (a library of 100,000 songs takes some
// tens of megabytes), so collecting all of it costs the page no more than a frame.
void configureWebEngine();
// Programs the desktop starts for us (a browser for a link, a file manager) get the environment
// without those settings: a browser built on the same engine must keep its own.
void leaveOutWebEngineSettings(GAppLaunchContext* context);

// The last playback time report.
struct TimeEvent {
  std::string id;
  double t = 0;
  double d = 0;
  bool playing = false;
};

// Why a folder cannot be opened, in words for the user: an alert's title and its text.
struct FolderRefusal {
  std::string title;
  std::string message;
};

// What Bridge::evaluate completes with: the script's value (a JS string arrives as a JSON string,
// undefined as null) or an error message.
struct EvalError {
  std::string message;
};
using EvalResult = std::variant<nlohmann::json, EvalError>;

class Bridge : public std::enable_shared_from_this<Bridge> {
  struct Private {};

 public:
  static constexpr std::string_view appPage = "quorvel://app/index.html";

  // Main thread; GTK must be initialised (gtk_init) first. Creates and configures the web view,
  // loads nothing. Without webRoot the folder is found with findWebRoot().
  static std::shared_ptr<Bridge> create(std::shared_ptr<store::Store> store,
                                        std::shared_ptr<library::Library> library,
                                        std::shared_ptr<playback::Player> player,
                                        std::optional<std::string> webRoot = std::nullopt);
  // A bridge without a web view, for tests of the commands and events: needs no display, and what
  // would be handed to the page goes only to the event observer.
  static std::shared_ptr<Bridge> createHeadless(std::shared_ptr<store::Store> store,
                                                std::shared_ptr<library::Library> library,
                                                std::shared_ptr<playback::Player> player);
  // <exe dir>/../share/quorvel/web, <exe dir>/web, <exe dir>/../web: the first holding index.html.
  static std::optional<std::string> findWebRoot();

  Bridge(Private, std::shared_ptr<store::Store> store, std::shared_ptr<library::Library> library,
         std::shared_ptr<playback::Player> player);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  GtkWidget* webView() const;  // the WebKitWebView, owned by the bridge; null when headless
  void setWindow(const std::shared_ptr<AppWindow>& window);  // kept weakly
  std::shared_ptr<AppWindow> window() const;
  std::function<void()> onTrashFinished;  // main thread

  const std::optional<std::string>& currentFolder() const { return currentFolder_; }  // standardized path
  bool pageLoaded() const { return pageLoaded_; }
  const std::optional<TimeEvent>& lastTime() const { return lastTime_; }

  void loadUI();
  // Runs the text as the body of an async function in the page; the completion runs on the main thread.
  void evaluate(const std::string& functionBody, std::function<void(EvalResult)> completion);

  // The page commands; args is the whole message object (its "cmd" included).
  void handle(const std::string& cmd, const nlohmann::json& args, Reply reply);

  // Callers check the folder with folderRefusal() first; a path that is not UTF-8 is not opened.
  void openFolder(const std::string& folder, bool remember);
  // None when the path names a folder Quorvel can open: an existing directory whose path is UTF-8
  // text (the page, the settings and every reply carry it as text).
  static std::optional<FolderRefusal> folderRefusal(const std::string& path);
  void chooseFolder(bool fromMenu, std::function<void(std::optional<std::string>)> completion);
  // A folder the user chose outside the panel (given to a later start), taken as a chosen one:
  // refused, with why, while a trash move runs or a folder or export panel is open, or when it
  // cannot be opened (also said in an alert, as for the panel); else opened and the page told.
  std::optional<FolderRefusal> openChosenFolder(const std::string& path);
  // Looks at the open folder again; one that came back is known at once, before the scan ends.
  void rescan();
  // The saved folder when it is still there, else where its bookmark now finds it.
  static std::optional<std::string> rememberedFolder(const store::Store& store);
  // Opens the remembered folder when it can be opened (again).
  void openRememberedFolder();
  // Watches the open folder, or else the remembered one that is missing: one that goes stops the
  // music and shows as missing, one that comes back opens again. Opening a folder watches it.
  void watchMusicFolder();
  void showFolderInFinder();
  std::optional<std::string> folderJSON() const;
  static std::string displayName(const std::string& folderPath);
  void sendMenu(const std::string& action);

  // ---- Events
  // Builds the payload on the push queue, then hands the event to the page on the main thread. A
  // payload maker works only on what it captured; none drops the event.
  void push(const std::string& name, std::function<std::optional<std::string>()> payload);
  // Pushes "removed" with the ids not reported since the folder was opened.
  void pushRemoved(const std::vector<std::string>& ids);

  // Every event handed to the page by push() (also when headless), on the main thread, as the text
  // the page reads: [name, payload].
  void setEventObserverForTesting(std::function<void(const std::string& event)> observer);

  // The library's song lookups, for the store.
  store::SongLookup songLookup() const;

 private:
  friend class WebViewHost;
  friend class MessageHandler;
  friend struct PageCommands;  // the short commands, page_commands.cpp
  friend struct BridgeTesting;

  void installHooks();
  void makeOutbox();
  void buildWebView(std::optional<std::string> webRoot);
  // Gives the page an event; `ran` once it has taken it in.
  void handOver(const std::string& event, std::function<void()> ran);
  void recoverFromFailedLoad(const std::string& description);
  void musicFolderComeOrGone();
  // A folder that came back is walked again while it keeps changing (FolderFollow); its first walk
  // has just begun. Opening a folder, or the folder going again, ends the follow.
  void followFolder();
  void stopFollowing();
  void followWalkEnded();
  void followEntriesChanged();
  void planFollow(FolderFollow::Next next);
  void takeChosenFolder(const std::string& path, bool announce);
  // Tells the page of the open folder when it changed without the page asking.
  void announceFolder();

  // ---- The commands with more behaviour, and the argument helpers
  void sendState(Reply reply);
  void play(const nlohmann::json& args, Reply reply);
  void answer(const nlohmann::json& args, Reply reply);
  void trashCut(const nlohmann::json& args, Reply reply);
  static std::vector<std::string> strings(const nlohmann::json* value);
  static std::optional<double> number(const nlohmann::json* value);
  static bool isBool(const nlohmann::json* value);
  static bool isSongID(std::string_view text);

  struct SongsCache {
    std::int64_t version = 0;
    std::string json;
    std::vector<std::size_t> pieces;  // where pieces of whole songs begin in json
  };
  struct TrashedCache {
    std::uint64_t revision = 0;  // the store's trashed revision the text was made from
    std::string json;
  };

  // ---- Fields, main thread unless noted
  WebKitWebView* webView_ = nullptr;  // owned (a floating reference sunk at creation)
  std::weak_ptr<AppWindow> window_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<library::Library> library_;
  std::shared_ptr<playback::Player> player_;
  std::optional<std::string> currentFolder_;
  bool pageLoaded_ = false;
  std::optional<TimeEvent> lastTime_;
  std::set<std::string> removedIDs_;
  bool choosingFolder_ = false;
  std::unique_ptr<platform::FolderWatch> folderWatch_;
  std::optional<FolderFollow> follow_;
  FolderFollow::Pace followPace_ = FolderFollow::kPace;
  platform::DelayedTask followStep_;
  bool exportPanelOpen_ = false;
  LaunchPace linkPace_;  // every link the page has opened in the browser
  std::shared_ptr<WebFiles> webFiles_;
  int failedLoads_ = 0;
  std::unique_ptr<platform::SerialQueue> pushQueue_;
  std::optional<SongsCache> songsCache_;  // push queue only
  std::optional<TrashedCache> trashedCache_;  // push queue only
  std::unique_ptr<WebViewHost> host_;
  std::function<void(const std::string&)> eventObserver_;
  // The one way replies and pushed events take to the page.
  std::shared_ptr<PageOutbox> outbox_;
};

}  // namespace quorvel::bridge
