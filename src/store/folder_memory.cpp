// The remembered music folder, and finding it again after it was renamed or moved.
#include <sys/stat.h>

#include <cassert>

#include "library/song_ids.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "store/bookmark.h"
#include "platform/file_moves.h"
#include "store/store.h"

namespace quorvel::store {

using namespace quorvel::platform;

void Store::rememberFolder(const std::string& folder) {
  assert(isMainThread());
  savedFolder_ = folder;
  savedBookmark_ = makeBookmark(folder);
  savedFolderKey_ = library::folderKey(folder);
  saveSettings();
}

namespace {

// The state reply asks for the missing folder on every request; searching again this often at most
// still finds a folder moved back or a drive mounted again within moments.
constexpr double kMissingFolderSearchSpacing = 3.0;

}  // namespace

// Asked when a folder is opened or at launch: a folder found nowhere before is searched for again at
// once, so the folder being opened is known to be the saved one and its answers follow it.
std::optional<std::string> Store::resolveMovedFolder() const { return movedFolder(0); }

std::optional<std::string> Store::movedFolder(double notFoundKeptFor) const {
  assert(isMainThread());
  if (!savedBookmark_) return std::nullopt;
  auto path = resolveSavedBookmark(notFoundKeptFor);
  if (!path || !isFolder(*path)) return std::nullopt;
  if (savedFolder_ && standardizedPath(*savedFolder_) == *path) return std::nullopt;
  return path;
}

std::optional<std::string> Store::missingFolder() const {
  assert(isMainThread());
  if (!savedFolder_) return std::nullopt;
  if (isFolder(*savedFolder_)) {
    // It came back: what was found while it was gone tells nothing about where it goes next.
    if (bookmarkResolution_ && bookmarkResolution_->folderWasMissing) bookmarkResolution_.reset();
    return std::nullopt;
  }
  // A folder found under a path that is not UTF-8 cannot be opened: to the user it is still missing.
  if (auto moved = movedFolder(kMissingFolderSearchSpacing); moved && isValidUtf8(*moved)) return std::nullopt;
  return savedFolder_;
}

std::optional<std::string> Store::resolveSavedBookmark(double notFoundKeptFor) const {
  const bool folderMissing = !savedFolder_ || !isFolder(*savedFolder_);
  const double now = uptime();
  const auto& kept = bookmarkResolution_;
  const bool current = kept && kept->bookmark == *savedBookmark_ && kept->folder == savedFolder_ &&
                       !(kept->folderWasMissing && !folderMissing) && !(kept->path && !isFolder(*kept->path)) &&
                       !(!kept->path && now - kept->resolvedAt >= notFoundKeptFor);
  if (!current) {
    auto resolved = resolveBookmark(*savedBookmark_);
    bookmarkResolution_ = BookmarkResolution{
        .bookmark = *savedBookmark_,
        .folder = savedFolder_,
        .folderWasMissing = folderMissing,
        .path = resolved ? std::optional<std::string>(standardizedPath(*resolved)) : std::nullopt,
        .resolvedAt = now,
    };
  }
  return bookmarkResolution_->path;
}

void Store::migrateKey(const std::string& folder) {
  assert(isMainThread());
  if (!ownsSupportFolder_ || !savedFolderKey_) return;
  // The key names a folder inside the support folder; a hand-edited settings file must not make it
  // name another place.
  if (!library::isShortHashText(*savedFolderKey_)) return;
  const std::string newKey = library::folderKey(folder);
  if (newKey == *savedFolderKey_) return;
  const std::string oldDirectory = joinPath(supportDir_, *savedFolderKey_);
  const std::string newDirectory = joinPath(supportDir_, newKey);
  struct stat st {};
  if (lstat(newDirectory.c_str(), &st) == 0 || lstat(oldDirectory.c_str(), &st) != 0) return;
  std::string reason;
  if (!moveWithoutReplacing(oldDirectory, newDirectory, &reason)) {
    logLine("Could not move saved decisions to the renamed folder: " + reason);
  }
}

bool Store::isFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace quorvel::store
