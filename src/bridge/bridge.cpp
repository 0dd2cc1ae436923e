#include "bridge/bridge.h"

#include <glib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cassert>

#include "bridge/json_text.h"
#include "bridge/message_handler.h"
#include "bridge/page_script.h"
#include "bridge/scheme_handler.h"
#include "bridge/song_json.h"
#include "bridge/web_files.h"
#include "bridge/web_view_host.h"
#include "platform/graphics.h"
#include "platform/handles.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace quorvel::bridge {

using namespace quorvel::platform;

namespace {

// The library's callbacks may come from any thread; their work belongs on the main thread.
void onMainThread(Task work) {
  if (isMainThread()) work();
  else mainQueue::async(std::move(work));
}

// Songs per "songs" event, a few hundred kilobytes of script. Opening a folder delivers every song
// in one batch; as one event that would be a script of tens of megabytes, which the page's engine
// parses as one giant literal and which holds the main loop while it is handed over.
constexpr std::size_t kSongsPerEvent = 1'000;

// The payload of a "songs" event for the songs from..to of a batch.
std::optional<std::string> songsEvent(const library::SongList& batch, std::size_t from, std::size_t to) {
  const std::span<const library::SongList::Ref> songs(batch.refs().data() + from, to - from);
  // Straight to text, as the state reply's list.
  if (auto list = songListJSON(songs)) return R"({"songs":)" + *list + "}";
  nlohmann::json list = nlohmann::json::array();
  for (const auto& song : songs) list.push_back(jsonSafe(*song));
  return JSONText::encode(nlohmann::json{{"songs", std::move(list)}}, "SongsEvent");
}

// The text of a script value as JSON: undefined is null; a value with no JSON form is an error.
EvalResult evalResult(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return nlohmann::json(nullptr);
  std::unique_ptr<char, GFreeDeleter> text(jsc_value_to_json(value, 0));
  if (JSCException* exception = jsc_context_get_exception(jsc_value_get_context(value))) {
    std::string message = jsc_exception_get_message(exception);
    jsc_context_clear_exception(jsc_value_get_context(value));
    return EvalError{message};
  }
  if (!text) return EvalError{"The result has no JSON form."};
  auto parsed = nlohmann::json::parse(text.get(), nullptr, false);
  if (parsed.is_discarded()) return EvalError{"The result has no JSON form."};
  return parsed;
}

}  // namespace

Bridge::Bridge(Private, std::shared_ptr<store::Store> store, std::shared_ptr<library::Library> library,
               std::shared_ptr<playback::Player> player)
    : store_(std::move(store)),
      library_(std::move(library)),
      player_(std::move(player)),
      pushQueue_(std::make_unique<SerialQueue>("quorvel.push")) {}

Bridge::~Bridge() {
  // Queued pushes find the bridge gone and evaluate nothing. Should the last reference go on the
  // push queue itself, the queue cannot wait for itself and is left to run down.
  if (pushQueue_->isCurrent()) (void)pushQueue_.release();
  else pushQueue_.reset();
  // The view, the folder's monitors and their signals belong to the main thread.
  auto release = [host = std::shared_ptr<WebViewHost>(std::move(host_)), view = webView_,
                  watch = std::shared_ptr<platform::FolderWatch>(std::move(folderWatch_))]() mutable {
    host.reset();
    watch.reset();
    if (view) g_object_unref(view);
  };
  if (isMainThread()) release();
  else mainQueue::async(std::move(release));
}

namespace {

constexpr const char* kWholeHeapSetting = "JSC_useGenerationalGC";
bool wholeHeapSetHere = false;

}  // namespace

void configureWebEngine() {
  // A setting of the user's own stays.
  if (g_getenv(kWholeHeapSetting)) return;
  g_setenv(kWholeHeapSetting, "false", TRUE);
  wholeHeapSetHere = true;
}

void leaveOutWebEngineSettings(GAppLaunchContext* context) {
  if (wholeHeapSetHere) g_app_launch_context_unsetenv(context, kWholeHeapSetting);
}

std::shared_ptr<Bridge> Bridge::create(std::shared_ptr<store::Store> store, std::shared_ptr<library::Library> library,
                                       std::shared_ptr<playback::Player> player, std::optional<std::string> webRoot) {
  assert(isMainThread());
  auto bridge = std::make_shared<Bridge>(Private{}, std::move(store), std::move(library), std::move(player));
  bridge->makeOutbox();
  bridge->buildWebView(webRoot ? std::move(webRoot) : findWebRoot());
  bridge->installHooks();
  return bridge;
}

std::shared_ptr<Bridge> Bridge::createHeadless(std::shared_ptr<store::Store> store,
                                               std::shared_ptr<library::Library> library,
                                               std::shared_ptr<playback::Player> player) {
  assert(isMainThread());
  auto bridge = std::make_shared<Bridge>(Private{}, std::move(store), std::move(library), std::move(player));
  bridge->makeOutbox();
  bridge->webFiles_ = std::make_shared<WebFiles>(std::nullopt);
  bridge->installHooks();
  return bridge;
}

void Bridge::makeOutbox() {
  outbox_ = std::make_shared<PageOutbox>(
      PageOutbox::HandOver([weak = weak_from_this()](const std::string& script, std::function<void()> ran) {
        if (auto bridge = weak.lock()) bridge->handOver(script, std::move(ran));
      }));
}

void Bridge::buildWebView(std::optional<std::string> webRoot) {
  std::unique_ptr<WebKitUserContentManager, GObjectDeleter> content(webkit_user_content_manager_new());
  installPageScripts(content.get());

  webFiles_ = std::make_shared<WebFiles>(std::move(webRoot));
  WebKitWebContext* context = SchemeHandler::sharedContext();

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Without a graphics processor, compositing goes through OpenGL drawn in software, which makes
  // each frame of a scrolling list several times dearer than drawing the page straight away.
  if (!hasHardwareRendering()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content.get(), "settings", settings, nullptr));
  g_object_unref(settings);
  webView_ = WEBKIT_WEB_VIEW(g_object_ref_sink(view));
  SchemeHandler::attach(webView_, webFiles_);
  MessageHandler::attach(webView_, content.get(), weak_from_this(), outbox_);

  gtk_widget_set_hexpand(view, TRUE);
  gtk_widget_set_vexpand(view, TRUE);
  const GdkRGBA black{0, 0, 0, 1};
  webkit_web_view_set_background_color(webView_, &black);

  host_ = std::make_unique<WebViewHost>(weak_from_this(), webView_);
}

void Bridge::installHooks() {
  std::weak_ptr<Bridge> weak = weak_from_this();
  library_->onSongs = [weak](library::SongList batch) {
    // Opening a folder delivers every song at once: the one batch serves every step, uncopied.
    auto songs = std::make_shared<const library::SongList>(std::move(batch));
    onMainThread([weak, songs] {
      auto bridge = weak.lock();
      if (!bridge || songs->empty()) return;
      // A whole library comes at each open, when nothing was reported removed yet: no walk then.
      if (!bridge->removedIDs_.empty()) {
        for (const auto& song : *songs) bridge->removedIDs_.erase(song.id);
      }
      for (std::size_t from = 0; from < songs->size(); from += kSongsPerEvent) {
        const std::size_t to = std::min(from + kSongsPerEvent, songs->size());
        bridge->push("songs", [songs, from, to] { return songsEvent(*songs, from, to); });
      }
    });
  };
  library_->onRemoved = [weak](const std::vector<std::string>& ids) {
    onMainThread([weak, ids] {
      if (auto bridge = weak.lock()) bridge->pushRemoved(ids);
    });
  };
  library_->onProgress = [weak](const library::ScanProgress& progress) {
    onMainThread([weak, progress] {
      auto bridge = weak.lock();
      if (!bridge) return;
      // The song of a folder that went away stops with it; the page then shows no song playing. The
      // library is asked again, as a report may have waited in the queue while the folder came back.
      if (progress.folderMissing && bridge->library_->folderMissing()) {
        bridge->player_->stop();
        bridge->stopFollowing();
      }
      bridge->push("progress", [progress] { return JSONText::encode(progress, "ScanProgress"); });
      bridge->followWalkEnded();
    });
  };
  player_->onTime = [weak](const std::string& id, double position, double duration, bool playing) {
    auto bridge = weak.lock();
    if (!bridge) return;
    bridge->lastTime_ = TimeEvent{id, position, duration, playing};
    bridge->push("time", [id, position, duration, playing] {
      return JSONText::serialize({{"id", id}, {"t", position}, {"d", duration}, {"playing", playing}});
    });
  };
  player_->onEnded = [weak](const std::string& id) {
    if (auto bridge = weak.lock()) bridge->push("ended", [id] { return JSONText::serialize({{"id", id}}); });
  };
  store_->onSaveError = [weak](const std::optional<std::string>& error) {
    auto bridge = weak.lock();
    if (!bridge) return;
    const std::optional<std::string> hint = bridge->store_->saveHint();
    bridge->push("saveError", [error, hint] {
      auto text = [](const std::optional<std::string>& t) { return t ? nlohmann::json(*t) : nlohmann::json(nullptr); };
      return JSONText::serialize({{"error", text(error)}, {"hint", text(hint)}});
    });
  };
  // The page reads the state again, as after a folder chosen from the menu.
  store_->onDecisionsChanged = [weak] {
    if (auto bridge = weak.lock()) bridge->announceFolder();
  };
}

std::optional<std::string> Bridge::findWebRoot() {
  const std::string folder = parentPath(executablePath());
  for (const std::string& candidate : {joinPath(parentPath(folder), "share/quorvel/web"), joinPath(folder, "web"),
                                       joinPath(parentPath(folder), "web")}) {
    if (access(joinPath(candidate, "index.html").c_str(), F_OK) == 0) return candidate;
  }
  return std::nullopt;
}

GtkWidget* Bridge::webView() const { return webView_ ? GTK_WIDGET(webView_) : nullptr; }

void Bridge::setWindow(const std::shared_ptr<AppWindow>& window) { window_ = window; }

std::shared_ptr<AppWindow> Bridge::window() const { return window_.lock(); }

void Bridge::loadUI() {
  assert(isMainThread());
  pageLoaded_ = false;
  if (!webView_) return;
  webkit_web_view_load_uri(webView_, std::string(appPage).c_str());
}

void Bridge::recoverFromFailedLoad(const std::string& description) {
  if (failedLoads_ > 2) return;
  ++failedLoads_;
  logLine("The page didn't load (" + description + "). Loading it again.");
  loadUI();
}

void Bridge::evaluate(const std::string& functionBody, std::function<void(EvalResult)> completion) {
  assert(isMainThread());
  if (!webView_) {
    completion(EvalError{"There is no page."});
    return;
  }
  using Completion = std::function<void(EvalResult)>;
  auto* pending = new Completion(std::move(completion));
  webkit_web_view_call_async_javascript_function(
      webView_, functionBody.c_str(), static_cast<gssize>(functionBody.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Completion> completion(static_cast<Completion*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error) {
          std::unique_ptr<GError, GErrorDeleter> owned(error);
          (*completion)(EvalError{error->message});
          return;
        }
        std::unique_ptr<JSCValue, GObjectDeleter> owned(value);
        (*completion)(evalResult(value));
      },
      pending);
}

store::SongLookup Bridge::songLookup() const {
  std::weak_ptr<library::Library> weak = library_;
  return store::SongLookup{
      .song = [weak](const std::string& id) -> std::optional<library::Song> {
        auto library = weak.lock();
        return library ? library->song(id) : std::nullopt;
      },
      .url = [weak](const std::string& id) -> std::optional<std::string> {
        auto library = weak.lock();
        return library ? library->url(id) : std::nullopt;
      },
  };
}

void Bridge::setEventObserverForTesting(std::function<void(const std::string&)> observer) {
  eventObserver_ = std::move(observer);
}

}  // namespace quorvel::bridge
