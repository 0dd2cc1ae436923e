// The folder scan: cache load, waveform survey, the walk (with symbolic-linked folders as extra
// roots), intake in batches, gone songs, orphan waveforms, and the start of analysis.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unordered_map>

#include "library/library.h"
#include "library/library_files.h"
#include "library/song_ids.h"
#include "platform/atomic_file.h"
#include "platform/dispatch.h"
#include "platform/handles.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace quorvel::library {

using namespace quorvel::platform;

const std::unordered_set<std::string>& Library::extensions() {
  // Never destroyed: a scan thread may still walk while the process exits.
  static const auto& extensions = *new std::unordered_set<std::string>{"mp3",  "m4a",  "aac",  "mp4", "wav", "aif",
                                                                       "aiff", "aifc", "flac", "caf", "alac"};
  return extensions;
}

namespace {

constexpr std::size_t kMaxRoots = 64;
constexpr std::size_t kGenerationCheckEvery = 256;
constexpr std::size_t kSkippedPathsShown = 5;
// Songs of the cache that go out before the rest of it is decoded: about what one page event holds.
constexpr std::size_t kFirstCachedPart = 500;
constexpr std::size_t kCachedSongsPerHold = 4'096;

double modificationTime(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::string lowerExtension(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// An open folder and the names in it, hidden ones (leading ".") left out, in byte order so walks
// repeat themselves. The folder stays open so its items can be examined without path lookups.
struct FolderListing {
  std::unique_ptr<DIR, DirDeleter> dir;
  std::vector<std::string> names;
  int fd() const { return dirfd(dir.get()); }
};

std::optional<FolderListing> listFolder(const std::string& path) {
  if (access(path.c_str(), R_OK | X_OK) != 0) return std::nullopt;
  FolderListing listing;
  listing.dir.reset(opendir(path.c_str()));
  if (!listing.dir) return std::nullopt;
  while (dirent* entry = readdir(listing.dir.get())) {
    if (entry->d_name[0] == '.') continue;
    listing.names.emplace_back(entry->d_name);
  }
  std::sort(listing.names.begin(), listing.names.end());
  return listing;
}

// Sizes of the entries of the waves folder, by file name (0 when a size cannot be read). A library
// holds one waveform per song, so the sizes are read in parallel, relative to the open folder.
std::unordered_map<std::string, std::int64_t> surveyWaves(const std::string& wavesDir) {
  constexpr std::size_t kChunk = 256;
  std::unordered_map<std::string, std::int64_t> sizes;
  std::unique_ptr<DIR, DirDeleter> dir(opendir(wavesDir.c_str()));
  if (!dir) return sizes;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  std::vector<std::int64_t> found(names.size(), 0);
  const int fd = dirfd(dir.get());
  concurrentPerform((names.size() + kChunk - 1) / kChunk, [&](std::size_t chunk) {
    for (std::size_t i = chunk * kChunk; i < std::min(names.size(), (chunk + 1) * kChunk); ++i) {
      struct stat st {};
      if (fstatat(fd, names[i].c_str(), &st, 0) == 0) found[i] = static_cast<std::int64_t>(st.st_size);
    }
  });
  sizes.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) sizes.emplace(std::move(names[i]), found[i]);
  return sizes;
}

bool isFolderOrLinkToOne(int folderFd, const std::string& name) {
  struct stat st {};
  return fstatat(folderFd, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Shown text for a name that is not UTF-8.
std::string printable(const std::string& bytes) { return encodeUtf8(decodeUtf8(bytes)); }

// The cached songs whose ids belong to their paths, in the order given.
std::vector<Song> belongingSongs(std::vector<Song> songs) {
  constexpr std::size_t kSongsPerTask = 1024;
  std::vector<char> belongs(songs.size());
  concurrentPerform((songs.size() + kSongsPerTask - 1) / kSongsPerTask, [&](std::size_t task) {
    for (std::size_t i = task * kSongsPerTask; i < std::min(songs.size(), (task + 1) * kSongsPerTask); ++i) {
      belongs[i] = songs[i].id == shortHash(songs[i].rel);
    }
  });
  std::vector<Song> kept;
  kept.reserve(songs.size());
  for (std::size_t i = 0; i < songs.size(); ++i) {
    if (belongs[i]) kept.push_back(std::move(songs[i]));
  }
  return kept;
}

// A folder the walk has yet to look into.
struct PendingFolder {
  std::string path;
  std::string rel;  // "" for a root that is the music folder itself
};

// One item of a folder as the file system shows it. Working this out needs no library state, so the
// items of many folders are examined at once; what they mean for the scan is decided in walk order.
struct Item {
  enum class Kind {
    Ignored,     // neither audio nor a folder
    Skipped,     // could not be read: counted
    Unresolved,  // a link that leads nowhere readable: counted, and its songs stay
    File,        // an audio file that passes the file rule
    Folder,
    LinkedFolder,
  };
  Kind kind = Kind::Ignored;
  std::string rel;
  std::string path;
  struct stat st {};   // for a link, its target's
  std::string target;  // a linked folder's resolved path
  std::string id;      // a file's song id
};

Item examine(int folderFd, const PendingFolder& folder, const std::string& name) {
  Item item;
  item.rel = folder.rel.empty() ? name : folder.rel + "/" + name;
  if (!isValidUtf8(name)) {
    // Such a name cannot become a song path or page text; it is worth counting only where a song or
    // a folder of songs was lost.
    if (Library::extensions().count(lowerExtension(name)) || isFolderOrLinkToOne(folderFd, name)) {
      item.kind = Item::Kind::Skipped;
      item.rel = printable(item.rel);
    }
    return item;
  }
  item.path = joinPath(folder.path, name);
  if (fstatat(folderFd, name.c_str(), &item.st, AT_SYMLINK_NOFOLLOW) != 0) {
    item.kind = Item::Kind::Skipped;
    return item;
  }
  if (S_ISLNK(item.st.st_mode)) {
    auto resolved = realPath(item.path);
    if (!resolved || stat(resolved->c_str(), &item.st) != 0) {
      item.kind = Item::Kind::Unresolved;
      return item;
    }
    if (S_ISDIR(item.st.st_mode)) {
      item.kind = Item::Kind::LinkedFolder;
      item.target = std::move(*resolved);
      return item;
    }
  } else if (S_ISDIR(item.st.st_mode)) {
    item.kind = Item::Kind::Folder;
    return item;
  }
  // A link to a file is judged with its target's size and date but its own path.
  if (S_ISREG(item.st.st_mode) && Library::extensions().count(lowerExtension(name)) &&
      item.st.st_size >= Library::kMinimumFileSize) {
    item.kind = Item::Kind::File;
    item.id = shortHash(item.rel);
  }
  return item;
}

// Folders listed and their items examined, all at once.
struct ExaminedFolder {
  std::optional<FolderListing> listing;  // none when the folder could not be read
  std::vector<Item> items;
};

std::vector<ExaminedFolder> examineFolders(const std::vector<PendingFolder>& folders) {
  constexpr std::size_t kItemsPerTask = 128;
  std::vector<ExaminedFolder> examined(folders.size());
  concurrentPerform(folders.size(), [&](std::size_t i) {
    examined[i].listing = listFolder(folders[i].path);
    if (examined[i].listing) examined[i].items.resize(examined[i].listing->names.size());
  });
  // Big folders are split so their items are examined in parallel too.
  std::vector<std::pair<std::size_t, std::size_t>> tasks;  // (folder, first item)
  for (std::size_t f = 0; f < examined.size(); ++f) {
    for (std::size_t first = 0; first < examined[f].items.size(); first += kItemsPerTask) tasks.emplace_back(f, first);
  }
  concurrentPerform(tasks.size(), [&](std::size_t t) {
    auto [f, first] = tasks[t];
    ExaminedFolder& folder = examined[f];
    const std::size_t end = std::min(folder.items.size(), first + kItemsPerTask);
    for (std::size_t i = first; i < end; ++i) {
      folder.items[i] = examine(folder.listing->fd(), folders[f], folder.listing->names[i]);
    }
  });
  return examined;
}

}  // namespace

std::vector<SongList::Ref> Library::storeCachedLocked(std::vector<Song> songs,
                                                      std::unordered_set<std::string>* replaceable, bool emit,
                                                      bool deliver) {
  std::vector<SongList::Ref> stored;
  stored.reserve(songs.size());
  for (auto& song : songs) {
    // A song whose analysis failed is tried again on a fresh open.
    if (song.analyzed && !song.loud) {
      song.analyzed = false;
      dirty_ = true;
    }
    auto [it, inserted] = songs_.try_emplace(song.id);
    if (!inserted && !(replaceable && replaceable->erase(song.id))) continue;
    putSongLocked(it->second, std::make_shared<const Song>(std::move(song)));
    stored.push_back(it->second);
    if (emit) queueSongLocked(it->second, deliver);
  }
  if (!stored.empty()) changedSongsLocked();
  noteProgressLocked();
  return stored;
}

void Library::runScan(std::int64_t g, bool emitAll) {
  // 1. Start.
  const double started = now_();
  std::string root;
  std::string cacheDir;
  bool fresh;
  bool resumed;
  bool emitCached;
  std::function<bool(const std::string&)> answered;
  {
    std::lock_guard guard(lock_);
    if (gen_ != g || !root_ || !cacheDir_) return;
    root = *root_;
    cacheDir = *cacheDir_;
    // A load that an earlier scan of this folder left part way is taken up again: the songs it
    // stored stay, and the rest of the file is what it adds, not files to read as new. The page
    // has seen none of the rest, and maybe not all of the part stored (a new generation drops
    // undelivered songs), whatever kind of scan this is.
    resumed = cacheUnread_ && !songs_.empty();
    fresh = songs_.empty() || cacheUnread_;
    emitCached = emitAll || resumed;
    if (resumed) {
      const SongList sorted = sortedByRel(allSongsLocked());
      for (const SongList::Ref& song : sorted.refs()) queueSongLocked(song);
    }
    answered = answered_;
  }
  auto current = [&] {
    std::lock_guard guard(lock_);
    return gen_ == g;
  };

  // 2. Cache load, on a fresh open, in parts: the part that holds the first song without an answer
  // goes out first, before the rest of the file is decoded and before the waveforms are surveyed.
  std::optional<CacheFile> cache;
  if (fresh) cache = CacheFile::open(cacheDir);
  std::vector<SongList::Ref> storedFirst;  // what the first part stored, while the rest is unchecked
  std::vector<SongList::Ref> cached;       // every song this scan stored from the file
  std::size_t first = 0, firstEnd = 0;
  if (cache) {
    // Read until the first song without an answer and the songs after it are in, or the file ends.
    for (bool more = cache->readMore(); more; more = cache->readMore()) {
      while (answered && first < cache->size() && !cache->id(first).empty() &&
             answered(std::string(cache->id(first)))) {
        ++first;
      }
      if (cache->size() >= first + kFirstCachedPart || cache->ended()) break;
    }
    if (first >= cache->size()) first = 0;
    firstEnd = std::min(cache->size(), first + kFirstCachedPart);
    auto part = cache->songs(first, firstEnd);
    if (!part) {
      cache.reset();
    } else if (!part->empty()) {
      std::vector<Song> songs = belongingSongs(std::move(*part));
      // The file is in rel order as the library writes it; one written otherwise still goes out
      // in order within each part.
      std::stable_sort(songs.begin(), songs.end(),
                       [](const Song& a, const Song& b) { return plainTextLess(a.rel, b.rel); });
      std::lock_guard guard(lock_);
      if (gen_ != g) return;
      cacheUnread_ = true;
      storedFirst = storeCachedLocked(std::move(songs), nullptr, emitCached);
      cached = storedFirst;
    }
  }
  if (cacheHookForTesting_) cacheHookForTesting_();

  // 3. The rest of the cache and the waveform survey, side by side: they read different files.
  std::optional<std::vector<Song>> before, after;
  std::unordered_map<std::string, std::int64_t> waveSizes;
  const std::string wavesDir = joinPath(cacheDir, kWavesFolderName);
  concurrentPerform(cache ? 2 : 1, [&](std::size_t task) {
    if (task == 1) {
      // A folder opened meanwhile should not wait for the rest of a large file to be read and decoded.
      while (!cache->ended() && cache->readMore()) {
        if (!current()) return;
      }
      if (!cache->whole() || !current()) return;
      before = cache->songs(0, first);
      if (before) after = cache->songs(firstEnd, cache->size());
      return;
    }
    std::error_code ignored;
    std::filesystem::create_directories(wavesDir, ignored);
    waveSizes = surveyWaves(wavesDir);
  });
  const bool cacheWhole = cache && before && after;
  cache.reset();
  if (cacheWhole) {
    before = belongingSongs(std::move(*before));
    after = belongingSongs(std::move(*after));
  }
  if (fresh) releaseFreeMemory();  // what reading the cache file took
  // The rest is stored a few thousand songs per hold of the lock, so that the page's state and
  // progress are never held up for long. It goes out as one delivery once all of it is stored: a
  // first part delivered at once would hold the rest back by the spacing between deliveries. The
  // tables have room for all of it first: grown as they fill, each would be rebuilt whole under the
  // lock, over and over.
  if (cacheWhole) {
    {
      std::lock_guard guard(lock_);
      if (gen_ != g) return;
      const std::size_t rest = before->size() + after->size();
      cached.reserve(cached.size() + rest);
      songs_.reserve(songs_.size() + rest);
      if (emitCached) {
        pending_.reserve(pending_.size() + rest);
        pendingOrder_.reserve(pendingOrder_.size() + rest);
      }
    }
    // Of two entries with one id the first in the file wins, also over the first part's.
    std::unordered_set<std::string> replaceable;
    for (const SongList::Ref& song : storedFirst) replaceable.insert(song->id);
    for (auto* songs : {&*before, &*after}) {
      for (std::size_t from = 0; from < songs->size(); from += kCachedSongsPerHold) {
        const std::size_t to = std::min(songs->size(), from + kCachedSongsPerHold);
        std::vector<Song> chunk(std::make_move_iterator(songs->begin() + static_cast<std::ptrdiff_t>(from)),
                                std::make_move_iterator(songs->begin() + static_cast<std::ptrdiff_t>(to)));
        std::lock_guard guard(lock_);
        if (gen_ != g) return;
        auto stored = storeCachedLocked(std::move(chunk), songs == &*before ? &replaceable : nullptr, emitCached, false);
        cached.insert(cached.end(), std::make_move_iterator(stored.begin()), std::make_move_iterator(stored.end()));
      }
    }
    std::lock_guard guard(lock_);
    if (gen_ != g) return;
    scheduleSongsLocked();
  }
  // 4. Songs whose waveform is missing or damaged are marked for analysis. They are looked for
  // outside the lock, among the songs just read from the file when those are all there are, and
  // marked only where the song is still the one looked at.
  std::unordered_set<std::string> wholeWaves;
  wholeWaves.reserve(waveSizes.size());
  for (const auto& [name, size] : waveSizes) {
    auto id = waveFileId(name);
    if (id && size == static_cast<std::int64_t>(kWaveBytes)) wholeWaves.emplace(*id);
  }
  if (!fresh || resumed) {
    std::lock_guard guard(lock_);
    if (gen_ != g) return;
    cached = allSongsLocked().refs();
  }
  std::vector<SongList::Ref> waveless;
  for (const SongList::Ref& song : cached) {
    if (song->analyzed && song->loud && !wholeWaves.count(song->id)) waveless.push_back(song);
  }
  // A folder opened again sends every song again, in library order.
  const SongList resent = emitAll && !fresh ? sortedByRel(SongList(std::move(cached))) : SongList();
  cached = {};
  {
    std::lock_guard guard(lock_);
    if (gen_ != g) return;
    cacheUnread_ = false;  // loaded whole, or ignored whole
    if (!cacheWhole && !storedFirst.empty()) {
      // The file did not decode whole after all: it is ignored, and its first part goes again.
      std::vector<std::string> gone;
      for (const SongList::Ref& song : storedFirst) {
        if (eraseSongLocked(song->id)) gone.push_back(song->id);
      }
      dropPendingLocked({gone.begin(), gone.end()});
      changedSongsLocked();
      onMain(g, 0, [this, gone] {
        if (onRemoved) onRemoved(gone);
      });
    }

    for (const SongList::Ref& song : waveless) {
      const auto it = songs_.find(song->id);
      if (it == songs_.end() || it->second != song) continue;
      Song changed = *song;
      changed.analyzed = false;
      replaceSongLocked(it->second, std::move(changed));
      if (emitCached && fresh) queueSongLocked(it->second);
      dirty_ = true;
    }
    if (!resent.empty()) {
      pending_.reserve(pending_.size() + resent.size());
      pendingOrder_.reserve(pendingOrder_.size() + resent.size());
      for (const SongList::Ref& song : resent.refs()) {
        const auto it = songs_.find(song->id);
        if (it != songs_.end()) queueSongLocked(it->second);
      }
    }
    noteProgressLocked();
  }

  // 5. Folder check.
  std::string foundOn;
  {
    std::lock_guard guard(lock_);
    foundOn = rootMount_;
  }
  const auto place = presentFolder(root, foundOn);
  {
    std::lock_guard guard(lock_);
    if (gen_ != g) return;
    if (!place) {
      rootMissing_ = true;
      finishLocked(g);
      return;
    }
    rootMount_ = place->mountPoint;
  }
  const std::string& realRoot = place->real;

  // 6. Walk. Folders are taken a few dozen at a time from the top of the walk's stack and examined
  // in parallel; their items are then judged one by one in order, so the outcome does not depend on
  // which thread looked first.
  constexpr std::size_t kFoldersAtOnce = 64;
  struct Root {
    std::string path;
    std::string prefix;  // "" or a link's rel followed by "/"
  };
  std::vector<Root> roots{{realRoot, ""}};
  std::vector<std::string> visited{realRoot};
  std::unordered_set<std::string> seen;
  std::vector<std::string> found;
  {
    std::lock_guard guard(lock_);
    seen.reserve(songs_.size());
    found.reserve(songs_.size());
  }
  std::vector<Candidate> batch;
  std::vector<std::string> protectedPrefixes;
  std::vector<std::string> skippedList;
  bool rootError = false;
  std::size_t itemCount = 0;

  // A folder the walk could not look into: its songs stay, and it counts as skipped.
  auto folderFailed = [&](const std::string& rel) {
    if (rel.empty()) {
      rootError = true;
    } else {
      protectedPrefixes.push_back(rel + "/");
      skippedList.push_back(rel);
    }
  };

  auto judge = [&](Item& item, std::vector<PendingFolder>& subfolders) {
    switch (item.kind) {
      case Item::Kind::Ignored:
        break;
      case Item::Kind::Skipped:
        skippedList.push_back(std::move(item.rel));
        break;
      case Item::Kind::Unresolved:
        protectedPrefixes.push_back(item.rel + "/");
        skippedList.push_back(std::move(item.rel));
        break;
      case Item::Kind::Folder:
        subfolders.push_back({std::move(item.path), std::move(item.rel)});
        break;
      case Item::Kind::LinkedFolder: {
        const std::string& target = item.target;
        bool refused = target == "/" || roots.size() >= kMaxRoots;
        for (const auto& v : visited) {
          if (refused) break;
          refused = target == v || startsWith(target, v + "/") || startsWith(v, target + "/");
        }
        if (!refused) {
          roots.push_back({target, item.rel + "/"});
          visited.push_back(target);
        }
        break;
      }
      case Item::Kind::File: {
        if (!seen.insert(item.id).second) break;
        found.push_back(item.id);
        // st is what stat of the path gives (lstat of a plain file, stat of a link's target), so
        // the identity needs no further call.
        batch.push_back(Candidate{.id = std::move(item.id),
                                  .rel = std::move(item.rel),
                                  .url = std::move(item.path),
                                  .size = item.st.st_size,
                                  .mtime = modificationTime(item.st),
                                  .dev = static_cast<std::int64_t>(item.st.st_dev),
                                  .ino = static_cast<std::uint64_t>(item.st.st_ino)});
        break;
      }
    }
  };

  for (std::size_t r = 0; r < roots.size(); ++r) {
    const Root current = roots[r];  // a copy: roots grows while this one is walked
    std::vector<PendingFolder> stack{
        {current.path, current.prefix.empty() ? "" : current.prefix.substr(0, current.prefix.size() - 1)}};
    while (!stack.empty()) {
      std::vector<PendingFolder> wave;
      while (!stack.empty() && wave.size() < kFoldersAtOnce) {
        wave.push_back(std::move(stack.back()));
        stack.pop_back();
      }
      std::vector<ExaminedFolder> examined = examineFolders(wave);
      std::vector<PendingFolder> subfolders;
      for (std::size_t f = 0; f < wave.size(); ++f) {
        if (!examined[f].listing) {
          folderFailed(wave[f].rel);
          continue;
        }
        for (Item& item : examined[f].items) {
          if (++itemCount % kGenerationCheckEvery == 0) {
            std::lock_guard guard(lock_);
            if (gen_ != g) return;
          }
          judge(item, subfolders);
          if (batch.size() >= kBatchSize) {
            if (!ingest(batch, g)) return;
            batch.clear();
          }
        }
      }
      // Reversed, so the stack hands the subfolders out in the order they were found.
      for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) stack.push_back(std::move(*it));
    }
  }

  // 8. The rest.
  if (!ingest(batch, g)) return;
  batch.clear();

  // 9. Final folder check: the same folder, on the same mount, as at the start of the walk.
  const auto finalPlace = presentFolder(root, place->mountPoint);
  const bool good = !rootError && finalPlace && finalPlace->real == realRoot;

  // 10. Close the walk. What it finds is worked out outside the lock: over a large library that
  // takes long enough to hold up whatever the main thread asks of the library meanwhile (a song to
  // play, an answer). Every file found is a song by now, so when there are as many songs as files
  // found none has gone, and the waveform files without a song are those of no file found; when
  // every song is analysed, none is to be analysed. Otherwise the songs are looked through as they
  // are now. Until the scan closes nothing but a removal changes them, and a removal only makes part
  // of what is found here moot.
  SongList now;
  bool noneGone = false, allAnalysed = false;
  {
    std::lock_guard guard(lock_);
    if (gen_ != g) return;
    noneGone = songs_.size() == seen.size();
    allAnalysed = analyzedCount_ == static_cast<std::int64_t>(songs_.size());
    if (good && !(noneGone && allAnalysed)) now = allSongsLocked();
  }
  std::vector<std::string> gone;
  std::vector<std::string> orphans;
  std::vector<std::string> order;  // the songs to analyse, in walk order
  if (good) {
    std::unordered_set<std::string_view> kept, unanalysed;
    kept.reserve(noneGone ? 0 : now.size());
    for (const Song& song : now) {
      if (!noneGone) {
        const bool isProtected = std::any_of(protectedPrefixes.begin(), protectedPrefixes.end(),
                                             [&](const std::string& prefix) { return startsWith(song.rel, prefix); });
        if (!seen.count(song.id) && !isProtected) {
          gone.push_back(song.id);
          continue;
        }
        kept.insert(song.id);
      }
      if (!song.analyzed) unanalysed.insert(song.id);
    }
    for (const auto& [name, size] : waveSizes) {
      auto id = waveFileId(name);
      if (id && (noneGone ? !seen.count(std::string(*id)) : !kept.count(*id))) orphans.emplace_back(*id);
    }
    if (!allAnalysed) {
      for (const auto& id : found) {
        if (unanalysed.count(id)) order.push_back(id);
      }
    }
  }

  std::lock_guard guard(lock_);
  if (gen_ != g) return;
  lastWalkSeconds_ = now_() - started;
  rootMissing_ = !good;
  if (!good) {
    finishLocked(g);
    return;
  }
  std::vector<std::string> shown = skippedList;
  std::sort(shown.begin(), shown.end(), plainTextLess);
  if (shown.size() > kSkippedPathsShown) shown.resize(kSkippedPathsShown);
  skipped_ = static_cast<std::int64_t>(skippedList.size());
  skippedPaths_ = std::move(shown);

  std::erase_if(gone, [&](const std::string& id) { return !eraseSongLocked(id); });
  if (!gone.empty()) {
    dropPendingLocked({gone.begin(), gone.end()});
    changedSongsLocked();
    dirty_ = true;
    onMain(g, 0, [this, gone] {
      if (onRemoved) onRemoved(gone);
    });
  }
  if (!orphans.empty()) ioQueue_->async([orphans, dir = cacheDir] { deleteWaves(orphans, dir); });

  order_ = std::move(order);  // a song removed meanwhile is passed over when its turn comes
  cursor_ = 0;
  if (dirty_) saveSnapshotLocked();
  if (order_.empty()) {
    finishLocked(g);
  } else {
    phase_ = "analyzing";
    noteProgressLocked();
    startWorkersLocked(g, std::min(order_.size(), static_cast<std::size_t>(maxWorkers_)));
  }
}

}  // namespace quorvel::library
