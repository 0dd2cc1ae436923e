/*
 * Gives tests real music files with matching records, ways to wait on the main loop, and set-ups
 * for damaged or unusual files. The records sit in one map shared by a MusicFolder and its
 * lookups, so a change to a record shows in lookups handed out before. PipeWatch keeps a thread
 * blocked on a named pipe until a reader comes, and stop() becomes that reader if nobody else has.
 */
#include "store/store_fixtures.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "library/song_ids.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "support/test_files.h"

namespace quorvel::store::testing {

using namespace quorvel::platform;

namespace {

// Looks for the dot in the last component only, so a dot in a folder name does not count. The case
// is kept: "Live/SONG.MP3" gives "MP3", and "noext" gives an empty string.
std::string extensionOf(const std::string& rel) {
  std::string name = lastComponent(rel);
  auto dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot + 1);
}

}  // namespace

MusicFolder::MusicFolder(std::string root)
    : root_(std::move(root)), songs_(std::make_shared<std::map<std::string, library::Song>>()) {
  quorvel::testing::makeDirs(root_);
}

std::string MusicFolder::path(std::string_view rel) const { return joinPath(root_, rel); }

library::Song MusicFolder::add(const std::string& rel, std::string_view contents) {
  std::string file = path(rel);
  quorvel::testing::writeFile(file, contents);
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + file);
  // stat follows links, so a file added through a linked folder gets its target's size and inode.
  // The time is a double, which at 1.7 billion seconds moves in steps of about 240 ns, so it
  // cannot be compared to the nanosecond.
  library::Song song{.id = songId(rel),
                     .rel = rel,
                     .title = lastComponent(rel),
                     .folder = lastComponent(parentPath(file)),
                     .size = static_cast<std::int64_t>(st.st_size),
                     .mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9,
                     .ext = extensionOf(rel),
                     .dev = static_cast<std::int64_t>(st.st_dev),
                     .ino = static_cast<std::uint64_t>(st.st_ino)};
  return record(song);
}

// Replaces a record with the same id. The id is taken as given, so it must be songId(rel) for
// song(rel) to find the record.
library::Song MusicFolder::record(library::Song song) {
  (*songs_)[song.id] = song;
  return song;
}

// Throws std::out_of_range for a path that was never recorded.
library::Song& MusicFolder::song(const std::string& rel) { return songs_->at(songId(rel)); }

SongLookup MusicFolder::lookup() const {
  // The functions hold the shared map and a copy of the root instead of this, so a lookup may
  // outlive its MusicFolder.
  auto songs = songs_;
  std::string root = root_;
  return SongLookup{
      .song = [songs](const std::string& id) -> std::optional<library::Song> {
        auto it = songs->find(id);
        if (it == songs->end()) return std::nullopt;
        return it->second;
      },
      .url = [songs, root](const std::string& id) -> std::optional<std::string> {
        auto it = songs->find(id);
        if (it == songs->end()) return std::nullopt;
        return joinPath(root, it->second.rel);
      },
  };
}

std::string songId(std::string_view rel) { return library::shortHash(rel); }

bool waitFor(const std::function<bool()>& done, double seconds) { return runMainLoopUntil(done, seconds); }

void drainMainQueue() {
  bool reached = false;
  mainQueue::async([&] { reached = true; });
  // A failed assertion here only leaves this function; the calling test goes on.
  ASSERT_TRUE(waitFor([&] { return reached; }));
}

std::string decisionsPath(const std::string& support, const std::string& music) {
  return joinPath(joinPath(support, library::folderKey(music)), "decisions.json");
}

std::vector<std::string> damagedCopies(const std::string& path) {
  std::vector<std::string> found;
  const std::string prefix = lastComponent(path) + ".damaged-";
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(parentPath(path), ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) found.push_back(entry.path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

void takeEverySetAsideName(const std::string& path) {
  long long now = static_cast<long long>(time(nullptr));
  for (long long s = now; s < now + 3; ++s) {
    std::string base = path + ".damaged-" + std::to_string(s);
    quorvel::testing::writeFile(base, "x");
    // Together with the plain name this takes 100 names for a second, 300 in all.
    for (int n = 2; n <= 100; ++n) quorvel::testing::writeFile(base + "-" + std::to_string(n), "x");
  }
}

PipeWatch::PipeWatch(std::string path) : path_(std::move(path)) {
  struct stat st {};
  if (mkfifo(path_.c_str(), 0644) != 0 || lstat(path_.c_str(), &st) != 0) {
    throw std::runtime_error("cannot make a named pipe at " + path_);
  }
  // The inode stays the same when the pipe is renamed, which lets stop() find it under a new name.
  inode_ = st.st_ino;
  writer_ = std::thread([this] {
    // Waits until a reader comes: the code under test, or stop().
    int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;  // moved away before this thread got here
    if (!stopping_) {
      opened_ = true;
      EXPECT_EQ(write(fd, "{}", 2), 2);
    }
    close(fd);
  });
}

PipeWatch::~PipeWatch() { stop(); }

bool PipeWatch::stop() {
  // Already joined: the destructor after a test's own stop() ends here with the same answer.
  if (!writer_.joinable()) return opened_;
  // Must be set before the pipe is opened below, or the writer would note stop() itself as a
  // reader.
  stopping_ = true;
  int reader = -1;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(parentPath(path_), ec)) {
    struct stat st {};
    if (lstat(entry.path().c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && st.st_ino == inode_) {
      // Never blocks, and lets a writer still waiting on the pipe go on.
      reader = open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      break;
    }
  }
  // The reader is closed only after the join. A writer reaching open() after an earlier close
  // would wait for ever.
  writer_.join();
  if (reader >= 0) close(reader);
  return opened_;
}

bool isNamedPipe(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace quorvel::store::testing
