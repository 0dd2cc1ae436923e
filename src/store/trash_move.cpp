// Moving the cut songs' files to the Trash, each only after it proved to be a music file inside the
// music folder and the very file the user judged.
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <mutex>

#include "platform/dispatch.h"
#include "platform/handles.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/trash.h"
#include "store/store.h"

namespace quorvel::store {

using namespace quorvel::platform;

namespace {

constexpr std::string_view kChangedMessage = "This Song Changed Since You Heard It.";
constexpr std::string_view kUnsafeMessage = "Quorvel only moves music files inside your music folder.";
// One file's checks and move take milliseconds; a stop waits no longer than this for them.
constexpr std::chrono::milliseconds kFileInHandWait{500};

// Folders are reached by descriptor, one component at a time, so that a folder swapped for a link
// between the checks and the move can never lead the move outside the music folder. O_PATH needs
// only the search permission a path lookup needs.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A link to nothing counts as nothing.
bool fileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// A directory that can be opened: an unplugged drive or a folder without permission fails.
bool isOpenableDirectory(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  DIR* dir = opendir(path.c_str());
  if (!dir) return false;
  closedir(dir);
  return true;
}

// Lower-cased; a name that only begins with a dot has none.
std::string pathExtension(const std::string& path) {
  std::string name = lastComponent(path);
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
  return ext;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The folder at relative (components joined by "/", "" for root itself) below root, without
// following any link on the way.
UniqueFd openFolderBelow(int root, const std::string& relative) {
  UniqueFd folder(openat(root, ".", kFolderFlags));
  std::size_t start = 0;
  while (folder && start < relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    folder = UniqueFd(openat(folder.get(), relative.substr(start, end - start).c_str(), kFolderFlags));
    start = end + 1;
  }
  return folder;
}

}  // namespace

void Store::trashCut(const SongLookup& library, const std::optional<std::string>& folder,
                     std::function<void(TrashResult)> completion) {
  assert(isMainThread());
  if (isTrashing_ || !folder) {
    completion(TrashResult{});
    return;
  }
  // Taken now, if the other copy has gone, so that the answers read below are the saved ones too.
  const bool owns = takeLockIfFree();

  std::vector<TrashItem> items;
  for (const auto& [id, answer] : answers_) {
    if (answer != "N") continue;
    auto song = library.song ? library.song(id) : std::nullopt;
    auto url = library.url ? library.url(id) : std::nullopt;
    if (!song || !url) continue;
    auto stamp = cutStamps_.find(id);
    items.push_back(TrashItem{id, std::move(*song), std::move(*url),
                              stamp == cutStamps_.end() ? std::nullopt : std::optional<FileStamp>(stamp->second)});
  }
  std::stable_sort(items.begin(), items.end(), [](const TrashItem& a, const TrashItem& b) {
    int order = localizedStandardCompare(a.song.rel, b.song.rel);
    return order != 0 ? order < 0 : plainTextLess(a.song.rel, b.song.rel);
  });

  if (!owns) {
    TrashResult refused;
    for (const auto& item : items) refused.failed.push_back({item.song.rel, std::string(otherCopyTrashMessage)});
    completion(std::move(refused));
    return;
  }

  isTrashing_ = true;
  trashControl_ = std::make_shared<TrashControl>();
  globalQueue::async([items = std::move(items), folder = *folder, self = shared_from_this(),
                      control = trashControl_, completion = std::move(completion)]() mutable {
    TrashResult result = runTrashWorker(items, folder, *control);
    // The store and the completion go back to the main thread, where they are released.
    mainQueue::async([self = std::move(self), completion = std::move(completion), result = std::move(result)] {
      self->isTrashing_ = false;
      completion(result);
    });
  });
}

void Store::stopTrashing() {
  assert(isMainThread());
  if (!isTrashing_) return;
  trashControl_->stop = true;
  // Once the worker lets go of the file in hand it sees the request before it takes the next one.
  std::unique_lock hand(trashControl_->fileInHand, std::defer_lock);
  if (!hand.try_lock_for(kFileInHandWait)) logLine("The Trash move did not let go of its file in time.");
}

TrashResult Store::runTrashWorker(const std::vector<TrashItem>& items, const std::string& folder,
                                  TrashControl& control) {
  assert(!isMainThread());
  TrashResult result;
  auto realRoot = realPath(folder);
  UniqueFd root(realRoot ? open(realRoot->c_str(), kFolderFlags) : -1);
  result.unavailable = !root || !isOpenableDirectory(folder);

  for (const auto& item : items) {
    std::lock_guard hand(control.fileInHand);
    // Items not reached are in no list: they stay cut, in the folder and in the library.
    if (result.unavailable || control.stop) break;
    const std::string& rel = item.song.rel;
    if (!fileExists(item.url)) {
      if (!isOpenableDirectory(folder)) {
        result.unavailable = true;
      } else if (isOpenableDirectory(parentPath(item.url))) {
        result.gone.push_back(item.id);
      }
      continue;
    }
    auto target = checkSafeToTrash(item.url, *realRoot, root.get());
    if (!target) {
      result.failed.push_back({rel, std::string(kUnsafeMessage)});
      continue;
    }
    // What is stamped here and what is moved below is the very entry the check found.
    auto stamp = FileStamp::at(target->folder.get(), target->name);
    if (!stamp || !stamp->matches(item.stamp, item.song)) {
      result.failed.push_back({rel, std::string(kChangedMessage), true});
      continue;
    }
    if (auto error = moveToTrash(target->folder.get(), target->name, target->path)) {
      result.failed.push_back({rel, *error});
      continue;
    }
    result.moved.push_back(item.id);
    result.movedSongs.push_back(item.song);
    result.bytes += stamp->size;
  }
  return result;
}

std::optional<Store::TrashTarget> Store::checkSafeToTrash(const std::string& url, const std::string& realRoot,
                                                          int root) {
  if (!audioExtensions().count(pathExtension(url))) return std::nullopt;
  auto realParent = realPath(parentPath(url));
  if (!realParent) return std::nullopt;
  // "/Music2" is not inside "/Music": compare with the separator.
  const std::string prefix = realRoot == "/" ? "/" : realRoot + "/";
  if (*realParent != realRoot && !startsWith(*realParent, prefix)) return std::nullopt;

  // The resolved parent has no links in it; a link found on the way there now was swapped in since.
  TrashTarget target{openFolderBelow(root, *realParent == realRoot ? "" : realParent->substr(prefix.size())),
                     lastComponent(url), joinPath(*realParent, lastComponent(url))};
  if (!target.folder) return std::nullopt;
  struct stat st {};
  if (fstatat(target.folder.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISREG(st.st_mode)) return target;
  if (S_ISLNK(st.st_mode)) {
    // The link itself goes to the Trash, and only when it leads to a file inside the folder.
    auto resolved = realPath(target.path);
    struct stat file {};
    if (resolved && startsWith(*resolved, prefix) && stat(resolved->c_str(), &file) == 0 && S_ISREG(file.st_mode)) {
      return target;
    }
  }
  return std::nullopt;
}

}  // namespace quorvel::store
