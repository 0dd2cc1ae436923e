#include "store/records.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>

namespace quorvel::store {

using nlohmann::json;

json ListenEntry::encode() const {
  json out = {{"id", id}, {"v", v}, {"t", t}};
  if (s && std::isfinite(*s)) out["s"] = *s;
  return out;
}

json TrashedSong::encode() const {
  json out = song.encode();
  out["answer"] = answer;
  out["trashedAt"] = std::isfinite(trashedAt) ? trashedAt : 0.0;
  return out;
}

std::optional<TrashedSong> TrashedSong::decode(const json& object) {
  if (!object.is_object()) return std::nullopt;
  auto song = library::Song::decode(object);
  if (!song) return std::nullopt;
  TrashedSong record{.song = std::move(*song)};
  if (auto it = object.find("answer"); it != object.end() && !it->is_null()) {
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
  for (const auto& entry : listen) listenArray.push_back(entry.encode());
  json trashedObject = json::object();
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
