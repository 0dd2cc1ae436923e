// Music folders made of real audio files, for runs of the whole application and for benchmarks.
#pragma once

#include <string>
#include <vector>

namespace quorvel::testing {

struct MusicFolder {
  std::vector<std::string> songs;  // relative paths of the files that decode
  std::string damaged;             // relative path of the one that does not
};

// A few seconds each of WAV, FLAC, MP3, M4A and AIFF, one of them in a sub-folder and one with
// non-ASCII tags, plus one damaged MP3. Every file is big enough for the library to take it.
MusicFolder makeMixedMusicFolder(const std::string& folder);

// count mono songs, alternating MP3, M4A, FLAC and WAV, tones of different pitches and lengths around
// seconds (from 6 on, every file is big enough for the library); made in parallel. Gives their
// relative paths.
std::vector<std::string> makeManySongs(const std::string& folder, int count, double seconds);

// Silent WAV files of the library's minimum size or more, written sparse so many cost no disk.
std::vector<std::string> makeSilentSongs(const std::string& folder, int count);

}  // namespace quorvel::testing
