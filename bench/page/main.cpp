// Page benchmark: the real page in the real web view, on made-up libraries of 10,000 and 100,000
// songs. The first feed card is timed through the real native side (store, library, bridge) from
// the folder's open and from the page's state request; the rest is answered by a stand-in for the
// native side through the bridge's own message relay.
//   bench_page                   timings for both sizes, then screenshots
//   bench_page --songs N         timings for N songs only
//   bench_page --shots           screenshots only
// Prints each target with its measured value: the time to the first drawn feed card and the frames
// while the piles scroll under the compositing policy the program uses on this machine; for
// comparison, with no target, the frames under the other policy and the time to merge a batch of 48
// songs; and the folder holding the screenshots. Exits with 1 when a target was missed or a
// measurement failed.
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/report.h"
#include "bench/common/virtual_display.h"
#include "bench/page/generated_library.h"
#include "bench/page/native_card.h"
#include "bench/page/web_harness.h"
#include "platform/graphics.h"
#include "platform/memory.h"

namespace fs = std::filesystem;
using namespace quorvel::bench;

namespace {

// Page-side helpers for the measurements; the page itself knows nothing of them.
constexpr const char* kHelpers = R"JS(
window.__bench = {
  cardAt: 0,
  frame: () => new Promise((r) => requestAnimationFrame(() => r(performance.now()))),
  async waitFor(test, ms = 30000) {
    const end = performance.now() + ms;
    while (!test()) {
      if (performance.now() > end) throw new Error("timed out waiting");
      await new Promise((r) => setTimeout(r, 10));
    }
    await window.__bench.frame();
    await window.__bench.frame();
  },
  shown: (id) => { const e = document.getElementById(id); return Boolean(e) && !e.hidden; },
  // Notes the first animation frame in which the feed card shows a title.
  watchCard() {
    const card = document.getElementById("feed-card");
    const title = document.getElementById("feed-title");
    if (card && !card.hidden && title && title.textContent) {
      window.__bench.cardAt = performance.timeOrigin + performance.now();
      return;
    }
    requestAnimationFrame(window.__bench.watchCard);
  },
};
requestAnimationFrame(window.__bench.watchCard);
)JS";

constexpr const char* kFolderEvent = R"({"folder":"/home/sam/Music","folderName":"Music"})";

struct Size {
  int width;
  int height;
};

class Run {
 public:
  Run(int songs, const std::string& webRoot, bool accelerated) : library_(songs, 7), native_(library_) {
    harness_ = std::make_unique<WebHarness>(
        webRoot,
        [this](const std::string& cmd, const nlohmann::json& args, Reply reply) {
          native_.handle(cmd, args, std::move(reply));
        },
        accelerated);
    native_.attach(harness_.get());
    harness_->addStartScript(kHelpers);
  }

  GeneratedLibrary& library() { return library_; }
  FakeNative& native() { return native_; }
  WebHarness& web() { return *harness_; }

  nlohmann::json js(const std::string& body, double timeout = 180) {
    nlohmann::json value = harness_->run(body, timeout);
    if (value.is_object() && value.contains("error")) failed("a page script: %s", value["error"].dump().c_str());
    return value;
  }

  void waitShown(const std::string& id) { js("await __bench.waitFor(() => __bench.shown('" + id + "'));"); }

  // Waits for the first frame that shows the feed card; false when it never comes.
  bool firstCard() { return js("await __bench.waitFor(() => __bench.cardAt > 0, 120000); return true;") == true; }

  // A state request and its reply, with nothing drawn: what WebKit and the relay take to carry it.
  double stateRoundTrip() {
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) {
      times.push_back(js("const t = performance.now(); await window.webkit.messageHandlers.quorvel.postMessage("
                         "{cmd: 'state'}); return performance.now() - t;")
                          .get<double>());
    }
    std::sort(times.begin(), times.end());
    return times[1];
  }

  // Milliseconds for the event itself and until the next frame is drawn.
  std::pair<double, double> mergeBatch(const std::vector<quorvel::library::Song>& batch) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& song : batch) list.push_back(song.encode());
    const std::string payload = nlohmann::json{{"songs", list}}.dump();
    auto value = js("const t0 = performance.now(); window.quorvelEvent('songs', " + payload +
                    "); const t1 = performance.now(); await __bench.frame(); return [t1 - t0, performance.now() - t0];");
    if (!value.is_array()) return {-1, -1};
    return {value[0].get<double>(), value[1].get<double>()};
  }

  // The longest and the average time between frames, running `perFrame` (which sees i) before each.
  nlohmann::json frames(int count, const std::string& perFrame) {
    const std::string n = std::to_string(count);
    return js("const step = (i) => { " + perFrame + " };" +
                  "await __bench.frame(); let last = await __bench.frame(); let worst = 0, total = 0;"
                  "for (let i = 0; i < " + n + "; i += 1) { step(i); const now = await __bench.frame();"
                  "worst = Math.max(worst, now - last); total += now - last; last = now; }"
                  "return { worst, average: total / " + n + " };",
              900);
  }

  nlohmann::json scrollPiles() {
    harness_->push("menu", R"({"action":"focusPiles"})");
    waitShown("view-piles");
    // Wheel steps of 240 px with a long jump every 25 frames, turning round every 100 frames.
    return frames(300, R"JS(
      const list = document.querySelector("#pile-keep .pile-list");
      const deltaY = (Math.floor(i / 100) % 2 ? -1 : 1) * (i % 25 === 24 ? 30000 : 240);
      list.dispatchEvent(new WheelEvent("wheel", { deltaY, bubbles: true, cancelable: true }));
    )JS");
  }

 private:
  GeneratedLibrary library_;
  FakeNative native_;
  std::unique_ptr<WebHarness> harness_;
};

double member(const nlohmann::json& value, const char* key) {
  return value.is_object() && value.contains(key) && value[key].is_number() ? value[key].get<double>() : -1.0;
}

const char* policyName(bool accelerated) {
  return accelerated ? "with accelerated compositing" : "without accelerated compositing";
}

// Frames while the piles scroll under the given compositing policy.
nlohmann::json scrollWith(bool accelerated, int songs, const std::string& webRoot) {
  Run run(songs, webRoot, accelerated);
  run.library().answerShare(0.35, 0.2);
  run.native().autoplay = false;
  if (!run.web().load() || !run.firstCard()) return nullptr;
  return run.scrollPiles();
}

void timings(int songs, const std::string& webRoot, const std::string& folders) {
  const NativeCardTimes native =
      nativeFirstCard(GeneratedLibrary(songs, 7), webRoot, folders + "/native-" + std::to_string(songs));
  // The program draws without accelerated compositing where no graphics processor is; the other
  // policy is measured too, for comparison.
  const bool programPolicy = quorvel::platform::hasHardwareRendering();
  const nlohmann::json otherScroll = scrollWith(!programPolicy, songs, webRoot);
  Run run(songs, webRoot, programPolicy);
  run.library().answerShare(0.35, 0.2);
  run.native().autoplay = false;
  if (!run.web().load() || !run.firstCard()) {
    failed("%d songs: the page did not load or showed no card", songs);
    return;
  }
  const double carry = run.stateRoundTrip();
  const nlohmann::json idle = run.frames(120, "");

  std::vector<double> newSync, newFrame, changedSync, changedFrame;
  for (std::size_t round = 0; round < 7; ++round) {
    auto fresh = run.library().freshSongs(48);
    auto [sync, frame] = run.mergeBatch(fresh);
    run.library().add(fresh);
    newSync.push_back(sync);
    newFrame.push_back(frame);
    std::vector<quorvel::library::Song> changed;
    const auto& all = run.library().songs();
    for (std::size_t i = 0; i < 48; ++i) {
      auto song = all[(round * 7919 + i * 104729) % all.size()];
      song.loud = -9.5;
      song.analyzed = true;
      changed.push_back(song);
    }
    auto [sync2, frame2] = run.mergeBatch(changed);
    changedSync.push_back(sync2);
    changedFrame.push_back(frame2);
  }
  const nlohmann::json scroll = run.scrollPiles();

  const double cardTarget = songs > 10'000 ? 1000 : 250;
  std::printf("%7d songs: %.1f %% of them with names beyond plain ASCII (accents, CJK, emoji, right-to-left)\n", songs,
              100 * run.library().nonASCIIShare());
  if (native.cold < 0 || native.warm < 0) failed("%d songs: a first feed card never showed", songs);
  if (native.warm >= 0) {
    std::printf("%7d songs: first feed card from the page's state request, through the native side: %5.0f ms "
                "(target <= %.0f ms: %s)\n",
                songs, native.warm, cardTarget, verdict(native.warm <= cardTarget));
  }
  if (native.cold >= 0) {
    // It holds the web process's start and the page's load too, which the start-up benchmark sets
    // against a small folder's.
    std::printf("%7d songs: first feed card from the folder's open and the page's load: %5.0f ms (no target here)\n",
                songs, native.cold);
  }
  std::printf("%7d songs:   a bare state round trip with the stand-in (the relay carrying the %.0f MB reply, nothing drawn): "
              "%.0f ms\n",
              songs, static_cast<double>(run.library().songsJSON().size()) / 1e6, carry);
  std::printf("%7d songs: merge 48 new songs: %.1f ms median, %.1f ms worst; %.0f ms to the next frame (median)\n",
              songs, median(newSync), largest(newSync), median(newFrame));
  std::printf("%7d songs: merge 48 changed songs: %.1f ms median, %.1f ms worst; %.0f ms to the next frame (median)\n",
              songs, median(changedSync), largest(changedSync), median(changedFrame));
  const double longest = member(scroll, "worst"), average = member(scroll, "average");
  if (longest < 0 || average < 0) {
    failed("%d songs: the piles did not scroll %s", songs, policyName(programPolicy));
  } else {
    std::printf("%7d songs: piles scroll %s (the program's policy on this machine): longest frame %3.0f ms "
                "(target <= 50 ms: %s), average %4.1f ms (target <= 20 ms: %s)\n",
                songs, policyName(programPolicy), longest, verdict(longest <= 50), average, verdict(average <= 20));
  }
  // The program never draws this way here: its frames are for comparison only.
  const double otherLongest = member(otherScroll, "worst"), otherAverage = member(otherScroll, "average");
  if (otherLongest < 0 || otherAverage < 0) {
    std::printf("%7d songs: piles scroll %s (not the program's policy, no target): not measured\n", songs,
                policyName(!programPolicy));
  } else {
    std::printf("%7d songs: piles scroll %s (not the program's policy, no target): longest frame %3.0f ms, "
                "average %4.1f ms\n",
                songs, policyName(!programPolicy), otherLongest, otherAverage);
  }
  std::printf("%7d songs: idle page for comparison: longest frame %.0f ms, average %.1f ms\n", songs,
              member(idle, "worst"), member(idle, "average"));
  std::fflush(stdout);
}

void screenshots(const std::string& webRoot, const std::string& folder) {
  Run run(2400, webRoot, quorvel::platform::hasHardwareRendering());
  run.native().folder = FakeNative::Folder::None;
  if (!run.web().load()) {
    failed("screenshots: the page did not load");
    return;
  }
  auto shot = [&](const Size& size, const std::string& name) {
    run.web().idle(0.25);
    const std::string path =
        folder + "/" + name + "-" + std::to_string(size.width) + "x" + std::to_string(size.height) + ".png";
    if (!run.web().snapshot(path)) failed("screenshots: could not write %s", path.c_str());
  };
  for (const Size& size : std::vector<Size>{{1280, 820}, {900, 600}}) {
    run.web().resize(size.width, size.height);
    run.native().folder = FakeNative::Folder::None;
    run.web().push("folder", kFolderEvent);
    run.waitShown("view-welcome");
    shot(size, "welcome");

    run.native().folder = FakeNative::Folder::Missing;
    run.web().push("folder", kFolderEvent);
    run.waitShown("view-missing");
    shot(size, "missing-folder");

    run.library().answerShare(0.3, 0.12);
    run.native().folder = FakeNative::Folder::Open;
    run.web().push("folder", kFolderEvent);
    run.web().push("menu", R"({"action":"focusFeed"})");
    run.waitShown("feed-card");
    run.js("await __bench.waitFor(() => document.getElementById('feed-wave-note').hidden);");
    run.web().idle(1.6);
    shot(size, "feed");

    run.web().push("saveError", R"({"error":"Quorvel Couldn't Save Your Changes: Permission denied"})");
    run.waitShown("save-banner");
    shot(size, "save-error");
    run.web().push("saveError", R"({"error":null})");

    run.web().push("menu", R"({"action":"help"})");
    run.waitShown("help");
    shot(size, "help");
    run.web().push("menu", R"({"action":"help"})");

    run.web().push("menu", R"({"action":"focusPiles"})");
    run.waitShown("view-piles");
    run.js("document.querySelector('#pile-keep .row-play').click(); await __bench.frame();");
    run.web().idle(0.5);
    shot(size, "piles");

    run.web().push("menu", R"({"action":"trashCut"})");
    run.waitShown("confirm");
    shot(size, "trash-confirm");
    run.js("document.getElementById('confirm-ok').click();");
    run.waitShown("trash-summary");
    shot(size, "finish-summary");
  }
  std::printf("screenshots: %s\n", folder.c_str());
  std::printf("page self test after the screenshots: %s\n", run.js("return window.quorvelSelfTest();").dump().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  quorvel::platform::configureAllocator();  // as the program does
  if (!quorvel::bench::onDisplay(argc, argv)) return 1;
  setenv("NO_AT_BRIDGE", "1", 0);
  gtk_init(&argc, &argv);
  bool shotsOnly = false;
  std::vector<int> sizes = {10'000, 100'000};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--shots") shotsOnly = true;
    if (arg == "--songs" && i + 1 < argc) sizes = {std::atoi(argv[++i])};
  }
  const std::string webRoot = QUORVEL_WEB_ROOT;
  const std::string shots = fs::canonical("/proc/self/exe").parent_path().string() + "/shots";
  fs::create_directories(shots);
  if (!shotsOnly) {
    std::printf("Page benchmark (timings vary with the machine's load)\n");
    const std::string folders = fs::canonical("/proc/self/exe").parent_path().string();
    for (int songs : sizes) timings(songs, webRoot, folders);
  }
  if (shotsOnly || sizes.size() > 1) screenshots(webRoot, shots);
  return finish();
}
