// Streaming benchmark: a large library coming into the page, from the user's side. The real
// program, launched on real MP3 files it scanned and analysed before (12 songs and N), on a screen
// of 1280×820; everything is timed to what the screen shows, read back from the X server (see
// page_marks.h), from the moment of the user's action.
//   bench_stream [--songs N] [--launches K] [--round-trips R] [--states S] [--settle SECONDS]
//                [--program PATH] [--only launches|memory]
//     N songs (default 100,000) against 12; K launches of each size (default 3); R round trips
//     between the two folders (default 10); S state requests in a row (default 16); memory read
//     SECONDS after each step has drawn (default 3); PATH: another build of the program to time
// The folders are made and analysed once, and kept in $XDG_CACHE_HOME/quorvel-bench/ for later
// runs (shared with the start-up benchmark).
//
// Launches: from the first Feed card on, K and then X (each timed to the next card), then every
// 100 ms the pointer onto the Settings button, off it, ↓, onto it, off it, ↑ (each timed to its
// repaint: the button's hover, the next card), until the footer counts every song and a second
// more (20 at least); then the Feed and Piles counts, and the Piles view's two piles (Ctrl+2).
// Memory: one program, taken between the two folders R times by a second start with --folder (as a
// user opens another folder), then asked for its whole state S times in a row at N songs; the
// resident sizes of the program and of its web process after each, and their peaks. How much a
// process grew compares its highest size in the second half of the steps with that in the first
// half: memory collected now and then reads high and low at alternate steps.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ios>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/prepared_music.h"
#include "bench/common/processes.h"
#include "bench/common/report.h"
#include "bench/stream/page_marks.h"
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
constexpr double kWaitTargetMs = 150;         // any hover or ↓ from the first card until every song is in
constexpr double kNextCardToleranceMs = 150;  // K and X beyond their time at 12 songs
constexpr double kAllInTargetMs = 2000;       // every song in, after the first card
constexpr double kGrowthTargetMB = 50;        // either process, from the first steps to the last
// A process whose memory is collected now and then reads high after some steps and low after
// others, whatever it holds; what grows is its highest reading. Growth is the highest reading of
// the second half of the steps less the highest of the first half.
constexpr double kWebPeakTargetMB = 600;
constexpr double kActionEveryMs = 100;
constexpr double kAfterAllInMs = 1000;        // actions go on this long once every song is in
constexpr int kLeastActions = 20;             // and this many at least, at 12 songs too
// Safety nets only: what never shows fails the run.
constexpr double kCardTimeoutMs = 120'000;
constexpr double kEffectTimeoutMs = 30'000;
constexpr double kAllInTimeoutMs = 300'000;

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

std::string ms(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f ms", value);
  return text;
}

// The folders, a support folder of their own (hard links of the prepared ones: the program writes
// its files whole and anew, so the prepared ones never change), the program with the watcher.
struct Setup {
  PreparedMusic small, large;
  std::string work, support, program;
  std::unique_ptr<AppHome> home;
  std::vector<std::string> environment;
};

void linkTree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    if (entry.is_directory()) linkTree(entry.path(), target);
    else if (entry.path().filename() != "decisions.json") fs::create_hard_link(entry.path(), target);
  }
}

// The decisions of both folders as they were prepared: none.
void forgetAnswers(const Setup& setup) {
  for (const auto* place : {&setup.small, &setup.large}) {
    const fs::path key = fs::path(place->cacheDir()).filename();
    fs::remove(fs::path(setup.support) / key / "decisions.json");
  }
  fs::remove(fs::path(setup.support) / "settings.json");
}

std::optional<Setup> makeSetup(int songs, XServer& screen, const std::string& program) {
  Setup setup;
  const auto small = preparedMusic(kBaseline, screen);
  const auto large = small ? preparedMusic(songs, screen) : std::nullopt;
  if (!small || !large) return std::nullopt;
  setup.small = *small;
  setup.large = *large;
  setup.work = benchCacheRoot() + "/stream-run";
  fs::remove_all(setup.work);
  setup.home = std::make_unique<AppHome>(setup.work + "/home");
  setup.environment = setup.home->environment(screen.name());
  // The user's own support folder: a run with a support folder of its own stands apart from the
  // running instance, which a second start must find.
  setup.support = setup.home->data + "/Quorvel";
  for (const auto* place : {&setup.small, &setup.large}) {
    linkTree(place->cacheDir(), fs::path(setup.support) / fs::path(place->cacheDir()).filename());
  }
  setup.program = installWithThePage(setup.work + "/app", marksWatcher());
  if (program != quorvelProgram()) {
    fs::remove(setup.program);
    fs::copy_file(program, setup.program);
  }
  return setup;
}

// The web content processes the program started.
std::vector<pid_t> webProcesses(pid_t program) {
  std::vector<pid_t> found;
  std::map<pid_t, ProcessInfo> processes;
  try {
    processes = allProcesses();
  } catch (const std::ios_base::failure&) {
    return found;  // a process ended while it was read: the next look finds the rest
  }
  for (const auto& [pid, info] : processes) {
    if (pid != program && info.name.rfind("WebKitWebProces", 0) == 0 && descendsFrom(processes, pid, program)) {
      found.push_back(pid);
    }
  }
  return found;
}

// The resident sizes of the program and its web process, now and at their largest since asked.
class MemoryWatch {
 public:
  explicit MemoryWatch(pid_t program) : program_(program), thread_([this] { loop(); }) {}
  ~MemoryWatch() {
    stop_ = true;
    thread_.join();
  }
  std::pair<double, double> now() {
    // The processes are looked for again only when one has gone: a look reads all of /proc.
    std::lock_guard guard(webMutex_);
    double web = 0;
    bool gone = web_.empty();
    for (pid_t pid : web_) {
      const double size = residentMB(pid);
      gone = gone || size == 0;
      web += size;
    }
    if (gone) {
      web_ = webProcesses(program_);
      web = 0;
      for (pid_t pid : web_) web += residentMB(pid);
    }
    return {residentMB(program_), web};
  }
  std::pair<double, double> peak() {
    std::lock_guard guard(mutex_);
    return peak_;
  }

 private:
  void loop() {
    while (!stop_) {
      const auto [program, web] = now();
      {
        std::lock_guard guard(mutex_);
        peak_.first = std::max(peak_.first, program);
        peak_.second = std::max(peak_.second, web);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  pid_t program_;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_, webMutex_;
  std::pair<double, double> peak_;
  std::vector<pid_t> web_;
  std::thread thread_;
};

// The screen as the user sees it, polled every few milliseconds.
class Watch {
 public:
  Watch(XServer& screen, AppProcess& app) : reader_(screen, kScreenWidth, kScreenHeight), app_(app) {}

  // Polls until test(marks) holds; the time it held, or none when the limit passed or the program
  // stopped. Every read is also shown to onRead.
  std::optional<Clock::time_point> until(const std::function<bool(const PageMarks&)>& test, double limitMs) {
    const auto start = Clock::now();
    while (msSince(start) < limitMs) {
      if (auto marks = reader_.read()) {
        last_ = *marks;
        if (onRead) onRead(*marks);
        if (test(*marks)) return Clock::now();
      } else if (!app_.running()) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }
  const PageMarks& last() const { return last_; }
  std::function<void(const PageMarks&)> onRead;

 private:
  MarksReader reader_;
  AppProcess& app_;
  PageMarks last_;
};

struct Launch {
  bool ok = false;
  std::string failure;
  double card = -1;           // launch to the first card
  double keep = -1, cut = -1;  // K and X to the next card
  double longestWait = -1;    // the longest hover or arrow, from the first card until after every song was in
  int actions = 0;
  std::vector<std::string> slow;  // the waits over the target: when after the card, what, how long
  double allIn = -1;          // from the first card
  bool countsRight = false;
  std::string counts;
};

// One timed launch: see the top of the file.
Launch timedLaunch(const Setup& setup, const PreparedMusic& place, XServer& screen) {
  Launch launch;
  forgetAnswers(setup);
  screen.movePointer(kScreenWidth / 2, kScreenHeight / 2);
  const auto start = Clock::now();
  AppProcess app(setup.program, {"--folder", place.music}, setup.environment, setup.work + "/launch.log");
  Watch watch(screen, app);
  std::optional<Clock::time_point> allIn;
  watch.onRead = [&](const PageMarks& marks) {
    if (!allIn && marks.allIn(place.songs)) allIn = Clock::now();
  };
  const auto fail = [&](std::string why) {
    launch.failure = std::move(why);
    app.terminate(30);
    return launch;
  };
  const auto card = watch.until([](const PageMarks& m) { return m.card; }, kCardTimeoutMs);
  if (!card) return fail("the first card never showed");
  launch.card = std::chrono::duration<double, std::milli>(*card - start).count();

  // One action and its repaint: the time between them, or none.
  const auto act = [&](const std::function<void()>& action, const std::function<bool(const PageMarks&)>& done) {
    const auto at = Clock::now();
    action();
    const auto shown = watch.until(done, kEffectTimeoutMs);
    if (!shown) return -1.0;
    return std::chrono::duration<double, std::milli>(*shown - at).count();
  };
  const auto nextCard = [&](const std::string& key) {
    const int cards = watch.last().cards;
    return act([&] { screen.type({key}); }, [cards](const PageMarks& m) { return m.cards > cards; });
  };
  launch.keep = nextCard("k");
  launch.cut = launch.keep < 0 ? -1 : nextCard("x");
  if (launch.keep < 0 || launch.cut < 0) return fail("K or X never brought the next card");

  const PageMarks& shown = watch.last();
  const int onX = shown.settingsX, onY = shown.settingsY;
  const int offX = shown.pageX + 40, offY = shown.pageY + shown.pageHeight / 2;
  std::optional<Clock::time_point> lastAction;
  for (int i = 0;; ++i) {
    if (allIn && msSince(*allIn) >= kAfterAllInMs && launch.actions >= kLeastActions) break;
    if (msSince(*card) > kAllInTimeoutMs) return fail("every song never came in");
    if (lastAction) {
      const double wait = kActionEveryMs - msSince(*lastAction);
      if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(wait));
    }
    lastAction = Clock::now();
    const int cards = watch.last().cards;
    double waited = -1;
    switch (i % 6) {
      case 0:
      case 3:
        waited = act([&] { screen.movePointer(onX, onY); }, [](const PageMarks& m) { return m.hovered; });
        break;
      case 1:
      case 4:
        waited = act([&] { screen.movePointer(offX, offY); }, [](const PageMarks& m) { return !m.hovered; });
        break;
      default:
        waited = act([&] { screen.type({i % 6 == 2 ? "Down" : "Up"}); },
                     [cards](const PageMarks& m) { return m.cards > cards; });
        break;
    }
    if (waited < 0) return fail("a hover or an arrow key never showed on the screen");
    ++launch.actions;
    launch.longestWait = std::max(launch.longestWait, waited);
    if (waited > kWaitTargetMs) {
      static const char* const kinds[] = {"onto Settings", "off Settings", "Down", "onto Settings", "off Settings", "Up"};
      char text[96];
      std::snprintf(text, sizeof text, "%s at %.0f ms: %.0f ms", kinds[i % 6],
                    std::chrono::duration<double, std::milli>(*lastAction - *card).count(), waited);
      launch.slow.push_back(text);
    }
  }
  launch.allIn = std::max(0.0, std::chrono::duration<double, std::milli>(*allIn - *card).count());

  // Two answers: the Feed counts the rest, Piles both, one in each pile.
  const long songs = place.songs;
  const auto counted = watch.until([&](const PageMarks& m) { return m.feedCount == songs - 2 && m.pilesCount == 2; },
                                   2000);
  screen.type({"Control_L", "2"});
  const auto piles = watch.until([](const PageMarks& m) { return m.piles && m.kept == 1 && m.cut == 1; }, 5000);
  const PageMarks& end = watch.last();
  char text[160];
  std::snprintf(text, sizeof text, "Feed %ld, Piles %ld, kept %ld, cut %ld", end.feedCount, end.pilesCount, end.kept,
                end.cut);
  launch.counts = text;
  launch.countsRight = counted && piles;
  if (app.terminate(60) != 0) std::printf("  (the program did not end cleanly; see %s/launch.log)\n", setup.work.c_str());
  launch.ok = true;
  return launch;
}

struct Series {
  std::vector<double> card, keep, cut, longestWait, allIn;
  int launches = 0, failed = 0;
  bool countsRight = true;
  void add(const Launch& launch) {
    ++launches;
    if (!launch.ok) {
      ++failed;
      return;
    }
    card.push_back(launch.card);
    keep.push_back(launch.keep);
    cut.push_back(launch.cut);
    longestWait.push_back(launch.longestWait);
    allIn.push_back(launch.allIn);
    countsRight = countsRight && launch.countsRight;
  }
};

void reportLaunches(const Series& small, const Series& large, int songs) {
  std::printf("\nfrom the first card on (median of %d launches)    %7d songs   %7d songs   target\n",
              large.launches, kBaseline, songs);
  const auto row = [&](const char* name, double a, double b, double target) {
    std::printf("%-46s %10s   %10s   <= %s  %s\n", name, ms(a).c_str(), ms(b).c_str(), ms(target).c_str(),
                verdict(b <= target));
  };
  row("K: the next card", median(small.keep), median(large.keep), median(small.keep) + kNextCardToleranceMs);
  row("X: the next card", median(small.cut), median(large.cut), median(small.cut) + kNextCardToleranceMs);
  const double smallWait = largest(small.longestWait), largeWait = largest(large.longestWait);
  std::printf("%-46s %10s   %10s   <= %s  %s\n", "longest wait for a hover or an arrow, any launch",
              ms(smallWait).c_str(), ms(largeWait).c_str(), ms(kWaitTargetMs).c_str(),
              verdict(smallWait <= kWaitTargetMs && largeWait <= kWaitTargetMs));
  std::printf("%-46s %10s   %10s   (each launch:", "  median of each launch's longest wait", ms(median(small.longestWait)).c_str(),
              ms(median(large.longestWait)).c_str());
  for (double wait : large.longestWait) std::printf(" %.0f", wait);
  std::printf(")\n");
  std::printf("%-46s %10s   %10s   <= %s  %s\n", "every song in, after the first card", ms(median(small.allIn)).c_str(),
              ms(median(large.allIn)).c_str(), ms(kAllInTargetMs).c_str(),
              verdict(median(large.allIn) <= kAllInTargetMs));
  std::printf("%-46s %10s   %10s   (shown, no target)\n", "launch to the first card", ms(median(small.card)).c_str(),
              ms(median(large.card)).c_str());
  std::printf("%-46s %10s   %10s   %s\n", "Feed and Piles counts once every song is in", small.countsRight ? "right" : "WRONG",
              large.countsRight ? "right" : "WRONG", verdict(small.countsRight && large.countsRight));
}

// ---- memory ----

struct Step {
  double program = 0, web = 0;
};

// A second start with --folder, as a user opens another folder while Quorvel runs.
bool openWithSecondStart(const Setup& setup, const std::string& folder) {
  AppProcess second(setup.program, {"--folder", folder}, setup.environment, setup.work + "/second-start.log");
  return second.wait(60) == 0;
}

void memoryRuns(const Setup& setup, XServer& screen, int roundTrips, int states, double settleSeconds) {
  forgetAnswers(setup);
  screen.movePointer(kScreenWidth / 2, kScreenHeight / 2);
  AppProcess app(setup.program, {"--folder", setup.small.music}, setup.environment, setup.work + "/memory.log");
  Watch watch(screen, app);
  MemoryWatch memory(app.pid());
  const auto settled = [&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(settleSeconds));
    const auto [program, web] = memory.now();
    return Step{program, web};
  };
  const auto allIn = [&](const PreparedMusic& place) {
    return watch.until([&](const PageMarks& m) { return m.allIn(place.songs); }, kAllInTimeoutMs).has_value();
  };
  if (!allIn(setup.small)) return failed("the 12-song folder never came in");
  const Step start = settled();
  std::printf("\nmemory, resident MB of the program / its web process (read %.0f s after each step has drawn)\n",
              settleSeconds);
  std::printf("  launched with %d songs: %.0f / %.0f\n", kBaseline, start.program, start.web);
  std::fflush(stdout);

  std::vector<Step> large, small;
  for (int round = 1; round <= roundTrips; ++round) {
    for (const auto* place : {&setup.large, &setup.small}) {
      if (!openWithSecondStart(setup, place->music)) return failed("a second start with --folder failed");
      if (!allIn(*place)) return failed("the folder of %d songs never came in", place->songs);
      (place == &setup.large ? large : small).push_back(settled());
    }
    std::printf("  round trip %2d: %7d songs %4.0f / %4.0f, %2d songs %4.0f / %4.0f (load %.1f)\n", round,
                setup.large.songs, large.back().program, large.back().web, kBaseline, small.back().program,
                small.back().web, loadAverage());
    std::fflush(stdout);
  }
  const auto roundTripPeak = memory.peak();

  std::vector<Step> asked;
  if (states > 0) {
    if (!openWithSecondStart(setup, setup.large.music) || !allIn(setup.large)) {
      return failed("the large folder never came in again");
    }
    const int onX = watch.last().pageX + 40, onY = watch.last().pageY + watch.last().pageHeight / 2;
    screen.movePointer(onX, onY);
    for (int i = 1; i <= states; ++i) {
      const long before = watch.last().states;
      screen.type({"F8"});
      if (!watch.until([&](const PageMarks& m) { return m.states > before && m.allIn(setup.large.songs); },
                       kAllInTimeoutMs)) {
        return failed("a state the page asked for never came");
      }
      asked.push_back(settled());
      std::printf("  state request %2d at %d songs: %.0f / %.0f (load %.1f)\n", i, setup.large.songs,
                  asked.back().program, asked.back().web, loadAverage());
      std::fflush(stdout);
    }
  }
  const auto peak = memory.peak();
  app.terminate(60);

  std::printf("\n%-52s %9s %9s %11s %11s %9s   target\n", "memory, resident MB", "first", "last",
              "highest in", "highest in", "grew");
  std::printf("%-52s %9s %9s %11s %11s\n", "", "", "", "first half", "second half");
  const auto row = [&](const std::string& what, const std::vector<Step>& steps, double Step::*who) {
    if (steps.empty()) return;
    const auto middle = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
    const auto highest = [&](auto from, auto to) {
      double high = 0;
      for (auto at = from; at != to; ++at) high = std::max(high, (*at).*who);
      return high;
    };
    const double early = highest(steps.begin(), std::max(middle, steps.begin() + 1)), late = highest(middle, steps.end());
    std::printf("%-52s %9.0f %9.0f %11.0f %11.0f %+9.0f   <= %+.0f  %s\n", what.c_str(), steps.front().*who,
                steps.back().*who, early, late, late - early, kGrowthTargetMB, verdict(late - early <= kGrowthTargetMB));
  };
  const std::string trips = std::to_string(roundTrips) + " round trips " + std::to_string(kBaseline) + " <-> " +
                            std::to_string(setup.large.songs) + ", ";
  const std::string atLarge = trips + "at " + std::to_string(setup.large.songs), atSmall = trips + "at 12";
  row(atLarge + ": program", large, &Step::program);
  row(atLarge + ": web", large, &Step::web);
  row(atSmall + ": program", small, &Step::program);
  row(atSmall + ": web", small, &Step::web);
  const std::string requests = std::to_string(states) + " state requests in a row at " + std::to_string(setup.large.songs);
  row(requests + ": program", asked, &Step::program);
  row(requests + ": web", asked, &Step::web);
  std::printf("%-52s %9.0f %9.0f %9s   <  %.0f  %s\n", "web process peak: round trips, state requests",
              roundTripPeak.second, peak.second, "", kWebPeakTargetMB, verdict(peak.second < kWebPeakTargetMB));
  std::printf("%-52s %9.0f %9.0f   (shown, no target)\n", "program peak: round trips, state requests", roundTripPeak.first,
              peak.first);
}

}  // namespace

int main(int argc, char** argv) {
  int songs = 100'000, launches = 3, roundTrips = 10, states = 16;
  double settleSeconds = 3;
  std::string program = quorvelProgram(), only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--songs") songs = std::atoi(value.c_str());
    else if (name == "--launches") launches = std::atoi(value.c_str());
    else if (name == "--round-trips") roundTrips = std::atoi(value.c_str());
    else if (name == "--states") states = std::atoi(value.c_str());
    else if (name == "--settle") settleSeconds = std::atof(value.c_str());
    else if (name == "--program") program = value;
    else if (name == "--only") only = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      return 2;
    }
  }
  if (songs <= kBaseline || launches < 1 || roundTrips < 1 || states < 0) {
    std::fprintf(stderr, "usage: bench_stream [--songs N (more than %d)] [--launches K] [--round-trips R] [--states S]\n",
                 kBaseline);
    return 2;
  }
  XServer screen(std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24", true);
  if (!screen.ok()) {
    failed("Xvfb did not start");
    return finish();
  }
  auto setup = makeSetup(songs, screen, program);
  if (!setup) {
    failed("the music folders could not be made and analysed");
    return finish();
  }
  std::printf("streaming benchmark, %d processors; load %.1f at the start (timings vary with the machine's load)\n",
              static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)), loadAverage());
  std::fflush(stdout);

  if (only.empty() || only == "launches") {
    Series small, large;
    for (int round = 0; round < launches; ++round) {
      for (const auto* place : {&setup->small, &setup->large}) {
        const Launch launch = timedLaunch(*setup, *place, screen);
        (place == &setup->small ? small : large).add(launch);
        if (!launch.ok) {
          failed("%d songs, launch %d: %s", place->songs, round + 1, launch.failure.c_str());
          continue;
        }
        std::printf("%7d songs, launch %d: first card %s; K %s, X %s; longest of %d waits %s; every song in %s after "
                    "the card; %s (load %.1f)\n",
                    place->songs, round + 1, ms(launch.card).c_str(), ms(launch.keep).c_str(), ms(launch.cut).c_str(),
                    launch.actions, ms(launch.longestWait).c_str(), ms(launch.allIn).c_str(), launch.counts.c_str(),
                    loadAverage());
        for (const auto& slow : launch.slow) std::printf("    waited over %s: %s\n", ms(kWaitTargetMs).c_str(), slow.c_str());
        std::fflush(stdout);
      }
    }
    if (small.card.empty() || large.card.empty()) failed("no launch of one of the sizes got through");
    else reportLaunches(small, large, songs);
  }
  if (only.empty() || only == "memory") memoryRuns(*setup, screen, roundTrips, states, settleSeconds);
  std::printf("\nload %.1f at the end\n", loadAverage());
  return finish();
}
