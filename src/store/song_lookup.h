// The two questions the store asks the library about a song of the open folder.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "library/song.h"

namespace quorvel::store {

// Filled by whoever owns the library (the bridge wires it to `Library::song` and `Library::url`).
// A copy is cheap, so work that outlives the call (a save panel answered later) keeps its own.
struct SongLookup {
  // The library's record of a song id, or none.
  std::function<std::optional<library::Song>(const std::string& id)> song;
  // The song's file path (folder root plus its relative path), or none when the library has no
  // folder or no such song.
  std::function<std::optional<std::string>(const std::string& id)> url;
};

}  // namespace quorvel::store
