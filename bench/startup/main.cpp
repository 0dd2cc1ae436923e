// Start-up benchmark: the real program, launched with a music folder it scanned and analysed
// before, on a screen of 1280×820, as a user starts it again.
//   bench_startup [--songs N] [--launches K] [--program PATH]
//     12 songs against N (default 100,000); K timed launches of each size (default 4), taken in
//     turn; PATH: another build of the program to time (default: the one built beside this)
// The folders (real MP3 files) and their support folders are made and analysed once by a first
// start, and kept in $XDG_CACHE_HOME/quorvel-bench/ for later runs (bench/common/prepared_music.h).
//
// What is timed is what the screen shows, read back from the X server every few milliseconds, from
// the moment the process is started: the window drawn, the page drawn, the first Feed card, and
// every song in (the Feed tab counting them all). Only the program's own main window counts (found
// by its process id and its kind), never an alert or another program's window, and the window
// counts as drawn once its menu bar shows its labels: a window mapped but not drawn yet is plain. The page carries a small mark in a corner, which a
// watcher script colours as the card and the count show in the page's own frames. The resident
// sizes of the program and of its web process are read 20 s after the launch. A launch that never
// shows one of them, or a target missed, prints FAILED or MISSED and exits with 1.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/prepared_music.h"
#include "bench/common/processes.h"
#include "bench/common/report.h"
#include "e2e/app_run.h"
#include "e2e/x_server.h"
#include "support/test_files.h"

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::bench;
using namespace quorvel::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBaseline = 12;
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 820;
constexpr double kCardTargetMs = 1000;   // beyond the 12-song card
constexpr double kDrawnToleranceMs = 150;  // window and page: one launch's spread on a quiet machine
constexpr double kCardTimeoutS = 60;
constexpr double kAllTimeoutS = 180;
constexpr double kResidentAfterS = 20;

// Drawn in the page's first frame, in the bottom-right corner; the watcher turns it green when the
// Feed card shows a song and blue (a frame later at the earliest) when the Feed counts every song.
constexpr const char* kMarkStyle = R"CSS(
#bench-mark { position: fixed; right: 0; bottom: 0; width: 12px; height: 12px; z-index: 2147483647;
              margin: 0; padding: 0; border: 0; border-radius: 0; box-shadow: none; pointer-events: none;
              background: rgb(255, 0, 0); }
#bench-mark.card { background: rgb(0, 255, 0); }
#bench-mark.all { background: rgb(0, 0, 255); }
)CSS";

std::string watcher(int songs) {
  return R"JS(
(() => {
  const want = )JS" +
         std::to_string(songs) + R"JS(;
  const mark = document.getElementById("bench-mark");
  const shown = (id) => { const e = document.getElementById(id); return e && !e.hidden && e.offsetParent !== null; };
  const check = () => {
    if (!mark.classList.contains("card")) {
      if (shown("feed-card") && document.getElementById("feed-title").textContent) mark.classList.add("card");
    } else {
      const count = Number((document.getElementById("tab-feed-count").textContent || "").replace(/\D/g, ""));
      if (count >= want) { mark.classList.add("all"); return; }
    }
    requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
})();
)JS";
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<std::string> environmentFor(const PreparedMusic& place, const XServer& screen) {
  AppHome home(place.root + "/home");
  return home.environment(screen.name());
}

struct Launch {
  bool ok = false;
  double window = -1, page = -1, card = -1, all = -1;
  double programMB = 0, webMB = 0;
};

bool isRed(unsigned long p) { return (p >> 16 & 0xFF) > 200 && (p >> 8 & 0xFF) < 60 && (p & 0xFF) < 60; }
bool isGreen(unsigned long p) { return (p >> 16 & 0xFF) < 60 && (p >> 8 & 0xFF) > 200 && (p & 0xFF) < 60; }
bool isBlue(unsigned long p) { return (p >> 16 & 0xFF) < 60 && (p >> 8 & 0xFF) < 60 && (p & 0xFF) > 200; }
// Where the menu bar's first labels are drawn, from the window's top-left corner.
constexpr int kMenuLabelsWidth = 300, kMenuBarHeight = 20;

Launch timedLaunch(const PreparedMusic& place, XServer& screen, const std::string& program, bool measureMemory) {
  Launch launch;
  const auto environment = environmentFor(place, screen);
  const auto start = Clock::now();
  AppProcess app(program, {"--support", place.support}, environment, place.root + "/launch.log");
  while (msSince(start) < kAllTimeoutS * 1000) {
    const double at = msSince(start);
    // Its menu bar is drawn at the top of the window, the mark in the window's bottom-right corner.
    if (const auto frame = screen.mainWindowFrame(app.pid())) {
      const XFrame labels{frame->x, frame->y, std::min(frame->width, kMenuLabelsWidth), std::min(frame->height, kMenuBarHeight)};
      if (launch.window < 0 && screen.colourCount(labels) > 1) launch.window = at;
      const unsigned long mark = screen.pixel(frame->x + frame->width - 6, frame->y + frame->height - 6);
      if (launch.page < 0 && (isRed(mark) || isGreen(mark) || isBlue(mark))) launch.page = at;
      if (launch.card < 0 && (isGreen(mark) || isBlue(mark))) launch.card = at;
      if (launch.all < 0 && isBlue(mark)) launch.all = at;
    }
    if (launch.all >= 0) break;
    if (launch.card < 0 && at > kCardTimeoutS * 1000) break;
    if (!app.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  launch.ok = launch.window >= 0 && launch.page >= 0 && launch.card >= 0 && launch.all >= 0;
  if (launch.ok && measureMemory) {
    const double wait = kResidentAfterS * 1000 - msSince(start);
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(wait));
    launch.programMB = residentMB(app.pid());
    const auto processes = allProcesses();
    for (const auto& [pid, info] : processes) {
      if (pid != app.pid() && info.name.rfind("WebKitWebProces", 0) == 0 && descendsFrom(processes, pid, app.pid())) {
        launch.webMB += residentMB(pid);
      }
    }
  }
  if (app.terminate(30) != 0) failed("the program did not end cleanly; see %s/launch.log", place.root.c_str());
  return launch;
}

struct Series {
  std::vector<double> window, page, card, all;
  double programMB = 0, webMB = 0;
  int failed = 0;
  void add(const Launch& launch) {
    if (!launch.ok) {
      ++failed;
      return;
    }
    window.push_back(launch.window);
    page.push_back(launch.page);
    card.push_back(launch.card);
    all.push_back(launch.all);
    if (launch.programMB > 0) {
      programMB = launch.programMB;
      webMB = launch.webMB;
    }
  }
};

std::string ms(double value) {
  if (value < 0) return "never";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f ms", value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int songs = 100'000;
  int launches = 4;
  std::string program = quorvelProgram();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--songs") songs = std::atoi(argv[i + 1]);
    else if (name == "--launches") launches = std::atoi(argv[i + 1]);
    else if (name == "--program") program = argv[i + 1];
  }
  if (songs <= kBaseline || launches < 1) {
    std::fprintf(stderr, "usage: bench_startup [--songs N (more than %d)] [--launches K]\n", kBaseline);
    return 2;
  }
  XServer screen(std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24", true);
  if (!screen.ok()) {
    failed("Xvfb did not start");
    return finish();
  }
  std::vector<PreparedMusic> places;
  for (int size : {kBaseline, songs}) {
    const auto place = preparedMusic(size, screen);
    if (!place) {
      failed("the music folder of %d songs could not be made and analysed", size);
      return finish();
    }
    places.push_back(*place);
  }
  std::vector<std::string> programs;
  for (const auto& place : places) {
    const std::string installed = installWithThePage(place.root + "/app", watcher(place.songs));
    if (program != quorvelProgram()) {
      fs::remove(installed);
      fs::copy_file(program, installed);
    }
    const std::string web = place.root + "/app/share/quorvel/web";
    writeFile(web + "/bench.css", kMarkStyle);
    std::string index = readFile(web + "/index.html");
    index.insert(index.find("</head>"), "<link rel=\"stylesheet\" href=\"bench.css\">\n");
    const auto body = index.find('>', index.find("<body"));
    index.insert(body + 1, "\n<div id=\"bench-mark\"></div>");
    writeFile(web + "/index.html", index);
    programs.push_back(installed);
  }

  std::vector<Series> series(places.size());
  for (int round = 0; round < launches; ++round) {
    for (std::size_t p = 0; p < places.size(); ++p) {
      const Launch launch = timedLaunch(places[p], screen, programs[p], round == 0);
      std::printf("%7d songs, launch %d: window %s, page %s, first card %s, every song in %s%s\n", places[p].songs,
                  round + 1, ms(launch.window).c_str(), ms(launch.page).c_str(), ms(launch.card).c_str(),
                  ms(launch.all).c_str(), launch.ok ? "" : "  (not every step showed)");
      std::fflush(stdout);
      if (!launch.ok) failed("%d songs, launch %d: the window, the page, the card or the count never showed", places[p].songs, round + 1);
      series[p].add(launch);
    }
  }

  const Series& small = series[0];
  const Series& large = series[1];
  if (small.failed || large.failed || small.card.empty() || large.card.empty()) {
    std::printf("%d of %d launches did not show every step: no medians\n", small.failed + large.failed, 2 * launches);
    return finish();
  }
  std::printf("\nlaunch to ... (median of %d)      %7d songs   %7d songs   target\n", launches, kBaseline, songs);
  struct Row {
    const char* name;
    double small, large, target;
  };
  const Row rows[] = {
      {"window drawn", median(small.window), median(large.window), median(small.window) + kDrawnToleranceMs},
      {"page drawn", median(small.page), median(large.page), median(small.page) + kDrawnToleranceMs},
      {"first feed card", median(small.card), median(large.card), median(small.card) + kCardTargetMs},
  };
  for (const auto& row : rows) {
    const bool ok = row.small >= 0 && row.large >= 0 && row.large <= row.target;
    std::printf("%-30s %10s   %10s   <= %s  %s\n", row.name, ms(row.small).c_str(), ms(row.large).c_str(),
                ms(row.target).c_str(), verdict(ok));
  }
  std::printf("%-30s %10s   %10s   (shown, no target)\n", "every song in", ms(median(small.all)).c_str(),
              ms(median(large.all)).c_str());
  std::printf("%-30s %7.0f MB   %7.0f MB   (shown, no target)\n", "resident 20 s later, program", small.programMB,
              large.programMB);
  std::printf("%-30s %7.0f MB   %7.0f MB   (shown, no target)\n", "resident 20 s later, web", small.webMB,
              large.webMB);
  std::printf("largest first card: %s and %s; window and page tolerance %s\n", ms(largest(small.card)).c_str(),
              ms(largest(large.card)).c_str(), ms(kDrawnToleranceMs).c_str());
  return finish();
}
