// Shared pieces of the store's tests: a music folder of real files with the library's records of
// them, waiting on the main loop, and looking into the Trash.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "library/song.h"
#include "store/song_lookup.h"
#include "support/test_files.h"

namespace quorvel::store::testing {

// Real files under root, and the records a library would keep of them (id = hash of the path).
class MusicFolder {
 public:
  explicit MusicFolder(std::string root);

  const std::string& root() const { return root_; }
  std::string path(std::string_view rel) const;

  // Writes the file and records it with its size, time, device and inode as stat gives them.
  library::Song add(const std::string& rel, std::string_view contents = "audio bytes");
  // Records a song without a file behind it.
  library::Song record(library::Song song);
  // The record of a song added before, for changing it.
  library::Song& song(const std::string& rel);

  // Looks songs up in this folder as the library does; copies share the records.
  SongLookup lookup() const;

 private:
  std::string root_;
  std::shared_ptr<std::map<std::string, library::Song>> songs_;
};

std::string songId(std::string_view rel);

// Runs the main loop until done() holds, for 10 s at most; returns done().
bool waitFor(const std::function<bool()>& done, double seconds = 10);
// Runs the main queue until everything posted so far has run.
void drainMainQueue();

// <support>/<folder key>/decisions.json
std::string decisionsPath(const std::string& support, const std::string& music);

// The save error while a damaged decisions file could be neither read nor set aside.
inline constexpr const char* kSetAsideError =
    "Quorvel Couldn't Save Your Changes: Your saved decisions couldn't be read or set aside.";

// The files beside path named after it with a ".damaged-" suffix, sorted.
std::vector<std::string> damagedCopies(const std::string& path);

// Takes every name a set-aside copy of path could get during the next three seconds, so that
// setting it aside fails.
void takeEverySetAsideName(const std::string& path);

// A named pipe made at path, with a thread waiting to write to it: whoever opens the pipe for
// reading while it is watched gets "{}" and is noted.
class PipeWatch {
 public:
  explicit PipeWatch(std::string path);
  ~PipeWatch();
  PipeWatch(const PipeWatch&) = delete;
  PipeWatch& operator=(const PipeWatch&) = delete;

  // Ends the watch, wherever in its folder the pipe was moved meanwhile; true when something opened
  // it for reading.
  bool stop();

 private:
  std::string path_;
  ino_t inode_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> opened_{false};
  std::thread writer_;
};

bool isNamedPipe(const std::string& path);

using quorvel::testing::trashedCopyOf;

}  // namespace quorvel::store::testing
