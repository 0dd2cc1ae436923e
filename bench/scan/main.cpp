// Scan benchmark.
//   bench_scan [--files N]              builds a tree of N audio files (default 10,000; hard links of a
//                                       few real files in N/40 folders) and times a bare walk, the
//                                       first open, a fresh open from library.json and a rescan. The
//                                       analysis is a stand-in that answers at once, so the figures
//                                       are the scan's own.
//   bench_scan --folder DIR [--support DIR]
//                                       opens a real folder with the real analysis to phase "done"
//                                       (on a new support folder unless one is given) and compares
//                                       the analysis phase's wall time with the sum of its per-file
//                                       times.
// No figure here has a target; a step that never ends, or a scan that misses files, prints FAILED
// and exits with 1.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "bench/common/report.h"
#include "library/library.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "platform/will_terminate.h"
#include "support/analysis_stand_in.h"

namespace quorvel::library {

// The bench's way into the library: its analysis function and its worker count.
struct LibraryTesting {
  static void setAnalyzer(Library& library, Library::AnalyzeFunction analyze) { library.analyze_ = std::move(analyze); }
  static int maxWorkers(const Library& library) { return library.maxWorkers_; }
};

}  // namespace quorvel::library

namespace fs = std::filesystem;
using namespace quorvel;
using library::Library;
using library::LibraryTesting;
using library::ScanProgress;
using bench::failed;
using bench::finish;

namespace {

constexpr int kDefaultFiles = 10'000;
constexpr int kFilesPerFolder = 40;
// Hard links per source file stay far below the filesystems' link limits (65,000 on ext4).
constexpr int kFilesPerSourceSet = 10'000;

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool ffmpeg(const std::string& output, const std::string& arguments) {
  std::string command = "ffmpeg -nostdin -v error -y " + arguments + " " + shellQuote(output) + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0 && fs::exists(output);
}

// Pumps the main loop until done() holds. A done() that takes the library's lock is checked only
// every 50 ms: a progress report counts every song under that lock, and polled more often at
// 100,000 songs it would hold the scan back.
bool waitUntil(const std::function<bool()>& done, double timeout, bool takesLock = false) {
  if (!takesLock) return platform::runMainLoopUntil(done, timeout);
  const double end = platform::uptime() + timeout;
  while (!done()) {
    if (platform::uptime() > end) return false;
    platform::runMainLoopUntil([] { return false; }, 0.05);
  }
  return true;
}

std::string describe(const ScanProgress& p) {
  char line[256];
  std::snprintf(line, sizeof line, "phase=%s found=%lld analyzed=%lld skipped=%lld%s", p.phase.c_str(),
                static_cast<long long>(p.found), static_cast<long long>(p.analyzed), static_cast<long long>(p.skipped),
                p.folderMissing ? " folderMissing" : "");
  return line;
}

void releaseAndWait(std::shared_ptr<Library>& library) {
  std::weak_ptr<Library> weak = library;
  library.reset();
  waitUntil([&] { return weak.expired(); }, 120);
}

// Per-file analysis times, gathered from every worker.
struct AnalysisTimes {
  std::mutex mutex;
  double firstStart = std::numeric_limits<double>::infinity();
  double lastEnd = 0;
  double sum = 0;
  long long files = 0;
};

int runRealFolder(const std::string& folder, std::string support) {
  const bool ownSupport = support.empty();
  if (ownSupport) {
    const char* tmp = std::getenv("TMPDIR");
    support = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvel-bench-support-" + std::to_string(getpid());
    fs::remove_all(support);
  }
  auto library = Library::create(support);
  auto times = std::make_shared<AnalysisTimes>();
  LibraryTesting::setAnalyzer(*library, [times](const std::string& path, const std::function<bool()>& isCancelled) {
    const double start = platform::uptime();
    auto outcome = analysis::Analyzer::analyze(path, isCancelled);
    const double end = platform::uptime();
    std::lock_guard guard(times->mutex);
    times->firstStart = std::min(times->firstStart, start);
    times->lastEnd = std::max(times->lastEnd, end);
    times->sum += end - start;
    ++times->files;
    return outcome;
  });
  bool done = false;
  const double start = platform::uptime();
  library->onProgress = [&](const ScanProgress& p) {
    std::printf("%8.2f s  %s\n", platform::uptime() - start, describe(p).c_str());
    std::fflush(stdout);
    done = p.phase == "done";
  };
  library->open(folder);
  if (!waitUntil([&] { return done; }, 24 * 3600)) failed("the folder's scan and analysis did not end within a day");
  platform::fireWillTerminate();  // library.json written before the numbers are final
  std::printf("elapsed: %.2f s\n", platform::uptime() - start);
  const int workers = LibraryTesting::maxWorkers(*library);
  releaseAndWait(library);
  if (ownSupport) fs::remove_all(support);

  std::lock_guard guard(times->mutex);
  if (times->files == 0) {
    std::printf("analysis: nothing was analysed\n");
    return finish();
  }
  const double wall = times->lastEnd - times->firstStart;
  std::printf("analysis phase wall time:     %8.2f s  (%lld files, first start to last end)\n", wall, times->files);
  std::printf("sum of per-file analysis:     %8.2f s\n", times->sum);
  std::printf("parallel speed-up:            %8.2f    (%d workers; 0.8 x workers = %.1f)\n",
              wall > 0 ? times->sum / wall : 0.0, workers, 0.8 * workers);
  return finish();
}

int runSynthetic(int fileCount) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvel-bench-scan";
  fs::remove_all(base);
  const std::string sources = base + "/sources";
  const std::string music = base + "/music";
  const std::string support = base + "/support";
  const int folders = std::max(1, fileCount / kFilesPerFolder);
  const int sets = (fileCount + kFilesPerSourceSet - 1) / kFilesPerSourceSet;

  // A few small real files: tagged MP3 and FLAC (complete tags), M4A and WAV that need the fallback.
  struct Source {
    std::string name;
    std::string arguments;
    int share;  // of 10
  };
  const Source kinds[] = {
      {"a.mp3", "-f lavfi -i anoisesrc=d=3:a=0.3 -b:a 320k -metadata title=Noise -metadata artist=Bench "
                "-metadata genre=Rock -metadata TBPM=120", 4},
      {"b.flac", "-f lavfi -i anoisesrc=d=2:a=0.3 -metadata title=Noise -metadata artist=Bench -metadata genre=Rock "
                 "-metadata BPM=120", 2},
      {"c.m4a", "-f lavfi -i anoisesrc=d=4:a=0.3 -c:a aac -b:a 256k -metadata title=Noise -metadata artist=Bench", 2},
      {"d.wav", "-f lavfi -i anoisesrc=d=1.5:a=0.3 -c:a pcm_s16le", 2},
  };
  for (int set = 0; set < sets; ++set) {
    const std::string dir = sources + "/" + std::to_string(set);
    fs::create_directories(dir);
    for (const auto& kind : kinds) {
      if (set > 0) {
        fs::copy_file(sources + "/0/" + kind.name, dir + "/" + kind.name);
      } else if (!ffmpeg(dir + "/" + kind.name, kind.arguments)) {
        failed("could not make %s with ffmpeg", kind.name.c_str());
        return finish();
      }
    }
  }
  for (int i = 0; i < fileCount; ++i) {
    const Source* kind = &kinds[0];
    int slot = i % 10;
    for (const auto& k : kinds) {
      if (slot < k.share) {
        kind = &k;
        break;
      }
      slot -= k.share;
    }
    const std::string folder =
        music + "/artist" + std::to_string(i % folders / 10) + "/album" + std::to_string(i % folders);
    fs::create_directories(folder);
    const std::string ext = kind->name.substr(kind->name.find('.'));
    fs::create_hard_link(sources + "/" + std::to_string(i / kFilesPerSourceSet) + "/" + kind->name,
                         folder + "/" + std::to_string(i) + " - Track" + ext);
  }
  std::printf("tree: %d files in %d folders, %d processors (the analysis is a stand-in)\n", fileCount,
              folders + (folders + 9) / 10, platform::activeProcessorCount());

  // 1. Bare walk and stat: the best of three after a first round that warms the folder caches, as
  // the scans below run on warm caches too.
  double bareWalk = 0;
  std::size_t files = 0;
  for (int round = 0; round < 4; ++round) {
    files = 0;
    const double walkStart = platform::uptime();
    for (const auto& entry : fs::recursive_directory_iterator(music)) {
      struct stat st {};
      if (stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++files;
    }
    const double elapsed = platform::uptime() - walkStart;
    if (round == 1 || (round > 1 && elapsed < bareWalk)) bareWalk = elapsed;
  }
  std::printf("bare walk + stat:        %8.3f s  (%zu files)\n", bareWalk, files);
  double start = 0;

  // 2. First open: walk and tag reads, up to the end of the walk (analysis starts only after it).
  auto library = Library::create(support);
  LibraryTesting::setAnalyzer(*library, testing::analyzedAtOnce);
  bool done = false;
  library->onProgress = [&](const ScanProgress& p) { done = p.phase == "done"; };
  start = platform::uptime();
  library->open(music);
  if (!waitUntil([&] { return library->progress().phase != "scanning"; }, 3600, true)) {
    failed("the first open's walk did not end within an hour");
  }
  const double firstOpen = platform::uptime() - start;
  ScanProgress afterWalk = library->progress();
  std::printf("first open (walk+tags):  %8.3f s  %8.0f files/s  (%s)\n", firstOpen, afterWalk.found / firstOpen,
              describe(afterWalk).c_str());
  if (afterWalk.found != fileCount) failed("the first open found %lld of %d files", static_cast<long long>(afterWalk.found), fileCount);
  if (!waitUntil([&] { return done; }, 3600)) failed("the first open's analysis did not end within an hour");
  std::printf("  then analysis to done: %8.3f s  (%s)\n", platform::uptime() - start - firstOpen,
              describe(library->progress()).c_str());
  platform::fireWillTerminate();
  releaseAndWait(library);

  // 3. Fresh open from library.json to the first delivery of songs.
  library = Library::create(support);
  LibraryTesting::setAnalyzer(*library, testing::analyzedAtOnce);
  std::size_t firstBatch = 0;
  done = false;
  library->onSongs = [&](const library::SongList& songs) {
    if (firstBatch == 0) firstBatch = songs.size();
  };
  library->onProgress = [&](const ScanProgress& p) { done = p.phase == "done"; };
  start = platform::uptime();
  library->open(music);
  if (!waitUntil([&] { return firstBatch > 0; }, 600)) failed("a fresh open delivered no songs within 10 minutes");
  std::printf("fresh open to onSongs:   %8.3f s  (%zu songs in the first delivery)\n", platform::uptime() - start,
              firstBatch);
  if (!waitUntil([&] { return done; }, 3600)) failed("a fresh open did not end within an hour");
  std::printf("  fresh open to done:    %8.3f s\n", platform::uptime() - start);

  // 4. Rescan of the unchanged folder, to its closing report (after the open's cache write is out of
  // the way, so the two do not share the figure); the best of three, like the bare walk.
  platform::fireWillTerminate();
  double rescan = 0;
  for (int round = 0; round < 3; ++round) {
    done = false;
    start = platform::uptime();
    library->rescan();
    if (!waitUntil([&] { return done; }, 3600)) failed("a rescan did not end within an hour");
    const double elapsed = platform::uptime() - start;
    if (round == 0 || elapsed < rescan) rescan = elapsed;
  }
  std::printf("rescan to done:          %8.3f s  (%.2f x the bare walk, best of 3 each)\n", rescan, rescan / bareWalk);
  if (library->progress().found != fileCount) {
    failed("the rescan found %lld of %d files", static_cast<long long>(library->progress().found), fileCount);
  }
  releaseAndWait(library);
  fs::remove_all(base);
  return finish();
}

bool parseCount(const std::string& text, int& count) {
  auto result = std::from_chars(text.data(), text.data() + text.size(), count);
  return result.ec == std::errc() && result.ptr == text.data() + text.size() && count > 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  std::string support;
  int files = kDefaultFiles;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--folder" && i + 1 < argc) folder = argv[++i];
    else if (arg == "--support" && i + 1 < argc) support = argv[++i];
    else if (arg == "--files" && i + 1 < argc && parseCount(argv[i + 1], files)) ++i;
    else {
      std::fprintf(stderr, "usage: bench_scan [--files N] | --folder DIR [--support DIR]\n");
      return 2;
    }
  }
  if (!folder.empty()) return runRealFolder(platform::expandTilde(folder), support.empty() ? "" : platform::expandTilde(support));
  if (!support.empty()) {
    std::fprintf(stderr, "--support goes with --folder\n");
    return 2;
  }
  return runSynthetic(files);
}
