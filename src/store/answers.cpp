// The operations that change the open folder's decisions: answers, the listening log and the records
// of songs moved to the Trash.
#include <algorithm>
#include <cassert>
#include <cmath>

#include "platform/clock.h"
#include "platform/text.h"
#include "store/store.h"

namespace quorvel::store {

using namespace quorvel::platform;

namespace {

// Zero counts as a real time; a missing, negative, infinite or NaN value does not.
bool hasValidListenTime(const std::optional<double>& seconds) {
  return seconds && std::isfinite(*seconds) && *seconds >= 0;
}

}  // namespace

// Without a lookup or a path, a stamp already held stays as it is. When there is a path but no
// stamp can be taken from it, the old stamp is erased so that it cannot pass for the present file.
void Store::takeCutStamp(const std::string& id, const SongLookup* library) {
  if (!library || !library->url) return;
  auto url = library->url(id);
  if (!url) return;
  if (auto stamp = FileStamp::fromPath(*url)) cutStamps_[id] = *stamp;
  else cutStamps_.erase(id);
}

// Published records are const: changes are made in a copy and swapped in whole, so a holder of the
// old pointer keeps an unchanged set. Each swap advances the revision.
void Store::replaceTrashed(std::shared_ptr<const TrashedRecords> records) {
  trashed_ = std::move(records);
  ++trashedRevision_;
}

// No value takes the answer and its cut stamp away but leaves a trashed record alone; text other
// than Y or N is skipped.
bool Store::applyAnswers(const std::map<std::string, std::optional<std::string>>& changes, const SongLookup* library) {
  assert(isMainThread());
  if (!decisionsURL_) return false;
  std::shared_ptr<TrashedRecords> trashed;  // copied only when an answered song has a record
  for (const auto& [id, answer] : changes) {
    if (!answer) {
      answers_.erase(id);
      cutStamps_.erase(id);
    } else if (*answer == "Y" || *answer == "N") {
      answers_.set(id, *answer);
      // If only the second of three answered songs has a record, the first makes no copy, the
      // second makes it and erases its record, and the third's erase finds nothing.
      if (!trashed && trashed_->count(id)) trashed = std::make_shared<TrashedRecords>(*trashed_);
      if (trashed) trashed->erase(id);
      if (*answer == "N") takeCutStamp(id, library);
      else cutStamps_.erase(id);
    }
  }
  if (trashed) replaceTrashed(std::move(trashed));
  return saveDecisions();
}

bool Store::addListen(const std::string& id, const std::string& verdict, std::optional<double> seconds) {
  assert(isMainThread());
  if (!decisionsURL_) return false;
  std::optional<double> listened = seconds && std::isfinite(*seconds) ? seconds : std::nullopt;

  // Keep a real listened time rather than replace it with none.
  const ListenEntry* existing = listen_.get(id);
  // An entry with 30 s stays whole, verdict included, when the new report has no valid time.
  // Nothing is written then, so the result tells whether a save error stands.
  if (existing && hasValidListenTime(existing->s) && !hasValidListenTime(listened)) return !saveError().has_value();
  listen_.record(ListenEntry{.id = id, .v = verdict, .s = listened, .t = roundHalfAway(unixTime(), 1)});
  return saveDecisions();
}

std::vector<TrashedSong> Store::archiveTrashed(const std::vector<library::Song>& songs) {
  assert(isMainThread());
  if (!decisionsURL_ || songs.empty()) return {};
  const double now = unixTime();
  std::vector<TrashedSong> made;
  made.reserve(songs.size());
  for (const auto& song : songs) made.push_back(TrashedSong{.song = song, .answer = "N", .trashedAt = now});
  auto trashed = std::make_shared<TrashedRecords>(*trashed_);
  // A song already recorded gets the new record in place of the old one, so it counts once towards
  // the limit.
  for (const auto& record : made) (*trashed)[record.song.id] = record;

  if (trashed->size() > trashedLimit) {
    std::vector<std::pair<std::string, TrashedSong>> records(std::make_move_iterator(trashed->begin()),
                                                             std::make_move_iterator(trashed->end()));
    // Newest first, so the resize drops the oldest records.
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.second.trashedAt > b.second.trashedAt; });
    records.resize(trashedLimit);
    trashed->clear();
    for (auto& [id, record] : records) trashed->emplace(std::move(id), std::move(record));
  }
  replaceTrashed(trashed);
  saveDecisions();

  std::vector<TrashedSong> kept;
  for (auto& record : made) {
    // One batch can exceed the limit by itself; songs whose records were dropped are left out of
    // the result.
    if (trashed->count(record.song.id)) kept.push_back(std::move(record));
  }
  return kept;
}

}  // namespace quorvel::store
