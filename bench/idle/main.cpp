// Idle benchmark: the processor time Quorvel spends while the user does nothing, with the real
// bridge, page, library and player in a window on a private Xvfb, over a folder of two 3-minute MP3
// songs. It measures the welcome page, a song playing and a song paused, each over 10 s after the
// page has settled, and prints each with its target: the process itself and every process it
// started (the web view's web and network processes) together, in percent of one core, read from
// /proc/<pid>/stat (utime + stime). Exits with 1 when a target was missed or a state never came.
//   bench_idle [--seconds S]     measure each state for S seconds (default 10)
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/common/processes.h"
#include "bench/common/report.h"
#include "bridge/bridge.h"
#include "bridge/gtk_desktop.h"
#include "e2e/x_server.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "support/audio_fixtures.h"
#include "support/page_evaluation.h"
#include "support/test_files.h"

using namespace quorvel;

namespace {

constexpr double kSettleSeconds = 2;
constexpr double kSongSeconds = 180;

// The processor time so far of this process and of the processes it started (the X server aside).
struct Ticks {
  long long program = 0;  // this process
  long long others = 0;   // the web view's processes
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

struct Usage {
  double program = 0, others = 0;  // percent of one core
  double total() const { return program + others; }
};

// The processor time used while the main loop runs for the given time.
Usage measure(double seconds) {
  const Ticks before = ourTicks();
  const double start = platform::uptime();
  // A main loop that sleeps until something is due, as the program's does: the waiting helper the
  // tests use wakes every half millisecond, which would count as work.
  std::unique_ptr<GMainLoop, void (*)(GMainLoop*)> loop(g_main_loop_new(nullptr, FALSE), g_main_loop_unref);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(seconds * 1000),
      [](gpointer data) {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop.get(), nullptr);
  g_main_loop_run(loop.get());
  const double elapsed = platform::uptime() - start;
  const Ticks after = ourTicks();
  const double perTick = 100.0 / static_cast<double>(sysconf(_SC_CLK_TCK)) / elapsed;
  return {static_cast<double>(after.program - before.program) * perTick,
          static_cast<double>(after.others - before.others) * perTick};
}

class Run {
 public:
  explicit Run(const std::string& scratch) {
    store_ = store::Store::create(scratch + "/support");
    library_ = library::Library::create(scratch + "/support");
    player_ = std::make_shared<playback::Player>();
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
    gtk_container_remove(GTK_CONTAINER(window_), bridge_->webView());
    gtk_widget_destroy(window_);
  }

  bridge::Bridge& bridge() { return *bridge_; }
  library::Library& library() { return *library_; }

  // Loads the page and waits until it has drawn the state.
  bool loadPage() {
    bridge_->loadUI();
    return platform::runMainLoopUntil([&] { return bridge_->pageLoaded(); }, 30) &&
           holds("window.quorvelSelfTest && window.quorvelSelfTest().stateDrawn");
  }

  // Runs the text as the body of an async function in the page; its value, or null.
  nlohmann::json evaluate(const std::string& body, double seconds = 40) {
    const auto result = testing::evaluateAndWait(*bridge_, body, seconds);
    const auto* json = std::get_if<nlohmann::json>(&result);
    return json ? *json : nullptr;
  }

  // Waits in the page until the expression holds.
  bool holds(const std::string& expression, double seconds = 30) {
    return evaluate("const end = performance.now() + " + std::to_string(static_cast<int>(seconds * 1000)) +
                        "; while (performance.now() < end) { try { if (" + expression +
                        ") return true; } catch (e) {} await new Promise((r) => setTimeout(r, 25)); } return false;",
                    seconds + 10) == true;
  }

  void pressSpace() {
    evaluate("document.dispatchEvent(new KeyboardEvent('keydown', {key: ' ', bubbles: true, cancelable: true}));");
  }

  bool playing(bool wanted) {
    return platform::runMainLoopUntil(
        [&] { return bridge_->lastTime() && bridge_->lastTime()->playing == wanted; }, 30);
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<library::Library> library_;
  std::shared_ptr<playback::Player> player_;
  std::shared_ptr<bridge::Bridge> bridge_;
  GtkWidget* window_ = nullptr;
  std::shared_ptr<bridge::AppWindow> appWindow_;
};

void report(const char* state, const Usage& usage, std::optional<double> target) {
  std::printf("%-13s %5.1f%% of a core (program %.1f%%, web view %.1f%%)", state, usage.total(), usage.program,
              usage.others);
  if (target) std::printf("   target <= %.0f%%: %s", *target, bench::verdict(usage.total() <= *target));
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  quorvel::testing::TempDir scratch;
  const std::string music = scratch / "Music";
  quorvel::testing::makeDirs(music);
  for (const std::string name : {"1 First.mp3", "2 Second.mp3"}) {
    if (!quorvel::testing::makeWithFfmpeg(music + "/" + name,
                                          "-f lavfi -i sine=frequency=440:duration=" +
                                              quorvel::testing::numberText(kSongSeconds) + " -b:a 192k")) {
      bench::failed("ffmpeg could not make the songs");
      return bench::finish();
    }
  }

  quorvel::testing::XServer x;
  if (!x.ok()) {
    bench::failed("Xvfb did not start");
    return bench::finish();
  }
  setenv("DISPLAY", x.name().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("QUORVEL_AUDIO_SINK", "fakesink sync=true", 0);
  gtk_init(&argc, &argv);

  std::printf("Idle benchmark: this process and the web view's processes, %.0f s each\n", seconds);
  Run run(scratch.path());
  if (!run.loadPage() || !run.holds("window.quorvelSelfTest().mode === 'welcome'")) {
    bench::failed("the welcome page did not show");
    return bench::finish();
  }
  measure(kSettleSeconds);
  report("welcome page", measure(seconds), std::nullopt);

  run.bridge().openFolder(music, false);
  if (!platform::runMainLoopUntil([&] { return run.library().progress().phase == "done"; }, 120) ||
      !run.loadPage() || !run.playing(true)) {
    bench::failed("the first song did not play");
    return bench::finish();
  }
  measure(kSettleSeconds);
  report("playing", measure(seconds), 15);

  run.pressSpace();
  if (!run.playing(false)) {
    bench::failed("Space did not pause the song");
    return bench::finish();
  }
  measure(kSettleSeconds);
  report("paused", measure(seconds), 5);
  return bench::finish();
}
