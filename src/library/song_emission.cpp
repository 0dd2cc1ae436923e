// How changes leave the library: coalesced song deliveries and progress reports on the main
// thread, the closing report of a scan, delayed and immediate saves of library.json, and the
// deletion of waveform files.
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "library/library.h"
#include "library/library_files.h"
#include "library/song_ids.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace quorvel::library {

using namespace quorvel::platform;

namespace {

constexpr double kSongsInterval = 0.5;
constexpr double kProgressInterval = 0.25;

}  // namespace

// Saves during analysis are spaced further apart as the library grows: each rewrites every song.
double Library::saveInterval(std::size_t songCount) {
  if (songCount < 2'000) return 5;
  if (songCount < 10'000) return 15;
  return 30;
}

void Library::queueSongLocked(SongList::Ref song, bool deliver) {
  // A song queued again keeps its first place and goes out in its latest form.
  auto [it, inserted] = pendingOrder_.try_emplace(song->id, pending_.size());
  if (inserted) pending_.push_back(std::move(song));
  else pending_[it->second] = std::move(song);
  if (deliver) scheduleSongsLocked();
}

void Library::scheduleSongsLocked() {
  if (songsScheduled_ || pending_.empty()) return;
  songsScheduled_ = true;
  const std::int64_t token = ++songsToken_;
  const double delay = std::max(lastSongs_ + kSongsInterval - now_(), 0.0);
  std::weak_ptr<Library> weak = weak_from_this();
  mainQueue::after(delay, [weak, token] {
    if (auto self = weak.lock()) self->flushSongs(token);
  });
}

void Library::flushSongs(std::optional<std::int64_t> token) {
  std::vector<SongList::Ref> batch;
  std::unordered_map<std::string, std::size_t> order;
  {
    std::lock_guard guard(lock_);
    if (token && *token != songsToken_) return;
    ++songsToken_;
    songsScheduled_ = false;
    lastSongs_ = now_();
    batch.swap(pending_);
    order.swap(pendingOrder_);
  }
  // An open delivers a whole library at once: freeing an id for each of its songs would hold the
  // main thread for milliseconds.
  if (order.size() > 1'000) {
    globalQueue::async([order = std::make_shared<decltype(order)>(std::move(order))] {});
  }
  if (!batch.empty() && onSongs) onSongs(SongList(std::move(batch)));
}

void Library::dropPendingLocked(const std::unordered_set<std::string>& ids) {
  std::erase_if(pending_, [&](const SongList::Ref& song) { return ids.count(song->id) > 0; });
  pendingOrder_.clear();
  for (std::size_t i = 0; i < pending_.size(); ++i) pendingOrder_.emplace(pending_[i]->id, i);
}

void Library::noteProgressLocked() {
  if (progressScheduled_) return;
  progressScheduled_ = true;
  const std::int64_t token = ++progressToken_;
  const double delay = std::max(lastProgress_ + kProgressInterval - now_(), 0.0);
  std::weak_ptr<Library> weak = weak_from_this();
  mainQueue::after(delay, [weak, token] {
    auto self = weak.lock();
    if (!self) return;
    std::optional<ScanProgress> report;
    {
      std::lock_guard guard(self->lock_);
      if (self->progressToken_ != token) return;
      self->progressScheduled_ = false;
      self->lastProgress_ = self->now_();
      // Once a scan is done only its closing report speaks.
      if (self->phase_ != "done") report = self->progressLocked();
    }
    if (report && self->onProgress) self->onProgress(*report);
  });
}

void Library::finishLocked(std::int64_t g) {
  phase_ = "done";
  order_.clear();
  cursor_ = 0;
  if (dirty_) saveSnapshotLocked();
  const double delay = pending_.empty() ? 0.0 : std::max(lastSongs_ + kSongsInterval - now_(), 0.0);
  onMain(g, delay, [this] {
    flushSongs(std::nullopt);
    {
      std::lock_guard guard(lock_);
      ++progressToken_;  // a coalesced report still scheduled now sends nothing
      progressScheduled_ = false;
      lastProgress_ = now_();
    }
    if (onProgress) {
      ScanProgress report = progress();
      onProgress(report);
    }
  });
}

void Library::scheduleSaveLocked() {
  if (saveScheduled_) return;
  saveScheduled_ = true;
  const double delay = std::max(lastSave_ + saveInterval(songs_.size()) - now_(), 0.0);
  std::weak_ptr<Library> weak = weak_from_this();
  globalQueue::after(delay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard guard(self->lock_);
    self->saveScheduled_ = false;
    if (self->dirty_) self->saveSnapshotLocked();
  });
}

void Library::saveSnapshotLocked() {
  // A list loaded only in part would replace a whole file: the file stays as it is and dirty_ stays
  // set for the scan's own save. What made the list dirty meanwhile (a failed analysis to retry, a
  // song moved to the Trash) the next scan finds again from the file and the folder.
  if (!cacheDir_ || cacheUnread_) return;
  dirty_ = false;
  lastSave_ = now_();
  ioQueue_->async([list = allSongsLocked(), dir = *cacheDir_] { write(list, dir); });
}

void Library::write(const SongList& songs, const std::string& folder) {
  const SongList sorted = sortedByRel(songs);
  // One song's JSON value at a time: the value of a whole large library would take many times the
  // text's size.
  std::string text = "[";
  try {
    for (const Song& song : sorted) {
      if (text.size() > 1) text += ',';
      text += song.encode().dump();
    }
  } catch (const nlohmann::json::exception&) {
    return;  // not encodable: the previous file stays
  }
  text += ']';
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  writeFileAtomically(joinPath(folder, kLibraryFileName), text, Durability::Consistent);
}

void Library::deleteWaves(const std::vector<std::string>& ids, const std::string& folder) {
  const std::string waves = joinPath(folder, kWavesFolderName);
  for (const auto& id : ids) {
    if (!isShortHashText(id)) continue;
    unlink(joinPath(waves, waveFileName(id)).c_str());
  }
}

}  // namespace quorvel::library
