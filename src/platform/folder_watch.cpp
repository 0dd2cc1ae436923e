#include "platform/folder_watch.h"

#include <gio/gio.h>
#include <gio/gunixmounts.h>
#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <vector>

#include "platform/dispatch.h"
#include "platform/handles.h"
#include "platform/paths.h"

namespace quorvel::platform {

namespace {

// A folder on the way to the watched one, and the name of the next step below it (empty for the
// watched folder itself).
struct Step {
  std::string folder;
  std::string next;
};

// Every folder from "/" down to the folder itself, along the path as given and, when links make it
// another one, along the path they lead to: renaming a folder on either way takes the folder away.
std::vector<Step> stepsTo(const std::string& path) {
  std::vector<Step> steps;
  auto addWay = [&](const std::string& folder) {
    std::string below;
    for (std::string at = folder;; at = parentPath(at)) {
      const bool seen = std::any_of(steps.begin(), steps.end(), [&](const Step& s) { return s.folder == at; });
      if (!seen) steps.push_back({at, below});
      if (at == "/" || at.empty()) break;
      below = lastComponent(at);
    }
  };
  addWay(path);
  if (auto resolved = realPath(path); resolved && *resolved != path) addWay(*resolved);
  return steps;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

struct FolderWatch::State : std::enable_shared_from_this<State> {
  struct Monitor {
    State* owner = nullptr;
    std::unique_ptr<GFileMonitor, GObjectDeleter> monitor;
    std::unique_ptr<GFile, GObjectDeleter> folder;
    std::string next;
    gulong handler = 0;
  };

  std::string path;
  std::function<void()> changed;
  std::function<void()> entriesChanged;
  std::vector<std::unique_ptr<Monitor>> monitors;
  std::unique_ptr<GUnixMountMonitor, GObjectDeleter> mounts;
  gulong mountsHandler = 0;
  bool due = false;
  bool entriesDue = false;

  ~State() {
    if (mounts) g_signal_handler_disconnect(mounts.get(), mountsHandler);
    stop();
  }

  // A mount coming or going anywhere may be one under the folder or above it; the caller's look
  // costs little, and mounts change seldom.
  void watchMounts() {
    mounts.reset(g_unix_mount_monitor_get());
    mountsHandler = g_signal_connect(mounts.get(), "mounts-changed", G_CALLBACK(onMountsChanged), this);
  }

  static void onMountsChanged(GUnixMountMonitor*, gpointer data) { static_cast<State*>(data)->noteChange(); }

  void stop() {
    for (auto& watched : monitors) {
      g_signal_handler_disconnect(watched->monitor.get(), watched->handler);
      g_file_monitor_cancel(watched->monitor.get());
    }
    monitors.clear();
  }

  // Watches the way as it is now: after a change it may lead through other folders.
  void arm() {
    stop();
    for (Step& step : stepsTo(path)) {
      // A folder that is not there is seen coming by the folder above it.
      if (!isFolder(step.folder)) continue;
      auto watched = std::make_unique<Monitor>();
      watched->owner = this;
      watched->folder.reset(g_file_new_for_path(step.folder.c_str()));
      watched->monitor.reset(g_file_monitor_directory(watched->folder.get(), G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr));
      if (!watched->monitor) continue;
      watched->next = std::move(step.next);
      watched->handler = g_signal_connect(watched->monitor.get(), "changed", G_CALLBACK(onEvent), watched.get());
      monitors.push_back(std::move(watched));
    }
  }

  static bool names(GFile* file, const std::string& name) {
    if (!file || name.empty()) return false;
    std::unique_ptr<char, GFreeDeleter> base(g_file_get_basename(file));
    return base && name == base.get();
  }

  // Runs on the main loop; the monitor's owner is there while the handler is connected.
  static void onEvent(GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent event, gpointer data) {
    auto* watched = static_cast<Monitor*>(data);
    State* owner = watched->owner;
    if (watched->next.empty() && !g_file_equal(file, watched->folder.get())) owner->noteEntries();
    // Entries of a folder on the way come and go all the time; only the next step matters, and the
    // folder itself going (or its volume).
    const bool relevant = event == G_FILE_MONITOR_EVENT_UNMOUNTED || event == G_FILE_MONITOR_EVENT_PRE_UNMOUNT ||
                          g_file_equal(file, watched->folder.get()) || names(file, watched->next) ||
                          names(other, watched->next);
    if (relevant) owner->noteChange();
  }

  void noteEntries() {
    if (entriesChanged) later(&State::entriesDue, [](State& self) { self.entriesChanged(); });
  }

  // Later, not from inside the monitor's own signal: arming again replaces that monitor.
  void noteChange() {
    later(&State::due, [](State& self) {
      self.arm();
      if (self.changed) self.changed();
    });
  }

  // Runs on the main loop once for a burst of calls, while `due` says one is on its way.
  void later(bool State::*due, void (*run)(State&)) {
    if (this->*due) return;
    this->*due = true;
    mainQueue::async([weak = weak_from_this(), due, run] {
      auto self = weak.lock();
      if (!self) return;
      (*self).*due = false;
      run(*self);
    });
  }
};

FolderWatch::FolderWatch(std::string path, std::function<void()> changed, std::function<void()> entriesChanged)
    : state_(std::make_shared<State>()) {
  assert(isMainThread());
  state_->path = standardizedPath(path);
  state_->changed = std::move(changed);
  state_->entriesChanged = std::move(entriesChanged);
  state_->arm();
  state_->watchMounts();
}

FolderWatch::~FolderWatch() = default;

const std::string& FolderWatch::path() const { return state_->path; }

}  // namespace quorvel::platform
