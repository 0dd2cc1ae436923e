// Bridge benchmark: the "state" reply of a large library, through the real bridge, web view and page.
//   For each size it builds a music folder (hard links of a few sized, empty files, named as a real
//   collection is, under artist and album folders) with a matching library.json and waveform files,
//   so the library opens it through its real paths without reading a tag or analysing anything, and
//   adds answers, listens and trashed records. A fresh process then runs what the program runs
//   (store, library, player, bridge with its web view and the real page), opens the folder and lets
//   the page load and ask for its state, and measures:
//   - the reply's time from handle() to the reply, encoded anew (the first after a change of the
//     library) and from the cache, and from the page's own request (as when its folder changes)
//     until it has drawn the state, after a change (it reads every song) and with none (it holds
//     the list already);
//   - the longest gap of a 1 ms main-loop timer from launch (before the store, library and web view
//     are made) until the page holds every song, while a reply is built, sent to the page and
//     received there (the page's own request, through the relay), and while the events pushed
//     meanwhile wait for the reply and then go; with each, the processor time the main thread
//     spent within that gap (on a loaded machine a gap also holds the time it waited for one);
//   - the resident memory of the program and of its web process from launch, steady and at their
//     peak, against a folder of 12 songs, and after 20 more state requests (12 of them the page's
//     own, each read as the page reads a state: what the web process holds is the page's);
//   - with the 12-song folder, what a page script bent on harm costs the main thread and the
//     program's memory: bursts of messages at both bounds, and messages far past the size bound.
//   bench_bridge [--trashed N] [SONGS...]     sizes to run besides the 12-song folder (default 10000
//   100000); N trashed records (default 1000; the store keeps at most 20000)
// Any target missed or run failed makes the exit status 1.
#include <fcntl.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/virtual_display.h"
#include "bridge/bridge.h"
#include "bridge/message_handler.h"
#include "bridge/song_json.h"
#include "library/song_ids.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "bench/common/processes.h"
#include "bench/common/report.h"
#include "tests/support/page_evaluation.h"

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::bench;

namespace {

constexpr int kBaselineSongs = 12;
constexpr int kSongsPerFolder = 100;
constexpr int kLinksPerFile = 50'000;  // ext4 allows 65,000 links to one inode
constexpr int kRounds = 4;
constexpr int kStateRequestsPerRound = 5, kPageStateRequestsPerRound = 3;  // as the rounds below make them
constexpr std::size_t kSongsPerEvent = 1'000;  // as the library's songs hook sends them
constexpr std::int64_t kSongBytes = 4'000'000;
constexpr double kGapTargetMs = 16;
constexpr double kHostileGapTargetMs = 50;
constexpr double kGrowthTargetMB = 250;
constexpr double kPeakTargetRatio = 1.5;

// Names as a real collection has them: plain and long ones, accents, CJK, right-to-left scripts and
// emoji, under artist and album folders, in several genres.
const std::vector<std::string> kArtists = {
    "Nightdrive", "Los Hermanos Pérez", "坂本 美雨", "فيروز وأصدقاؤها", "Sigur Ós", "방탄 밴드", "Мумий Тролль",
    "עומר ושות׳", "Björk Guðmundsdóttir", "Robot Heart 🤖",
    "The Extraordinarily Long-Named Philharmonic Orchestra of Saint-Étienne-du-Rouvray and Friends"};
const std::vector<std::string> kAlbums = {"Greatest Hits", "Déjà Entendu", "夜の街で", "ليالي القاهرة", "Live at the Roxy",
                                          "Ελπίδα", "Songs for 🌧️ Days", "Über den Wolken (Deluxe Edition, Remastered 2019)"};
const std::vector<std::string> kTitles = {
    "Intro", "Canción del Mar", "東京の雨", "사랑의 노래", "Fire 🔥", "صوت القمر", "אור ראשון", "Ночь", "Łódź Nocą",
    "Don't Stop", "Café au lait", "A Very Long Song Title That Goes On (Extended Club Remix feat. Somebody & The Others)"};
const std::vector<std::string> kGenres = {"Electronic", "Rock", "Jazz", "Hip-Hop", "Classical", "Pop",  "Folk",
                                          "Soul",       "Ambient", "K-Pop", "Música Popular Brasileira", "Chanson française"};

const std::string& pick(const std::vector<std::string>& names, int i) {
  return names[static_cast<std::size_t>(i) % names.size()];
}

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

// Songs as the library would have cached them after a full analysis, each with its file and
// waveform; answers, listens and trashed records of a folder in use go into decisions.json.
void buildFolder(int count, int trashedCount, const std::string& music, const std::string& support,
                 const std::string& sources) {
  const std::string cacheDir = platform::joinPath(support, library::folderKey(platform::standardizedPath(music)));
  const std::string waves = platform::joinPath(cacheDir, "waves");
  fs::create_directories(waves);
  fs::create_directories(sources);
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
    const std::string artistName = pick(kArtists, artist) + " " + std::to_string(artist);
    const std::string albumName = pick(kAlbums, album) + " " + std::to_string(album);
    const std::string folder = artistName + "/" + albumName;
    const std::string title = pick(kTitles, i * 7 + album) + " " + std::to_string(i);
    const std::string rel = folder + "/" + std::to_string(i % kSongsPerFolder + 1) + " " + title + ".mp3";
    fs::create_directories(music + "/" + folder);
    fs::create_hard_link(file.path, music + "/" + rel);
    library::Song song{
        .id = library::shortHash(rel),
        .rel = rel,
        .title = title,
        .artist = artistName,
        .genre = pick(kGenres, album),
        .bpm = 118 + (i % 40) * 0.5,
        .bpmDetected = i % 3 == 0,
        .length = 180 + (i % 240) * 0.37,
        .folder = albumName,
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
  library::Library::write(library::SongList::of(songs), cacheDir);

  // Decisions of a folder in use: a tenth answered, a fiftieth listened to, some trashed.
  auto store = store::Store::create(support);
  std::map<std::string, std::optional<std::string>> answers;
  for (int i = 0; i < count; i += 10) answers[songs[i].id] = i % 20 == 0 ? "N" : "Y";
  store->loadDecisions(platform::standardizedPath(music));
  store->applyAnswers(answers, nullptr);
  for (int i = 0; i < count; i += 50) store->addListen(songs[i].id, "Y", 12.5);
  std::vector<library::Song> gone;
  for (int i = 0; i < trashedCount; ++i) {
    library::Song song = songs[static_cast<std::size_t>(i % count)];
    song.id = library::shortHash("trashed " + std::to_string(i));
    gone.push_back(song);
  }
  store->archiveTrashed(gone);
  store->setSetting("autoplay", false);  // no playback of the empty files while measuring
  store->flush();
}

// ---- the measuring child ----

// The longest gap between ticks of a 1 ms timer on the main loop while it runs, and the most
// processor time the main thread spent within one gap: on a loaded machine a gap also holds the time
// the thread waited for a processor.
class StallMeter {
 public:
  StallMeter() { source_ = g_timeout_add(1, &StallMeter::tick, this); }
  ~StallMeter() { g_source_remove(source_); }
  void start() {
    longest_ = longestBusy_ = 0;
    last_ = platform::uptime();
    lastBusy_ = threadSeconds();
  }
  double longest() {
    tick(this);
    return longest_;
  }
  double longestBusy() {
    tick(this);
    return longestBusy_;
  }

 private:
  static double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }
  static gboolean tick(gpointer data) {
    auto* meter = static_cast<StallMeter*>(data);
    const double now = platform::uptime(), busy = threadSeconds();
    meter->longest_ = std::max(meter->longest_, now - meter->last_);
    meter->longestBusy_ = std::max(meter->longestBusy_, busy - meter->lastBusy_);
    meter->last_ = now;
    meter->lastBusy_ = busy;
    return G_SOURCE_CONTINUE;
  }
  guint source_ = 0;
  double last_ = 0, lastBusy_ = 0;
  double longest_ = 0, longestBusy_ = 0;
};

double residentMB(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// The web content process among this process's descendants (it may sit inside a sandbox helper).
pid_t findWebProcess() {
  const auto processes = bench::allProcesses();
  for (const auto& [pid, process] : processes) {
    if (process.name.starts_with("WebKitWebProces") && bench::descendsFrom(processes, pid, getpid())) return pid;
  }
  return 0;
}

// Samples the resident size of both processes every 10 ms and keeps the largest, the web process's
// from the moment it appears.
class MemoryMeter {
 public:
  MemoryMeter() : thread_([this] { loop(); }) {}
  ~MemoryMeter() {
    stop_ = true;
    thread_.join();
  }
  bool seesWebProcess() const { return web_ != 0; }
  // The largest sizes since the last call.
  std::pair<double, double> takePeak() {
    std::lock_guard guard(mutex_);
    const std::pair<double, double> peak = {programPeak_, webPeak_};
    programPeak_ = webPeak_ = 0;
    return peak;
  }
  std::pair<double, double> now() const { return {residentMB(getpid()), web_ ? residentMB(web_) : 0}; }

 private:
  void loop() {
    while (!stop_) {
      if (!web_) web_ = findWebProcess();
      const auto [program, web] = now();
      {
        std::lock_guard guard(mutex_);
        programPeak_ = std::max(programPeak_, program);
        webPeak_ = std::max(webPeak_, web);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::atomic<bool> stop_ = false;
  std::atomic<pid_t> web_ = 0;
  std::mutex mutex_;
  double programPeak_ = 0, webPeak_ = 0;
  std::thread thread_;
};

// Runs the main loop until done(), asked every 10 ms: asked at every turn, a question that costs
// the main thread (the library's progress walks its songs) would show as the program's own gap.
bool waitFor(const std::function<bool()>& done, double seconds) {
  const double end = platform::uptime() + seconds;
  const guint wake = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = done();
  for (double next = platform::uptime() + 0.01; !met && platform::uptime() < end;) {
    g_main_context_iteration(nullptr, TRUE);
    if (platform::uptime() < next) continue;
    met = done();
    next = platform::uptime() + 0.01;
  }
  g_source_remove(wake);
  return met;
}

nlohmann::json evaluate(bridge::Bridge& bridge, const std::string& body, double seconds = 120) {
  const auto result = quorvel::testing::evaluateAndWait(bridge, body, seconds);
  if (auto* error = std::get_if<bridge::EvalError>(&result)) return {{"error", error->message}};
  return std::get<nlohmann::json>(result);
}

// What a page script bent on harm can make the main thread pay: single messages far past the size
// bound, several at once, and a burst of messages each as costly as the bounds let through. For each,
// the longest main-loop gap from the first post to the last reply, how much the program grew
// meanwhile, and whether every message got the malformed refusal (the burst's get any reply).
void hostileMessages(bridge::Bridge& bridge, StallMeter& meter, MemoryMeter& memory) {
  struct Case {
    const char* key;
    std::size_t bytes;
    int copies;
  };
  constexpr std::size_t MiB = 1024 * 1024;
  const Case cases[] = {{"big64", 64 * MiB, 1}, {"big256", 256 * MiB, 1}, {"big512", 512 * MiB, 1}, {"big8x128", 128 * MiB, 8}};
  const auto post = [&](const std::string& build, int copies, const std::string& check) {
    // The body is made first: that cost is the web process's alone.
    evaluate(bridge, build + " return 1;");
    waitFor([] { return false; }, 1);
    const double before = memory.now().first;
    memory.takePeak();
    meter.start();
    const auto ok = evaluate(bridge, "const post = (b) => window.webkit.messageHandlers.quorvel.postMessage(b);"
                                     "const replies = await Promise.all(Array.from({length: " +
                                         std::to_string(copies) +
                                         "}, () => post(window.hostileBody).catch((e) => String(e))));"
                                         "window.hostileBody = null;"
                                         "return replies.every((r) => " + check + ");",
                             600);
    const double gap = meter.longest() * 1e3, busy = meter.longestBusy() * 1e3;
    waitFor([] { return false; }, 0.1);
    return std::tuple{gap, busy, memory.takePeak().first - before, ok == true};
  };
  // A message at both bounds: as many values as it may hold, and as many bytes.
  const std::size_t values = bridge::kMaxMessageValues - 3;  // the object, "cmd" and the array count too
  const std::size_t idBytes = (bridge::kMaxMessageBytes - 64) / values - 3;
  // What the machine's load alone does to the loop, for comparison.
  meter.start();
  waitFor([] { return false; }, 1);
  std::printf("RESULT hostileIdleGap %.1f\n", meter.longest() * 1e3);
  for (const auto& [key, count] : {std::pair{"burst", 200}, std::pair{"burst2000", 2000}}) {
    const auto [gap, busy, grew, ok] =
        post("window.hostileBody = {cmd: 'prioritize', ids: Array.from({length: " + std::to_string(values) +
                 "}, (_, i) => String(i).padStart(" + std::to_string(idBytes) + ", 'x'))};"
                 "if (JSON.stringify(window.hostileBody).length > " + std::to_string(bridge::kMaxMessageBytes) +
                 ") throw new Error('past the bound');",
             count, "typeof r === 'string' || r === null");
    std::printf("RESULT %sGap %.1f\nRESULT %sBusy %.1f\nRESULT %sGrew %.0f\nRESULT %sOk %d\n", key, gap, key, busy,
                key, grew, key, ok ? 1 : 0);
  }
  for (const auto& item : cases) {
    const auto [gap, busy, grew, ok] =
        post("window.hostileBody = {cmd: 'x', pad: 'x'.repeat(" + std::to_string(item.bytes) + ")};", item.copies,
             "typeof r === 'string' && JSON.parse(r).error === \"" + std::string(bridge::kMalformedMessage) + "\"");
    std::printf("RESULT %sGap %.1f\nRESULT %sBusy %.1f\nRESULT %sGrew %.0f\nRESULT %sOk %d\n", item.key, gap,
                item.key, busy, item.key, grew, item.key, ok ? 1 : 0);
    std::fflush(stdout);
  }
}

// Prints one line "RESULT key value" per measure for the parent.
// The meter runs from launch: initialising GTK and building the store, the library and the web
// view hold the main loop too.
int runProgram(StallMeter& meter, int count, const std::string& music, const std::string& support) {
  const double start = platform::uptime();
  MemoryMeter memory;
  auto store = store::Store::create(support);
  auto library = library::Library::create(support);
  auto player = std::make_shared<playback::Player>();
  auto bridge = bridge::Bridge::create(store, library, player, std::string(QUORVEL_WEB_ROOT));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  gtk_container_add(GTK_CONTAINER(window), bridge->webView());
  gtk_widget_show_all(window);

  // The first load: the folder opened, the page loaded, its state asked for and the events held
  // meanwhile released.
  bridge->openFolder(music, false);
  bridge->loadUI();
  if (!waitFor([&] { return library->progress().phase == "done" && bridge->pageLoaded(); }, 3600)) {
    std::fprintf(stderr, "the folder or the page did not load\n");
    return 1;
  }
  const auto [programBeforeState, webBeforeState] = memory.now();
  // The page asks for its state as it loads; it is there once the page holds every song.
  const std::string pageSongs = "return window.quorvelSelfTest ? window.quorvelSelfTest().songs : -1;";
  if (!waitFor([&] { return evaluate(*bridge, pageSongs) == count; }, 600)) {
    std::fprintf(stderr, "the page did not get the songs\n");
    return 1;
  }
  std::printf("RESULT loaded %.1f\nRESULT loadGap %.1f\nRESULT loadBusy %.1f\nRESULT webSeen %d\n",
              platform::uptime() - start, meter.longest() * 1e3, meter.longestBusy() * 1e3,
              memory.seesWebProcess() ? 1 : 0);
  waitFor([] { return false; }, 5);
  const auto [programLoaded, webLoaded] = memory.now();
  const auto [programLoadPeak, webLoadPeak] = memory.takePeak();

  // What the machine's load alone does to the loop, for comparison.
  waitFor([] { return false; }, 0.2);
  meter.start();
  waitFor([] { return false; }, 1);
  const double idleGap = meter.longest() * 1e3;
  std::vector<double> built, builtCached, buildGap, buildBusy, roundTrip, roundTripCached, pageGap, pageBusy,
      pageGapCached, pageBusyCached;
  const auto request = [&](std::vector<double>& times, std::vector<double>& gaps, std::vector<double>& busy) {
    meter.start();
    const double begin = platform::uptime();
    bool done = false;
    // The text is let go off the main thread, as the page's outbox does with a reply it delivered.
    bridge->handle("state", {{"cmd", "state"}}, quorvel::bridge::Reply([&](std::optional<std::string> text, bool) {
      platform::globalQueue::async([text = std::make_shared<std::optional<std::string>>(std::move(text))] {});
      done = true;
    }));
    while (!done) g_main_context_iteration(nullptr, TRUE);
    times.push_back((platform::uptime() - begin) * 1e3);
    gaps.push_back(meter.longest() * 1e3);
    busy.push_back(meter.longestBusy() * 1e3);
  };
  // The page asks for its state itself, as when its folder changes, and reads it as it reads every
  // state: so what the web process holds afterwards is the page's, not this benchmark's. The time
  // is from the ask to the state drawn (the page writes the folder's name anew with each).
  const std::string pageAsksForItsState =
      "const t = performance.now();"
      "await new Promise((resolve) => {"
      "  const drawn = new MutationObserver(() => { drawn.disconnect(); resolve(); });"
      "  drawn.observe(document.getElementById('folder-name'), {childList: true, characterData: true, subtree: true});"
      "  window.quorvelEvent('folder', {});"
      "});"
      "return performance.now() - t;";
  const auto pageRequest = [&](std::vector<double>& times, std::vector<double>& gaps, std::vector<double>& busy) {
    meter.start();
    const auto value = evaluate(*bridge, pageAsksForItsState);
    gaps.push_back(meter.longest() * 1e3);
    busy.push_back(meter.longestBusy() * 1e3);
    times.push_back(value.is_number() ? value.get<double>() : -1);
  };
  const auto songs = library->snapshot().songs;
  // The page asks for its state and, while the reply is on its way, the whole library comes again
  // (a rescan that found every song changed): those events wait for the reply, then go at once.
  std::vector<double> heldGap, heldBusy;
  bool heldLost = false;
  const auto heldRequest = [&] {
    const std::size_t events = (songs->size() + kSongsPerEvent - 1) / kSongsPerEvent;
    std::size_t handed = 0;
    bridge->setEventObserverForTesting([&](const std::string&) { ++handed; });
    bridge::MessageHandler::setObserverForTesting([&](const std::string& body) {
      if (body.find("\"state\"") == std::string::npos) return;
      // Once the state command has run, so the events queue behind its reply.
      platform::mainQueue::after(0.005, [&] {
        for (std::size_t from = 0; from < songs->size(); from += kSongsPerEvent) {
          const std::size_t to = std::min(from + kSongsPerEvent, songs->size());
          bridge->push("songs", [&songs, from, to]() -> std::optional<std::string> {
            const auto list = bridge::songListJSON(std::span(songs->refs().data() + from, to - from));
            if (!list) return std::nullopt;
            return R"({"songs":)" + *list + "}";
          });
        }
      });
    });
    meter.start();
    evaluate(*bridge, pageAsksForItsState);
    if (!waitFor([&] { return handed >= events; }, 120)) heldLost = true;
    waitFor([] { return false; }, 0.2);
    heldGap.push_back(meter.longest() * 1e3);
    heldBusy.push_back(meter.longestBusy() * 1e3);
    bridge::MessageHandler::setObserverForTesting(nullptr);
    bridge->setEventObserverForTesting(nullptr);
  };
  for (int round = 0; round < kRounds; ++round) {
    library->remove({(*songs)[static_cast<std::size_t>(round * 7) % songs->size()].id});  // the next list is encoded anew
    waitFor([] { return false; }, 0.3);
    request(built, buildGap, buildBusy);
    request(builtCached, buildGap, buildBusy);
    library->remove({(*songs)[static_cast<std::size_t>(round * 7 + 1) % songs->size()].id});
    waitFor([] { return false; }, 0.3);
    pageRequest(roundTrip, pageGap, pageBusy);
    pageRequest(roundTripCached, pageGapCached, pageBusyCached);
    heldRequest();
  }
  waitFor([] { return false; }, 5);
  const auto [programSteady, webSteady] = memory.now();
  const auto [programPeak, webPeak] = memory.takePeak();

  std::printf("RESULT built %.1f\nRESULT builtCached %.1f\nRESULT buildGap %.1f\nRESULT buildBusy %.1f\n",
              median(built), median(builtCached), largest(buildGap), largest(buildBusy));
  std::printf("RESULT roundTrip %.1f\nRESULT roundTripCached %.1f\nRESULT pageGap %.1f\nRESULT pageGapCached %.1f\n",
              median(roundTrip), median(roundTripCached), largest(pageGap), largest(pageGapCached));
  std::printf("RESULT pageBusy %.1f\nRESULT pageBusyCached %.1f\n", largest(pageBusy), largest(pageBusyCached));
  std::printf("RESULT idleGap %.1f\nRESULT heldGap %.1f\nRESULT heldBusy %.1f\nRESULT heldLost %d\n", idleGap,
              largest(heldGap), largest(heldBusy), heldLost ? 1 : 0);
  std::printf("RESULT programLoaded %.0f\nRESULT webLoaded %.0f\n", programLoaded, webLoaded);
  std::printf("RESULT programLoadPeak %.0f\nRESULT webLoadPeak %.0f\n", programLoadPeak, webLoadPeak);
  std::printf("RESULT programBeforeState %.0f\nRESULT webBeforeState %.0f\n", programBeforeState, webBeforeState);
  std::printf("RESULT programSteady %.0f\nRESULT webSteady %.0f\nRESULT programPeak %.0f\nRESULT webPeak %.0f\n",
              programSteady, webSteady, programPeak, webPeak);
  std::fflush(stdout);
  if (count == kBaselineSongs) hostileMessages(*bridge, meter, memory);
  gtk_widget_destroy(window);
  _exit(0);  // the measures are out; tearing a large library down is no part of them
}

// ---- the parent ----

using Results = std::map<std::string, double>;

Results measure(int count, int trashedCount, const std::string& base) {
  const std::string root = base + "/" + std::to_string(count);
  const std::string music = root + "/Music", support = root + "/Support";
  fs::create_directories(music);
  const double start = platform::uptime();
  buildFolder(count, trashedCount, music, support, root + "/sources");
  std::fprintf(stderr, "%d songs: folder, library.json and decisions made in %.1f s\n", count, platform::uptime() - start);
  const std::string out = root + "/results.txt";
  const std::string n = std::to_string(count);
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    execl("/proc/self/exe", "bench_bridge", "--run", n.c_str(), music.c_str(), support.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  Results results;
  std::ifstream in(out);
  std::string word, key;
  double value = 0;
  while (in >> word >> key >> value)
    if (word == "RESULT") results[key] = value;
  fs::remove_all(root);
  return results;
}


}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--run") {
    StallMeter meter;
    meter.start();
    platform::configureAllocator();  // as the program does
    bridge::configureWebEngine();
    setenv("NO_AT_BRIDGE", "1", 0);
    gtk_init(&argc, &argv);
    return runProgram(meter, std::atoi(argv[2]), argv[3], argv[4]);
  }
  if (!quorvel::bench::onDisplay(argc, argv)) return 1;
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
  std::printf("state reply benchmark, %d processors (timings vary with the machine's load)\n",
              platform::activeProcessorCount());
  Results baseline = measure(kBaselineSongs, std::min(trashedCount, kBaselineSongs), base);
  std::printf("%7d songs: resident memory steady with the folder open: the program %.0f MB, the web process %.0f MB\n",
              kBaselineSongs, baseline["programLoaded"], baseline["webLoaded"]);
  if (!baseline.count("big8x128Ok")) {
    failed("%d songs: the run failed", kBaselineSongs);
  } else {
    std::printf("%7d songs: longest main-loop gap from launch until the page held every song: %.1f ms (busy %.1f "
                "ms)\n",
                kBaselineSongs, baseline["loadGap"], baseline["loadBusy"]);
    std::printf("a page script bent on harm (target: refused, and the main thread busy <= %.0f ms within its "
                "longest gap; the idle loop over 1 s: %.1f ms):\n",
                kHostileGapTargetMs, baseline["hostileIdleGap"]);
    std::printf("  %-56s | %-32s | %-13s | %s\n", "message", "main thread blocked (of it busy)", "program grew",
                "answer");
    const auto row = [&](const char* what, const std::string& key, const char* expected, bool targeted = true) {
      const double gap = baseline[key + "Gap"], busy = baseline[key + "Busy"];
      const bool answered = baseline[key + "Ok"] == 1;
      std::printf("  %-56s | %8.1f ms (%6.1f ms) %-6s | %+10.0f MB | %s\n", what, gap, busy,
                  targeted ? verdict(answered && busy <= kHostileGapTargetMs) : "", baseline[key + "Grew"],
                  answered ? expected : "WRONG");
      if (!answered) failed("%s: not %s", what, expected);
    };
    const std::string burst = "200 at once, each at both bounds (" + std::to_string(bridge::kMaxMessageValues) +
                              " values, " + std::to_string(bridge::kMaxMessageBytes / 1024) + " KiB)";
    row(burst.c_str(), "burst", "answered");
    row("2,000 such at once (beyond the target, to show the trend)", "burst2000", "answered", false);
    row("64 MiB", "big64", "refused");
    row("256 MiB", "big256", "refused");
    row("512 MiB", "big512", "refused");
    row("8 x 128 MiB at once", "big8x128", "refused");
  }
  std::fflush(stdout);
  for (int count : sizes) {
    if (count <= 0) continue;
    Results r = measure(count, trashedCount, base);
    if (!r.count("webPeak")) {
      failed("%d songs: the run failed", count);
      continue;
    }
    if (r["heldLost"] == 1) failed("%d songs: the events held behind a state reply never went out", count);
    std::printf("%7d songs: folder opened and the page holding every song after %.1f s\n", count, r["loaded"]);
    std::printf("%7d songs: handle() to reply: %.1f ms encoded anew, %.1f ms from the cache\n", count, r["built"],
                r["builtCached"]);
    std::printf("%7d songs: the page's own request until it has drawn the state: %.0f ms after a change of the library "
                "(every song read), %.0f ms with none (the list held)\n",
                count, r["roundTrip"], r["roundTripCached"]);
    const double gap = std::max({r["buildGap"], r["pageGap"], r["pageGapCached"]});
    const double busy = std::max({r["buildBusy"], r["pageBusy"], r["pageBusyCached"]});
    std::printf("%7d songs: longest main-loop gap while a reply is built, sent and received: %.1f ms (target <= %.0f ms: "
                "%s), of it busy %.1f ms; built alone %.1f ms (busy %.1f), sent to the page %.1f ms (busy %.1f) encoded "
                "anew, %.1f ms (busy %.1f) from the cache; the idle loop over 1 s: %.1f ms\n",
                count, gap, kGapTargetMs, verdict(gap <= kGapTargetMs), busy, r["buildGap"], r["buildBusy"], r["pageGap"],
                r["pageBusy"], r["pageGapCached"], r["pageBusyCached"], r["idleGap"]);
    std::printf("%7d songs: longest main-loop gap from launch until the page held every song: %.1f ms (busy %.1f "
                "ms); while a state reply went out and the whole library, pushed meanwhile, waited for it and went "
                "after: %.1f ms (busy %.1f ms) (target <= %.0f ms: %s)\n",
                count, r["loadGap"], r["loadBusy"], r["heldGap"], r["heldBusy"], kGapTargetMs,
                verdict(r["heldGap"] <= kGapTargetMs && r["heldLost"] != 1));
    if (r["webSeen"] != 1) std::printf("%7d songs: the web process was not found\n", count);
    const auto memoryLine = [&](const char* who, const std::string& key) {
      const double steady = r[key + "Loaded"], peak = r[key + "LoadPeak"], growth = steady - baseline[key + "Loaded"];
      std::printf("%7d songs: %s, steady with the folder open: %.0f MB, %+.0f MB against %d songs (target <= %.0f MB: "
                  "%s); peak while it loads: %.0f MB, %.2f x steady (target <= %.1f: %s); %.0f MB when the page had "
                  "loaded, before its state came\n",
                  count, who, steady, growth, kBaselineSongs, kGrowthTargetMB, verdict(growth <= kGrowthTargetMB), peak,
                  peak / steady, kPeakTargetRatio, verdict(peak / steady <= kPeakTargetRatio), r[key + "BeforeState"]);
      std::printf("%7d songs: %s after %d more state requests (%d of them the page's own): %.0f MB, peak %.0f MB "
                  "meanwhile\n",
                  count, who, kStateRequestsPerRound * kRounds, kPageStateRequestsPerRound * kRounds, r[key + "Steady"],
                  r[key + "Peak"]);
    };
    memoryLine("the program", "program");
    memoryLine("the web process", "web");
    std::fflush(stdout);
  }
  fs::remove_all(base);
  return finish();
}
