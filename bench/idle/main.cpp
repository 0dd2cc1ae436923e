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

#include "bench/common/page_window.h"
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

using bench::Usage;

// The processor time used while the main loop runs for the given time.
Usage measure(double seconds) {
  return bench::processorUse([&] { bench::runMainLoopFor(seconds); });
}

// The page in its window, and what a listener does in it.
class Run : public bench::PageWindow {
 public:
  explicit Run(const std::string& scratch) : PageWindow(scratch + "/support", QUORVEL_WEB_ROOT) {}

  void pressSpace() {
    evaluate("document.dispatchEvent(new KeyboardEvent('keydown', {key: ' ', bubbles: true, cancelable: true}));");
  }

  bool playing(bool wanted) {
    return platform::runMainLoopUntil(
        [&] { return bridge().lastTime() && bridge().lastTime()->playing == wanted; }, 30);
  }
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
  if (!bench::startGtkOn(x, &argc, &argv)) return bench::finish();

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
