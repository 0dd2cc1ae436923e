// Test access to the library's insides, and a harness that records its callbacks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "library/library.h"
#include "library/song_ids.h"
#include "platform/paths.h"
#include "platform/dispatch.h"
#include "support/analysis_stand_in.h"
#include "support/test_files.h"

namespace quorvel::library {

struct LibraryTesting {
  using AnalyzeFunction = Library::AnalyzeFunction;

  // Before the first open: analyses then go through this function instead of the analyzer.
  static void setAnalyzer(Library& library, AnalyzeFunction analyze) { library.analyze_ = std::move(analyze); }
  static void setClock(Library& library, std::function<double()> now) { library.now_ = std::move(now); }
  static void setIngestHook(Library& library, std::function<void()> hook) {
    library.ingestHookForTesting_ = std::move(hook);
  }
  // Before the first open: runs on the scan thread once the first part of library.json is stored,
  // before the rest of the file is read.
  static void setCacheHook(Library& library, std::function<void()> hook) {
    library.cacheHookForTesting_ = std::move(hook);
  }

  // Puts songs in place of the library's, for a folder that is never walked.
  static void setState(Library& library, const std::string& root, const std::string& phase,
                       const std::vector<Song>& songs, const std::vector<std::string>& order, int maxWorkers) {
    std::lock_guard guard(library.lock_);
    library.root_ = root;
    library.phase_ = phase;
    library.songs_.clear();
    library.analyzedCount_ = 0;
    for (const auto& song : songs) library.putSongLocked(library.songs_[song.id], std::make_shared<const Song>(song));
    library.order_ = order;
    library.cursor_ = 0;
    library.maxWorkers_ = maxWorkers;
    library.changedSongsLocked();
  }

  static void putSong(Library& library, const Song& song) {
    std::lock_guard guard(library.lock_);
    library.replaceSongLocked(library.songs_[song.id], song);
    library.dirty_ = true;
  }

  static std::int64_t generation(Library& library) {
    std::lock_guard guard(library.lock_);
    return library.gen_;
  }

  struct TakenJob {
    std::string id;
    bool isLong = false;
    std::int64_t size = 0;
    double mtime = 0;
    std::string url;
  };

  static std::optional<TakenJob> nextJob(Library& library) {
    std::lock_guard guard(library.lock_);
    auto job = library.nextJob(library.gen_);
    if (!job) return std::nullopt;
    return TakenJob{job->id, job->isLong, job->size, job->mtime, job->url};
  }

  static void commit(Library& library, const TakenJob& job, const analysis::AnalysisOutcome& outcome) {
    std::int64_t g = generation(library);
    library.commit(Library::Job{job.id, job.url, job.size, job.mtime, job.isLong}, outcome, g);
  }

  static double saveInterval(std::size_t songCount) { return Library::saveInterval(songCount); }

  static std::vector<std::string> priority(Library& library) {
    std::lock_guard guard(library.lock_);
    return {library.priority_.begin(), library.priority_.end()};
  }

  static bool isLong(Library& library, const Song& song) { return library.isLongSong(song); }

  static void queueSong(Library& library, const Song& song) {
    std::lock_guard guard(library.lock_);
    library.queueSongLocked(std::make_shared<const Song>(song));
  }

  // Returns once every cache write and waveform deletion queued so far has run.
  static void waitForWrites(Library& library) { library.ioQueue_->sync([] {}); }

  static void noteProgress(Library& library) {
    std::lock_guard guard(library.lock_);
    library.noteProgressLocked();
  }
};

// A library on a fresh support folder whose callbacks are recorded on the main thread.
class LibraryHarness {
 public:
  explicit LibraryHarness(LibraryTesting::AnalyzeFunction analyze = nullptr) {
    library = Library::create(support.path());
    if (analyze) LibraryTesting::setAnalyzer(*library, std::move(analyze));
    wire();
  }

  void wire() {
    library->onSongs = [this](const SongList& songs) {
      batches.push_back(songs.copies());
      events.push_back("songs");
    };
    library->onRemoved = [this](const std::vector<std::string>& ids) {
      removals.push_back(ids);
      events.push_back("removed");
    };
    library->onProgress = [this](const ScanProgress& progress) {
      reports.push_back(progress);
      events.push_back("progress:" + progress.phase);
    };
  }

  void clear() {
    batches.clear();
    removals.clear();
    reports.clear();
    events.clear();
  }

  // Opens (or rescans) and waits for the closing report.
  ScanProgress openAndWait(const std::string& folder) {
    clear();
    library->open(folder);
    return waitDone();
  }
  ScanProgress rescanAndWait() {
    clear();
    library->rescan();
    return waitDone();
  }
  ScanProgress waitDone(double timeout = 60) {
    bool done = platform::runMainLoopUntil(
        [&] { return !reports.empty() && reports.back().phase == "done"; }, timeout);
    EXPECT_TRUE(done) << "the scan did not finish";
    return done ? reports.back() : ScanProgress{};
  }

  // Every song delivered since the last clear, latest version of each.
  std::map<std::string, Song> delivered() const {
    std::map<std::string, Song> byRel;
    for (const auto& batch : batches) {
      for (const auto& song : batch) byRel[song.rel] = song;
    }
    return byRel;
  }
  std::vector<std::string> removedIds() const {
    std::vector<std::string> out;
    for (const auto& ids : removals) out.insert(out.end(), ids.begin(), ids.end());
    return out;
  }
  std::map<std::string, Song> songsByRel() {
    std::map<std::string, Song> byRel;
    for (const auto& song : *library->snapshot().songs) byRel[song.rel] = song;
    return byRel;
  }
  std::string cacheDir(const std::string& folder) const {
    return platform::joinPath(support.path(), folderKey(platform::standardizedPath(folder)));
  }

  // A new library on the same support folder, as after a restart.
  void restart(LibraryTesting::AnalyzeFunction analyze = nullptr) {
    library.reset();
    library = Library::create(support.path());
    if (analyze) LibraryTesting::setAnalyzer(*library, std::move(analyze));
    wire();
  }

  testing::TempDir support;
  std::shared_ptr<Library> library;
  std::vector<std::vector<Song>> batches;
  std::vector<std::vector<std::string>> removals;
  std::vector<ScanProgress> reports;
  std::vector<std::string> events;
};

// A real WAV file of about 1.5 s (132 KB), above the scan's minimum size.
void writeAudio(const std::string& path, double seconds = 1.5);
// A file of zero bytes of the given size: damaged audio.
void writeBytes(const std::string& path, std::size_t size);
// Moves a file's modification time by the given number of seconds.
void shiftModificationTime(const std::string& path, double seconds);
// A song record for a file as the scan would see it now (no tags, not analysed).
Song songForFile(const std::string& folder, const std::string& rel);
// Writes library.json for a folder.
void writeCache(const LibraryHarness& harness, const std::string& folder, const nlohmann::json& array);
nlohmann::json readCache(const LibraryHarness& harness, const std::string& folder);

using testing::analyzedAtOnce;

}  // namespace quorvel::library
