// The records kept in a music folder's decisions file, and a file's identity on disk.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library/song.h"

namespace quorvel::store {

// One listening record.
struct ListenEntry {
  std::string id;
  std::string v;                // the verdict the page sent, stored unchanged
  std::optional<double> s;      // seconds listened; never non-finite
  double t = 0;                 // Unix time, to 0.1 s

  // "s" is left out when absent.
  nlohmann::json encode() const;
  bool operator==(const ListenEntry&) const = default;
};

// A song moved to the Trash. Its JSON form is the song's own object plus "answer" and "trashedAt".
struct TrashedSong {
  library::Song song;
  std::string answer = "N";
  double trashedAt = 0;

  nlohmann::json encode() const;
  // "answer" absent or null reads as "N"; "trashedAt" must be a number.
  static std::optional<TrashedSong> decode(const nlohmann::json& object);
  bool operator==(const TrashedSong&) const = default;
};

// Song id → record. A full archive is large, so the store hands out shared copies that never
// change and makes a new one for every change.
using TrashedRecords = std::map<std::string, TrashedSong>;

// What is written to decisions.json; never read back as a whole.
struct DecisionsFile {
  int version = 1;
  std::map<std::string, std::string> answers;
  std::vector<ListenEntry> listen;
  std::shared_ptr<const TrashedRecords> trashed = std::make_shared<const TrashedRecords>();

  nlohmann::json encode() const;
};

// The "trashed" object read key by key; records that fail, or whose song id is not their key, are
// skipped.
struct TrashedMap {
  std::map<std::string, TrashedSong> records;

  static TrashedMap decode(const nlohmann::json& object);
};

// A file's identity as stat reports it (symbolic links followed). Kept in memory only.
struct FileStamp {
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  double mtime = 0;  // seconds plus nanoseconds / 1e9

  // No value when stat fails.
  static std::optional<FileStamp> fromPath(const std::string& path);
  // The entry name of the folder open as folder, its link followed.
  static std::optional<FileStamp> at(int folder, const std::string& name);

  // Called on the stamp just taken. Compares with the stamp saved when the song was cut, or, when
  // there is none, with the song's own record.
  bool matches(const std::optional<FileStamp>& saved, const library::Song& song) const;

  bool operator==(const FileStamp&) const = default;
};

// The outcome of one trash move.
struct TrashResult {
  struct Failure {
    std::string rel;
    std::string error;
    bool operator==(const Failure&) const = default;
  };

  std::vector<std::string> moved;
  std::vector<library::Song> movedSongs;
  std::vector<std::string> gone;
  std::vector<Failure> failed;
  std::int64_t bytes = 0;
  bool unavailable = false;
};

}  // namespace quorvel::store
