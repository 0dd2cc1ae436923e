// The decision store: owns the support folder and its lock, the settings, the open music folder's
// decisions (answers, listening log, trashed records), the remembered music folder, the trash move
// and the exports. One instance for the life of the process; every method runs on the main thread
// unless it says otherwise.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "library/song.h"
#include "platform/dispatch.h"
#include "platform/handles.h"
#include "store/desktop.h"
#include "store/records.h"
#include "store/save_failure.h"
#include "store/song_lookup.h"

namespace quorvel::store {

class Store : public std::enable_shared_from_this<Store> {
  struct Private {};

 public:
  // Takes the support folder's lock and reads settings.json.
  static std::shared_ptr<Store> create(std::string supportDir);
  Store(std::string supportDir, Private);
  // Releases the lock. Pending decisions are not written here: the application flushes first.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // $XDG_DATA_HOME (default ~/.local/share) + "/Quorvel".
  static std::string defaultSupportDirectory();
  // Changes made meanwhile wait in memory; this copy takes the support folder over, and saves them,
  // once the other has let go of it.
  static constexpr std::string_view otherCopyMessage =
      "Quorvel Is Already Open With This Support Folder. Changes Here Are Saved When That Copy Quits.";
  // Why each song stays where it is when a trash move is asked for meanwhile.
  static constexpr std::string_view otherCopyTrashMessage =
      "Quorvel Is Already Open With This Support Folder. Quit That Copy, Then Move the Songs Again.";
  static const std::unordered_set<std::string>& audioExtensions();
  static constexpr std::size_t trashedLimit = 20000;
  static constexpr double saveSpacing = 1.0;
  // The fixed destination of playlist exports (from --save-to); none until set.
  static std::optional<std::string> saveOverride();
  static void setSaveOverride(std::optional<std::string> path);

  // ---- State read by the other components
  const std::string& supportDir() const { return supportDir_; }
  const std::optional<std::string>& savedFolder() const { return savedFolder_; }
  double startAt() const { return startAt_; }
  bool autoplay() const { return autoplay_; }
  const Answers& answers() const { return answers_; }
  const ListenLog& listen() const { return listen_; }
  const TrashedRecords& trashed() const { return *trashed_; }
  // The records as they are now, for reading on another thread, and a number that changes with
  // every change of them (also when another folder's decisions are loaded).
  std::shared_ptr<const TrashedRecords> trashedRecords() const { return trashed_; }
  std::uint64_t trashedRevision() const { return trashedRevision_; }
  bool isTrashing() const { return isTrashing_; }
  bool ownsSupportFolder() const { return ownsSupportFolder_; }
  bool setAsideDamaged() const { return setAsideDamaged_; }

  // The decisions error if there is one, else the settings error.
  std::optional<std::string> saveError() const;
  // The sentence that goes with saveError(): what becomes of the changes, and when.
  std::optional<std::string> saveHint() const;
  // Told every change of saveError(); always called on the main thread.
  std::function<void(const std::optional<std::string>&)> onSaveError;
  // Told when the open folder's decisions changed other than through this copy's own operations:
  // when this copy took the support folder over from another, whose changes to the folder it then
  // read in beside its own.
  std::function<void()> onDecisionsChanged;

  // ---- Settings
  // "startAt" takes a finite number (kept within 0...0.95), "autoplay" a Boolean. Anything else
  // changes nothing and gives false. Does not wait for the file write.
  bool setSetting(const std::string& key, const std::optional<nlohmann::json>& value);

  // ---- Decisions of the open music folder
  // Makes the folder's decisions the current state; a damaged file is set aside.
  void loadDecisions(const std::string& folder);
  // Writes the pending decisions now and returns when every write queued so far has finished. A
  // copy without the support folder first tries to take it over.
  void flush();
  // What the last flush left unwritten: each file whose latest changes are still only in memory,
  // and why. Empty when everything was written.
  struct UnsavedFile {
    std::string file;
    std::optional<std::string> folder;  // the music folder of a decisions file; none for the settings
    SaveFailure failure;
  };
  const std::vector<UnsavedFile>& unsavedAfterFlush() const { return unsavedAfterFlush_; }
  // id → "Y", "N" or none (clear). The library, when given, locates the files of cut songs so their
  // stamps can be taken.
  bool applyAnswers(const std::map<std::string, std::optional<std::string>>& changes, const SongLookup* library);
  bool addListen(const std::string& id, const std::string& verdict, std::optional<double> seconds);
  // Records songs moved to the Trash; returns the records kept.
  std::vector<TrashedSong> archiveTrashed(const std::vector<library::Song>& songs);

  // ---- The remembered music folder
  void rememberFolder(const std::string& folder);
  // Where the saved bookmark now points, when that is an existing folder other than the saved one.
  std::optional<std::string> resolveMovedFolder() const;
  // The saved folder when it is gone and the bookmark finds it nowhere else (or only under a path
  // that is not UTF-8, where it cannot be opened).
  std::optional<std::string> missingFolder() const;
  // Moves the support sub-folder of the saved folder key to the key of the given folder.
  void migrateKey(const std::string& folder);
  static bool isFolder(const std::string& path);

  // ---- Trash
  // Moves the files of the songs answered "N" to the Trash after checking each one on a worker.
  // The completion runs exactly once on the main thread: at once when the move is refused or this
  // copy may not write, otherwise when the worker is done.
  void trashCut(const SongLookup& library, const std::optional<std::string>& folder,
                std::function<void(TrashResult)> completion);
  // Asks a running move to stop after the file in hand (the process is ending) and returns once no
  // file is half-way into the Trash and none will be, waiting a moment at most. The move then
  // completes as usual, with the songs it moved so far.
  void stopTrashing();

  // ---- Exports
  std::string csv(const SongLookup& library) const;
  static std::string csvField(std::string_view field, bool freeText);
  static std::string formatBPM(std::optional<double> bpm);
  static std::string formatLength(double length);

  struct Playlist {
    std::string text;
    int count = 0;
  };
  Playlist m3u8(const SongLookup& library) const;

  // Asks for a destination, writes the CSV there and gives its path (none when cancelled or failed).
  void exportCSV(const std::shared_ptr<DesktopWindow>& window, SongLookup library,
                 std::function<void(std::optional<std::string>)> completion);
  // Writes the kept songs as a playlist to saveOverride() or to a place the user picks; gives the
  // path and the number of entries, or (none, 0).
  void exportPlaylist(const std::shared_ptr<DesktopWindow>& window, SongLookup library,
                      std::function<void(std::optional<std::string>, int)> completion);
  // Show the file or folder in the file manager; when it cannot, an alert on the window says why.
  static void reveal(const std::string& path, const std::shared_ptr<DesktopWindow>& window = nullptr);
  static void showFolder(const std::string& path, const std::shared_ptr<DesktopWindow>& window = nullptr);
  // The alert of a folder the file manager could not show, saying why.
  static void sayFolderNotShown(const std::string& why, const std::shared_ptr<DesktopWindow>& window);
  static void showError(const std::string& title, const std::string& message,
                        const std::shared_ptr<DesktopWindow>& window);

 private:
  // A failed write is tried again after this long, then twice as long each time up to the longest.
  static constexpr double firstRetryDelay = 2.0;
  static constexpr double longestRetryDelay = 30.0;
  // Looking for the other copy's lock costs next to nothing, and the user waits on it once that
  // copy has quit.
  static constexpr double longestLockRetryDelay = 10.0;

  struct PendingDecisions {
    std::string url;
    std::string folder;  // the music folder the snapshot belongs to
    DecisionsFile file;
    // What the file held when this copy read it without holding the support folder: only what
    // changed since is written, over what another copy may have saved meanwhile.
    std::optional<DecisionsFile> base;
    SaveFailure failure;  // why its last write failed
  };
  struct PendingSettings {
    std::string url;
    std::string text;
    std::uint64_t number = 0;  // settings writes are numbered in the order queued
    SaveFailure failure;       // why its last write failed
  };
  // What one decisions write came to, for the main thread.
  struct DecisionsOutcome {
    std::string url;
    std::string folder;
    std::optional<SaveFailure> failure;
  };
  // Shared with the writer's jobs, so a job never reaches into the store itself. A write that fails
  // leaves its snapshot or settings waiting, to be written by a retry, a flush or a newer save.
  struct WriterState {
    std::mutex pendingLock;
    // ---- Guarded by pendingLock
    // The decisions waiting to be written, one snapshot per file at most, oldest file first. After
    // a folder switch a snapshot whose write failed waits beside the new folder's.
    std::vector<PendingDecisions> pendingDecisions;
    bool decisionsJobScheduled = false;
    double lastDecisionsWrite;  // uptime seconds
    std::uint64_t settingsQueued = 0;
    std::optional<PendingSettings> failedSettings;  // only while no newer settings write is queued
    bool retryScheduled = false;
    double retryDelay = firstRetryDelay;
    bool ownsLock = true;  // nothing is written while another copy holds the support folder
    // Decisions files found damaged that could not be set aside: moved aside before they are
    // written, never overwritten.
    std::set<std::string> setAsideFirst;
  };
  // The last failed write of a folder's decisions that is not open any more, and its reason.
  struct UnsavedFolder {
    std::string folder;
    SaveFailure failure;
  };
  // The save error shown, and the sentence that goes with it.
  struct ShownSaveError {
    std::string message;
    std::string hint;
  };
  // What the saved bookmark resolved to. Resolving may search thousands of folders, so the answer
  // is kept until the saved folder changes or the file system shows it may be out of date. A
  // folder found nowhere may come back at any moment, so that answer is kept only for a while.
  struct BookmarkResolution {
    std::string bookmark;
    std::optional<std::string> folder;  // savedFolder_ when resolved
    bool folderWasMissing = false;      // savedFolder_ was no folder then
    std::optional<std::string> path;    // standardized; none when found nowhere
    double resolvedAt = 0;              // uptime seconds
  };
  struct TrashItem {
    std::string id;
    library::Song song;
    std::string url;
    std::optional<FileStamp> stamp;
  };
  // One move's worker and the main thread: a stop request, and the file in hand.
  struct TrashControl {
    std::atomic<bool> stop = false;
    std::timed_mutex fileInHand;
  };
  struct TrashTarget {
    platform::UniqueFd folder;
    std::string name;
    std::string path;  // where it was found, recorded for restoring it
  };

  void loadSettings();
  void saveSettings();
  // The open folder's damaged file stays where it is: it is set aside before anything is written
  // over it, which is tried with every save until it works.
  void blockUntilSetAside(const std::string& url);
  bool saveDecisions();
  std::optional<ShownSaveError> shownSaveError() const;
  void setSaveError(const std::optional<SaveFailure>& failure, bool decisions);
  // Runs change, then tells onSaveError when saveError() changed.
  void changeSaveErrors(const std::function<void()>& change);
  void noteDecisionsWritten(const DecisionsOutcome& outcome);
  // As flush(), then shows peek what still waits, in the same writer job: a job queued behind the
  // flush may take the waiting snapshots out to write them again.
  void flushAndPeek(const std::function<void(const std::vector<PendingDecisions>&)>& peek);
  void write(const nlohmann::json& object, const std::string& url);
  // Takes the support folder's lock when no other copy holds it any more, and then saves what this
  // copy kept in memory meanwhile. True when this copy holds the support folder.
  bool takeLockIfFree();
  // Tries takeLockIfFree() again later, less often the longer the other copy stays.
  void scheduleLockRetry();
  void takeCutStamp(const std::string& id, const SongLookup* library);
  void replaceTrashed(std::shared_ptr<const TrashedRecords> records);
  // As resolveMovedFolder(), searching again for a folder found nowhere once that answer is older
  // than notFoundKeptFor seconds.
  std::optional<std::string> movedFolder(double notFoundKeptFor) const;
  std::optional<std::string> resolveSavedBookmark(double notFoundKeptFor) const;

  // ---- Run on the writer queue
  static void writePendingDecisions(const std::shared_ptr<WriterState>& state, platform::SerialQueue& queue,
                                    const std::weak_ptr<Store>& store);
  static void writeSettings(const std::shared_ptr<WriterState>& state, platform::SerialQueue& queue,
                            const std::weak_ptr<Store>& store, const PendingSettings& settings);
  // Writes what waits: settings whose write failed, then every decisions snapshot.
  static void writeWaiting(const std::shared_ptr<WriterState>& state, platform::SerialQueue& queue,
                           const std::weak_ptr<Store>& store);
  static void scheduleRetryLocked(const std::shared_ptr<WriterState>& state, platform::SerialQueue& queue,
                                  const std::weak_ptr<Store>& store);
  // Writes one snapshot: what changed over the file as it is now when it has a base, and after
  // setting a damaged file aside when it must be.
  static std::optional<SaveFailure> writeDecisions(const std::shared_ptr<WriterState>& state,
                                                   const PendingDecisions& pending);
  static std::optional<SaveFailure> save(std::string_view data, const std::string& url);
  static std::optional<nlohmann::json> readObject(const std::string& url, bool moveAside);
  static bool moveAside(const std::string& url);
  static std::optional<double> number(const nlohmann::json& value);
  static TrashResult runTrashWorker(const std::vector<TrashItem>& items, const std::string& folder,
                                    TrashControl& control);
  // The item to move (the file, or the link itself) as an entry of its folder held open inside the
  // music folder (root, at realRoot), or none when it must not be moved.
  static std::optional<TrashTarget> checkSafeToTrash(const std::string& url, const std::string& realRoot, int root);
  // Starts removing, on the background queue, the temporary files that killed waveform writes left
  // in the given waves folders.
  void sweepWaveformLeftovers(std::vector<std::string> folders);

  // ---- Immutable
  const std::string supportDir_;

  // ---- Main thread only
  std::optional<std::string> savedFolder_;
  std::optional<std::string> savedBookmark_;
  std::optional<std::string> savedFolderKey_;
  mutable std::optional<BookmarkResolution> bookmarkResolution_;
  double startAt_ = 0.3;
  bool autoplay_ = true;
  Answers answers_;
  ListenLog listen_;
  std::shared_ptr<const TrashedRecords> trashed_ = std::make_shared<const TrashedRecords>();
  std::uint64_t trashedRevision_ = 0;
  std::optional<std::string> decisionsURL_;
  std::string decisionsFolder_;  // the music folder of decisionsURL_
  std::optional<DecisionsFile> decisionsBase_;  // as PendingDecisions::base
  std::map<std::string, FileStamp> cutStamps_;
  bool isTrashing_ = false;
  std::shared_ptr<TrashControl> trashControl_;  // the running move's
  bool ownsSupportFolder_ = true;
  int lockFile_ = -1;
  platform::DelayedTask lockRetry_;
  double lockRetryDelay_ = firstRetryDelay;
  std::optional<SaveFailure> decisionsSaveError_;
  std::optional<SaveFailure> settingsSaveError_;
  std::map<std::string, UnsavedFolder> unsavedFolders_;  // by decisions file
  std::vector<UnsavedFile> unsavedAfterFlush_;
  bool setAsideDamaged_ = false;

  // ---- Writer queue
  std::shared_ptr<WriterState> writerState_;
  std::unique_ptr<platform::SerialQueue> writer_;

  // ---- Background queue: the sweep of the waves folders, which stops at the store's end
  struct LeftoverSweep {
    std::mutex lock;
    bool stopped = false;  // guarded by lock
  };
  std::shared_ptr<LeftoverSweep> sweep_;
};

}  // namespace quorvel::store
