#include "app/app_delegate.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cassert>
#include <cstdio>

#include "app/app_dialogs.h"
#include "app/ending_signals.h"
#include "app/instance_channel.h"
#include "app/launch_folder.h"
#include "app/menu_bar.h"
#include "app/quorvel_window.h"
#include "app/self_test.h"
#include "app/single_copy.h"
#include "bridge/bridge.h"
#include "bridge/gtk_desktop.h"
#include "library/library.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/will_terminate.h"
#include "playback/player.h"
#include "store/store.h"

namespace quorvel::app {

using platform::isMainThread;
namespace mainQueue = platform::mainQueue;

namespace {

constexpr const char* kFrameName = "Main";
// SIGTERM during a trash move: how long the move has to settle what it moved before the process
// ends regardless.
constexpr double kSignalTrashSettleSeconds = 0.9;

// Everything written so far leaves the process before it ends without unwinding: library workers
// may still be running, and static destructors must not race them. Ending here also ends any
// dialog's loop the main loop is nested in, which leaving the main loop could not.
[[noreturn]] void endProcess(int status) {
  std::fflush(nullptr);
  _exit(status);
}

// The delegate the ending signals go to; empty until launch begins.
std::weak_ptr<AppDelegate>& signalTarget() {
  static std::weak_ptr<AppDelegate> target;
  return target;
}

}  // namespace

AppDelegate::AppDelegate(LaunchOptions options) : options_(std::move(options)) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationWillFinishLaunching() {
  assert(isMainThread());
  signalTarget() = weak_from_this();
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  findIconBesideProgram(platform::parentPath(platform::executablePath()));
  gtk_window_set_default_icon_name(std::string(SingleCopy::applicationID).c_str());
}

void AppDelegate::applicationDidFinishLaunching() {
  assert(isMainThread());
  const std::string support = options_.support.value_or(store::Store::defaultSupportDirectory());
  auto store = store::Store::create(support);
  auto library = library::Library::create(support);
  auto player = std::make_shared<playback::Player>();
  auto bridge = bridge::Bridge::create(store, library, player);
  // Nobody answers a dialog in a background run while its window is not shown.
  bridge::installGtkDesktop(options_.background);

  // The menu bar lives in the window, so it is built with it.
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  GtkWidget* menuBar = buildMenuBar(accelerators, MenuTarget{
      .state = [weak] {
        auto self = weak.lock();
        return self ? self->menuState() : MenuState{};
      },
      .perform = [weak](const MenuItem& item) {
        if (auto self = weak.lock()) self->perform(item);
      },
  });
  auto window = std::make_unique<QuorvelWindow>(initialWindowSize(QuorvelWindow::workArea()), menuBar, accelerators,
                                                bridge->webView());
  g_object_unref(accelerators);
  window->onCloseRequest = [weak] {
    if (auto self = weak.lock()) self->terminate();
  };
  window->onBecameKey = [weak] {
    if (auto self = weak.lock()) self->windowDidBecomeKey();
  };
  // Also in background mode: a background run brought forward later opens where the user left it.
  window->restoreFrame(kFrameName);

  appWindow_ = std::make_shared<bridge::AppWindow>(window->gtkWindow());
  bridge->setWindow(appWindow_);

  store_ = std::move(store);
  library_ = std::move(library);
  player_ = std::move(player);
  bridge_ = std::move(bridge);
  window_ = std::move(window);

  bridge_->onTrashFinished = [weak] {
    if (auto self = weak.lock()) self->trashFinished();
  };

  const LaunchFolder launch = openLaunchFolder();

  bridge_->loadUI();
  gtk_widget_grab_focus(bridge_->webView());

  presentAtLaunch(launch.refusal);
  if (auto* channel = InstanceChannel::shared(); channel && channel->claimed()) {
    channel->serve(
        [weak](const std::string& token) {
          if (auto self = weak.lock()) self->activate(token);
        },
        [weak](const std::string& token, const std::string& folder) -> std::optional<std::string> {
          auto self = weak.lock();
          return self ? self->openFromLaterStart(token, folder) : std::nullopt;
        });
  }

  store::Store::setSaveOverride(options_.saveTo);

  if (options_.selftest) {
    std::vector<std::string> launchErrors;
    if (launch.error) launchErrors.push_back(*launch.error);
    selfTest_ = SelfTest::create(*options_.selftest, bridge_, library_, player_, std::move(launchErrors), [weak] {
      if (auto self = weak.lock()) self->terminate();
    });
    selfTest_->start();
  }
}

LaunchFolder AppDelegate::openLaunchFolder() {
  LaunchFolder launch = chooseLaunchFolder(options_.folder, *store_);
  if (launch.folder) bridge_->openFolder(*launch.folder, launch.remember);
  else bridge_->watchMusicFolder();
  return launch;
}

void AppDelegate::presentAtLaunch(const std::optional<bridge::FolderRefusal>& folderRefusal) {
  if (options_.background) {
    window_->keepInBackground();
    return;
  }
  window_->present();
  if (!store_->ownsSupportFolder()) {
    showLaunchSheet(window_->gtkWindow(), "Quorvel Is Already Open", std::string(store::Store::otherCopyMessage));
  } else if (store_->setAsideDamaged()) {
    showLaunchSheet(window_->gtkWindow(), "Saved Answers Couldn't Be Read",
                    "Quorvel kept the damaged file in its support folder and started fresh");
  } else if (folderRefusal) {
    // Otherwise the page would greet a first-time user, as if no folder had been asked for.
    showLaunchSheet(window_->gtkWindow(), folderRefusal->title, folderRefusal->message);
  }
}

// A later launch handed over to this one.
void AppDelegate::activate(const std::string& startupToken) {
  if (!window_ || quitAfterTrash_ || terminating_) return;
  broughtForward_ = true;
  window_->present(startupToken);
}

std::optional<std::string> AppDelegate::openFromLaterStart(const std::string& startupToken,
                                                           const std::string& folder) {
  if (!window_ || quitAfterTrash_ || terminating_ || askingAboutUnsaved_) {
    return "Quorvel didn't open \u201C" + platform::shownAsUtf8(folder) + "\u201D: it is quitting.";
  }
  activate(startupToken);
  auto refusal = bridge_->openChosenFolder(folder);
  if (!refusal) return std::nullopt;
  return refusal->message;
}

void AppDelegate::installEndingSignals() {
  for (int signal : endingSignals::all) {
    if (endingSignals::keepsIgnored(signal)) continue;
    // Held until the process ends.
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          const int signal = GPOINTER_TO_INT(data);
          if (auto self = signalTarget().lock()) self->terminateBySignal(signal);
          else endProcess(endingSignals::exitStatus(signal));  // nothing of the run exists yet, so nothing is pending
          return G_SOURCE_CONTINUE;
        },
        GINT_TO_POINTER(signal));
  }
}

void AppDelegate::terminateBySignal(int signal) {
  if (endingSignal_) return;  // already ending
  endingSignal_ = signal;
  if (!store_ || !store_->isTrashing()) endBySignal();
  // The move stops after the file in hand and settles what it moved (records, answers, library) as
  // at its normal end; trashFinished then ends the process.
  store_->stopTrashing();
  mainQueue::after(kSignalTrashSettleSeconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->endBySignal();
  });
}

void AppDelegate::endBySignal() {
  // A move that has not settled by now loses its records, but no file is left half-way.
  if (store_) store_->stopTrashing();
  applicationWillTerminate();
  logUnsavedChanges();
  // The library saves what its analysis found since its last save.
  platform::fireWillTerminate();
  endProcess(endingSignals::exitStatus(endingSignal_.value_or(SIGTERM)));
}

void AppDelegate::trashFinished() {
  if (store_->isTrashing()) return;
  if (endingSignal_) endBySignal();
  // Only the end of the move that held the quit back lets it go ahead; a second trash command the
  // store refused at once leaves it waiting.
  if (!quitAfterTrash_) return;
  store_->flush();
  finishTerminating();
}

void AppDelegate::terminate() {
  if (terminating_) return;
  if (applicationShouldTerminate() == TerminateReply::later) return;
  finishTerminating();
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate() {
  if (!store_) return TerminateReply::now;
  if (store_->isTrashing()) {
    quitAfterTrash_ = true;
    return TerminateReply::later;
  }
  return TerminateReply::now;
}

void AppDelegate::finishTerminating(bool askAboutUnsaved) {
  if (terminating_ || askingAboutUnsaved_) return;
  if (askAboutUnsaved && store_ && !unattended()) {
    // Asked before the music stops, so that staying leaves everything as it was.
    store_->flush();
    if (!store_->unsavedAfterFlush().empty()) return askAboutUnsavedChanges();
  }
  terminating_ = true;
  if (window_) window_->saveFrameNow();
  applicationWillTerminate();
  logUnsavedChanges();
  platform::fireWillTerminate();
  endProcess(0);
}

void AppDelegate::askAboutUnsavedChanges() {
  askingAboutUnsaved_ = true;
  // A closed window comes back: the changes are still there to keep working on.
  window_->present();
  std::vector<UnsavedChange> changes;
  for (const auto& file : store_->unsavedAfterFlush()) {
    changes.push_back({file.folder ? std::optional(bridge::Bridge::displayName(*file.folder)) : std::nullopt,
                       file.failure.reason(store_->supportDir()), file.failure.remedy()});
  }
  showUnsavedChangesAlert(window_->gtkWindow(), changes, triedAgain_, [weak = weak_from_this()](UnsavedChoice choice) {
    auto self = weak.lock();
    if (!self) return;
    self->askingAboutUnsaved_ = false;
    self->triedAgain_ = choice == UnsavedChoice::tryAgain;
    switch (choice) {
      case UnsavedChoice::tryAgain:
        self->finishTerminating();
        break;
      case UnsavedChoice::quitAnyway:
        self->finishTerminating(false);
        break;
      case UnsavedChoice::stay:
        // Not quitting after all: a later quit is asked for afresh, and the keys go to the window
        // again.
        self->quitAfterTrash_ = false;
        self->window_->present();
        break;
    }
  });
}

void AppDelegate::logUnsavedChanges() const {
  if (!store_) return;
  for (const auto& file : store_->unsavedAfterFlush()) {
    platform::logLine("Quitting without the latest changes to " + file.file + ", which could not be saved: " +
                      file.failure.reason(store_->supportDir()));
  }
}

bool AppDelegate::unattended() const { return options_.background && !broughtForward_; }

void AppDelegate::applicationWillTerminate() {
  if (player_) player_->stop();
  if (store_) store_->flush();
}

void AppDelegate::windowDidBecomeKey() {
  if (!window_ || !bridge_) return;
  GtkWidget* focus = gtk_window_get_focus(window_->gtkWindow());
  GtkWidget* webView = bridge_->webView();
  if (focus != webView && !(focus && gtk_widget_is_ancestor(focus, webView))) gtk_widget_grab_focus(webView);
}

MenuState AppDelegate::menuState() const {
  return MenuState{
      .hasBridge = bridge_ != nullptr,
      .pageLoaded = bridge_ && bridge_->pageLoaded(),
      .folderOpen = bridge_ && bridge_->currentFolder().has_value(),
      .trashing = store_ && store_->isTrashing(),
  };
}

void AppDelegate::perform(const MenuItem& item) {
  if (!bridge_ || !window_) return;
  auto editing = [this](const char* command) {
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(bridge_->webView()), command);
  };
  switch (item.action) {
    case MenuAction::none:
      break;
    case MenuAction::showAbout:
      showAboutPanel(window_->gtkWindow());
      break;
    case MenuAction::hide:
    case MenuAction::performMiniaturize:
      window_->minimize();
      break;
    case MenuAction::terminate:
      terminate();
      break;
    case MenuAction::chooseMusicFolder:
      bridge_->chooseFolder(true, [](std::optional<std::string>) {});
      break;
    case MenuAction::rescanFolder:
      bridge_->rescan();
      break;
    case MenuAction::showCurrentFolder:
      bridge_->showFolderInFinder();
      break;
    case MenuAction::performClose:
      gtk_window_close(window_->gtkWindow());
      break;
    case MenuAction::sendToPage:
      if (item.command) bridge_->sendMenu(*item.command);
      break;
    case MenuAction::cut:
      editing(WEBKIT_EDITING_COMMAND_CUT);
      break;
    case MenuAction::copy:
      editing(WEBKIT_EDITING_COMMAND_COPY);
      break;
    case MenuAction::paste:
      editing(WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case MenuAction::selectAll:
      editing(WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case MenuAction::performZoom:
      window_->toggleZoom();
      break;
  }
}

}  // namespace quorvel::app
