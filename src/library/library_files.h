// File checks and orderings shared by the library's parts.
#pragma once

#include <optional>
#include <string>

#include "library/song.h"
#include "library/song_list.h"

namespace quorvel::library {

// The folder's resolved path when it resolves, is a directory and can be listed; else no value.
std::optional<std::string> presentFolder(const std::string& path);

// True when the path is a directory this process may list (read and search permission).
bool isReadableFolder(const std::string& path);

// Songs sorted by rel in plain text order (NFC, then code points), stable.
SongList sortedByRel(const SongList& songs);

}  // namespace quorvel::library
