// The Library component: creation and teardown, folder switching, generations, and the public reads.
#include "library/library.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "library/library_files.h"
#include "library/song_ids.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/volume.h"

namespace quorvel::library {

using namespace quorvel::platform;

namespace {

// Set on an analysis worker thread for the library whose pool owns it (pool threads serve one pool).
thread_local const Library* analysisThreadOwner = nullptr;

}  // namespace

// ---- shared file helpers ----

bool isReadableFolder(const std::string& path) {
  struct stat st {};
  // Listing a folder needs read permission and reaching the files in it needs search permission,
  // so a folder with just one of the two counts as unreadable.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(path.c_str(), R_OK | X_OK) == 0;
}

// The path is resolved first, so a symbolic link is judged by the folder it leads to. No value
// means the folder is absent for the library's purposes, even if something exists at the path.
std::optional<FolderPlace> presentFolder(const std::string& path, const std::string& foundOn) {
  auto resolved = realPath(path);
  if (!resolved || !isReadableFolder(*resolved)) return std::nullopt;
  FolderPlace place{*resolved, mountPointOf(*resolved).value_or("")};
  // When a volume goes away, its mount directory can stay behind as a plain folder on the parent
  // volume. With foundOn "/Volumes/Music" and a mount point that is now "/", the folder counts as
  // absent instead of as an emptied library. An empty mount point on either side turns this test
  // off.
  const bool beneath = !foundOn.empty() && !place.mountPoint.empty() && place.mountPoint != foundOn &&
                       isUnderMountPoint(foundOn, place.mountPoint);
  if (beneath) return std::nullopt;
  return place;
}

namespace {
constexpr std::string_view kWaveFileSuffix = ".bin";
}  // namespace

std::string waveFileName(std::string_view id) { return std::string(id).append(kWaveFileSuffix); }

// The reverse of waveFileName: other names in the folder give no value. The result is a view into
// the name passed in, so it must not outlive that string.
std::optional<std::string_view> waveFileId(std::string_view name) {
  if (!name.ends_with(kWaveFileSuffix)) return std::nullopt;
  name.remove_suffix(kWaveFileSuffix.size());
  if (!isShortHashText(name)) return std::nullopt;
  return name;
}

SongList sortedByRel(const SongList& songs) {
  // Code point order is the byte order of UTF-8, so one NFC key per song makes the sort cheap; most
  // paths are ASCII, which NFC leaves as they are, and only the others need a normalised copy.
  std::vector<std::string> normalised;
  std::vector<std::string_view> keys(songs.size());
  std::vector<std::size_t> order(songs.size());
  for (std::size_t i = 0; i < songs.size(); ++i) {
    order[i] = i;
    if (!isAscii(songs[i].rel)) normalised.push_back(nfc(songs[i].rel));
  }
  // The views are taken in a second pass because a growing vector may move its strings and leave
  // earlier views dangling. Here n follows the order of the pushes above: for "b", "é", "a" the
  // one normalised copy belongs to index 1.
  for (std::size_t i = 0, n = 0; i < songs.size(); ++i) {
    keys[i] = isAscii(songs[i].rel) ? std::string_view(songs[i].rel) : std::string_view(normalised[n++]);
  }
  // Indices are sorted, not songs, and songs with equal keys keep their incoming order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<SongList::Ref> out;
  out.reserve(songs.size());
  for (std::size_t i : order) out.push_back(songs.refs()[i]);
  return SongList(std::move(out));
}

// ---- creation and teardown ----

Library::Library(PrivateTag, std::string supportDir)
    : supportDir_(std::move(supportDir)),
      scanQueue_(std::make_unique<SerialQueue>("quorvel.library.scan")),
      ioQueue_(std::make_unique<SerialQueue>("quorvel.library.io")),
      maxWorkers_(std::max(2, activeProcessorCount() - 2)),
      analyze_(&analysis::Analyzer::analyze),
      now_(&uptime) {
  // The pool is built in the body, when maxWorkers_ is already set whatever order the members are
  // declared in. Eight active processors give 6 workers, three give the minimum of 2.
  analysisQueue_ = std::make_unique<WorkerPool>("quorvel.library.analysis", maxWorkers_);
}

std::shared_ptr<Library> Library::create(std::string supportDir) {
  auto library = std::make_shared<Library>(PrivateTag{}, std::move(supportDir));
  std::weak_ptr<Library> weak = library;
  // The observer is added here and not in the constructor, where no weak pointer to the library
  // exists yet. It holds a weak pointer so that it does not keep the library alive.
  library->terminateObserver_ = addWillTerminateObserver([weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard guard(self->lock_);
      if (self->dirty_) self->saveSnapshotLocked();
    }
    // The wait happens after lock_ is released, since a queued task that needed the lock could
    // otherwise never finish.
    self->ioQueue_->sync([] {});  // every queued cache write and deletion has finished
  });
  return library;
}

Library::~Library() {
  if (terminateObserver_) removeWillTerminateObserver(*terminateObserver_);
  // The last owner can be a task on one of the library's own threads, and a queue cannot wait for
  // itself: then the queues are let go on a thread of their own once that task has returned.
  if (scanQueue_->isCurrent() || ioQueue_->isCurrent() || analysisThreadOwner == this) {
    // The thread is detached because joining it would make this thread wait for the end of its own
    // task. The moved-from members are empty, so destroying them afterwards waits for nothing.
    std::thread([scan = std::move(scanQueue_), io = std::move(ioQueue_), pool = std::move(analysisQueue_)]() mutable {
      pool.reset();
      scan.reset();
      io.reset();
    }).detach();
  }
}

// ---- generations ----

std::int64_t Library::startLocked() {
  // Work started under an older number finds that gen_ differs and drops its results. The songs
  // themselves stay, so a rescan can compare files with them.
  ++gen_;
  phase_ = "scanning";
  order_.clear();
  priority_.clear();
  inFlight_.clear();
  deferredLong_.clear();
  pending_.clear();
  pendingOrder_.clear();
  cursor_ = 0;
  longInFlight_ = 0;
  workers_ = 0;
  noteProgressLocked();
  return gen_;
}

// Raising the version also stops a snapshot() that is sorting right now from caching its outdated
// list.
void Library::changedSongsLocked() {
  ++version_;
  sortedCache_.reset();
}

void Library::replaceSongLocked(SongList::Ref& slot, Song song) {
  replaceSongLocked(slot, std::make_shared<const Song>(std::move(song)));
}

// Songs are swapped, never edited in place, so lists already handed out keep the old version.
void Library::replaceSongLocked(SongList::Ref& slot, SongList::Ref song) {
  putSongLocked(slot, std::move(song));
  changedSongsLocked();
}

// Keeps analyzedCount_ in step with the map: replacing an analysed song with an unanalysed one
// adds 0 - 1. Either side may be null, as for a slot just made by ingest. The version is left to
// the caller.
void Library::putSongLocked(SongList::Ref& slot, SongList::Ref song) {
  analyzedCount_ += (song && song->analyzed ? 1 : 0) - (slot && slot->analyzed ? 1 : 0);
  slot = std::move(song);
}

bool Library::eraseSongLocked(const std::string& id) {
  const auto found = songs_.find(id);
  if (found == songs_.end()) return false;
  // Emptying the slot first takes an analysed song out of the count. Callers must call
  // changedSongsLocked themselves, which lets remove() do it once for a whole list.
  putSongLocked(found->second, nullptr);
  songs_.erase(found);
  return true;
}

SongList Library::allSongsLocked() const {
  std::vector<SongList::Ref> list;
  list.reserve(songs_.size());
  for (const auto& [id, song] : songs_) list.push_back(song);
  return SongList(std::move(list));
}

// Runs body on the main queue unless the library is gone or a newer generation has begun. The
// shared pointer taken inside lives until body returns, which is why callers may capture a bare
// this.
void Library::onMain(std::int64_t g, double after, std::function<void()> body) {
  std::weak_ptr<Library> weak = weak_from_this();
  mainQueue::after(after, [weak, g, body = std::move(body)] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard guard(self->lock_);
      if (self->gen_ != g) return;
    }
    // Called without the lock, because bodies such as the one in remove() call progress(), which
    // takes it.
    body();
  });
}

void Library::open(const std::string& folder, std::function<bool(const std::string&)> answered) {
  const std::string standardized = standardizedPath(folder);
  std::int64_t g;
  {
    std::lock_guard guard(lock_);
    answered_ = std::move(answered);
    // Opening the folder that is already open keeps its songs and merely starts a new generation.
    if (root_ == standardized) {
      g = startLocked();
    } else {
      if (dirty_) saveSnapshotLocked();  // the previous folder's songs go into its own cache
      songs_.clear();
      // clear() bypasses putSongLocked, so the count has to be reset by hand.
      analyzedCount_ = 0;
      changedSongsLocked();
      root_ = standardized;
      cacheDir_ = joinPath(supportDir_, folderKey(standardized));
      dirty_ = false;
      cacheUnread_ = false;
      skipped_ = 0;
      skippedPaths_.clear();
      rootMissing_ = false;
      // An empty mount point makes presentFolder skip its volume test until the new folder has
      // been found once.
      rootMount_.clear();
      g = startLocked();
    }
  }
  scanQueue_->async([self = shared_from_this(), g] { self->runScan(g, true); });
}

void Library::rescan() {
  std::int64_t g;
  {
    std::lock_guard guard(lock_);
    if (!root_) return;
    g = startLocked();
  }
  scanQueue_->async([self = shared_from_this(), g] { self->runScan(g, false); });
}

// ---- reads ----

ScanProgress Library::progressLocked() const {
  return ScanProgress{.phase = phase_,
                      .found = static_cast<std::int64_t>(songs_.size()),
                      .analyzed = analyzedCount_,
                      .total = static_cast<std::int64_t>(songs_.size()),
                      .skipped = skipped_,
                      .skippedPaths = skippedPaths_,
                      .folderMissing = rootMissing_};
}

ScanProgress Library::progress() {
  std::lock_guard guard(lock_);
  return progressLocked();
}

SongsExtent Library::extent() {
  std::lock_guard guard(lock_);
  SongsExtent extent{.songs = songs_.size()};
  for (const auto& [id, song] : songs_) {
    extent.bytes += song->size;
    extent.newest = std::max(extent.newest, song->mtime);
  }
  return extent;
}

double Library::lastWalkSeconds() {
  std::lock_guard guard(lock_);
  return lastWalkSeconds_;
}

bool Library::folderMissing() {
  std::lock_guard guard(lock_);
  return rootMissing_;
}

LibrarySnapshot Library::snapshot() {
  SongList list;
  std::int64_t v;
  {
    std::lock_guard guard(lock_);
    // The cached list is shared between callers until the next change.
    if (sortedVersion_ == version_ && sortedCache_) return {version_, sortedCache_};
    list = allSongsLocked();
    v = version_;
  }
  // Sorting runs without the lock, so songs may change meanwhile. If version 7 was copied and 8 is
  // current afterwards, the caller still gets 7 with its matching list, but nothing is cached and
  // the next call sorts again.
  auto sorted = std::make_shared<const SongList>(sortedByRel(list));
  {
    std::lock_guard guard(lock_);
    if (version_ == v) {
      sortedCache_ = sorted;
      sortedVersion_ = v;
    }
  }
  return {v, sorted};
}

bool Library::folderReachable() {
  std::optional<std::string> tested;
  std::string foundOn;
  {
    std::lock_guard guard(lock_);
    tested = root_;
    foundOn = rootMount_;
  }
  if (!tested) return false;
  // The file system is asked without holding the lock, as a slow volume would otherwise block
  // every other read.
  const auto place = presentFolder(*tested, foundOn);
  const bool reachable = place.has_value();
  bool flipped = false;
  std::int64_t g;
  {
    std::lock_guard guard(lock_);
    // The flag is wrong exactly when missing and reachable are equal. The root is compared again
    // because open() may have switched folders during the test.
    if (root_ == tested && rootMissing_ == reachable) {
      rootMissing_ = !reachable;
      flipped = true;
    }
    // While the folder is absent the last known mount point is kept, since the next test needs it
    // for comparison.
    if (root_ == tested && place) rootMount_ = place->mountPoint;
    g = gen_;
  }
  if (flipped) {
    onMain(g, 0, [this] {
      ScanProgress report = progress();
      if (onProgress) onProgress(report);
    });
  }
  return reachable;
}

bool Library::contains(const std::string& id) {
  std::lock_guard guard(lock_);
  return songs_.count(id) != 0;
}

std::optional<Song> Library::song(const std::string& id) {
  std::lock_guard guard(lock_);
  auto it = songs_.find(id);
  if (it == songs_.end()) return std::nullopt;
  return *it->second;
}

std::optional<std::string> Library::url(const std::string& id) {
  std::lock_guard guard(lock_);
  if (!root_) return std::nullopt;
  auto it = songs_.find(id);
  if (it == songs_.end()) return std::nullopt;
  return joinPath(*root_, it->second->rel);
}

std::optional<std::string> Library::waveFile(const std::string& id) {
  // Uses the same test as waveFileId, so a path is built just for ids that can be read back from a
  // file name. Whether the file exists is not checked.
  if (!isShortHashText(id)) return std::nullopt;
  std::lock_guard guard(lock_);
  if (!cacheDir_) return std::nullopt;
  return joinPath(joinPath(*cacheDir_, kWavesFolderName), waveFileName(id));
}

std::optional<std::vector<std::uint8_t>> Library::wave(const std::string& id) {
  auto file = waveFile(id);
  if (!file) return std::nullopt;
  std::string contents;
  // A file of any other length, such as a truncated one, counts as no waveform.
  if (!readWholeFile(*file, contents) || contents.size() != kWaveBytes) return std::nullopt;
  return std::vector<std::uint8_t>(contents.begin(), contents.end());
}

void Library::prioritize(std::vector<std::string> ids) {
  std::lock_guard guard(lock_);
  // The new list replaces the earlier one entirely, and startLocked empties it.
  priority_.assign(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
}

void Library::remove(const std::vector<std::string>& ids) {
  std::vector<std::string> removed;
  std::optional<std::string> cacheDir;
  std::int64_t g;
  {
    std::lock_guard guard(lock_);
    for (const auto& id : ids) {
      // Unknown ids and repeats are passed over, so removed holds each erased id once.
      if (!eraseSongLocked(id)) continue;
      removed.push_back(id);
    }
    if (!removed.empty()) {
      changedSongsLocked();
      dropPendingLocked({removed.begin(), removed.end()});
      dirty_ = true;
      saveSnapshotLocked();
    }
    // Copied under the lock, because open() could point cacheDir_ at another folder before the
    // deletion is queued.
    cacheDir = cacheDir_;
    g = gen_;
  }
  if (removed.empty()) return;
  // Queued after the snapshot write, so library.json never names a song whose waveform is gone
  // (unless the file is still being loaded and keeps its songs: the next walk finds them gone).
  if (cacheDir) ioQueue_->async([removed, dir = *cacheDir] { deleteWaves(removed, dir); });
  onMain(g, 0, [this, removed] {
    if (onRemoved) onRemoved(removed);
    ScanProgress report = progress();
    if (onProgress) onProgress(report);
  });
}

// ---- analysis pool ----

void Library::startWorkersLocked(std::int64_t g, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    // Counted when queued, not when started, so tasks still waiting for a thread are included.
    ++workers_;
    analysisQueue_->add([self = shared_from_this(), g] {
      // Set before the task lets go of its reference, which may be the last one; the destructor
      // then recognises its own pool's thread.
      analysisThreadOwner = self.get();
      self->work(g);
    });
  }
}

}  // namespace quorvel::library
