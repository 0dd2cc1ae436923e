// What plays, where it stands and how the page says what went wrong, through the real page on the
// real player: every view can show and pause the song, the first song of a new folder, one length per
// song, skipped names and file manager failures in words, and a page that stays still while nothing
// changes.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>

#include <webkit2/webkit2.h>

#include "page_fixture.h"
#include "support/web_snapshot.h"

namespace quorvel::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvel::bridge::testing;

class PlaybackTest : public PageFlowTest {
 public:
  using PageFlowTest::key;
  using PageFlowTest::pageWaits;

  // A plain WAV song, long enough for a test to watch it play.
  void addLongSong(const std::string& folder, const std::string& rel, double seconds = 40, double frequency = 440) {
    const std::string path = folder + "/" + rel;
    quorvel::testing::makeDirs(fs::path(path).parent_path().string());
    quorvel::testing::writeWav(path, quorvel::testing::sineWave(frequency, 0.5, seconds, 22050), 1, 22050);
  }

  std::optional<TimeEvent> time() { return parts.bridge->lastTime(); }

  bool plays(const std::string& id, double seconds = 30) {
    return waitFor([&] { return time() && time()->id == id && time()->playing; }, seconds);
  }

  bool paused(const std::string& id, double seconds = 30) {
    return waitFor([&] { return time() && time()->id == id && !time()->playing; }, seconds);
  }

  // Waits until the player plays or pauses the song and every report of it has reached the page:
  // a key acts on what the page knows.
  bool settled(const std::string& id, bool playing) {
    if (!(playing ? plays(id) : paused(id))) return false;
    parts.settlePushes();
    return true;
  }

  std::string nowPlaying() { return text("now-playing-button"); }

  // With QUORVEL_PAGE_SHOTS naming a folder, writes what the web view shows there as name.png, so the
  // states these tests reach can be looked at.
  void shot(const std::string& name) {
    const char* folder = std::getenv("QUORVEL_PAGE_SHOTS");
    if (!folder || !*folder) return;
    quorvel::testing::makeDirs(folder);
    value("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
    const std::string path = std::string(folder) + "/" + name + ".png";
    EXPECT_TRUE(quorvel::testing::saveWebViewSnapshot(WEBKIT_WEB_VIEW(parts.bridge->webView()), path)) << path;
  }
};

// After the last answer, and in every other view, the song still playing is in the footer, and
// Space or a click on it pauses and resumes it.
TEST_F(PlaybackTest, WhatPlaysShowsInEveryViewAndPausesThere) {
  addLongSong(music, "1 First.wav");
  addLongSong(music, "2 Second.wav");
  parts.store->setSetting("startAt", json(0));
  openFolderAndPage();
  const auto all = songs();
  ASSERT_EQ(all.size(), 2u);
  ASSERT_TRUE(plays(all[0].id));
  key("k");
  ASSERT_TRUE(plays(all[1].id));
  key("k");
  ASSERT_TRUE(shows("feed-empty"));
  ASSERT_TRUE(settled(all[1].id, true)) << "the last song stopped by itself";

  struct View {
    const char* menu;  // nullptr: the Feed, where the answers left it
    const char* shown;
    bool space;  // Piles plays its chosen song on Space instead
  };
  for (const View& view : {View{nullptr, "feed-empty", true}, View{"focusFinish", "view-finish", true},
                           View{"focusPiles", "view-piles", false}}) {
    SCOPED_TRACE(view.shown);
    if (view.menu) parts.bridge->sendMenu(view.menu);
    ASSERT_TRUE(shows(view.shown));
    ASSERT_TRUE(shows("now-playing")) << "nothing shows what plays";
    EXPECT_NE(nowPlaying().find(all[1].title), std::string::npos) << nowPlaying();
    shot(std::string("footer in ") + view.shown);
    if (view.space) {
      key(" ");
      ASSERT_TRUE(settled(all[1].id, false)) << "Space did not pause";
      key(" ");
      ASSERT_TRUE(settled(all[1].id, true)) << "Space did not resume";
    }
    click("#now-playing-button");
    ASSERT_TRUE(settled(all[1].id, false)) << "the footer did not pause";
    EXPECT_TRUE(shows("now-playing")) << "a paused song left the footer";
    click("#now-playing-button");
    ASSERT_TRUE(settled(all[1].id, true)) << "the footer did not resume";
  }
}

// A report the player sent before a pause or a resume reached it arrives after the key: it neither
// undoes what the key did on screen nor turns a second Space the same way as the first.
TEST_F(PlaybackTest, AReportSentBeforeAPauseOrResumeDoesNotUndoIt) {
  addLongSong(music, "1 Only.wav", 60);
  openFolderAndPage();
  const std::string id = songs()[0].id;
  ASSERT_TRUE(settled(id, true));
  for (const bool pausing : {true, false}) {
    SCOPED_TRACE(pausing ? "pause, then resume" : "resume, then pause");
    const std::string space =
        "document.dispatchEvent(new KeyboardEvent('keydown', {key: ' ', bubbles: true, cancelable: true}));";
    const std::string stale = "quorvelEvent('time', {id: " + json(id).dump() + ", t: " + json(time()->t).dump() +
                              ", d: 60, playing: " + (pausing ? "true" : "false") + "});";
    // Both keys and the late report in one go, so no report of the player's comes between them.
    const json shown = value(space + stale + "const shown = document.getElementById('feed-play').textContent;" +
                             space + "return shown;");
    EXPECT_EQ(shown, pausing ? "Play" : "Pause") << "the late report undid the key on screen";
    roundTrip();
    EXPECT_EQ(parts.player->isPlaying(), pausing) << "the second Space went the way of the first";
    if (!pausing) continue;
    key(" ");
    ASSERT_TRUE(settled(id, false));
  }
}

// The listening log holds the time a song sounded, also when the page was busy as the user paused
// it or answered it: the player's reports still on their way then count once they arrive.
TEST_F(PlaybackTest, TimeHeardCountsTheReportsStillOnTheirWayAtAPauseOrAnAnswer) {
  addLongSong(music, "1 First.wav", 60);
  addLongSong(music, "2 Second.wav", 60);
  parts.store->setSetting("startAt", json(0));
  openFolderAndPage();
  const auto all = songs();
  ASSERT_EQ(all.size(), 2u);
  // The page's main thread busy for 1.5 s by its own clock, then the key: the reports the player
  // sends meanwhile wait behind it. Returns how long the page was busy, in seconds.
  const auto busyThenKey = [&](const std::string& name) {
    const json busy = value(R"(const start = performance.now(); while (performance.now() - start < 1500) {}
      const busy = performance.now() - start;
      document.dispatchEvent(new KeyboardEvent('keydown', {key: )" + json(name).dump() + R"(, bubbles: true,
                                                           cancelable: true}));
      return busy / 1000;)");
    return busy.is_number() ? busy.get<double>() : 0.0;
  };
  const auto logged = [&](const std::string& id) -> std::optional<double> {
    for (const auto& entry : parts.store->listen()) {
      if (entry.id == id) return entry.s;
    }
    return std::nullopt;
  };

  // Space while busy, then an answer: the whole time from the start to the pause was heard.
  ASSERT_TRUE(plays(all[0].id));
  ASSERT_TRUE(waitFor([&] { return time()->t > 1; }));
  ASSERT_GT(busyThenKey(" "), 1.4);
  ASSERT_TRUE(paused(all[0].id)) << "Space did not pause";
  const double sounded = time()->t;
  key("k");
  ASSERT_TRUE(waitFor([&] { return logged(all[0].id).has_value(); })) << "no listen for the first song";
  EXPECT_NEAR(logged(all[0].id).value_or(-1), sounded, 0.4) << "the song sounded from 0 to " << sounded;

  // An answer while busy and playing: the time up to the key was heard.
  ASSERT_TRUE(plays(all[1].id));
  ASSERT_TRUE(waitFor([&] { return time()->id == all[1].id && time()->t > 1; }));
  const double before = time()->t;
  const double busy = busyThenKey("k");
  ASSERT_GT(busy, 1.4);
  ASSERT_TRUE(waitFor([&] { return logged(all[1].id).has_value(); })) << "no listen for the second song";
  EXPECT_GE(logged(all[1].id).value_or(-1), before + 0.5 * busy) << "the song played on while the page was busy";
}

// A song whose file or whole folder goes away stops with it, and the page shows nothing as playing:
// nothing on screen could pause it otherwise.
TEST_F(PlaybackTest, ASongWhoseFileOrFolderGoesAwayStops) {
  addLongSong(music, "1 First.wav");
  addLongSong(music, "2 Second.wav");
  openFolderAndPage();
  const auto all = songs();
  ASSERT_TRUE(plays(all[0].id));

  parts.bridge->sendMenu("focusFinish");
  ASSERT_TRUE(shows("now-playing"));
  fs::remove(music + "/" + all[0].rel);
  parts.bridge->rescan();
  ASSERT_TRUE(pageWaits("window.quorvelSelfTest().songs === 1"));
  EXPECT_TRUE(waitFor([&] { return !parts.player->isPlaying(); }, 10)) << "the deleted file's song plays on";
  EXPECT_TRUE(pageWaits("document.getElementById('now-playing').hidden"));

  parts.bridge->sendMenu("focusFeed");
  ASSERT_TRUE(plays(all[1].id));
  fs::rename(music, music + " moved");
  parts.bridge->rescan();
  ASSERT_TRUE(shows("view-missing"));
  EXPECT_TRUE(waitFor([&] { return !parts.player->isPlaying(); }, 10)) << "the gone folder's song plays on";
  EXPECT_FALSE(parts.player->resume()) << "the gone folder's song is still loaded";
  EXPECT_TRUE(pageWaits("document.getElementById('now-playing').hidden"));
  shot("missing folder");
  key(" ");
  EXPECT_FALSE(parts.player->isPlaying());
}

// A newly chosen folder whose songs come in after the Feed showed: the first one plays as it comes
// up, and the Feed moves to an earlier song found later unless the user already took up the first.
TEST_F(PlaybackTest, TheFirstSongOfANewFolderPlaysAsTheScanDeliversIt) {
  struct Case {
    const char* name;
    std::function<bool(PlaybackTest&, const std::string& id)> act;  // what the user does with the first song
    bool staysOnFirst;
  };
  const Case cases[] = {
      {"left alone", [](PlaybackTest&, const std::string&) { return true; }, false},
      {"paused",
       [](PlaybackTest& t, const std::string& id) {
         t.key(" ");
         return t.settled(id, false);
       },
       true},
      {"sought",
       [](PlaybackTest& t, const std::string&) {
         if (!t.pageWaits("document.getElementById('feed-time').textContent !== '0:00'")) return false;
         const double from = t.time()->t;
         t.key("ArrowRight");
         return waitFor([&] { return t.time()->t > from + 3; }, 10);
       },
       true},
  };
  watchCommands();
  loadPage();
  ASSERT_TRUE(shows("view-welcome"));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = music + "/Case " + std::to_string(++n);
    quorvel::testing::makeDirs(folder);
    desktop->folderAnswer = folder;
    parts.bridge->sendMenu("chooseFolder");
    ASSERT_TRUE(waitFor([&] { return parts.bridge->currentFolder() == folder && scanDone(); }, 30));
    ASSERT_TRUE(shows("feed-empty"));

    addLongSong(folder, "B Later.wav");
    parts.bridge->rescan();
    ASSERT_TRUE(showsText("feed-title", "B Later"));
    const std::string later = library::shortHash("B Later.wav");
    ASSERT_TRUE(settled(later, true)) << "the first song to arrive did not play";
    ASSERT_TRUE(c.act(*this, later));

    addLongSong(folder, "A Earlier.wav", 40, 660);
    sentCommands.clear();
    parts.bridge->rescan();
    // The Feed decides as the song comes in.
    ASSERT_TRUE(pageWaits("window.quorvelSelfTest().songs === 2"));
    const std::string earlier = library::shortHash("A Earlier.wav");
    if (c.staysOnFirst) {
      roundTrip();
      EXPECT_EQ(text("feed-title"), "B Later");
      for (const json& command : sentCommands) {
        EXPECT_NE(command.value("cmd", ""), "play") << "the song the user took up was replaced: " << command;
      }
      EXPECT_EQ(time()->id, later) << "the song the user took up was replaced";
    } else {
      EXPECT_TRUE(showsText("feed-title", "A Earlier"));
      EXPECT_TRUE(plays(earlier)) << "the first song in library order did not play";
      shot("first song of a new folder");
    }
  }
}

// A file cut short after its header was written: the facts, the time row and the waveform all use
// the length the analysis found in the audio, and the player starts and seeks within it.
TEST_F(PlaybackTest, ATruncatedSongHasOneLengthEverywhere) {
  const std::string whole = parts.dir / "whole.flac";
  // Long enough to play on until the click below on a busy machine, which an ended song would
  // answer by starting again.
  ASSERT_TRUE(quorvel::testing::makeWithFfmpeg(whole, "-f lavfi -i sine=frequency=440:duration=90"));
  const std::string data = quorvel::testing::readFile(whole);
  quorvel::testing::writeFile(music + "/Cut Short.flac", data.substr(0, data.size() / 3));
  parts.store->setSetting("startAt", json(0.5));
  openFolderAndPage();
  const auto all = songs();
  ASSERT_EQ(all.size(), 1u);
  const double length = all[0].length;
  ASSERT_GT(length, 25);
  ASSERT_LT(length, 35) << "the analysis did not find the shorter length";

  ASSERT_TRUE(settled(all[0].id, true)) << "the song did not play from the start point";
  // Where it started is the first report's: the song plays on while a busy machine gets to the check.
  const auto reports = [&] { return parts.pushed("time"); };
  const auto started = reports();
  const auto firstPlaying = std::find_if(started.begin(), started.end(), [&](const json& report) {
    return report.value("id", "") == all[0].id && report.value("playing", false);
  });
  ASSERT_NE(firstPlaying, started.end());
  EXPECT_NEAR((*firstPlaying)["t"].get<double>(), length / 2, 1.5) << "started outside the audio";
  EXPECT_NEAR(time()->d, length, 0.01);
  ASSERT_TRUE(shows("feed-card"));
  EXPECT_EQ(text("feed-duration"), text("fact-length"));

  // The click goes back a few seconds: the first report behind the time before it is the first
  // from where it sought to.
  const std::size_t before = reports().size();
  const double from = time()->t;
  value(R"(const wave = document.getElementById('feed-wave'); const box = wave.getBoundingClientRect();
           wave.dispatchEvent(new MouseEvent('click', {bubbles: true, clientX: box.left + 0.25 * box.width,
                                                       clientY: box.top + box.height / 2}));)");
  std::optional<double> sought;
  ASSERT_TRUE(waitFor([&] {
    const auto since = reports();
    for (std::size_t i = before; i < since.size() && !sought; ++i) {
      if (since[i]["t"].get<double>() < from) sought = since[i]["t"].get<double>();
    }
    return sought.has_value();
  }, 30)) << "the click did not seek back from " << from << " of " << length;
  EXPECT_GE(*sought, length / 4 - 0.5) << "the click sought to " << *sought << " of " << length;
  EXPECT_LT(*sought, length / 4 + 1.5) << "the click sought to " << *sought << " of " << length;
  EXPECT_EQ(text("feed-duration"), text("fact-length"));
  shot("one length");
}

// The "couldn't be read" list says why for each item: a name that is not UTF-8 asks for a rename.
TEST_F(PlaybackTest, SkippedItemsSayWhyTheyCouldNotBeRead) {
  addLongSong(music, "Fine.wav", 5);
  addLongSong(music, "Bad \xFF name.wav", 5);
  ASSERT_EQ(::symlink((music + "/nowhere").c_str(), (music + "/Gone.wav").c_str()), 0);
  parts.store->setSetting("autoplay", json(false));
  openFolderAndPage();
  ASSERT_EQ(parts.library->progress().skipped, 2);
  click("#skipped-button");
  ASSERT_TRUE(shows("skipped-popover"));
  shot("skipped with reasons");
  const json items = value(R"(return [...document.querySelectorAll('#skipped-list li')].map((li) =>
                                 [li.querySelector('.skipped-path').textContent,
                                  li.querySelector('.skipped-reason').textContent]);)");
  const json expected = json::array({
      {"Bad \xEF\xBF\xBD name.wav", "Its name isn't UTF-8 text, so Quorvel can't open it. Rename it to read it."},
      {"Gone.wav", "Quorvel isn't allowed to open it, or it is a link that leads nowhere."},
  });
  EXPECT_EQ(items, expected);
}

std::string primaryText(GtkMessageDialog* dialog) {
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  std::string copy = text ? text : "";
  g_free(text);
  return copy;
}

// The real file manager calls on a folder that is gone: the page's folder button and the menu both
// say on the window that it could not be shown.
TEST_F(PlaybackTest, AFailedShowInTheFileManagerSaysSo) {
  addLongSong(music, "Only.wav", 5);
  parts.store->setSetting("autoplay", json(false));
  openFolderAndPage();
  installGtkDesktop();
  struct Restore {
    RecordingDesktop& recording;
    ~Restore() {
      store::installDesktop(nullptr);
      installBridgeDesktop(std::shared_ptr<BridgeDesktop>(std::shared_ptr<BridgeDesktop>(), &recording));
    }
  } restore{*desktop};
  fs::rename(music, music + " moved");

  const std::vector<std::pair<std::string, std::function<void()>>> ways = {
      {"the folder button", [&] { click("#folder-name"); }},
      {"the menu", [&] { parts.bridge->showFolderInFinder(); }},
  };
  for (const auto& [name, show] : ways) {
    SCOPED_TRACE(name);
    show();
    GtkMessageDialog* dialog = nullptr;
    ASSERT_TRUE(waitFor([&] { return (dialog = shownMessageDialog()) != nullptr; }, 10)) << "no message";
    EXPECT_EQ(primaryText(dialog), "Couldn't Show the Folder in the File Manager");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window));
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    EXPECT_TRUE(waitFor([&] { return shownMessageDialog() == nullptr; }, 5));
  }
}

// Time reports that change nothing on screen leave the page alone: a paused song's reports touch
// neither the page's elements nor the waveform, in the Feed and with the footer in Finish; a playing
// song's move the time and the waveform's mark once a second.
TEST_F(PlaybackTest, ReportsThatChangeNothingLeaveThePageAlone) {
  addLongSong(music, "1 Only.wav", 120);
  openFolderAndPage();
  const auto all = songs();
  ASSERT_TRUE(plays(all[0].id));
  ASSERT_TRUE(pageWaits("document.getElementById('feed-wave-note').hidden")) << "no waveform";

  // Counts the element changes and the canvas drawing that time reports make, from the first report
  // that says the song plays (or not) as expected (the reports sent before it came first), until ten
  // reports have come that leave the shown second as it was. Only what happens while the page
  // handles a report counts, not a layout the window settles into.
  auto watch = [&](bool playing) {
    return value(R"(
      const w = window.__watch ?? (window.__watch = { playing: null, t: null });
      const reset = () => Object.assign(w, { changes: 0, draws: 0, what: [], quiet: 0, quietChanges: 0,
                                             quietDraws: 0, crossings: 0 });
      if (!w.installed) {
        w.installed = true;
        reset();
        const observer = new MutationObserver(() => {});
        observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
        const proto = CanvasRenderingContext2D.prototype;
        for (const name of ['drawImage', 'fillRect', 'clearRect']) {
          const original = proto[name];
          proto[name] = function (...args) {
            if (w.inReport) w.draws += 1;
            return original.apply(this, args);
          };
        }
        const event = window.quorvelEvent;
        window.quorvelEvent = (name, payload) => {
          if (name !== 'time') return event(name, payload);
          observer.takeRecords();
          const draws = w.draws;
          w.inReport = true;
          try {
            return event(name, payload);
          } finally {
            w.inReport = false;
            const records = observer.takeRecords();
            w.changes += records.length;
            for (const r of records) w.what.push(`${r.target.id || r.target.parentElement?.id}:${r.type}`);
            // A report within the second shown before it has nothing to change on screen.
            if (w.t !== null && Math.floor(payload.t) === Math.floor(w.t)) {
              w.quiet += 1;
              w.quietChanges += records.length;
              w.quietDraws += w.draws - draws;
            } else {
              w.crossings += 1;
            }
            w.t = payload.t;
            w.playing = payload.playing;
          }
        };
      }
      w.playing = null;
      while (w.playing !== )" + json(playing).dump() + R"() await new Promise((r) => setTimeout(r, 20));
      reset();
      while (w.quiet < 10) await new Promise((r) => setTimeout(r, 20));
      const { changes, draws, what, quiet, quietChanges, quietDraws, crossings } = w;
      return { changes, draws, what, quiet, quietChanges, quietDraws, crossings };)");
  };

  ASSERT_TRUE(settled(all[0].id, true));
  key(" ");
  ASSERT_TRUE(settled(all[0].id, false));
  json quiet = watch(false);
  EXPECT_EQ(quiet["changes"], 0) << "paused in the Feed: " << quiet;
  EXPECT_EQ(quiet["draws"], 0) << "paused in the Feed: " << quiet;

  parts.bridge->sendMenu("focusFinish");
  ASSERT_TRUE(shows("now-playing"));
  quiet = watch(false);
  EXPECT_EQ(quiet["changes"], 0) << "paused in Finish: " << quiet;

  parts.bridge->sendMenu("focusFeed");
  ASSERT_TRUE(shows("feed-card"));
  key(" ");
  ASSERT_TRUE(settled(all[0].id, true));
  const json playing = watch(true);
  EXPECT_EQ(playing["quietChanges"], 0) << "playing in the Feed: " << playing;
  EXPECT_EQ(playing["quietDraws"], 0) << "playing in the Feed: " << playing;
  const int crossings = playing["crossings"].get<int>();
  EXPECT_LE(playing["changes"].get<int>(), 2 * crossings) << "playing in the Feed: " << playing;
  EXPECT_LE(playing["draws"].get<int>(), 4 * crossings) << "playing in the Feed: " << playing;
}

}  // namespace
}  // namespace quorvel::bridge
