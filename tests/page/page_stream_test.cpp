// A large library coming into the real page: the page goes on answering while it streams in, every
// song arrives once and in library order, a state asked for meanwhile holds every song, and what
// was on its way for a folder the user left never shows in the next one.
#include <sys/stat.h>
#include <unistd.h>

#include "bridge/json_text.h"
#include "page_fixture.h"
#include "support/music_folder.h"

namespace quorvel::bridge {
namespace {

using namespace quorvel::bridge::testing;

class PageStreamTest : public PageFlowTest {
 protected:
  // `count` songs the library knows from an earlier run: hard links of one short silent WAV file,
  // listed in library.json as analysed, each with its waveform, so an open reads no tag and
  // analyses nothing.
  void makeCachedLibrary(const std::string& folder, int count) {
    const std::string sources = parts.dir / ("sources " + token);
    const auto made = quorvel::testing::makeSilentSongs(sources, 1);
    ASSERT_EQ(made.size(), 1u);
    const std::string audio = sources + "/" + made[0];
    const std::string wave = sources + "/wave.bin";
    quorvel::testing::writeFile(wave, std::string(1200, '\x40'));
    struct stat st {};
    ASSERT_EQ(stat(audio.c_str(), &st), 0);
    const std::string cacheDir = parts.store->supportDir() + "/" + library::folderKey(folder);
    quorvel::testing::makeDirs(cacheDir + "/waves");
    std::vector<library::Song> songs;
    for (int i = 0; i < count; ++i) {
      const std::string album = "Artist " + std::to_string(i / 1000) + "/Album " + std::to_string(i / 100);
      const std::string rel = album + "/" + std::to_string(10 + i % 100) + " Song " + std::to_string(i) + ".wav";
      if (i % 100 == 0) quorvel::testing::makeDirs(folder + "/" + album);
      ASSERT_EQ(::link(audio.c_str(), (folder + "/" + rel).c_str()), 0) << rel;
      library::Song song{.id = library::shortHash(rel), .rel = rel, .title = "Song " + std::to_string(i),
                         .artist = "Artist " + std::to_string(i / 1000), .length = 60, .folder = "Album",
                         .size = static_cast<std::int64_t>(st.st_size),
                         .mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9,
                         .ext = "wav", .analyzed = true, .loud = -14};
      ASSERT_EQ(::link(wave.c_str(), (cacheDir + "/waves/" + song.id + ".bin").c_str()), 0);
      songs.push_back(std::move(song));
    }
    library::Library::write(library::SongList::of(std::move(songs)), cacheDir);
  }

  json pageIds() { return value("return window.quorvelSelfTest({ids: true}).ids;", 60); }

  json libraryIds() {
    json ids = json::array();
    for (const auto& song : songs()) ids.push_back(song.id);
    return ids;
  }

  // Every task the main queue holds now has run: every script the bridge may hand the page now has
  // been handed over.
  void runQueuedWork() {
    BridgeTesting::drainPushQueue(*parts.bridge);
    bool ran = false;
    platform::mainQueue::async([&] { ran = true; });
    ASSERT_TRUE(waitFor([&] { return ran; }));
  }

  static std::vector<library::Song> manySongs(const std::string& prefix, int count) {
    std::vector<library::Song> batch;
    for (int i = 0; i < count; ++i) {
      const std::string rel = prefix + std::to_string(100'000 + i) + " T\xC3\xA9st.mp3";
      batch.push_back(library::Song{.id = library::shortHash(rel), .rel = rel, .title = rel, .length = 60, .ext = "mp3"});
    }
    return batch;
  }
};

// A library of many events: the page is handed one long script at a time, so what it is asked
// meanwhile is answered before it has taken all of them in, not behind them.
TEST_F(PageStreamTest, ThePageAnswersWhileALargeLibraryIsStillComingIn) {
  addSong("Only/one.wav");
  openFolderAndPage();
  const auto batch = manySongs("Many/", 30'000);
  parts.library->onSongs(library::SongList::of(batch));
  runQueuedWork();
  const json held = value("return window.quorvelSelfTest().songs;");
  ASSERT_TRUE(held.is_number());
  EXPECT_LT(held.get<int>(), 30'001) << "the page ran the whole library before what it was asked after it";

  ASSERT_TRUE(pageWaits("window.quorvelSelfTest().songs === 30001", 120));
  json expected = json::array();
  for (const auto& song : batch) expected.push_back(song.id);
  expected.push_back(songs()[0].id);  // "Only/" after "Many/"
  EXPECT_TRUE(pageIds() == expected) << "the songs are not all there once, in library order";
}

// Events reach the page function in the order pushed and as they were made, whatever their text
// holds: quotes, backslashes, line and paragraph separators, characters beyond the first plane.
TEST_F(PageStreamTest, EventsReachThePageIntactAndInOrder) {
  addSong("Only/one.wav");
  openFolderAndPage();
  value("window.seen = []; const page = window.quorvelEvent;"
        "window.quorvelEvent = (name, payload) => { if (name.startsWith('probe')) window.seen.push([name, payload]);"
        " else page(name, payload); }; return 1;");
  const std::string tricky = "a'b\"c\\d\xE2\x80\xA8" "e\xE2\x80\xA9" "f\n\U0001F3B5 </script>";
  json expected = json::array();
  for (int i = 0; i < 40; ++i) {
    const json payload = {{"text", tricky}, {"n", i}, {"pad", std::string(static_cast<std::size_t>(i) * 40'000, 'x')}};
    parts.bridge->push("probe" + std::to_string(i), [payload] { return JSONText::serialize(payload); });
    expected.push_back(json::array({"probe" + std::to_string(i), payload}));
  }
  ASSERT_TRUE(pageWaits("window.seen.length === 40", 60));
  EXPECT_TRUE(value("return window.seen;", 60) == expected) << "an event came changed or out of order";
}

// A cached library opened with the page up: the page asks for its state, answers with K and X as
// its first card shows and asks for its state again while the rest of the songs streams in. It ends
// with every song once, in library order, and the Feed and Piles count both answers.
TEST_F(PageStreamTest, AStateAskedForWhileTheLibraryStreamsInHoldsEverySongAndTheAnswersCount) {
  constexpr int kSongs = 20'000;
  makeCachedLibrary(music, kSongs);
  makeBridge();
  parts.bridge->openFolder(music, false);
  loadPage();
  ASSERT_TRUE(pageWaits("!document.getElementById('feed-card').hidden"));
  key("k");
  key("x");
  value("window.quorvelEvent('folder', {}); return 1;");
  ASSERT_TRUE(waitFor([&] { return scanDone() && songs().size() == kSongs; }, 120));
  ASSERT_TRUE(pageWaits("window.quorvelSelfTest().songs === " + std::to_string(kSongs), 120));
  parts.settlePushes();
  EXPECT_TRUE(pageIds() == libraryIds()) << "the page's songs differ from the library's";
  EXPECT_TRUE(showsText("tab-feed-count", "19,998")) << text("tab-feed-count");
  EXPECT_TRUE(showsText("tab-piles-count", "2")) << text("tab-piles-count");
  EXPECT_TRUE(showsText("status-text", "20,000 songs")) << text("status-text");
  click(".tab[data-view=piles]");
  EXPECT_TRUE(pageWaits("document.querySelector('#pile-keep .pile-count').textContent === '1'"));
  EXPECT_TRUE(pageWaits("document.querySelector('#pile-cut .pile-count').textContent === '1'"));
}

// A large state asked for again while the page holds the very list it brings (the list of the last
// state, with no song come or gone since): the page does not read its songs again, and shows the
// rest of it. Once a song has gone, the next state is read whole, and the page holds the library's
// songs.
TEST_F(PageStreamTest, AStateOfTheListThePageHoldsIsNotReadAgain) {
  constexpr int kSongs = 4'000;  // a state of several pieces
  makeCachedLibrary(music, kSongs);
  makeBridge();
  parts.bridge->openFolder(music, false);
  loadPage();
  ASSERT_TRUE(waitFor([&] { return scanDone(); }, 120));
  // The scan's closing report goes out after its last songs (a state may say the scan is done
  // before they have gone).
  ASSERT_TRUE(waitFor([&] {
    const auto reports = parts.pushed("progress");
    return !reports.empty() && reports.back()["phase"] == "done";
  }, 60));
  parts.settlePushes();
  ASSERT_TRUE(showsText("status-text", "4,000 songs")) << text("status-text");
  value("window.songPieces = 0; const parse = JSON.parse;"
        "JSON.parse = function (text, ...rest) {"
        "  if (typeof text === 'string' && text.startsWith('[{')) window.songPieces += 1;"
        "  return parse.call(this, text, ...rest); };"
        "return 1;");
  const auto reloadShowing = [&](const std::string& startAt) {
    parts.store->setSetting("startAt", json(std::stod(startAt) / 100));
    value("window.quorvelEvent('folder', {}); return 1;");
    return pageWaits("document.getElementById('start-at').value === '" + startAt + "'", 60);
  };
  ASSERT_TRUE(reloadShowing("35"));  // the list of a state, whatever the page held before
  value("window.songPieces = 0; return 1;");
  const std::size_t fetched = BridgeTesting::partBytesFetched(*parts.bridge);
  ASSERT_TRUE(reloadShowing("45"));
  EXPECT_EQ(value("return window.songPieces;"), 0) << "the songs the page holds were read again";
  EXPECT_LT(BridgeTesting::partBytesFetched(*parts.bridge) - fetched, 100'000u) << "the songs the page holds came again";
  EXPECT_TRUE(pageIds() == libraryIds());

  parts.library->remove({songs()[7].id});
  ASSERT_TRUE(pageWaits("window.quorvelSelfTest().songs === " + std::to_string(kSongs - 1), 60));
  value("window.songPieces = 0; return 1;");
  ASSERT_TRUE(reloadShowing("65"));
  EXPECT_GT(value("return window.songPieces;"), 1) << "a state after a change was not read";
  EXPECT_TRUE(pageIds() == libraryIds()) << "the page's songs differ from the library's";
  EXPECT_TRUE(showsText("status-text", "3,999 songs")) << text("status-text");
}

// The page chooses another folder while songs of the open one are still on their way to it: the
// state of the new folder is all it shows, and none of the songs it left comes after.
TEST_F(PageStreamTest, SongsOnTheirWayFromAFolderLeftNeverShowInTheNextOne) {
  addSong("Only/one.wav");
  openFolderAndPage();
  const std::string other = parts.dir / ("Other " + token);
  quorvel::testing::makeDirs(other);
  quorvel::testing::writeWav(other + "/next.wav", quorvel::testing::sineWave(330, 0.5, 8, 44100), 1, 44100);
  desktop->folderAnswer = other;
  parts.library->onSongs(library::SongList::of(manySongs("Left/", 30'000)));
  runQueuedWork();
  value("window.quorvelEvent('menu', {action: 'chooseFolder'}); return 1;");
  ASSERT_TRUE(waitFor([&] { return parts.bridge->currentFolder() == other && scanDone(); }, 60));
  ASSERT_TRUE(showsText("feed-title", "next"));
  parts.settlePushes();
  EXPECT_EQ(value("return window.quorvelSelfTest().songs;"), 1) << "songs of the folder left came into the next one";
  EXPECT_TRUE(showsText("status-text", "1 song")) << text("status-text");
}

}  // namespace
}  // namespace quorvel::bridge
