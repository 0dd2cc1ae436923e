// Song lists written straight to JSON text. The state reply writes tens of thousands of songs at a
// time; building a JSON value for each first costs many times the writing itself.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "library/song.h"
#include "library/song_list.h"
#include "store/records.h"

namespace quorvel::bridge {

// Appends the song's JSON object, the same object Song::encode() gives: numbers that are not
// finite are written as its page copy (jsonSafe) has them. False, with `out` in an unspecified
// state, when a text of the song is not UTF-8.
bool appendSongJSON(std::string& out, const library::Song& song);
// The same for a trashed record: the song's keys plus "answer" and "trashedAt".
bool appendTrashedJSON(std::string& out, const store::TrashedSong& record);

// A JSON array of the songs or records; none when one of them cannot be written.
std::optional<std::string> songListJSON(const std::vector<library::Song>& songs);
std::optional<std::string> songListJSON(const library::SongList& songs);
std::optional<std::string> songListJSON(std::span<const library::SongList::Ref> songs);
std::optional<std::string> trashedListJSON(const std::vector<store::TrashedSong>& records);

}  // namespace quorvel::bridge
