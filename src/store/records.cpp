/*
 * Converts answers, listening entries and trashed songs to JSON, reads trashed songs back, keeps
 * the listening log in order, and compares files by their stat data. DecisionsFile::encode gathers
 * the whole document from the smaller encoders, while TrashedMap::decode takes the "trashed" part
 * back one record at a time. The log rests on two maps that must change together: one from place
 * to entry, the other from song id to place.
 */
#include "store/records.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

namespace quorvel::store {

using nlohmann::json;

// JSON has no NaN or infinity, so a non-finite s is left out just like an absent one.
json ListenEntry::encode() const {
  json out = {{"id", id}, {"v", v}, {"t", t}};
  if (s && std::isfinite(*s)) out["s"] = *s;
  return out;
}

void to_json(json& out, const Answers& answers) {
  // Must come before get_ref, which throws when the value isn't an object yet.
  out = json::object();
  auto& object = out.get_ref<json::object_t&>();
  // Already in the object's own order, so each goes in at the end.
  for (const auto& [id, answer] : answers) object.emplace_hint(object.end(), id, answer);
}

// Places count up from 0 in the order given. Entries for b, then a, get places 0 and 1, and next_
// ends at 2.
ListenLog::ListenLog(const std::vector<ListenEntry>& entries) {
  std::vector<std::pair<std::uint64_t, ListenEntry>> byPlace;
  std::vector<std::pair<std::string, std::uint64_t>> places;
  byPlace.reserve(entries.size());
  places.reserve(entries.size());
  for (const auto& entry : entries) {
    places.emplace_back(entry.id, next_);
    byPlace.emplace_back(next_++, entry);
  }
  // fromSorted needs strictly increasing keys. byPlace is so by construction, but places is in log
  // order until sorted by id; a repeated id would trip its assertion.
  std::sort(places.begin(), places.end());
  entries_ = Entries::fromSorted(byPlace);
  places_ = PersistentMap<std::string, std::uint64_t>::fromSorted(places);
}

const ListenEntry* ListenLog::get(const std::string& id) const {
  const std::uint64_t* place = places_.get(id);
  return place ? entries_.get(*place) : nullptr;
}

// Places are never reused, so gaps are normal. With a at 0 and b at 1, recording a again erases
// place 0 and puts a at 2, which makes the order b, a.
void ListenLog::record(ListenEntry entry) {
  // place points into places_, so it has to be used before the set below replaces that node.
  if (const std::uint64_t* place = places_.get(entry.id)) entries_.erase(*place);
  // Reads entry.id before the next line moves the entry away.
  places_.set(entry.id, next_);
  entries_.set(next_++, std::move(entry));
}

json TrashedSong::encode() const {
  json out = song.encode();
  out["answer"] = answer;
  // decode accepts only a number here, and a non-finite double would be written as null, so 0
  // stands in to keep the record readable.
  out["trashedAt"] = std::isfinite(trashedAt) ? trashedAt : 0.0;
  return out;
}

std::optional<TrashedSong> TrashedSong::decode(const json& object) {
  if (!object.is_object()) return std::nullopt;
  auto song = library::Song::decode(object);
  if (!song) return std::nullopt;
  TrashedSong record{.song = std::move(*song)};
  if (auto it = object.find("answer"); it != object.end() && !it->is_null()) {
    // An answer of another type fails the whole record instead of falling back to "N".
    if (!it->is_string()) return std::nullopt;
    record.answer = it->get<std::string>();
  }
  auto at = object.find("trashedAt");
  if (at == object.end() || !at->is_number()) return std::nullopt;
  record.trashedAt = at->get<double>();
  return record;
}

json DecisionsFile::encode() const {
  json listenArray = json::array();
  listenArray.get_ref<json::array_t&>().reserve(listen.size());
  for (const auto& entry : listen) listenArray.push_back(entry.encode());
  json trashedObject = json::object();
  // A null trashed is written as an empty object, the same as an empty map.
  if (trashed) {
    for (const auto& [id, record] : *trashed) trashedObject[id] = record.encode();
  }
  return json{{"version", version}, {"answers", answers}, {"listen", std::move(listenArray)},
              {"trashed", std::move(trashedObject)}};
}

TrashedMap TrashedMap::decode(const json& object) {
  TrashedMap map;
  if (!object.is_object()) return map;
  for (const auto& [key, value] : object.items()) {
    auto record = TrashedSong::decode(value);
    if (record && record->song.id == key) map.records.emplace(key, std::move(*record));
  }
  return map;
}

namespace {

// A double holds present-day Unix times to well under a microsecond, far finer than the tolerance
// in matches.
FileStamp stampOf(const struct stat& st) {
  return FileStamp{.device = static_cast<std::int64_t>(st.st_dev),
                   .inode = static_cast<std::uint64_t>(st.st_ino),
                   .size = static_cast<std::int64_t>(st.st_size),
                   .mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9};
}

}  // namespace

std::optional<FileStamp> FileStamp::fromPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stampOf(st);
}

std::optional<FileStamp> FileStamp::at(int folder, const std::string& name) {
  struct stat st {};
  if (fstatat(folder, name.c_str(), &st, 0) != 0) return std::nullopt;
  return stampOf(st);
}

// A saved stamp decides alone, by device, inode, size and time. Without one, the song's device and
// inode count only when it has both; size and time must agree either way. Times 0.0004 s apart
// match, times 0.002 s apart don't.
bool FileStamp::matches(const std::optional<FileStamp>& saved, const library::Song& song) const {
  constexpr double kTimeTolerance = 0.001;
  if (saved) {
    return device == saved->device && inode == saved->inode && size == saved->size &&
           std::fabs(mtime - saved->mtime) < kTimeTolerance;
  }
  if (song.dev && song.ino && (*song.dev != device || *song.ino != inode)) return false;
  return size == song.size && std::fabs(mtime - song.mtime) < kTimeTolerance;
}

}  // namespace quorvel::store
