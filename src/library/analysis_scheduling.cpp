// Analysis workers: which song goes next (asked-for first, few long files at once, then walk order),
// the analysis without the lock, and the commit of its outcome into the song and its waveform file.
#include "library/library.h"
#include "library/library_files.h"
#include "library/song_ids.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace quorvel::library {

using namespace quorvel::platform;
using analysis::AnalysisCancelled;
using analysis::AnalysisDone;

namespace {

constexpr double kLongJobSeconds = 1'200;
constexpr std::int64_t kLongJobBytes = 60ll * 1024 * 1024;  // used while a song has no length yet
// A damaged file can decode into hours of noise; a measured length beyond twice the known one and
// these few seconds is not taken.
constexpr double kLengthSlackSeconds = 5;

bool believable(double measured, double known) { return known <= 0 || measured <= 2 * known + kLengthSlackSeconds; }

}  // namespace

int Library::longJobLimit() const { return std::max(1, maxWorkers_ - 2); }

bool Library::isLongSong(const Song& song) const {
  if (song.length > 0) return song.length > kLongJobSeconds;
  return song.size > kLongJobBytes;
}

void Library::work(std::int64_t g) {
  for (;;) {
    std::optional<Job> job;
    {
      std::lock_guard guard(lock_);
      job = nextJob(g);
    }
    if (!job) break;
    auto outcome = analyze_(job->url, [this, g] {
      std::lock_guard guard(lock_);
      return gen_ != g;
    });
    commit(*job, outcome, g);
    if (std::holds_alternative<AnalysisCancelled>(outcome)) {
      std::optional<std::string> root;
      {
        std::lock_guard guard(lock_);
        root = root_;
      }
      if (root && !realPath(*root)) {
        std::lock_guard guard(lock_);
        if (gen_ == g) rootMissing_ = true;
        break;
      }
    }
  }
  std::lock_guard guard(lock_);
  if (gen_ != g) return;  // a superseded worker leaves the new generation's count alone
  --workers_;
  if (workers_ == 0 && phase_ == "analyzing") finishLocked(g);
}

// Expects lock_ held.
std::optional<Library::Job> Library::nextJob(std::int64_t g) {
  if (gen_ != g || phase_ != "analyzing" || !root_) return std::nullopt;
  const int limit = longJobLimit();
  auto waiting = [&](const std::string& id) -> const Song* {
    auto it = songs_.find(id);
    if (it == songs_.end() || it->second->analyzed || inFlight_.count(id)) return nullptr;
    return it->second.get();
  };
  auto take = [&](const std::string& id, const Song& song, bool isLong) {
    inFlight_.insert(id);
    if (isLong) ++longInFlight_;
    return Job{.id = id, .url = joinPath(*root_, song.rel), .size = song.size, .mtime = song.mtime, .isLong = isLong};
  };

  while (!priority_.empty()) {
    std::string id = std::move(priority_.front());
    priority_.pop_front();
    const Song* song = waiting(id);
    if (!song) continue;
    const bool isLong = isLongSong(*song);
    // A long song over the limit keeps its place in the walk order or the deferred list.
    if (isLong && longInFlight_ >= limit) continue;
    return take(id, *song, isLong);
  }
  while (longInFlight_ < limit && !deferredLong_.empty()) {
    std::string id = std::move(deferredLong_.front());
    deferredLong_.pop_front();
    if (const Song* song = waiting(id)) return take(id, *song, true);
  }
  while (cursor_ < order_.size()) {
    const std::string& id = order_[cursor_++];
    const Song* song = waiting(id);
    if (!song) continue;
    const bool isLong = isLongSong(*song);
    if (isLong && longInFlight_ >= limit) {
      deferredLong_.push_back(id);
      continue;
    }
    return take(id, *song, isLong);
  }
  return std::nullopt;
}

void Library::commit(const Job& job, const analysis::AnalysisOutcome& outcome, std::int64_t g) {
  auto leaveInFlightLocked = [&] {
    if (inFlight_.erase(job.id) > 0 && job.isLong) --longInFlight_;
  };
  if (std::holds_alternative<AnalysisCancelled>(outcome)) {
    std::lock_guard guard(lock_);
    if (gen_ == g) leaveInFlightLocked();
    return;
  }
  const auto* done = std::get_if<AnalysisDone>(&outcome);
  if (done) {
    std::optional<std::string> wavesDir;
    {
      // Location and generation are read together, so the file never lands in the cache of a
      // folder opened after this test.
      std::lock_guard guard(lock_);
      if (gen_ == g && cacheDir_ && isShortHashText(job.id)) wavesDir = joinPath(*cacheDir_, kWavesFolderName);
    }
    if (wavesDir) {
      const auto& wave = done->result.wave;
      writeFileAtomically(joinPath(*wavesDir, waveFileName(job.id)),
                          std::string_view(reinterpret_cast<const char*>(wave.data()), wave.size()),
                          Durability::Consistent);
    }
  }

  std::lock_guard guard(lock_);
  if (gen_ != g) return;
  leaveInFlightLocked();
  auto it = songs_.find(job.id);
  // A song that changed since the job was taken is analysed again when its turn comes.
  if (it == songs_.end() || it->second->size != job.size || it->second->mtime != job.mtime) return;
  Song song = *it->second;
  song.analyzed = true;
  if (done) {
    song.loud = done->result.loud;
    song.noise = done->result.noise;
    song.beat = done->result.beat;
    const double measured = done->result.length;
    if (measured > 0 && believable(measured, song.length)) song.length = measured;
  } else {
    song.loud.reset();
    song.noise.reset();
    song.beat.reset();
  }
  // A tempo from the tags is never overwritten.
  if (!song.bpm || song.bpmDetected) {
    song.bpm = done ? done->result.bpm : std::nullopt;
    song.bpmDetected = done && done->result.bpm.has_value();
  }
  replaceSongLocked(it->second, std::move(song));
  queueSongLocked(it->second);
  dirty_ = true;
  noteProgressLocked();
  scheduleSaveLocked();
}

}  // namespace quorvel::library
