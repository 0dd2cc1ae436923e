// The library of the open music folder: scan, tag reading, analysis scheduling, delivery of songs
// and progress, and the per-folder cache (library.json, waves/<id>.bin).
//
// Threads: public operations may be called from any thread (most come from the main thread); the
// folder scan runs on scanQueue_, cache writes and waveform deletions on ioQueue_, analyses on
// analysisQueue_. One non-recursive mutex guards every field under "guarded by lock_"; methods whose
// names end in Locked expect it held. It is never held across file I/O, tag reading or analysis, and
// never while a callback runs. Callbacks run on the main thread (the GLib main loop).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "analysis/analyzer.h"
#include "library/song.h"
#include "library/song_list.h"
#include "platform/dispatch.h"
#include "platform/will_terminate.h"

namespace quorvel::library {

// Technical quality of one file. hz is 0 when no rate was found.
struct Quality {
  std::optional<std::int64_t> kbps;
  std::optional<bool> lossless;
  std::optional<std::int64_t> bits;
  std::int64_t hz = 0;

  bool operator==(const Quality&) const = default;
};

// What one file's tags and stream say about it.
struct Tags {
  std::string title;
  std::string artist;
  std::string genre;
  std::optional<double> bpm;
  double length = 0;
  Quality quality;

  bool operator==(const Tags&) const = default;
};

// The stream format a quality is derived from: a four-character format id ("alac", "flac", "lpcm",
// anything else counts as lossy), its flags (for alac/flac 1..4 name 16, 20, 24, 32-bit sources) and
// the bits per channel (0 when unknown).
struct StreamDescription {
  double sampleRate = 0;
  std::string formatId;
  std::uint32_t formatFlags = 0;
  std::uint32_t bitsPerChannel = 0;
};

// A tag value as a tag source hands it over.
using TagValue = std::variant<std::monostate, std::string, std::int64_t, double>;

// One audio file found by the walk.
struct Candidate {
  std::string id;
  std::string rel;
  std::string url;  // path where the file was found (for a file reached through a link: the link)
  std::int64_t size = 0;
  double mtime = 0;
  std::optional<std::int64_t> dev;
  std::optional<std::uint64_t> ino;
};

struct LibrarySnapshot {
  std::int64_t version = 0;
  std::shared_ptr<const SongList> songs;  // sorted by rel
};

struct LibraryTesting;

class Library final : public std::enable_shared_from_this<Library> {
 public:
  // Creates the library and registers its will-terminate observer; opens no folder.
  static std::shared_ptr<Library> create(std::string supportDir);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Set and called on the main thread, never with the lock held.
  std::function<void(SongList)> onSongs;  // the batch is the callee's to keep
  std::function<void(const std::vector<std::string>&)> onRemoved;
  std::function<void(const ScanProgress&)> onProgress;

  // answered tells which song ids already have an answer, so that the songs a user meets first go
  // out first; it is called on the scan thread and must be safe there.
  void open(const std::string& folder, std::function<bool(const std::string&)> answered = {});
  void rescan();
  LibrarySnapshot snapshot();
  // Without the sort a snapshot costs: for telling whether a walk found anything.
  SongsExtent extent();
  // How long the last walk that went to its end took, in seconds; 0 before one has.
  double lastWalkSeconds();
  ScanProgress progress();
  bool folderMissing();
  bool folderReachable();
  bool contains(const std::string& id);
  std::optional<Song> song(const std::string& id);
  std::optional<std::string> url(const std::string& id);
  std::optional<std::vector<std::uint8_t>> wave(const std::string& id);
  void prioritize(std::vector<std::string> ids);
  void remove(const std::vector<std::string>& ids);

  const std::string& supportDir() const { return supportDir_; }

  // ---- Tag and quality reading (any thread, no state) ----
  static const std::array<const char*, 192> id3Genres;
  static Tags readTags(const std::string& url);
  static Quality assetQuality(const std::string& url);
  // The quality TagLib reads from the file; no value when TagLib cannot open it as audio.
  static std::optional<Quality> openedFileQuality(const std::string& url);
  static Quality describe(const StreamDescription& description);
  static std::string text(const TagValue& value);
  static std::string repairedUTF8(std::string_view text);
  static std::string clean(std::string_view text);
  static std::string cleanGenre(std::string_view text);
  static std::optional<double> bpmValue(std::string_view text);
  static double seconds(std::string_view text);

  // ---- Song building and naming ----
  static std::string stripTrackNumber(std::string_view name);
  static Song makeSong(const Candidate& candidate, const Tags& tags);

  // ---- Cache files (any thread, no state) ----
  static const std::unordered_set<std::string>& extensions();
  static void write(const SongList& songs, const std::string& folder);
  static void deleteWaves(const std::vector<std::string>& ids, const std::string& folder);

  static constexpr std::int64_t kMinimumFileSize = 102'400;
  static constexpr std::size_t kBatchSize = 48;
  static constexpr std::size_t kWaveBytes = 1'200;

 private:
  friend struct LibraryTesting;
  struct PrivateTag {};

 public:
  Library(PrivateTag, std::string supportDir);

 private:
  using AnalyzeFunction =
      std::function<analysis::AnalysisOutcome(const std::string&, const std::function<bool()>&)>;

  struct Job {
    std::string id;
    std::string url;
    std::int64_t size = 0;
    double mtime = 0;
    bool isLong = false;
  };

  // Component
  std::int64_t startLocked();
  ScanProgress progressLocked() const;
  void onMain(std::int64_t g, double after, std::function<void()> body);
  std::optional<std::string> waveFile(const std::string& id);
  void changedSongsLocked();
  SongList allSongsLocked() const;  // in no particular order
  // A changed song replaces the shared one, which snapshots and deliveries may still hold.
  void replaceSongLocked(SongList::Ref& slot, Song song);
  void replaceSongLocked(SongList::Ref& slot, SongList::Ref song);
  // Every change of songs_ goes through these two and the clear in open(), which keep the count of
  // analysed songs: a progress report then costs nothing however large the library.
  void putSongLocked(SongList::Ref& slot, SongList::Ref song);
  bool eraseSongLocked(const std::string& id);

  // Folder scan and ingest (scanQueue_)
  void runScan(std::int64_t g, bool emitAll);
  // Stores songs read from the cache, in order, and queues them when emit; with deliver false their
  // delivery is left for a later queueing or scheduleSongsLocked(). A song whose id is stored already
  // is left out, unless its id is in replaceable: it then takes the place of the stored one, once.
  // Returns the songs stored.
  std::vector<SongList::Ref> storeCachedLocked(std::vector<Song> songs, std::unordered_set<std::string>* replaceable,
                                               bool emit, bool deliver = true);
  bool ingest(const std::vector<Candidate>& batch, std::int64_t g);

  // Analysis (analysisQueue_)
  void work(std::int64_t g);
  std::optional<Job> nextJob(std::int64_t g);  // expects lock_ held
  void commit(const Job& job, const analysis::AnalysisOutcome& outcome, std::int64_t g);
  int longJobLimit() const;
  bool isLongSong(const Song& song) const;
  void startWorkersLocked(std::int64_t g, std::size_t count);

  // Emission and cache
  void queueSongLocked(SongList::Ref song, bool deliver = true);
  void scheduleSongsLocked();
  void dropPendingLocked(const std::unordered_set<std::string>& ids);
  void flushSongs(std::optional<std::int64_t> token);
  void noteProgressLocked();
  void finishLocked(std::int64_t g);
  void scheduleSaveLocked();
  void saveSnapshotLocked();
  static double saveInterval(std::size_t songCount);

  // ---- fixed ----
  const std::string supportDir_;
  std::mutex lock_;
  std::unique_ptr<platform::SerialQueue> scanQueue_;
  std::unique_ptr<platform::SerialQueue> ioQueue_;
  std::unique_ptr<platform::WorkerPool> analysisQueue_;
  int maxWorkers_ = 2;
  std::optional<platform::WillTerminateToken> terminateObserver_;
  AnalyzeFunction analyze_;
  std::function<double()> now_;  // the uptime clock
  std::function<void()> ingestHookForTesting_;  // runs at the start of every intake call
  std::function<void()> cacheHookForTesting_;   // runs once the first part of library.json is stored

  // ---- guarded by lock_ ----
  std::int64_t gen_ = 0;
  std::optional<std::string> root_;
  std::optional<std::string> cacheDir_;
  std::function<bool(const std::string&)> answered_;
  std::unordered_map<std::string, SongList::Ref> songs_;
  std::int64_t version_ = 0;
  std::shared_ptr<const SongList> sortedCache_;
  std::int64_t sortedVersion_ = -1;
  std::int64_t analyzedCount_ = 0;  // songs in songs_ that are analysed
  std::string phase_ = "idle";
  std::vector<std::string> order_;
  std::size_t cursor_ = 0;
  std::deque<std::string> priority_;
  std::unordered_set<std::string> inFlight_;
  int longInFlight_ = 0;
  std::deque<std::string> deferredLong_;
  int workers_ = 0;
  bool dirty_ = false;
  // songs_ holds only part of library.json: the rest of the file is still to be read. A save would
  // write the part over the whole, so none happens meanwhile, and a scan of the folder goes on loading.
  bool cacheUnread_ = false;
  double lastSave_ = 0;
  bool saveScheduled_ = false;
  std::vector<SongList::Ref> pending_;  // waiting for delivery through onSongs, in delivery order
  std::unordered_map<std::string, std::size_t> pendingOrder_;  // song id -> its place in pending_
  std::int64_t songsToken_ = 0;
  bool songsScheduled_ = false;
  double lastSongs_ = -10;
  std::int64_t progressToken_ = 0;
  bool progressScheduled_ = false;
  double lastProgress_ = -10;
  std::int64_t skipped_ = 0;
  std::vector<std::string> skippedPaths_;
  bool rootMissing_ = false;
  double lastWalkSeconds_ = 0;
  std::string rootMount_;  // where the filesystem under the folder was mounted when last found there
};

}  // namespace quorvel::library
