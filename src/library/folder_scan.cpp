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
#include "platform/paths.h"
#include "platform/text.h"

namespace quorvel::library {

using namespace quorvel::platform;

const std::unordered_set<std::string> Library::extensions = {"mp3", "m4a", "aac", "mp4",  "wav", "aif",
                                                             "aiff", "aifc", "flac", "caf", "alac"};

namespace {

constexpr std::size_t kMaxRoots = 64;
constexpr std::size_t kGenerationCheckEvery = 256;
constexpr std::size_t kSkippedPathsShown = 5;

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

}  // namespace

void Library::runScan(std::int64_t g, bool emitAll) {
  // 1. Start.
  std::string root;
  std::string cacheDir;
  bool fresh;
  {
    std::lock_guard guard(lock_);
    if (gen_ != g || !root_ || !cacheDir_) return;
    root = *root_;
    cacheDir = *cacheDir_;
    fresh = songs_.empty();
  }

  // 2. Cache load: the whole array must decode, or the file counts as absent.
  if (fresh) {
    std::string text;
    std::vector<Song> loaded;
    bool usable = false;
    if (readWholeFile(joinPath(cacheDir, "library.json"), text)) {
      if (auto decoded = Song::decodeList(text)) {
        loaded = std::move(*decoded);
        usable = true;
      }
    }
    if (usable) {
      std::lock_guard guard(lock_);
      if (gen_ == g && !loaded.empty()) {
        for (auto& song : loaded) {
          if (songs_.count(song.id) || song.id != shortHash(song.rel)) continue;
          std::string id = song.id;
          songs_.emplace(std::move(id), std::move(song));
        }
        changedSongsLocked();
      }
    }
  }

  // 3. Waveform survey.
  const std::string wavesDir = joinPath(cacheDir, "waves");
  {
    std::error_code ignored;
    std::filesystem::create_directories(wavesDir, ignored);
  }
  const auto waveSizes = surveyWaves(wavesDir);

  // 4. Songs whose waveform is missing or damaged (and, on a fresh open, failed ones) are analysed
  // again.
  {
    std::lock_guard guard(lock_);
    if (gen_ != g) return;
    bool marked = false;
    for (auto& [id, song] : songs_) {
      if (!song.analyzed) continue;
      bool again;
      if (!song.loud) {
        again = fresh;
      } else {
        auto wave = waveSizes.find(id + ".bin");
        again = wave == waveSizes.end() || wave->second != static_cast<std::int64_t>(kWaveBytes);
      }
      if (again) {
        song.analyzed = false;
        dirty_ = true;
        marked = true;
      }
    }
    if (marked) changedSongsLocked();
    if (emitAll) {
      std::vector<Song> all;
      all.reserve(songs_.size());
      for (const auto& [id, song] : songs_) all.push_back(song);
      for (const Song& song : sortedByRel(std::move(all))) queueSongLocked(song);
    }
    noteProgressLocked();
  }

  // 5. Folder check.
  const auto realRoot = presentFolder(root);
  if (!realRoot) {
    std::lock_guard guard(lock_);
    if (gen_ == g) {
      rootMissing_ = true;
      finishLocked(g);
    }
    return;
  }

  // 6. Walk.
  struct Root {
    std::string path;
    std::string prefix;  // "" or a link's rel followed by "/"
  };
  std::vector<Root> roots{{*realRoot, ""}};
  std::vector<std::string> visited{*realRoot};
  std::unordered_set<std::string> seen;
  std::vector<std::string> found;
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

  auto judgeFile = [&](const std::string& name, const std::string& rel, const std::string& path,
                       const struct stat& st) {
    if (!extensions.count(lowerExtension(name)) || st.st_size < kMinimumFileSize) return;
    std::string id = shortHash(rel);
    if (!seen.insert(id).second) return;
    found.push_back(id);
    // st comes from lstat for a plain file and from stat of the target for a link: either way it is
    // what stat of the path gives, so the identity needs no further call.
    batch.push_back(Candidate{.id = id,
                              .rel = rel,
                              .url = path,
                              .size = st.st_size,
                              .mtime = modificationTime(st),
                              .dev = static_cast<std::int64_t>(st.st_dev),
                              .ino = static_cast<std::uint64_t>(st.st_ino)});
  };

  for (std::size_t r = 0; r < roots.size(); ++r) {
    const Root current = roots[r];  // a copy: roots grows while this one is walked
    struct Folder {
      std::string path;
      std::string rel;
    };
    std::vector<Folder> folders{{current.path, current.prefix.empty() ? "" : current.prefix.substr(0, current.prefix.size() - 1)}};
    while (!folders.empty()) {
      Folder folder = std::move(folders.back());
      folders.pop_back();
      auto listing = listFolder(folder.path);
      if (!listing) {
        folderFailed(folder.rel);
        continue;
      }
      std::vector<Folder> subfolders;
      for (const std::string& name : listing->names) {
        if (++itemCount % kGenerationCheckEvery == 0) {
          std::lock_guard guard(lock_);
          if (gen_ != g) return;
        }
        const std::string rel = folder.rel.empty() ? name : folder.rel + "/" + name;
        const std::string path = joinPath(folder.path, name);
        struct stat st {};
        if (!isValidUtf8(name)) {
          // Such a name cannot become a song path or page text; it is worth counting only where a
          // song or a folder of songs was lost.
          if (extensions.count(lowerExtension(name)) || isFolderOrLinkToOne(listing->fd(), name))
            skippedList.push_back(printable(rel));
        } else if (fstatat(listing->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          skippedList.push_back(rel);
        } else if (S_ISLNK(st.st_mode)) {
          auto resolved = realPath(path);
          struct stat target {};
          if (!resolved || stat(resolved->c_str(), &target) != 0) {
            protectedPrefixes.push_back(rel + "/");
            skippedList.push_back(rel);
          } else if (S_ISDIR(target.st_mode)) {
            bool refused = *resolved == "/" || roots.size() >= kMaxRoots;
            for (const auto& v : visited) {
              if (refused) break;
              refused = *resolved == v || startsWith(*resolved, v + "/") || startsWith(v, *resolved + "/");
            }
            if (!refused) {
              roots.push_back({*resolved, rel + "/"});
              visited.push_back(*resolved);
            }
          } else if (S_ISREG(target.st_mode)) {
            judgeFile(name, rel, path, target);
          }
        } else if (S_ISREG(st.st_mode)) {
          judgeFile(name, rel, path, st);
        } else if (S_ISDIR(st.st_mode)) {
          subfolders.push_back({path, rel});
        }
        if (batch.size() >= kBatchSize) {
          if (!ingest(batch, g)) return;
          batch.clear();
        }
      }
      // Reverse, so the stack hands the subfolders out in name order.
      for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) folders.push_back(std::move(*it));
    }
  }

  // 8. The rest.
  if (!ingest(batch, g)) return;
  batch.clear();

  // 9. Final folder check.
  const auto finalRoot = realPath(root);
  const bool good = !rootError && finalRoot && *finalRoot == *realRoot && isReadableFolder(*finalRoot);

  // 10. Close the walk.
  std::lock_guard guard(lock_);
  if (gen_ != g) return;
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

  std::vector<std::string> gone;
  for (const auto& [id, song] : songs_) {
    if (seen.count(id)) continue;
    bool isProtected = std::any_of(protectedPrefixes.begin(), protectedPrefixes.end(),
                                   [&](const std::string& prefix) { return startsWith(song.rel, prefix); });
    if (!isProtected) gone.push_back(id);
  }
  if (!gone.empty()) {
    for (const auto& id : gone) {
      songs_.erase(id);
      pending_.erase(id);
    }
    std::unordered_set<std::string> goneSet(gone.begin(), gone.end());
    std::erase_if(pendingOrder_, [&](const std::string& id) { return goneSet.count(id) > 0; });
    changedSongsLocked();
    dirty_ = true;
    onMain(g, 0, [this, gone] {
      if (onRemoved) onRemoved(gone);
    });
  }

  std::vector<std::string> orphans;
  for (const auto& [name, size] : waveSizes) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".bin") != 0) continue;
    std::string id = name.substr(0, name.size() - 4);
    if (!songs_.count(id)) orphans.push_back(std::move(id));
  }
  if (!orphans.empty()) ioQueue_->async([orphans, dir = cacheDir] { deleteWaves(orphans, dir); });

  order_.clear();
  for (const auto& id : found) {
    auto it = songs_.find(id);
    if (it != songs_.end() && !it->second.analyzed) order_.push_back(id);
  }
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
