// A music folder for the start-up benchmark: real MP3 files under artist/album folders, a quarter
// of the names beyond ASCII. A few seconds of audio are encoded once by ffmpeg; each file is one of
// them behind a tag of its own, so every file is a song of its own with its own path, title and
// artist.
#pragma once

#include <string>

namespace quorvel::bench {

// Makes count songs below folder (which it empties first); false when ffmpeg fails.
bool makeMusicFolder(const std::string& folder, int count);

}  // namespace quorvel::bench
