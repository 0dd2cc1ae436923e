// Bridge benchmark: the "state" reply of a library of 10,000 and of 100,000 songs.
//   For each size it builds a music folder (hard links of a few sized, empty files) with a matching
//   library.json and waveform files, so the library opens it through its real paths without reading
//   a tag or analysing anything, adds answers, listens and trashed records, and opens it in a bridge
//   without a web view. Then it times "state" from handle() to the reply on the main thread: the
//   first request after a change of the library (the song list is encoded) and the requests after it
//   (the cached list), and the longest gap of a 1 ms main-loop timer while each reply is built.
//   bench_bridge [--trashed N] [SONGS...]     sizes to run (default 10000 100000); N trashed records
//   (default 1000; the store keeps at most 20000)
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "library/song_ids.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "platform/will_terminate.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

constexpr int kSongsPerFolder = 100;
constexpr int kLinksPerFile = 50'000;  // ext4 allows 65,000 links to one inode
constexpr int kRounds = 5;
constexpr int kCachedPerRound = 3;
constexpr std::int64_t kSongBytes = 4'000'000;

struct Source {
  std::string path;
  struct stat st;
};

// A file of the given size that takes no space.
Source sizedFile(const std::string& path, std::int64_t size) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0 || ftruncate(fd, size) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  close(fd);
  Source source{path, {}};
  stat(path.c_str(), &source.st);
  return source;
}

// Songs as the library would have cached them after a full analysis, each with its file and waveform.
std::vector<library::Song> buildFolder(int count, const std::string& music, const std::string& cacheDir,
                                       const std::string& sources) {
  const std::string waves = platform::joinPath(cacheDir, "waves");
  fs::create_directories(waves);
  std::vector<Source> audio, wave;
  std::vector<library::Song> songs;
  songs.reserve(count);
  for (int i = 0; i < count; ++i) {
    if (i % kLinksPerFile == 0) {
      const std::string n = std::to_string(i / kLinksPerFile);
      audio.push_back(sizedFile(sources + "/song" + n + ".mp3", kSongBytes));
      wave.push_back(sizedFile(sources + "/wave" + n + ".bin", 1200));
    }
    const Source& file = audio.back();
    const int artist = i / (kSongsPerFolder * 10), album = i / kSongsPerFolder;
    const std::string folder = "Artist " + std::to_string(artist) + "/Album " + std::to_string(album);
    const std::string rel =
        folder + "/" + std::to_string(i % kSongsPerFolder + 1) + " Track " + std::to_string(i) + ".mp3";
    fs::create_directories(music + "/" + folder);
    fs::create_hard_link(file.path, music + "/" + rel);
    library::Song song{
        .id = library::shortHash(rel),
        .rel = rel,
        .title = "Track " + std::to_string(i),
        .artist = "Artist " + std::to_string(artist),
        .genre = "Electronic",
        .bpm = 118 + (i % 40) * 0.5,
        .bpmDetected = i % 3 == 0,
        .length = 180 + (i % 240) * 0.37,
        .folder = "Album " + std::to_string(album),
        .size = file.st.st_size,
        .mtime = static_cast<double>(file.st.st_mtim.tv_sec) + file.st.st_mtim.tv_nsec / 1e9,
        .ext = "mp3",
        .analyzed = true,
        .loud = -14.0 + (i % 90) * 0.1,
        .noise = 0.01 * (i % 7),
        .beat = 0.3 + (i % 50) * 0.01,
        .dev = static_cast<std::int64_t>(file.st.st_dev),
        .ino = static_cast<std::uint64_t>(file.st.st_ino),
        .kbps = 320,
        .lossless = false,
        .hz = 44100,
    };
    fs::create_hard_link(wave.back().path, waves + "/" + song.id + ".bin");
    songs.push_back(std::move(song));
  }
  library::Library::write(songs, cacheDir);
  return songs;
}

// The longest gap between ticks of a 1 ms timer on the main loop while it runs.
class StallMeter {
 public:
  StallMeter() { source_ = g_timeout_add(1, &StallMeter::tick, this); }
  ~StallMeter() { g_source_remove(source_); }
  void start() {
    longest_ = 0;
    last_ = platform::uptime();
  }
  double longest() {
    tick(this);
    return longest_;
  }

 private:
  static gboolean tick(gpointer data) {
    auto* meter = static_cast<StallMeter*>(data);
    const double now = platform::uptime();
    meter->longest_ = std::max(meter->longest_, now - meter->last_);
    meter->last_ = now;
    return G_SOURCE_CONTINUE;
  }
  guint source_ = 0;
  double last_ = 0;
  double longest_ = 0;
};

struct Sample {
  double elapsed;  // from handle() to the reply
  double stall;    // longest main-loop gap meanwhile
  double mainCPU;  // processor time the main thread spent meanwhile
  std::size_t bytes;
};

double threadCPU() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

Sample requestState(bridge::Bridge& bridge, StallMeter& meter) {
  std::optional<std::size_t> bytes;
  meter.start();
  const double cpu = threadCPU();
  const double start = platform::uptime();
  double end = 0, cpuEnd = 0;
  bridge.handle("state", {{"cmd", "state"}}, [&](std::optional<std::string> text) {
    end = platform::uptime();
    cpuEnd = threadCPU();
    bytes = text ? text->size() : 0;
  });
  // Waits without polling (the meter's timer wakes the loop), so the main thread's processor time
  // is the reply's own.
  while (!bytes) g_main_context_iteration(nullptr, TRUE);
  return {end - start, meter.longest(), cpuEnd - cpu, bytes.value_or(0)};
}

// Lets every queued push, reply and cache write finish.
void settle(bridge::Bridge& bridge) {
  platform::fireWillTerminate();
  std::atomic<bool> done = false;
  bridge.push("settled", [&done] {
    done = true;
    return std::optional<std::string>();
  });
  platform::runMainLoopUntil([&] { return done.load(); }, 600);
  platform::runMainLoopUntil([] { return false; }, 0.05);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double largest(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

int run(int count, int trashedCount, const std::string& base) {
  const std::string root = base + "/" + std::to_string(count);
  const std::string music = root + "/Music", support = root + "/Support", sources = root + "/sources";
  fs::create_directories(music);
  fs::create_directories(sources);
  const std::string cacheDir = platform::joinPath(support, library::folderKey(platform::standardizedPath(music)));
  double start = platform::uptime();
  const auto songs = buildFolder(count, music, cacheDir, sources);
  std::printf("%d songs, %d trashed: folder and library.json made in %.1f s\n", count, trashedCount,
              platform::uptime() - start);

  auto store = store::Store::create(support);
  auto library = library::Library::create(support);
  auto player = std::make_shared<playback::Player>();
  auto bridge = bridge::Bridge::createHeadless(store, library, player);
  start = platform::uptime();
  bridge->openFolder(music, false);
  platform::runMainLoopUntil([&] { return library->progress().phase == "done"; }, 3600);
  settle(*bridge);
  const auto progress = library->progress();
  std::printf("  opened in %.1f s: %lld songs, phase %s\n", platform::uptime() - start,
              static_cast<long long>(progress.found), progress.phase.c_str());
  if (progress.found != count) {
    std::fprintf(stderr, "the library did not take the cached songs\n");
    return 1;
  }

  // Decisions of a folder in use: a tenth answered, a fiftieth listened to, some trashed.
  std::map<std::string, std::optional<std::string>> answers;
  for (int i = 0; i < count; i += 10) answers[songs[i].id] = i % 20 == 0 ? "N" : "Y";
  store->applyAnswers(answers, nullptr);
  for (int i = 0; i < count; i += 50) store->addListen(songs[i].id, "Y", 12.5);
  std::vector<library::Song> gone;
  for (int i = 0; i < trashedCount; ++i) {
    library::Song song = songs[static_cast<std::size_t>(i % count)];
    song.id = library::shortHash("trashed " + std::to_string(i));
    gone.push_back(song);
  }
  store->archiveTrashed(gone);
  store->flush();

  StallMeter meter;
  platform::runMainLoopUntil([] { return false; }, 0.5);
  meter.start();
  platform::runMainLoopUntil([] { return false; }, 1);
  const double idleStall = meter.longest();

  std::vector<double> uncached, cached, uncachedStall, cachedStall, uncachedCPU, cachedCPU;
  std::size_t bytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    library->remove({songs[static_cast<std::size_t>(round) * 7].id});  // a change: the next list is new
    settle(*bridge);
    Sample first = requestState(*bridge, meter);
    uncached.push_back(first.elapsed);
    uncachedStall.push_back(first.stall);
    uncachedCPU.push_back(first.mainCPU);
    bytes = first.bytes;
    for (int i = 0; i < kCachedPerRound; ++i) {
      platform::runMainLoopUntil([] { return false; }, 0.02);
      Sample again = requestState(*bridge, meter);
      cached.push_back(again.elapsed);
      cachedStall.push_back(again.stall);
      cachedCPU.push_back(again.mainCPU);
    }
  }
  std::printf("  reply: %.1f MB\n", bytes / 1e6);
  std::printf("  handle() to reply, uncached (first after a change): median %7.1f ms  max %7.1f ms\n",
              median(uncached) * 1e3, largest(uncached) * 1e3);
  std::printf("  handle() to reply, cached:                          median %7.1f ms  max %7.1f ms\n",
              median(cached) * 1e3, largest(cached) * 1e3);
  std::printf("  longest main-loop gap: uncached %5.1f ms, cached %5.1f ms, idle loop over 1 s %5.1f ms\n",
              largest(uncachedStall) * 1e3, largest(cachedStall) * 1e3, idleStall * 1e3);
  std::printf("  main-thread processor time per request: uncached max %5.1f ms, cached max %5.1f ms\n",
              largest(uncachedCPU) * 1e3, largest(cachedCPU) * 1e3);

  bridge.reset();
  player.reset();
  std::weak_ptr<library::Library> weakLibrary = library;
  library.reset();
  platform::runMainLoopUntil([&] { return weakLibrary.expired(); }, 600);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QUORVEL_AUDIO_SINK", "fakesink", 0);
  std::vector<int> sizes;
  int trashedCount = 1000;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--trashed" && i + 1 < argc) trashedCount = std::atoi(argv[++i]);
    else sizes.push_back(std::atoi(argv[i]));
  }
  if (sizes.empty()) sizes = {10'000, 100'000};

  const char* tmp = std::getenv("TMPDIR");
  const std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvel-bench-bridge";
  fs::remove_all(base);
  std::printf("state reply benchmark, %d processors\n", platform::activeProcessorCount());
  int status = 0;
  for (int count : sizes) {
    if (count <= 0) continue;
    status |= run(count, trashedCount, base);
    fs::remove_all(base + "/" + std::to_string(count));
  }
  fs::remove_all(base);
  return status;
}
