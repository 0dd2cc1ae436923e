// The song record and the library's progress snapshot, with their JSON forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::library {

struct Song {
  std::string id;
  std::string rel;
  std::string title;
  std::string artist;
  std::string genre;
  std::optional<double> bpm;
  bool bpmDetected = false;
  double length = 0;
  std::string folder;
  std::int64_t size = 0;
  double mtime = 0;
  std::string ext;
  bool analyzed = false;
  std::optional<double> loud;
  std::optional<double> noise;
  std::optional<double> beat;
  std::optional<std::int64_t> dev;
  std::optional<std::uint64_t> ino;
  std::optional<std::int64_t> kbps;
  std::optional<bool> lossless;
  std::optional<std::int64_t> bits;
  std::optional<std::int64_t> hz;

  // 20 keys, 22 with "dev" and "ino"; no non-finite number is ever written.
  nlohmann::json encode() const;
  // Required keys must be present with their types, optional ones may be absent or null; other keys
  // are ignored. No value (and a reason in error) when the object does not decode.
  static std::optional<Song> decode(const nlohmann::json& object, std::string* error = nullptr);
  // A JSON array of songs, by the same rules; no value when the text or any element does not decode.
  static std::optional<std::vector<Song>> decodeList(std::string_view text, std::string* error = nullptr);

  bool operator==(const Song&) const = default;
};

struct ScanProgress {
  std::string phase;
  std::int64_t found = 0;
  std::int64_t analyzed = 0;
  std::int64_t total = 0;
  std::int64_t skipped = 0;
  std::vector<std::string> skippedPaths;
  bool folderMissing = false;

  nlohmann::json encode() const;
  static std::optional<ScanProgress> decode(const nlohmann::json& object, std::string* error = nullptr);

  bool operator==(const ScanProgress&) const = default;
};

// How much of the folder the library holds. Two that agree mean nothing was added, removed or
// rewritten in between: a rewritten file has a newer modification time.
struct SongsExtent {
  std::size_t songs = 0;
  std::int64_t bytes = 0;
  double newest = 0;  // the latest modification time among the songs
  bool operator==(const SongsExtent&) const = default;
};

inline void to_json(nlohmann::json& out, const Song& song) { out = song.encode(); }
inline void to_json(nlohmann::json& out, const ScanProgress& progress) { out = progress.encode(); }

}  // namespace quorvel::library
