// Follow benchmark: what a music folder that came back and keeps changing costs. A folder of
// 100,000 real MP3 songs, scanned and analysed before, is open in the real store, library, bridge
// and page, in a window on a private Xvfb; it is renamed away until Quorvel shows it missing, renamed
// back, and from then on a sync client writes one song a second into it, deep inside, for a few
// minutes. Measured: the processor time of this process and of the web view's processes over that
// time, in percent of one core (from /proc/<pid>/stat), against its target; the walks of the folder
// seen in the library's progress; and how long after the last write every song written is in.
//   bench_follow [--songs N] [--seconds S]     N songs (default 100,000), S seconds of writes (180)
// The folder and its support folder are kept in $XDG_CACHE_HOME/quorvel-bench/follow-N/, linked
// from the benchmarks' prepared folder of N songs (made and analysed once by a first start).
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/common/page_window.h"
#include "bench/common/prepared_music.h"
#include "bench/common/report.h"
#include "e2e/x_server.h"
#include "library/song_ids.h"
#include "platform/paths.h"
#include "support/test_files.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

constexpr double kTargetPercent = 15;
constexpr double kSettleSeconds = 5;
constexpr double kAllInTimeoutS = 300;
constexpr const char* kIncoming = "Incoming/Sync";

// The library has walked the folder and analysed every song in it.
bool settled(library::Library& library) {
  const auto progress = library.progress();
  return progress.phase == "done" && !progress.folderMissing;
}

// The number of songs the page holds, or -1.
long pageSongs(bench::PageWindow& window) {
  const auto songs = window.evaluate("return window.quorvelSelfTest().songs;", 30);
  return songs.is_number() ? songs.get<long>() : -1;
}

// The follow's own folder: hard links to the songs of the start-up benchmark's prepared folder (made
// and analysed by a first start when it is not there yet), and a copy of its analysed library under
// this folder's key. The follow renames its folder and writes into it; the prepared folder, which
// other benchmarks time, is never touched. False when it cannot be made.
bool prepare(const std::string& root, const std::string& music, const std::string& support, int songs,
             quorvel::testing::XServer& screen) {
  if (fs::exists(root + "/.ready")) return true;
  const auto prepared = bench::preparedMusic(songs, screen);
  if (!prepared) {
    bench::failed("the %d songs could not be made and analysed", songs);
    return false;
  }
  std::printf("Linking the prepared %d songs and their library into %s\n", songs, root.c_str());
  std::fflush(stdout);
  fs::remove_all(music);
  fs::remove_all(support);
  const std::string cacheDir = support + "/" + library::folderKey(platform::standardizedPath(music));
  std::error_code error;
  fs::create_directories(cacheDir, error);
  // Hard links keep each song's device, inode, size and time: the copied library holds them as they are.
  if (!error) fs::copy(prepared->music, music, fs::copy_options::recursive | fs::copy_options::create_hard_links, error);
  if (!error) fs::copy(prepared->cacheDir() + "/library.json", cacheDir + "/library.json", error);
  if (!error) {
    fs::copy(prepared->cacheDir() + "/waves", cacheDir + "/waves",
             fs::copy_options::recursive | fs::copy_options::create_hard_links, error);
  }
  if (error) {
    bench::failed("the prepared folder could not be linked into %s: %s", root.c_str(), error.message().c_str());
    return false;
  }
  testing::writeFile(root + "/.ready", "");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int songs = 100'000;
  double seconds = 180;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--songs") songs = std::atoi(argv[i + 1]);
    else if (name == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  if (songs < 1 || seconds < 10) {
    std::fprintf(stderr, "usage: bench_follow [--songs N] [--seconds S (10 or more)]\n");
    return 2;
  }
  const std::string root = bench::benchCacheRoot() + "/follow-" + std::to_string(songs);
  const std::string music = root + "/music", support = root + "/support", away = root + "/music (away)";
  const std::string incoming = music + "/" + kIncoming;
  // What a run stopped midway left.
  if (fs::exists(away) && !fs::exists(music)) fs::rename(away, music);
  fs::remove_all(fs::path(incoming).parent_path());

  quorvel::testing::XServer x;
  if (!bench::startGtkOn(x, &argc, &argv)) return bench::finish();
  if (!prepare(root, music, support, songs, x)) return bench::finish();

  bench::PageWindow window(support, QUORVEL_WEB_ROOT);
  // Each walk shows in the library's progress as a time of "scanning".
  int walks = 0;
  bool walking = false;
  auto report = window.library().onProgress;
  window.library().onProgress = [&, report](const library::ScanProgress& progress) {
    if (progress.phase == "scanning" && !walking) ++walks;
    walking = progress.phase == "scanning";
    report(progress);
  };
  window.bridge().openFolder(music, false);
  if (!window.loadPage() || !platform::runMainLoopUntil([&] { return settled(window.library()); }, 600) ||
      !platform::runMainLoopUntil([&] { return pageSongs(window) == songs; }, 300)) {
    bench::failed("the folder's %d songs did not show", songs);
    return bench::finish();
  }
  bench::runMainLoopFor(kSettleSeconds);

  // Gone, then back: from here on the folder is followed.
  fs::rename(music, away);
  const bool wentMissing = platform::runMainLoopUntil([&] { return window.library().folderMissing(); }, 60);
  fs::rename(away, music);
  if (!wentMissing) {
    bench::failed("the folder renamed away did not show as missing");
    return bench::finish();
  }
  std::printf("Folder of %d songs back; one song written a second for %.0f s (load average %.1f)\n", songs, seconds,
              bench::loadAverage());
  std::fflush(stdout);

  std::string source;
  for (const auto& entry : fs::recursive_directory_iterator(music)) {
    if (entry.path().extension() == ".mp3") {
      source = entry.path();
      break;
    }
  }
  fs::create_directories(incoming);
  std::atomic<int> written{0};
  const int walksBefore = walks;
  const double start = platform::uptime();
  const bench::Usage usage = bench::processorUse([&] {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (int i = 0; !stop; ++i) {
        fs::copy_file(source, incoming + "/" + std::to_string(i) + ".mp3");
        ++written;
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
      }
    });
    bench::runMainLoopFor(seconds);
    stop = true;
    writer.join();
  });
  const double elapsed = platform::uptime() - start;
  const int walksSeen = walks - walksBefore;
  const double lastWrite = platform::uptime();
  const bool allIn =
      platform::runMainLoopUntil([&] { return pageSongs(window) == songs + written; }, kAllInTimeoutS);
  const double allInAfter = platform::uptime() - lastWrite;
  fs::remove_all(fs::path(incoming).parent_path());

  std::printf("following the folder     %5.1f%% of a core (program %.1f%%, web view %.1f%%)   target <= %.0f%%: %s\n",
              usage.total(), usage.program, usage.others, kTargetPercent, bench::verdict(usage.total() <= kTargetPercent));
  std::printf("walks seen               %d in %.0f s (%.1f a minute)   (shown, no target)\n", walksSeen, elapsed,
              60.0 * walksSeen / elapsed);
  if (allIn) {
    std::printf("every song written in    %.1f s after the last write   (shown, no target)\n", allInAfter);
  } else {
    bench::failed("%d songs written, not all of them in %.0f s after the last write", written.load(), kAllInTimeoutS);
  }
  std::printf("load average at the end  %.1f\n", bench::loadAverage());
  return bench::finish();
}
