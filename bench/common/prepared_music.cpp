/*
 * Makes a folder of songs and lets the program analyse it once, so later benchmark runs can start
 * from the finished result. Two marker files carry the progress between runs: .made says the songs
 * are complete, .ready that the first start also ended well. preparedMusic checks them, makes what
 * is lacking under a file lock, and hands over to firstStart, which runs the program and watches
 * its cache on disk through countCache. The last two functions read memory and load figures from
 * /proc.
 */
#include "bench/common/prepared_music.h"

#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench/common/report.h"
#include "bench/startup/music_maker.h"
#include "e2e/app_run.h"
#include "e2e/x_server.h"
#include "library/song_ids.h"
#include "platform/paths.h"
#include "support/test_files.h"

namespace fs = std::filesystem;
using namespace quorvel::testing;

namespace quorvel::bench {

namespace {

// The folder's library as the program left it: songs, analysed songs, waveform files.
struct CacheCount {
  std::size_t songs = 0, analyzed = 0, waves = 0;
};

// Parsing with exceptions off turns a missing or half-written library.json into a value that is
// not an array, so the song counts stay 0 and the caller can poll while the program is still
// saving.
CacheCount countCache(const PreparedMusic& place) {
  CacheCount count;
  std::ifstream file(place.cacheDir() + "/library.json");
  const auto songs = nlohmann::json::parse(file, nullptr, false);
  if (songs.is_array()) {
    count.songs = songs.size();
    for (const auto& song : songs) count.analyzed += song.value("analyzed", false) ? 1 : 0;
  }
  count.waves = static_cast<std::size_t>(countEntries(place.cacheDir() + "/waves"));
  return count;
}

// Held while a folder is made: two benchmarks started at once make it once.
class FolderLock {
 public:
  // flock waits here until another holder closes its descriptor. O_CLOEXEC keeps the descriptor
  // out of programs executed meanwhile, which could otherwise hold the lock after the destructor
  // has run.
  explicit FolderLock(const std::string& path) : fd_(open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

bool firstStart(const PreparedMusic& place, XServer& screen) {
  std::printf("First start: scanning and analysing %d songs\n", place.songs);
  std::fflush(stdout);
  const std::string program = installWithThePage(place.root + "/app-first", "");
  AppHome home(place.root + "/home");
  AppProcess app(program, {"--folder", place.music, "--support", place.support}, home.environment(screen.name()),
                 place.root + "/first-start.log");
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // 1000 songs are polled every 2 seconds, 1001 every 20.
    std::this_thread::sleep_for(std::chrono::seconds(place.songs > 1000 ? 20 : 2));
    if (!app.running()) {
      std::printf("The program stopped during its first start; see %s/first-start.log\n", place.root.c_str());
      return false;
    }
    const CacheCount count = countCache(place);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("  %.0f s: %zu songs saved, %zu analysed, %zu waveforms\n", seconds, count.songs, count.analyzed,
                count.waves);
    std::fflush(stdout);
    const auto songs = static_cast<std::size_t>(place.songs);
    // Both song counts must match exactly, but there may be more waveform files than songs.
    if (count.songs == songs && count.analyzed == songs && count.waves >= songs) break;
  }
  if (app.terminate(60) != 0) {
    std::printf("The program did not end cleanly after its first start\n");
    return false;
  }
  return true;
}

}  // namespace

// The key is made from the standardized path, and countCache finds the program's files only if the
// program arrives at the same key.
std::string PreparedMusic::cacheDir() const {
  return support + "/" + library::folderKey(platform::standardizedPath(music));
}

std::string benchCacheRoot() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  // An empty or relative XDG_CACHE_HOME is passed over: with HOME=/home/u the base becomes
  // /home/u/.cache.
  const std::string base = cache && *cache == '/' ? cache : std::string(home ? home : "/tmp") + "/.cache";
  return base + "/quorvel-bench";
}

std::optional<PreparedMusic> preparedMusic(int songs, XServer& screen) {
  PreparedMusic place;
  place.songs = songs;
  place.root = benchCacheRoot() + "/startup-" + std::to_string(songs);
  place.music = place.root + "/music";
  place.support = place.root + "/support";
  const std::string ready = place.root + "/.ready";
  if (fs::exists(ready)) return place;
  fs::create_directories(place.root);
  FolderLock lock(place.root + "/.lock");
  // Another benchmark may have finished the folder while this one waited for the lock.
  if (fs::exists(ready)) return place;
  // Without .ready, the support folder can only be left from an unfinished first start, so it
  // goes; finished songs are kept.
  fs::remove_all(place.support);
  const std::string made = place.music + "/.made";
  if (!fs::exists(made)) {
    std::printf("Making %d songs in %s\n", songs, place.music.c_str());
    std::fflush(stdout);
    if (!makeMusicFolder(place.music, songs)) {
      failed("ffmpeg could not make the songs");
      return std::nullopt;
    }
    writeFile(made, "");
  }
  if (!firstStart(place, screen)) return std::nullopt;
  // Written last, since its presence alone makes later calls skip all the work above.
  writeFile(ready, "");
  return place;
}

double residentMB(int pid) {
  // Read with stdio: a stream that finds the process gone while it reads would throw.
  std::unique_ptr<FILE, int (*)(FILE*)> status(std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re"),
                                                std::fclose);
  if (!status) return 0;
  char line[256];
  while (std::fgets(line, sizeof line, status.get())) {
    // The kernel gives this figure in kB: 204800 becomes 200 MB.
    if (std::strncmp(line, "VmRSS:", 6) == 0) return std::atof(line + 6) / 1024.0;
  }
  return 0;
}

double loadAverage() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

}  // namespace quorvel::bench
