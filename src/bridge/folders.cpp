// Switching, choosing, rescanning and describing the music folder.
#include <gio/gio.h>

#include <algorithm>
#include <cassert>
#include <chrono>

#include "bridge/bridge.h"
#include "bridge/bridge_desktop.h"
#include "bridge/json_text.h"
#include "bridge/page_commands.h"
#include "library/song_ids.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace quorvel::bridge {

using namespace quorvel::platform;

namespace {

// The user's Music folder when it exists.
std::optional<std::string> musicFolder() {
  const char* music = g_get_user_special_dir(G_USER_DIRECTORY_MUSIC);
  if (!music || !store::Store::isFolder(music)) return std::nullopt;
  return std::string(music);
}

}  // namespace

// The order matters: the player lets go of the old folder's song, the old folder's pending
// decisions reach its own file, and the support sub-folder is under its new key before the new
// folder's decisions are read from it.
void Bridge::openFolder(const std::string& path, bool remember) {
  assert(isMainThread());
  const std::string folder = standardizedPath(path);
  if (!isValidUtf8(folder)) return;
  player_->stop();
  stopFollowing();
  lastTime_.reset();
  removedIDs_.clear();
  currentFolder_ = folder;
  store_->flush();
  library::migrateFolderKey(folder, store_->supportDir());
  if (const auto moved = store_->resolveMovedFolder(); moved && *moved == folder) store_->migrateKey(folder);
  if (remember) store_->rememberFolder(folder);
  store_->loadDecisions(folder);
  // A copy of the answers, which the scan thread may read while the page changes the store's own.
  library_->open(folder, [answers = store_->answers()](const std::string& id) { return answers.count(id) > 0; });
  watchMusicFolder();
}

void Bridge::chooseFolder(bool fromMenu, std::function<void(std::optional<std::string>)> completion) {
  assert(isMainThread());
  if (choosingFolder_ || exportPanelOpen_ || store_->isTrashing()) {
    completion(std::nullopt);
    return;
  }
  choosingFolder_ = true;
  const FolderPanelOptions options{
      .startIn = currentFolder_ ? currentFolder_ : musicFolder(),
      .prompt = "Choose",
      .message = "Choose the folder where your music lives",
  };
  std::shared_ptr<store::DesktopWindow> sheet = window_.lock();
  if (sheet && !sheet->isVisible()) sheet.reset();

  std::weak_ptr<Bridge> weak = weak_from_this();
  currentBridgeDesktop()->chooseFolder(options, sheet, [weak, fromMenu, completion,
                                                        sheet](std::optional<std::string> chosen) {
    auto bridge = weak.lock();
    if (!bridge) {
      completion(std::nullopt);
      return;
    }
    bridge->choosingFolder_ = false;
    if (!chosen) {
      completion(std::nullopt);
      return;
    }
    // The open folder stays, as after a cancelled panel.
    if (auto refusal = folderRefusal(*chosen)) {
      store::Store::showError(refusal->title, refusal->message, sheet);
      completion(std::nullopt);
      return;
    }
    bridge->takeChosenFolder(*chosen, fromMenu);
    completion(bridge->currentFolder_);
  });
}

std::optional<FolderRefusal> Bridge::openChosenFolder(const std::string& path) {
  assert(isMainThread());
  const std::string shown = "\u201C" + shownAsUtf8(path) + "\u201D";
  if (store_->isTrashing()) {
    return FolderRefusal{
        .title = "Quorvel Is Moving Songs to the Trash",
        .message = "Quorvel didn't open " + shown + ": it is moving songs to the Trash. Open the folder once that is done.",
    };
  }
  if (choosingFolder_) {
    return FolderRefusal{
        .title = "A Folder Panel Is Open",
        .message = "Quorvel didn't open " + shown + ": a folder panel is open in it. Choose the folder there.",
    };
  }
  // The export was asked for in the open folder and writes that folder's decisions.
  if (exportPanelOpen_) {
    return FolderRefusal{
        .title = "Quorvel Is Exporting",
        .message = "Quorvel didn't open " + shown +
                   ": it is asking where to save an export of the folder open now. Open the folder once that is done.",
    };
  }
  if (auto refusal = folderRefusal(path)) {
    store::Store::showError(refusal->title, refusal->message, window());
    return refusal;
  }
  takeChosenFolder(path, true);
  return std::nullopt;
}

// The folder already open is only looked through again; another one is opened and remembered.
void Bridge::takeChosenFolder(const std::string& path, bool announce) {
  if (currentFolder_ && *currentFolder_ == standardizedPath(path)) return rescan();
  openFolder(path, true);
  if (announce) announceFolder();
}

void Bridge::rescan() {
  assert(isMainThread());
  if (!currentFolder_ || store_->isTrashing()) return;
  library_->folderReachable();
  library_->rescan();
}

std::optional<std::string> Bridge::rememberedFolder(const store::Store& store) {
  std::optional<std::string> remembered = store.savedFolder();
  if (!remembered || !store::Store::isFolder(*remembered)) remembered = store.resolveMovedFolder();
  return remembered;
}

void Bridge::openRememberedFolder() {
  assert(isMainThread());
  if (auto remembered = rememberedFolder(*store_); remembered && !folderRefusal(*remembered)) {
    openFolder(*remembered, true);
  }
}

void Bridge::watchMusicFolder() {
  assert(isMainThread());
  const std::optional<std::string> folder = currentFolder_ ? currentFolder_ : store_->missingFolder();
  if (!folder) return folderWatch_.reset();
  if (folderWatch_ && folderWatch_->path() == *folder) return;
  std::weak_ptr<Bridge> weak = weak_from_this();
  folderWatch_ = std::make_unique<FolderWatch>(
      *folder,
      [weak] {
        if (auto bridge = weak.lock()) bridge->musicFolderComeOrGone();
      },
      [weak] {
        if (auto bridge = weak.lock()) bridge->followEntriesChanged();
      });
}

// The page follows the library's progress reports: a folder that went shows as missing (and its
// song stops, installHooks), one that came back shows again and is looked through for changes.
void Bridge::musicFolderComeOrGone() {
  if (!currentFolder_) {
    openRememberedFolder();
    announceFolder();
    if (currentFolder_) followFolder();
    return;
  }
  const bool wasMissing = library_->folderMissing();
  const bool reachable = library_->folderReachable();
  if (!reachable) return stopFollowing();
  if (wasMissing) {
    rescan();
    followFolder();
  }
}

void Bridge::followFolder() {
  followStep_.cancel();
  follow_.emplace(library_->extent(), followPace_);
}

void Bridge::stopFollowing() {
  followStep_.cancel();
  follow_.reset();
}

// Called with each progress report: the library reports when a walk ends.
void Bridge::followWalkEnded() {
  if (!follow_ || !follow_->walking() || library_->progress().phase == "scanning") return;
  const std::chrono::duration<double> took(library_->lastWalkSeconds());
  planFollow(follow_->walkEnded(library_->extent(), std::chrono::duration_cast<FolderFollow::Clock::duration>(took),
                                FolderFollow::Clock::now()));
}

void Bridge::followEntriesChanged() {
  if (!follow_) return;
  if (auto next = follow_->entriesChanged(FolderFollow::Clock::now())) planFollow(*next);
}

void Bridge::planFollow(FolderFollow::Next next) {
  followStep_.cancel();
  const std::chrono::duration<double> wait = next.at - FolderFollow::Clock::now();
  followStep_ = mainQueue::after(std::max(0.0, wait.count()), [weak = weak_from_this(), kind = next.kind] {
    auto bridge = weak.lock();
    if (!bridge || !bridge->follow_) return;
    if (kind == FolderFollow::Next::Kind::end) return bridge->stopFollowing();
    bridge->rescan();
    bridge->follow_->walkBegan();
  });
}

// A folder that is not there cannot be shown; the file manager would only say so in its own words.
// One that is there but may not be read is shown: its permissions are changed there. A mount point
// left behind by a drive that went is not the music folder, though it is a folder.
void Bridge::showFolderInFinder() {
  assert(isMainThread());
  if (!currentFolder_) return;
  const bool gone = !store::Store::isFolder(*currentFolder_) ||
                    (library_->folderMissing() && !isUnreadableFolder(*currentFolder_));
  if (gone) {
    return store::Store::sayFolderNotShown(
        "Quorvel can't find \u201C" + shownAsUtf8(displayName(*currentFolder_)) + "\u201D at " +
            shownAsUtf8(*currentFolder_) + ". It may have been moved or renamed, or be on a drive that isn't plugged in.",
        window());
  }
  store::Store::showFolder(*currentFolder_, window());
}

std::optional<FolderRefusal> Bridge::folderRefusal(const std::string& path) {
  const std::string shown = shownAsUtf8(path);
  if (!isValidUtf8(path)) {
    return FolderRefusal{
        .title = "This Folder's Name Can't Be Read",
        .message = "Quorvel can only open a folder whose path is UTF-8 text, and \u201C" + shown +
                   "\u201D is not (\uFFFD marks what can't be read). Rename the folder and choose it again.",
    };
  }
  if (!store::Store::isFolder(path)) {
    return FolderRefusal{
        .title = "There's No Folder There",
        .message = "Quorvel couldn't open \u201C" + shown + "\u201D: it doesn't exist or isn't a folder.",
    };
  }
  return std::nullopt;
}

void Bridge::announceFolder() {
  if (auto text = folderJSON()) push("folder", [text] { return text; });
}

std::optional<std::string> Bridge::folderJSON() const {
  if (!currentFolder_) return std::nullopt;
  return JSONText::serialize({{"folder", *currentFolder_}, {"folderName", displayName(*currentFolder_)}});
}

std::string Bridge::displayName(const std::string& folderPath) {
  std::unique_ptr<GFile, GObjectDeleter> file(g_file_new_for_path(folderPath.c_str()));
  std::unique_ptr<GFileInfo, GObjectDeleter> info(g_file_query_info(
      file.get(), G_FILE_ATTRIBUTE_STANDARD_DISPLAY_NAME, G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
  if (info) {
    const char* name = g_file_info_get_display_name(info.get());
    if (name && *name) return name;
  }
  return lastComponent(folderPath);
}

}  // namespace quorvel::bridge
