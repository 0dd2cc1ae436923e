/*
 * Gives each song its own shared allocation, and compares lists through the songs rather than the
 * pointers.
 */
#include "library/song_list.h"

#include <algorithm>

namespace quorvel::library {

SongList::SongList(std::initializer_list<Song> songs) {
  refs_.reserve(songs.size());
  // Initializer list elements are const, so each song is copied.
  for (const Song& song : songs) refs_.push_back(std::make_shared<const Song>(song));
}

SongList SongList::of(std::vector<Song> songs) {
  std::vector<Ref> refs;
  refs.reserve(songs.size());
  for (Song& song : songs) refs.push_back(std::make_shared<const Song>(std::move(song)));
  return SongList(std::move(refs));
}

// Lists of different lengths compare unequal.
bool operator==(const SongList& a, const SongList& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace quorvel::library
