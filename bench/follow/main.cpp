// Follow benchmark: what a music folder that came back and keeps changing costs. A folder of
// 100,000 real MP3 songs, scanned and analysed before, is open in the real store, library, bridge
// and page, in a window on a private Xvfb; it is renamed away until Quorvel shows it missing, renamed
// back, and from then on a sync client writes one song a second into it, deep inside, for a few
// minutes. Measured: the processor time of this process and of the web view's processes over that
// time, in percent of one core (from /proc/<pid>/stat), against its target; the walks of the folder
// seen in the library's progress; and how long after the last write every song written is in.
//   bench_follow [--songs N] [--seconds S]     N songs (default 100,000), S seconds of writes (180)
// The folder and its support folder are kept in $XDG_CACHE_HOME/quorvel-bench/follow-N/; the
// folder is made of hard links to the start-up benchmark's songs when those are there.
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

#include "bench/common/processes.h"
#include "bench/common/report.h"
#include "bench/startup/music_maker.h"
#include "bridge/bridge.h"
#include "bridge/gtk_desktop.h"
#include "e2e/x_server.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/will_terminate.h"
#include "support/page_evaluation.h"
#include "support/test_files.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

constexpr double kTargetPercent = 15;
constexpr double kSettleSeconds = 5;
constexpr double kAllInTimeoutS = 300;
constexpr const char* kIncoming = "Incoming/Sync";

std::string cacheRoot() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const std::string base =
      cache && *cache == '/' ? cache : std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") + "/.cache";
  return base + "/quorvel-bench";
}

// The processor time so far of this process and of the processes it started (the X server aside).
struct Ticks {
  long long program = 0, others = 0;
};

Ticks ourTicks() {
  const auto processes = bench::allProcesses();
  Ticks ticks;
  for (const auto& [pid, process] : processes) {
    if (process.name == "Xvfb" || !bench::descendsFrom(processes, pid, getpid())) continue;
    (pid == getpid() ? ticks.program : ticks.others) += process.ticks;
  }
  return ticks;
}

double loadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// Runs the main loop for the given time, sleeping until something is due as the program's does: the
// waiting helper the tests use wakes every half millisecond, which would count as work.
void runFor(double seconds) {
  std::unique_ptr<GMainLoop, void (*)(GMainLoop*)> loop(g_main_loop_new(nullptr, FALSE), g_main_loop_unref);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(seconds * 1000),
      [](gpointer data) {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop.get(), nullptr);
  g_main_loop_run(loop.get());
}

class Run {
 public:
  explicit Run(const std::string& support, bool withPage) {
    store_ = store::Store::create(support);
    library_ = library::Library::create(support);
    player_ = std::make_shared<playback::Player>();
    if (!withPage) {
      bridge_ = bridge::Bridge::createHeadless(store_, library_, player_);
      return;
    }
    bridge_ = bridge::Bridge::create(store_, library_, player_, QUORVEL_WEB_ROOT);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 820);
    gtk_container_add(GTK_CONTAINER(window_), bridge_->webView());
    gtk_widget_show_all(window_);
    appWindow_ = std::make_shared<bridge::AppWindow>(GTK_WINDOW(window_));
    bridge_->setWindow(appWindow_);
  }

  ~Run() {
    player_->stop();
    if (!window_) return;
    gtk_container_remove(GTK_CONTAINER(window_), bridge_->webView());
    gtk_widget_destroy(window_);
  }

  bridge::Bridge& bridge() { return *bridge_; }
  library::Library& library() { return *library_; }

  bool loadPage() {
    bridge_->loadUI();
    return platform::runMainLoopUntil([&] { return bridge_->pageLoaded(); }, 60);
  }

  // The number of songs the page holds, or -1.
  long pageSongs() {
    const auto result = testing::evaluateAndWait(*bridge_, "return window.quorvelSelfTest().songs;", 30);
    const auto* value = std::get_if<nlohmann::json>(&result);
    return value && value->is_number() ? value->get<long>() : -1;
  }

  bool done() {
    const auto progress = library_->progress();
    return progress.phase == "done" && !progress.folderMissing;
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<library::Library> library_;
  std::shared_ptr<playback::Player> player_;
  std::shared_ptr<bridge::Bridge> bridge_;
  GtkWidget* window_ = nullptr;
  std::shared_ptr<bridge::AppWindow> appWindow_;
};

// The folder and its analysed library; false when they cannot be made.
bool prepare(const std::string& root, const std::string& music, const std::string& support, int songs) {
  if (fs::exists(root + "/.ready")) return true;
  fs::remove_all(support);
  if (!fs::exists(music + "/.made")) {
    const std::string startup = cacheRoot() + "/startup-" + std::to_string(songs) + "/music";
    std::error_code error;
    fs::remove_all(music);
    fs::create_directories(root);
    if (fs::exists(startup + "/.made")) {
      std::printf("Linking the start-up benchmark's %d songs into %s\n", songs, music.c_str());
      fs::copy(startup, music, fs::copy_options::recursive | fs::copy_options::create_hard_links, error);
      if (error) std::printf("  (could not: %s)\n", error.message().c_str());
    }
    if (error || !fs::exists(music + "/.made")) {
      std::printf("Making %d songs in %s\n", songs, music.c_str());
      std::fflush(stdout);
      if (!bench::makeMusicFolder(music, songs)) {
        std::printf("FAILED: ffmpeg could not make the songs\n");
        return false;
      }
      testing::writeFile(music + "/.made", "");
    }
  }
  std::printf("Scanning and analysing %d songs once\n", songs);
  std::fflush(stdout);
  Run run(support, false);
  run.bridge().openFolder(music, false);
  const double start = platform::uptime();
  double reported = start;
  while (!platform::runMainLoopUntil([&] { return run.done(); }, 30)) {
    const auto progress = run.library().progress();
    if (platform::uptime() - reported > 60) {
      std::printf("  %.0f s: %lld of %lld songs analysed\n", platform::uptime() - start,
                  static_cast<long long>(progress.analyzed), static_cast<long long>(progress.found));
      std::fflush(stdout);
      reported = platform::uptime();
    }
  }
  platform::fireWillTerminate();  // as a quit does: library.json written whole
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
  const std::string root = cacheRoot() + "/follow-" + std::to_string(songs);
  const std::string music = root + "/music", support = root + "/support", away = root + "/music (away)";
  if (fs::exists(away) && !fs::exists(music)) fs::rename(away, music);  // a run that was stopped midway
  fs::remove_all(music + "/" + fs::path(kIncoming).parent_path().string());

  testing::XServer x;
  if (!x.ok()) {
    std::printf("FAILED: Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", x.name().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("QUORVEL_AUDIO_SINK", "fakesink sync=true", 0);
  gtk_init(&argc, &argv);
  if (!prepare(root, music, support, songs)) return 1;

  Run run(support, true);
  int walks = 0;
  bool walking = false;
  auto report = run.library().onProgress;
  run.library().onProgress = [&, report](const library::ScanProgress& progress) {
    if (progress.phase == "scanning" && !walking) ++walks;
    walking = progress.phase == "scanning";
    report(progress);
  };
  run.bridge().openFolder(music, false);
  if (!run.loadPage() || !platform::runMainLoopUntil([&] { return run.done(); }, 600) ||
      !platform::runMainLoopUntil([&] { return run.pageSongs() == songs; }, 300)) {
    std::printf("FAILED: the folder's %d songs did not show\n", songs);
    return 1;
  }
  runFor(kSettleSeconds);

  // Gone, then back: from here on the folder is followed.
  fs::rename(music, away);
  if (!platform::runMainLoopUntil([&] { return run.library().folderMissing(); }, 60)) {
    fs::rename(away, music);
    std::printf("FAILED: the folder renamed away did not show as missing\n");
    return 1;
  }
  fs::rename(away, music);
  std::printf("Folder of %d songs back; one song written a second for %.0f s (load average %.1f)\n", songs, seconds,
              loadAverage());
  std::fflush(stdout);

  std::string source;
  for (const auto& entry : fs::recursive_directory_iterator(music)) {
    if (entry.path().extension() == ".mp3") {
      source = entry.path();
      break;
    }
  }
  const std::string incoming = music + "/" + kIncoming;
  fs::create_directories(incoming);
  std::atomic<int> written{0};
  std::atomic<bool> stop{false};
  const Ticks before = ourTicks();
  const int walksBefore = walks;
  const double start = platform::uptime();
  std::thread writer([&] {
    for (int i = 0; !stop && platform::uptime() - start < seconds; ++i) {
      fs::copy_file(source, incoming + "/" + std::to_string(i) + ".mp3");
      ++written;
      std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    }
  });
  runFor(seconds);
  stop = true;
  writer.join();
  const double elapsed = platform::uptime() - start;
  const Ticks after = ourTicks();
  const int walksSeen = walks - walksBefore;
  const double lastWrite = platform::uptime();
  const bool allIn = platform::runMainLoopUntil([&] { return run.pageSongs() == songs + written; }, kAllInTimeoutS);
  const double allInAfter = platform::uptime() - lastWrite;
  fs::remove_all(music + "/" + fs::path(kIncoming).parent_path().string());

  const double perTick = 100.0 / static_cast<double>(sysconf(_SC_CLK_TCK)) / elapsed;
  const double program = static_cast<double>(after.program - before.program) * perTick;
  const double others = static_cast<double>(after.others - before.others) * perTick;
  const bool met = allIn && program + others <= kTargetPercent;
  std::printf("following the folder     %5.1f%% of a core (program %.1f%%, web view %.1f%%)   target <= %.0f%%: %s\n",
              program + others, program, others, kTargetPercent, bench::verdict(program + others <= kTargetPercent));
  std::printf("walks seen               %d in %.0f s (%.1f a minute)   (shown, no target)\n", walksSeen, elapsed,
              60.0 * walksSeen / elapsed);
  if (allIn) {
    std::printf("every song written in    %.1f s after the last write   (shown, no target)\n", allInAfter);
  } else {
    std::printf("FAILED: %d songs written, not all of them in %.0f s after the last write\n", written.load(),
                kAllInTimeoutS);
  }
  std::printf("load average at the end  %.1f\n", loadAverage());
  return met ? 0 : 1;
}
