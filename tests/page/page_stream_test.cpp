// A large library coming into the real page: the page goes on answering while it streams in, every
// song arrives once and in library order, a state asked for meanwhile holds every song, and what
// was on its way for a folder the user left never shows in the next one.
#include <sys/stat.h>
#include <unistd.h>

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
