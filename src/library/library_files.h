// File checks and orderings shared by the library's parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "library/song.h"
#include "library/song_list.h"

namespace quorvel::library {

// A folder's cache, in its sub-folder of the support folder: the songs file, and one waveform file
// per song in the waves folder, named after the song's id.
inline constexpr const char* kLibraryFileName = "library.json";
inline constexpr const char* kWavesFolderName = "waves";

// "<id>.bin"
std::string waveFileName(std::string_view id);
// The song id a waveform file is named after; none for any other name.
std::optional<std::string_view> waveFileId(std::string_view name);

// The folder's resolved path when it resolves, is a directory and can be listed; else no value.
std::optional<std::string> presentFolder(const std::string& path);

// True when the path is a directory this process may list (read and search permission).
bool isReadableFolder(const std::string& path);

// Songs sorted by rel in plain text order (NFC, then code points), stable.
SongList sortedByRel(const SongList& songs);

}  // namespace quorvel::library
