// The whole flow of answers, saving, folders and a large library through the real page.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include "page_fixture.h"

namespace quorvel::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvel::bridge::testing;
using quorvel::testing::makeWithFfmpeg;
using quorvel::testing::sineWave;
using quorvel::testing::writeWav;

// Keep, cut, undo; the answers and the listening log reach the store and the file; the views
// follow the menu; the cut songs go to the real Trash and the summary says so.
TEST_F(PageFlowTest, AnswersWithKeysUndoThemAndMoveTheCutSongsToTheTrash) {
  addSong("Band/01 Opening.mp3", "Opening", 330);
  addSong("Band/02 Second " + token + ".mp3", "Second", 440);
  addSong("Band/03 Third " + token + ".wav");
  addSong("Band/04 Fourth " + token + ".mp3", "Fourth", 550);
  addSong("Band/05 Fifth.wav");
  addSong("Other/06 Sixth.mp3", "Sixth", 660);
  openFolderAndPage();
  const auto all = songs();
  ASSERT_EQ(all.size(), 6u);
  std::vector<std::string> id, title;
  for (const auto& song : all) {
    id.push_back(song.id);
    title.push_back(song.title);
  }
  EXPECT_EQ(title[0], "Opening");

  // The first song in library order comes up and plays by itself from 2.4 s; hear it for a while,
  // as far as the page knows: what it was told is what it counts as heard.
  ASSERT_TRUE(showsText("feed-title", title[0]));
  ASSERT_TRUE(waitFor([&] {
    const auto& time = parts.bridge->lastTime();
    return time && time->id == id[0] && time->playing;
  })) << "the first song did not play";
  ASSERT_TRUE(pageWaits("document.getElementById('feed-time').textContent >= '0:04'")) << text("feed-time");

  // Space pauses; its waveform is drawn, and a click on it seeks there; ← goes back 5 seconds.
  auto time = [&] { return *parts.bridge->lastTime(); };
  key(" ");
  ASSERT_TRUE(waitFor([&] { return !time().playing; })) << "Space did not pause";
  EXPECT_TRUE(pageWaits("document.getElementById('feed-wave-note').hidden")) << "no waveform";
  // A position report the player sent before the click arrives after it; ← still counts from the click.
  value(R"(const wave = document.getElementById('feed-wave'); const box = wave.getBoundingClientRect();
           wave.dispatchEvent(new MouseEvent('click', {bubbles: true, clientX: box.left + 0.75 * box.width,
                                                       clientY: box.top + box.height / 2}));
           quorvelEvent('time', {id: )" + json(id[0]).dump() + R"(, t: 2.5, d: 8, playing: false});)");
  ASSERT_TRUE(waitFor([&] { return std::abs(time().t - 6) < 0.2; })) << "the click did not seek: " << time().t;
  key("ArrowLeft");
  ASSERT_TRUE(waitFor([&] { return std::abs(time().t - 1) < 0.2; })) << "← did not seek back: " << time().t;
  key(" ");
  ASSERT_TRUE(waitFor([&] { return time().playing; })) << "Space did not resume";

  key("k");
  ASSERT_TRUE(showsText("feed-title", title[1]));
  key("x");
  ASSERT_TRUE(showsText("feed-title", title[2]));
  key("X");
  ASSERT_TRUE(showsText("feed-title", title[3]));
  key("k");
  ASSERT_TRUE(showsText("feed-title", title[4]));
  key("z");  // the fourth song comes back without its answer
  ASSERT_TRUE(showsText("feed-title", title[3]));
  key("ArrowDown");  // moves on without answering
  ASSERT_TRUE(showsText("feed-title", title[4]));
  key("ArrowUp");
  ASSERT_TRUE(showsText("feed-title", title[3]));
  key("x");
  ASSERT_TRUE(showsText("feed-title", title[4]));

  const std::map<std::string, std::string> expected = {{id[0], "Y"}, {id[1], "N"}, {id[2], "N"}, {id[3], "N"}};
  ASSERT_TRUE(waitFor([&] { return parts.store->answers() == expected; })) << "the store's answers differ";
  ASSERT_TRUE(waitFor([&] {
    const auto& log = parts.store->listen();
    return log.size() == 4 && log.back().id == id[3] && log.back().v == "N";
  })) << "the listening log did not get the last answer";
  const json file = decisionsOnDisk();
  ASSERT_TRUE(file.is_object()) << quorvel::testing::readFile(decisionsPath());
  EXPECT_EQ(file["answers"], json(expected));
  std::map<std::string, json> heard;
  for (const auto& entry : file["listen"]) heard[entry["id"].get<std::string>()] = entry;
  ASSERT_EQ(heard.size(), 4u) << file["listen"];
  EXPECT_EQ(heard[id[0]]["v"], "Y");
  EXPECT_GE(heard[id[0]]["s"].get<double>(), 1.0) << "seconds heard of the first song";
  EXPECT_LE(heard[id[0]]["s"].get<double>(), 8.0);
  EXPECT_EQ(heard[id[3]]["v"], "N") << "the answer after the undo is the one logged";

  // The piles follow the menu; a pile's button changes an answer and the menu's undo takes it back.
  parts.bridge->sendMenu("focusPiles");
  ASSERT_TRUE(shows("view-piles"));
  EXPECT_TRUE(showsText("pile-keep-count", "1"));
  EXPECT_TRUE(showsText("pile-cut-count", "3"));
  click("#pile-cut .row [data-action=move]");
  ASSERT_TRUE(waitFor([&] { return parts.store->answers().at(id[1]) == "Y"; }));
  EXPECT_TRUE(showsText("pile-keep-count", "2"));
  parts.bridge->sendMenu("undo");
  ASSERT_TRUE(waitFor([&] { return parts.store->answers().at(id[1]) == "N"; }));
  EXPECT_TRUE(showsText("pile-cut-count", "3"));

  parts.bridge->sendMenu("focusFinish");
  ASSERT_TRUE(shows("view-finish"));
  EXPECT_TRUE(showsText("finish-kept", "1"));
  EXPECT_TRUE(showsText("finish-cut", "3"));
  EXPECT_TRUE(showsText("finish-open", "2"));

  // The playlist export from the menu writes the kept song and says where.
  const std::string playlist = parts.dir / "kept.m3u8";
  store::Store::setSaveOverride(playlist);
  parts.bridge->sendMenu("exportPlaylist");
  EXPECT_TRUE(showsText("finish-note", "1 kept song saved to " + playlist));
  store::Store::setSaveOverride(std::nullopt);
  EXPECT_NE(quorvel::testing::readFile(playlist).find(all[0].rel), std::string::npos);

  // The trash move asks first, naming how many songs and how much space.
  parts.bridge->sendMenu("trashCut");
  ASSERT_TRUE(shows("confirm"));
  EXPECT_EQ(text("confirm-title"), "Move 3 cut songs to the Trash?");
  const double cutBytes = static_cast<double>(all[1].size + all[2].size + all[3].size);
  ASSERT_TRUE(cutBytes > 1e6 && cutBytes < 1e7);
  char megabytes[32];  // one decimal with a point, as the page writes it whatever the locale
  auto written = std::to_chars(megabytes, megabytes + sizeof megabytes, cutBytes / 1e6, std::chars_format::fixed, 1);
  const std::string space = std::string(megabytes, written.ptr) + " MB will move to the Trash";
  EXPECT_EQ(text("confirm-text").rfind(space, 0), 0u) << text("confirm-text");
  click("#confirm-ok");
  ASSERT_TRUE(shows("trash-summary"));
  EXPECT_TRUE(showsText("summary-title", "Moved 3 songs to the Trash."));
  const std::string trash = std::string(std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "") + "/Trash/files/";
  for (int i = 1; i <= 3; ++i) {
    EXPECT_FALSE(quorvel::testing::exists(music + "/" + all[i].rel)) << all[i].rel;
    EXPECT_TRUE(quorvel::testing::exists(trash + fs::path(all[i].rel).filename().string())) << all[i].rel;
  }
  EXPECT_EQ(parts.store->trashed().size(), 3u);
  EXPECT_EQ(parts.store->answers(), (std::map<std::string, std::string>{{id[0], "Y"}}));
  EXPECT_TRUE(showsText("finish-cut", "0"));
  EXPECT_TRUE(pageWaits("window.quorvelSelfTest().songs === 3"));

  // Keyboard help from the menu and the key; the self test sees its wiring whole.
  parts.bridge->sendMenu("help");
  ASSERT_TRUE(shows("help"));
  key("?");
  EXPECT_TRUE(pageWaits("document.getElementById('help').hidden"));
  const json self = value("return window.quorvelSelfTest();");
  EXPECT_EQ(self["ok"], true) << self;
}

// A background run's hidden window plays nothing until it is shown.
TEST_F(PageFlowTest, AWindowNobodySeesStartsNoSongUntilItShows) {
  addSong("a.wav");
  addSong("b.wav");
  makeBridge(false);
  watchCommands();
  openFolderAndPage();
  // The Feed decides to play as it draws its song.
  ASSERT_TRUE(pageWaits("document.getElementById('feed-title').textContent !== ''"));
  roundTrip();
  for (const json& command : sentCommands) EXPECT_NE(command.value("cmd", ""), "play") << "a hidden window started a song";
  EXPECT_FALSE(parts.bridge->lastTime().has_value()) << "a hidden window started a song";

  gtk_widget_show_all(window);
  EXPECT_TRUE(waitFor([&] { return parts.bridge->lastTime() && parts.bridge->lastTime()->playing; }, 30))
      << "showing the window did not start the song";
}

// A decisions file that cannot be written: the banner shows, the answers stay, and once saving
// works again the banner goes and every answer is on disk.
TEST_F(PageFlowTest, SaveErrorShowsTheBannerUntilSavingWorksAgain) {
  addSong("01 One.wav");
  addSong("02 Two.wav");
  addSong("03 Three.wav");
  addSong("04 Four.wav");
  openFolderAndPage();
  const auto all = songs();
  ASSERT_TRUE(showsText("feed-title", all[0].title));
  value("document.getElementById('autoplay').click();");  // quiet: nothing needs to play here
  EXPECT_TRUE(waitFor([&] { return !parts.store->autoplay(); }));

  // A folder where the file goes: no write can replace it, whoever runs the test.
  fs::remove(decisionsPath());
  quorvel::testing::makeDirs(decisionsPath());
  key("k");
  ASSERT_TRUE(shows("save-banner"));
  EXPECT_EQ(text("save-banner-error").rfind("Quorvel Couldn't Save Your Changes", 0), 0u) << text("save-banner-error");
  EXPECT_EQ(text("save-banner-error").find("decisions.json"), std::string::npos) << text("save-banner-error");
  EXPECT_EQ(text("save-banner-note"), "Your changes are kept here and will be saved as soon as saving works again.");
  key("x");  // refused as unsaved by the store, kept by the page
  ASSERT_TRUE(showsText("feed-title", all[2].title));
  EXPECT_TRUE(showsText("tab-piles-count", "2"));
  EXPECT_FALSE(value("return document.getElementById('save-banner').hidden;") == true);

  fs::remove(decisionsPath());
  key("k");
  EXPECT_TRUE(pageWaits("document.getElementById('save-banner').hidden", 20)) << "the banner stayed";
  const json file = decisionsOnDisk();
  EXPECT_EQ(file["answers"], (json{{all[0].id, "Y"}, {all[1].id, "N"}, {all[2].id, "Y"}}));
}

// Another copy holds the support folder: the banner says so from the start, and that the answers
// wait until that copy quits; once it has, they are saved, the banner goes and the page shows
// what the other copy saved too.
TEST_F(PageFlowTest, AnotherCopysBannerSaysTheAnswersWaitAndGoesOnceThatCopyQuits) {
  addSong("01 One.wav");
  addSong("02 Two.wav");
  auto other = std::exchange(parts.store, store::Store::create(parts.store->supportDir()));
  ASSERT_FALSE(parts.store->ownsSupportFolder());
  other->loadDecisions(music);
  openFolderAndPage();
  const auto all = songs();
  ASSERT_TRUE(showsText("feed-title", all[0].title));
  value("document.getElementById('autoplay').click();");  // quiet: nothing needs to play here
  ASSERT_TRUE(shows("save-banner"));
  EXPECT_EQ(text("save-banner-error"), std::string(store::Store::otherCopyMessage));
  EXPECT_EQ(text("save-banner-note"), "Your changes are kept here and will be saved as soon as the other copy quits.");

  key("k");
  ASSERT_TRUE(showsText("tab-piles-count", "1"));
  other->applyAnswers({{all[1].id, "N"}}, nullptr);
  other->flush();
  other.reset();
  EXPECT_TRUE(pageWaits("document.getElementById('save-banner').hidden", 30)) << "the banner stayed";
  EXPECT_TRUE(showsText("tab-piles-count", "2"));
  EXPECT_EQ(decisionsOnDisk()["answers"], (json{{all[0].id, "Y"}, {all[1].id, "N"}}));
}

// An answer the store refuses is taken back and says why, with no banner and nothing heard logged;
// one it keeps but can't write stays, under the banner.
TEST_F(PageFlowTest, ARefusedAnswerIsTakenBackWhileAnUnsavedOneStaysUnderTheBanner) {
  openFolderAndPage();  // no songs yet: the library knows none of the songs pushed below
  ASSERT_TRUE(shows("view-feed"));
  struct Refused {
    std::string id, refusal;
  };
  const Refused refused[] = {
      {library::shortHash("Made Up.wav"), "This Song Isn't in Your Music Folder Anymore."},
      {"not a song id", "Nothing to Change."},
  };
  for (const auto& [id, refusal] : refused) {
    const std::vector<library::Song> song = {{.id = id, .rel = id + ".wav", .title = id, .length = 8, .ext = "wav"}};
    parts.library->onSongs(library::SongList::of(song));
    ASSERT_TRUE(showsText("feed-title", id));
    key("k");
    EXPECT_TRUE(showsText("toast", refusal)) << id;
    // Answered after whatever the answer's reply set off.
    value("await window.webkit.messageHandlers.quorvel.postMessage({cmd: 'pause'});");
    EXPECT_EQ(text("feed-title"), id) << "the refused answer was kept";
    EXPECT_EQ(text("tab-piles-count"), "") << id;
    EXPECT_EQ(value("return document.getElementById('save-banner').hidden;"), true) << text("save-banner-error");
    EXPECT_TRUE(parts.store->answers().empty()) << id;
    EXPECT_TRUE(std::ranges::none_of(parts.store->listen(), [&](const auto& entry) { return entry.id == id; }))
        << "a refused answer was logged as heard: " << id;
    parts.library->onRemoved({id});
  }

  addSong("Real.wav");
  fs::remove(decisionsPath());
  quorvel::testing::makeDirs(decisionsPath());  // a folder where the file goes: no write can replace it
  parts.bridge->rescan();
  ASSERT_TRUE(waitFor([&] { return scanDone() && songs().size() == 1; }, 60));
  const auto real = songs()[0];
  ASSERT_TRUE(showsText("feed-title", real.title));
  key("k");
  ASSERT_TRUE(shows("save-banner"));
  EXPECT_TRUE(showsText("tab-piles-count", "1"));
  EXPECT_EQ(parts.store->answers(), (std::map<std::string, std::string>{{real.id, "Y"}}));
}

// No folder: the welcome view chooses one. A folder that goes away: the notice chooses again.
TEST_F(PageFlowTest, WelcomeAndMissingFolderChooseAFolder) {
  addSong("01 Only.wav");
  loadPage();
  ASSERT_TRUE(shows("view-welcome"));
  desktop->folderAnswer = music;
  click("#view-welcome [data-action=chooseFolder]");
  ASSERT_TRUE(shows("view-feed"));
  ASSERT_TRUE(waitFor([&] { return scanDone(); }, 60));
  ASSERT_TRUE(showsText("feed-title", "Only"));

  const std::string moved = music + " moved";
  fs::rename(music, moved);
  parts.bridge->rescan();
  ASSERT_TRUE(shows("view-missing"));
  EXPECT_EQ(text("missing-path"), music);
  desktop->folderAnswer = moved;
  click("#view-missing [data-action=chooseFolder]");
  ASSERT_TRUE(shows("view-feed"));
  EXPECT_TRUE(showsText("feed-title", "Only"));
}

// A batch of a whole library (what opening a folder delivers) reaches the real page complete, and a
// removal reported after it is applied after it.
TEST_F(PageFlowTest, AWholeLibraryInOneBatchReachesThePageCompleteBeforeALaterRemoval) {
  addSong("Only/one.wav");
  openFolderAndPage();
  std::vector<library::Song> batch;
  for (int i = 0; i < 3'000; ++i) {
    const std::string rel = "Many/" + std::to_string(10'000 + i) + " T\xC3\xA9st.mp3";
    batch.push_back(library::Song{.id = library::shortHash(rel), .rel = rel, .title = rel, .length = 60, .ext = "mp3"});
  }
  const std::string removed = batch[2'900].id;
  parts.library->onSongs(library::SongList::of(batch));
  parts.library->onRemoved({removed});

  json expected = json::array();
  for (const auto& song : batch)
    if (song.id != removed) expected.push_back(song.id);
  expected.push_back(songs()[0].id);  // "Only/" after "Many/"
  ASSERT_TRUE(pageWaits("window.quorvelSelfTest().songs === 3000", 60));
  EXPECT_EQ(value("return window.quorvelSelfTest({ids: true}).ids;", 60), expected);
}

// The footer counts the songs the page holds, as the Feed does: a report sent before a batch of
// songs, or one that stayed behind them, does not leave it at an older count.
TEST_F(PageFlowTest, TheFooterCountsTheSongsTheFeedCounts) {
  addSong("Only/one.wav");
  makeBridge();
  // The scan's closing report reaches the page a moment after the library is done, and the
  // reports below must come after it.
  auto closed = std::make_shared<bool>(false);
  parts.library->onProgress = [closed, forward = parts.library->onProgress](const library::ScanProgress& progress) {
    if (progress.phase == "done") *closed = true;
    forward(progress);
  };
  openFolderAndPage();
  ASSERT_TRUE(waitFor([&] { return *closed; }, 30));
  std::vector<library::Song> batch;
  for (int i = 0; i < 3'000; ++i) {
    const std::string rel = "Many/" + std::to_string(i) + ".mp3";
    batch.push_back(library::Song{.id = library::shortHash(rel), .rel = rel, .title = rel, .length = 60, .ext = "mp3"});
  }
  parts.library->onProgress(library::ScanProgress{.phase = "scanning"});
  parts.library->onSongs(library::SongList::of(batch));
  ASSERT_TRUE(pageWaits("window.quorvelSelfTest().songs === 3001", 60));
  EXPECT_TRUE(showsText("tab-feed-count", "3,001"));
  EXPECT_TRUE(showsText("status-text", "Looking for songs\u2026 3,001 found")) << text("status-text");

  parts.library->onProgress(library::ScanProgress{.phase = "analyzing", .analyzed = 1, .total = 1});
  EXPECT_TRUE(showsText("status-text", "Analysing 1 of 3,001 songs")) << text("status-text");
  parts.library->onProgress(library::ScanProgress{.phase = "done", .found = 1, .analyzed = 1, .total = 1});
  EXPECT_TRUE(showsText("status-text", "3,001 songs")) << text("status-text");
}

// 10,000 songs arrive in batches while the folder is scanned and analysed; the page keeps every
// one of them, in library order (code points of NFC text, not UTF-16 units), and drops removed ones.
TEST_F(PageFlowTest, TenThousandSongsInBatchesKeepTheirOrderAndCount) {
  // Just over the smallest size a song may have, and only 70 ms of sound: the analysis is quick.
  const std::string one = parts.dir / "one.wav";
  writeWav(one, sineWave(440, 0.5, 0.07, 192000, 2), 2, 192000, quorvel::testing::WavFormat::Float32);
  ASSERT_GE(fs::file_size(one), 102'400u);
  // Names whose order differs between UTF-16 units and code points, or between NFC and NFD.
  std::vector<std::string> folders = {"\xF0\x9F\x98\x80 Smile", "\xEF\xBC\xA1 Wide", "A\xCC\x88rger", "\xC3\x84rmel",
                                      "Zebra", "zebra", "10", "9", "_under"};
  for (int i = 0; folders.size() < 100; ++i) folders.push_back("Artist " + std::to_string(i));
  for (const auto& folder : folders) {
    quorvel::testing::makeDirs(music + "/" + folder);
    for (int track = 0; track < 100; ++track) {
      const std::string path = music + "/" + folder + "/" + std::to_string(track) + " Track.wav";
      ASSERT_EQ(::link(one.c_str(), path.c_str()), 0) << path;
    }
  }
  makeBridge();
  parts.bridge->openFolder(music, false);
  loadPage();  // while the scan runs: most songs come in "songs" batches, not in the state
  ASSERT_TRUE(waitFor([&] { return scanDone(); }, 280)) << "the scan did not finish";

  auto pageIds = [&] { return value("return window.quorvelSelfTest({ids: true}).ids;", 60); };
  auto libraryIds = [&] {
    json ids = json::array();
    for (const auto& song : songs()) ids.push_back(song.id);
    return ids;
  };
  ASSERT_EQ(libraryIds().size(), 10'000u);
  ASSERT_TRUE(pageWaits("window.quorvelSelfTest().songs === 10000", 60));
  EXPECT_TRUE(pageIds() == libraryIds()) << "the page's order differs from the library's";

  for (const std::string rel : {"9/5 Track.wav", "Zebra/0 Track.wav", "\xEF\xBC\xA1 Wide/99 Track.wav"}) {
    fs::remove(music + "/" + rel);
  }
  parts.bridge->rescan();
  ASSERT_TRUE(waitFor([&] { return scanDone() && songs().size() == 9'997; }, 120));
  ASSERT_TRUE(pageWaits("window.quorvelSelfTest().songs === 9997", 30));
  EXPECT_TRUE(pageIds() == libraryIds());
}

}  // namespace
}  // namespace quorvel::bridge
