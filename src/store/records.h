// The records kept in a music folder's decisions file, and a file's identity on disk.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library/song.h"
#include "store/persistent_map.h"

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

// Song id → "Y" (keep) or "N" (cut).
using Answers = PersistentMap<std::string, std::string>;
// As a JSON object.
void to_json(nlohmann::json& out, const Answers& answers);

// The listening log: at most one entry per song, in order of last recording. Copies share what they
// have in common (see PersistentMap).
class ListenLog {
  using Entries = PersistentMap<std::uint64_t, ListenEntry>;

 public:
  // In log order.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ListenEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = const ListenEntry*;
    using reference = const ListenEntry&;

    const_iterator() = default;
    explicit const_iterator(Entries::const_iterator at) : at_(std::move(at)) {}
    reference operator*() const { return at_->second; }
    pointer operator->() const { return &at_->second; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    Entries::const_iterator at_;
  };
  using iterator = const_iterator;

  ListenLog() = default;
  // Entries of distinct songs, in log order.
  explicit ListenLog(const std::vector<ListenEntry>& entries);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return const_iterator(entries_.begin()); }
  const_iterator end() const { return const_iterator(entries_.end()); }
  // The song's entry, or nullptr.
  const ListenEntry* get(const std::string& id) const;
  // The last recorded; the log must not be empty.
  const ListenEntry& back() const { return entries_.back().second; }

  // Puts the entry last, in place of the song's earlier one.
  void record(ListenEntry entry);

  bool operator==(const ListenLog& other) const {
    return size() == other.size() && std::equal(begin(), end(), other.begin());
  }

 private:
  Entries entries_;                                // by place in the log
  PersistentMap<std::string, std::uint64_t> places_;  // song id → its place
  std::uint64_t next_ = 0;                         // the next entry's place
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

// What is written to decisions.json; never read back as a whole. A copy costs the same however
// much it holds.
struct DecisionsFile {
  int version = 1;
  Answers answers;
  ListenLog listen;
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
    // The file is no longer the one the user cut: cutting it again, as it is now, lets it move.
    bool changed = false;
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
