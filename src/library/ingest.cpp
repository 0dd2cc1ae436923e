// Intake of one batch of scanned files: unchanged files cost a lookup, cached songs get their file
// identity and quality filled in silently, new and changed files have their tags read in parallel.
#include <cmath>

#include "library/library.h"
#include "platform/dispatch.h"

namespace quorvel::library {

using namespace quorvel::platform;

namespace {

constexpr double kSameTime = 0.001;

}  // namespace

bool Library::ingest(const std::vector<Candidate>& batch, std::int64_t g) {
  if (ingestHookForTesting_) ingestHookForTesting_();

  // Change test, and cached songs whose quality was never measured.
  std::vector<bool> reread(batch.size(), false);
  std::vector<const Candidate*> probe;
  {
    std::lock_guard guard(lock_);
    if (batch.empty()) return gen_ == g;
    // Songs of a superseded scan may share ids with the new folder's: leave them alone.
    const bool current = gen_ == g;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Candidate& c = batch[i];
      auto it = songs_.find(c.id);
      if (it == songs_.end() || it->second.rel != c.rel || it->second.size != c.size ||
          !(std::fabs(it->second.mtime - c.mtime) < kSameTime)) {
        reread[i] = true;
        continue;
      }
      if (current && !it->second.ino && c.ino) {
        it->second.dev = c.dev;
        it->second.ino = c.ino;
        changedSongsLocked();
        dirty_ = true;
      }
      if (!it->second.hz) probe.push_back(&c);
    }
  }
  if (!probe.empty()) {
    std::vector<Quality> qualities(probe.size());
    concurrentPerform(probe.size(), [&](std::size_t i) {
      const std::string& url = probe[i]->url;
      if (auto quality = openedFileQuality(url)) qualities[i] = *quality;
      else qualities[i] = assetQuality(url);
    });
    std::lock_guard guard(lock_);
    if (gen_ == g) {
      for (std::size_t i = 0; i < probe.size(); ++i) {
        auto it = songs_.find(probe[i]->id);
        if (it == songs_.end()) continue;
        it->second.kbps = qualities[i].kbps;
        it->second.lossless = qualities[i].lossless;
        it->second.bits = qualities[i].bits;
        it->second.hz = qualities[i].hz;
        changedSongsLocked();
        dirty_ = true;
      }
    }
  }

  // Tag reading, the expensive part, across the batch at once.
  std::vector<const Candidate*> toRead;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (reread[i]) toRead.push_back(&batch[i]);
  }
  std::vector<Tags> tags(toRead.size());
  concurrentPerform(toRead.size(), [&](std::size_t i) { tags[i] = readTags(toRead[i]->url); });

  // Commit.
  std::lock_guard guard(lock_);
  if (gen_ != g) return false;
  std::vector<std::string> replaced;
  for (std::size_t i = 0; i < toRead.size(); ++i) {
    const Candidate& c = *toRead[i];
    if (songs_.count(c.id)) replaced.push_back(c.id);
    Song song = makeSong(c, tags[i]);
    songs_.insert_or_assign(c.id, song);
    changedSongsLocked();
    queueSongLocked(std::move(song));
    dirty_ = true;
  }
  if (!replaced.empty() && cacheDir_) {
    ioQueue_->async([replaced = std::move(replaced), dir = *cacheDir_] { deleteWaves(replaced, dir); });
  }
  noteProgressLocked();
  return true;
}

}  // namespace quorvel::library
