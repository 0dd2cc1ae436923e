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
      if (it == songs_.end() || it->second->rel != c.rel || it->second->size != c.size ||
          !(std::fabs(it->second->mtime - c.mtime) < kSameTime)) {
        reread[i] = true;
        continue;
      }
      const Song& song = *it->second;
      if (current && !song.ino && c.ino) {
        Song identified = song;
        identified.dev = c.dev;
        identified.ino = c.ino;
        replaceSongLocked(it->second, std::move(identified));
        dirty_ = true;
      }
      if (!it->second->hz) probe.push_back(&c);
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
        Song measured = *it->second;
        measured.kbps = qualities[i].kbps;
        measured.lossless = qualities[i].lossless;
        measured.bits = qualities[i].bits;
        measured.hz = qualities[i].hz;
        replaceSongLocked(it->second, std::move(measured));
        dirty_ = true;
      }
    }
  }

  // Tag reading, the expensive part, and the songs made from the tags, across the batch at once.
  std::vector<const Candidate*> toRead;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (reread[i]) toRead.push_back(&batch[i]);
  }
  std::vector<SongList::Ref> made(toRead.size());
  concurrentPerform(toRead.size(), [&](std::size_t i) {
    made[i] = std::make_shared<const Song>(makeSong(*toRead[i], readTags(toRead[i]->url)));
  });

  // Commit.
  std::lock_guard guard(lock_);
  if (gen_ != g) return false;
  std::vector<std::string> replaced;
  for (std::size_t i = 0; i < toRead.size(); ++i) {
    const Candidate& c = *toRead[i];
    auto [it, inserted] = songs_.try_emplace(c.id);
    if (!inserted) replaced.push_back(c.id);
    replaceSongLocked(it->second, std::move(made[i]));
    queueSongLocked(it->second);
    dirty_ = true;
  }
  if (!replaced.empty() && cacheDir_) {
    ioQueue_->async([replaced = std::move(replaced), dir = *cacheDir_] { deleteWaves(replaced, dir); });
  }
  noteProgressLocked();
  return true;
}

}  // namespace quorvel::library
