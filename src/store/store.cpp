// The store as a whole: the support folder's lock and the settings file.
#include "store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>

#include "library/library.h"
#include "library/library_files.h"
#include "library/song_ids.h"
#include "platform/atomic_file.h"
#include "platform/base64.h"
#include "platform/handles.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "store/decisions_file.h"

namespace quorvel::store {

using nlohmann::json;
using namespace quorvel::platform;

namespace {

constexpr const char* kWriterLabel = "com.mivo.quorvel.store";
constexpr const char* kLockFileName = "Quorvel.lock";
constexpr const char* kSettingsFileName = "settings.json";
constexpr double kMaxStartAt = 0.95;

std::optional<std::string>& saveOverrideStorage() {
  static std::optional<std::string> path;
  return path;
}

double limitStartAt(double value) {
  if (value <= 0) return 0;  // also turns -0 into 0
  return value > kMaxStartAt ? kMaxStartAt : value;
}

json textOrNull(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// Read-only is enough for flock, and works in a folder whose lock file another user made.
int openLockFile(const std::string& supportDir) {
  return open(joinPath(supportDir, kLockFileName).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
}

// Removes the temporary files that writes killed part way left in folder: the regular files whose
// names isLeftover accepts, each as remove(folder's descriptor, name, status) decides; it returns
// false to end the removal.
template <class IsLeftover, class Remove>
void removeWriteLeftovers(const std::string& folder, IsLeftover isLeftover, Remove remove) {
  std::unique_ptr<DIR, DirDeleter> dir(opendir(folder.c_str()));
  if (!dir) return;
  while (dirent* entry = readdir(dir.get())) {
    struct stat st {};
    if (isLeftover(std::string_view(entry->d_name)) &&
        fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        !remove(dirfd(dir.get()), entry->d_name, st)) {
      return;
    }
  }
}

template <class IsLeftover>
void removeWriteLeftovers(const std::string& folder, IsLeftover isLeftover) {
  removeWriteLeftovers(folder, isLeftover, [](int folderFd, const char* name, const struct stat&) {
    unlinkat(folderFd, name, 0);
    return true;
  });
}

// A waveform's temporary name: the waveform's own name and the writer's suffix after a dot.
bool isWaveformLeftover(std::string_view name) {
  const std::string_view wave = name.substr(0, name.rfind('.'));
  return library::waveFileId(wave) && isTemporaryNameOf(name, wave);
}

// Only the lock holder may do this: no other copy writes settings or decisions, so every such file
// is a leftover. A copy without the lock may still be writing a library cache or a waveform right
// now; losing that one write costs it nothing but a later rewrite or analysis. Returns the waves
// folders, which are left to the caller: one holds a file per song of its library.
std::vector<std::string> removeSupportFolderLeftovers(const std::string& supportDir) {
  std::vector<std::string> wavesFolders;
  removeWriteLeftovers(supportDir, [](std::string_view name) { return isTemporaryNameOf(name, kSettingsFileName); });
  std::unique_ptr<DIR, DirDeleter> dir(opendir(supportDir.c_str()));
  if (!dir) return wavesFolders;
  while (dirent* entry = readdir(dir.get())) {
    struct stat st {};
    if (library::isShortHashText(entry->d_name) &&
        fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      const std::string cacheDir = joinPath(supportDir, entry->d_name);
      removeWriteLeftovers(cacheDir, [](std::string_view name) {
        return isTemporaryNameOf(name, kDecisionsFileName) || isTemporaryNameOf(name, library::kLibraryFileName);
      });
      wavesFolders.push_back(joinPath(cacheDir, library::kWavesFolderName));
    }
  }
  return wavesFolders;
}

}  // namespace

std::shared_ptr<Store> Store::create(std::string supportDir) {
  return std::make_shared<Store>(std::move(supportDir), Private{});
}

Store::Store(std::string supportDir, Private)
    : supportDir_(std::move(supportDir)),
      writerState_(std::make_shared<WriterState>()),
      writer_(std::make_unique<SerialQueue>(kWriterLabel)) {
  writerState_->lastDecisionsWrite = -std::numeric_limits<double>::infinity();

  std::error_code ignored;
  std::filesystem::create_directories(supportDir_, ignored);

  int fd = openLockFile(supportDir_);
  if (fd >= 0) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      lockFile_ = fd;
      sweepWaveformLeftovers(removeSupportFolderLeftovers(supportDir_));
    } else {
      int failure = errno;
      close(fd);
      if (failure == EWOULDBLOCK) {
        ownsSupportFolder_ = false;
        writerState_->ownsLock = false;
        decisionsSaveError_ = SaveFailure{SaveCause::otherCopy};
        logLine("Another copy has " + supportDir_ + " open, so this one won't save until it quits.");
      }
    }
  }
  loadSettings();
}

bool Store::takeLockIfFree() {
  assert(isMainThread());
  if (ownsSupportFolder_) return true;
  int fd = openLockFile(supportDir_);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  // Every file this copy writes from now on is its own: what waits in memory is written, each
  // decisions file as the other copy left it plus what changed here.
  lockFile_ = fd;
  ownsSupportFolder_ = true;
  lockRetry_.cancel();
  {
    std::lock_guard guard(writerState_->pendingLock);
    writerState_->ownsLock = true;
  }
  logLine("The other copy has let go of " + supportDir_ + ", so this one saves from now on.");
  if (!decisionsURL_) {
    changeSaveErrors([&] { decisionsSaveError_.reset(); });
    flushAndPeek([](const std::vector<PendingDecisions>&) {});
    return true;
  }
  // Read again, with what the other copy saved for the open folder; stamps of cut songs stay.
  const Answers answers = answers_;
  const ListenLog listen = listen_;
  const auto trashed = trashed_;
  const auto stamps = cutStamps_;
  loadDecisions(decisionsFolder_);
  for (const auto& [id, stamp] : stamps) {
    if (const std::string* answer = answers_.get(id); answer && *answer == "N") cutStamps_.emplace(id, stamp);
  }
  const bool changed = !(answers_ == answers) || !(listen_ == listen) || *trashed_ != *trashed;
  if (changed && onDecisionsChanged) onDecisionsChanged();
  return true;
}

void Store::scheduleLockRetry() {
  assert(isMainThread());
  if (ownsSupportFolder_ || lockRetry_) return;
  const double delay = lockRetryDelay_;
  lockRetryDelay_ = std::min(delay * 2, longestLockRetryDelay);
  lockRetry_ = mainQueue::after(delay, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->lockRetry_ = {};
    if (!self->takeLockIfFree()) self->scheduleLockRetry();
  });
}

Store::~Store() {
  // Writes already queued finish while the lock is still held; the sweep stops first.
  if (sweep_) {
    std::lock_guard guard(sweep_->lock);
    sweep_->stopped = true;
  }
  writer_.reset();
  if (lockFile_ >= 0) close(lockFile_);
}

// The waves folders of large libraries hold a file per song: listing them would hold up the start,
// and the writer that the start waits for, so they are gone through where nothing waits behind them.
// A file written since the store started is a write of this run under way (the library's analysis
// writes waveforms meanwhile), not a leftover.
void Store::sweepWaveformLeftovers(std::vector<std::string> folders) {
  timespec started {};
  clock_gettime(CLOCK_REALTIME, &started);  // never behind a file time set before it
  sweep_ = std::make_shared<LeftoverSweep>();
  backgroundQueue().async([folders = std::move(folders), started, sweep = sweep_] {
    auto newer = [&](const timespec& time) {
      return time.tv_sec > started.tv_sec || (time.tv_sec == started.tv_sec && time.tv_nsec > started.tv_nsec);
    };
    for (const auto& folder : folders) {
      bool stopped = false;
      removeWriteLeftovers(folder, isWaveformLeftover, [&](int folderFd, const char* name, const struct stat& st) {
        std::lock_guard guard(sweep->lock);  // held across the removal: the store's end waits for it
        stopped = sweep->stopped;
        if (!stopped && !newer(st.st_mtim)) unlinkat(folderFd, name, 0);
        return !stopped;
      });
      if (stopped) return;
    }
  });
}

std::string Store::defaultSupportDirectory() {
  const char* data = g_getenv("XDG_DATA_HOME");
  std::string base = data && *data && g_path_is_absolute(data) ? data : joinPath(homeDirectory(), ".local/share");
  return joinPath(base, "Quorvel");
}

// The trash move takes exactly the files the scan takes as songs.
const std::unordered_set<std::string>& Store::audioExtensions() { return library::Library::extensions(); }

std::optional<std::string> Store::saveOverride() {
  assert(isMainThread());
  return saveOverrideStorage();
}

void Store::setSaveOverride(std::optional<std::string> path) {
  assert(isMainThread());
  saveOverrideStorage() = std::move(path);
}

void Store::loadSettings() {
  const std::string url = joinPath(supportDir_, kSettingsFileName);
  auto object = readObject(url, ownsSupportFolder_);
  if (!object) return;

  bool damaged = false;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = object->find(key);
    if (it == object->end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    damaged = true;
    return std::nullopt;
  };

  if (auto folder = text("folder"); folder && !folder->empty()) savedFolder_ = *folder;
  if (auto bookmark = text("folderBookmark")) savedBookmark_ = base64Decode(*bookmark);
  if (auto key = text("folderKey"); key && !key->empty()) savedFolderKey_ = *key;

  if (auto it = object->find("startAt"); it != object->end()) {
    auto value = number(*it);
    if (value && std::isfinite(*value)) startAt_ = limitStartAt(*value);
    else damaged = true;
  }
  if (auto it = object->find("autoplay"); it != object->end()) {
    if (it->is_boolean()) autoplay_ = it->get<bool>();
    else damaged = true;
  }

  if (damaged && ownsSupportFolder_) moveAside(url);
}

void Store::saveSettings() {
  json object = {
      {"autoplay", autoplay_},
      {"folder", textOrNull(savedFolder_)},
      {"folderBookmark", savedBookmark_ ? json(base64Encode(*savedBookmark_)) : json(nullptr)},
      {"folderKey", textOrNull(savedFolderKey_)},
      {"startAt", startAt_},
  };
  write(object, joinPath(supportDir_, kSettingsFileName));
}

bool Store::setSetting(const std::string& key, const std::optional<json>& value) {
  assert(isMainThread());
  if (key == "startAt") {
    auto n = value ? number(*value) : std::nullopt;
    if (!n || !std::isfinite(*n)) return false;
    startAt_ = limitStartAt(*n);
  } else if (key == "autoplay") {
    if (!value || !value->is_boolean()) return false;
    autoplay_ = value->get<bool>();
  } else {
    return false;
  }
  saveSettings();
  return true;
}

}  // namespace quorvel::store
