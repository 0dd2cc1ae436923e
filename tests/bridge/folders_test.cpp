// Opening, choosing and describing the music folder, with the real store, library and player.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "bridge_testing.h"
#include "library/library_testing.h"
#include "library/song_ids.h"
#include "platform/paths.h"
#include "support/audio_fixtures.h"

namespace quorvel::bridge {
namespace {

using nlohmann::json;
using namespace quorvel::bridge::testing;
using namespace std::chrono_literals;
using library::LibraryTesting;

// Two real songs, long enough for the library to take them.
void writeSongs(const std::string& folder) {
  for (const char* name : {"a.wav", "sub/b.wav"}) {
    const std::string path = platform::joinPath(folder, name);
    quorvel::testing::makeDirs(platform::parentPath(path));
    quorvel::testing::writeWav(path, quorvel::testing::sineWave(440, 0.5, 3, 44100), 1, 44100);
  }
}

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUORVEL_AUDIO_SINK", "fakesink sync=true", 0);
    parts.makeHeadlessBridge();
    first = parts.dir / "Music One";
    second = parts.dir / "Music Two";
    writeSongs(first);
    writeSongs(second);
  }

  // The ids the "songs" events have carried since the last clear.
  std::set<std::string> songIDs() const {
    std::set<std::string> ids;
    for (const auto& batch : parts.pushed("songs"))
      for (const auto& song : batch["songs"]) ids.insert(song["id"].get<std::string>());
    return ids;
  }

  bool waitForScan() {
    return waitFor([&] {
      const auto progress = parts.pushed("progress");
      return !progress.empty() && progress.back()["phase"] == "done";
    });
  }

  InstalledDesktop desktop;
  Components parts;
  std::string first, second;
  const std::string a = library::shortHash("a.wav");
  const std::string b = library::shortHash("sub/b.wav");
};

TEST_F(FoldersTest, OpeningAFolderRunsItsStepsInOrder) {
  parts.bridge->openFolder(first, true);
  ASSERT_TRUE(waitForScan());
  EXPECT_EQ(songIDs(), (std::set<std::string>{a, b}));

  // State of the first folder: a song playing, an answer not yet written, a removal reported.
  parts.player->play(a, first + "/a.wav", 0, 3, [](playback::Player::PlayResult) {});
  ASSERT_TRUE(waitFor([&] { return parts.bridge->lastTime().has_value(); }));
  ASSERT_TRUE(parts.player->isPlaying());
  const auto lookup = parts.bridge->songLookup();
  ASSERT_TRUE(parts.store->applyAnswers({{a, "N"}}, &lookup));
  parts.bridge->pushRemoved({"gone"});
  parts.settlePushes();

  // The folder is renamed; opened at its new place, its answers come along.
  const std::string renamed = parts.dir / "Music Renamed";
  ASSERT_EQ(std::rename(first.c_str(), renamed.c_str()), 0);
  ASSERT_EQ(parts.store->resolveMovedFolder(), renamed);
  parts.events.clear();
  parts.bridge->openFolder(renamed + "/sub/../", true);

  EXPECT_FALSE(parts.player->isPlaying());
  EXPECT_FALSE(parts.bridge->lastTime());
  EXPECT_EQ(parts.bridge->currentFolder(), renamed);
  EXPECT_EQ(parts.store->savedFolder(), renamed);
  EXPECT_EQ(parts.store->answers(), (std::map<std::string, std::string>{{a, "N"}}));
  EXPECT_TRUE(quorvel::testing::exists(parts.dir / "support/" + library::folderKey(renamed) + "/decisions.json"));
  EXPECT_FALSE(quorvel::testing::exists(parts.dir / "support/" + library::folderKey(first)));
  parts.bridge->pushRemoved({"gone"});
  ASSERT_TRUE(waitForScan());
  EXPECT_EQ(songIDs(), (std::set<std::string>{a, b}));
  EXPECT_EQ(parts.pushed("removed"), (std::vector<json>{{{"ids", {"gone"}}}}));
}

TEST_F(FoldersTest, ChoosingFromTheMenuOpensAndTellsThePage) {
  parts.bridge->openFolder(first, false);
  desktop->folderAnswer = second;
  std::optional<std::optional<std::string>> chosen;
  parts.bridge->chooseFolder(true, [&](std::optional<std::string> folder) { chosen = folder; });
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, second);
  EXPECT_EQ(parts.store->savedFolder(), second);
  ASSERT_TRUE(desktop->lastPanel);
  EXPECT_EQ(desktop->lastPanel->startIn, first);
  EXPECT_EQ(desktop->lastPanel->prompt, "Choose");
  EXPECT_EQ(desktop->lastPanel->message, "Choose the folder where your music lives");
  parts.settlePushes();
  EXPECT_EQ(parts.pushed("folder"), (std::vector<json>{{{"folder", second}, {"folderName", "Music Two"}}}));
  EXPECT_EQ(parts.bridge->folderJSON(), R"({"folder":")" + second + R"(","folderName":"Music Two"})");
}

TEST_F(FoldersTest, ChoosingForThePageOpensWithoutAnEvent) {
  desktop->folderAnswer = second;
  std::optional<std::optional<std::string>> chosen;
  parts.bridge->chooseFolder(false, [&](std::optional<std::string> folder) { chosen = folder; });
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, second);
  parts.settlePushes();
  EXPECT_TRUE(parts.pushed("folder").empty());
}

TEST_F(FoldersTest, ChoosingTheOpenFolderAgainRescansIt) {
  parts.bridge->openFolder(first, false);
  ASSERT_TRUE(waitForScan());
  parts.player->onTime(a, 1, 3, true);
  parts.bridge->pushRemoved({"gone"});
  desktop->folderAnswer = first + "/./";
  std::optional<std::optional<std::string>> chosen;
  parts.bridge->chooseFolder(true, [&](std::optional<std::string> folder) { chosen = folder; });
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, first);
  EXPECT_TRUE(parts.bridge->lastTime());  // not reopened
  EXPECT_EQ(parts.store->savedFolder(), std::nullopt);
  parts.bridge->pushRemoved({"gone"});
  parts.settlePushes();
  EXPECT_TRUE(parts.pushed("folder").empty());
  EXPECT_EQ(parts.pushed("removed").size(), 1u);
}

TEST_F(FoldersTest, OnePanelAtATimeAndNoneDuringATrashMove) {
  desktop->holdFolderPanel = true;
  std::vector<std::optional<std::string>> answers;
  const auto record = [&](std::optional<std::string> folder) { answers.push_back(folder); };
  parts.bridge->chooseFolder(false, record);
  parts.bridge->chooseFolder(true, record);
  EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{std::nullopt}));  // the second, at once
  EXPECT_EQ(desktop->asked.size(), 1u);

  desktop->heldPanel(std::nullopt);  // cancelled
  EXPECT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], std::nullopt);
  EXPECT_EQ(parts.bridge->currentFolder(), std::nullopt);

  if (!getenv("XDG_DATA_HOME")) GTEST_SKIP() << "the trash move needs the test's own data folder";
  parts.bridge->openFolder(first, false);
  parts.store->trashCut(parts.bridge->songLookup(), first, [](store::TrashResult) {});
  ASSERT_TRUE(parts.store->isTrashing());
  parts.bridge->chooseFolder(false, record);
  EXPECT_EQ(answers.size(), 3u);
  EXPECT_EQ(desktop->asked.size(), 1u);  // no panel
  ASSERT_TRUE(waitFor([&] { return !parts.store->isTrashing(); }));
}

// A folder given to a later start is taken as one chosen in the panel, refused with words for the
// terminal while the panel would be refused or when it is no folder.
TEST_F(FoldersTest, AFolderFromALaterStartIsTakenAsAChosenOneOrRefusedWithWhy) {
  parts.bridge->openFolder(first, false);
  desktop->holdFolderPanel = true;
  parts.bridge->chooseFolder(false, [](std::optional<std::string>) {});
  auto refusal = parts.bridge->openChosenFolder(second);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->message, "Quorvel didn't open “" + second + "”: a folder panel is open in it. Choose the folder there.");
  desktop->heldPanel(std::nullopt);

  refusal = parts.bridge->openChosenFolder(parts.dir / "Nowhere");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->message, "Quorvel couldn't open “" + parts.dir / "Nowhere" + "”: it doesn't exist or isn't a folder.");
  EXPECT_EQ(parts.bridge->currentFolder(), first);

  parts.events.clear();
  EXPECT_EQ(parts.bridge->openChosenFolder(second + "/"), std::nullopt);
  EXPECT_EQ(parts.bridge->currentFolder(), second);
  EXPECT_EQ(parts.store->savedFolder(), second);
  parts.settlePushes();
  EXPECT_EQ(parts.pushed("folder"), (std::vector<json>{{{"folder", second}, {"folderName", "Music Two"}}}));

  if (!getenv("XDG_DATA_HOME")) GTEST_SKIP() << "the trash move needs the test's own data folder";
  parts.store->trashCut(parts.bridge->songLookup(), second, [](store::TrashResult) {});
  ASSERT_TRUE(parts.store->isTrashing());
  refusal = parts.bridge->openChosenFolder(first);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->message,
            "Quorvel didn't open “" + first + "”: it is moving songs to the Trash. Open the folder once that is done.");
  EXPECT_EQ(parts.bridge->currentFolder(), second);
  ASSERT_TRUE(waitFor([&] { return !parts.store->isTrashing(); }));
}

TEST_F(FoldersTest, ThePanelIsASheetOnAVisibleWindowOnly) {
  QUORVEL_NEED_DISPLAY();
  GtkWidget* gtkWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto window = std::make_shared<AppWindow>(GTK_WINDOW(gtkWindow));
  parts.bridge->setWindow(window);
  parts.bridge->chooseFolder(false, [](std::optional<std::string>) {});
  gtk_widget_show(gtkWindow);
  parts.bridge->chooseFolder(false, [](std::optional<std::string>) {});
  ASSERT_EQ(desktop->asked.size(), 2u);
  EXPECT_FALSE(desktop->asked[0].asSheet);
  EXPECT_TRUE(desktop->asked[1].asSheet);
  gtk_widget_destroy(gtkWindow);
}

// A quick pace for the follow of a folder that came back, and a long quiet time, which a writer
// held up on a loaded machine does not outlast.
constexpr FolderFollow::Pace kQuickFollow{100ms, 2s, 1, 5s};

// The open folder renamed away and back: it shows as missing, then is followed as it comes back.
void goAndComeBack(Components& parts, const std::string& folder) {
  const std::string away = folder + " (away)";
  ASSERT_EQ(std::rename(folder.c_str(), away.c_str()), 0);
  ASSERT_TRUE(waitFor([&] { return parts.library->folderMissing(); }));
  ASSERT_EQ(std::rename(away.c_str(), folder.c_str()), 0);
  ASSERT_TRUE(waitFor([&] { return BridgeTesting::following(*parts.bridge); }));
}

// A sync client writes into the folder that came back, one file every 50 ms, deep inside where no
// watch sees: the folder is walked again only at the follow's pace, every song written is found,
// and the follow then ends by itself.
TEST_F(FoldersTest, AFolderThatComesBackStillFillingIsWalkedAtTheFollowsPaceToItsEnd) {
  BridgeTesting::setFollowPace(*parts.bridge, kQuickFollow);
  parts.bridge->openFolder(first, false);
  ASSERT_TRUE(waitForScan());
  goAndComeBack(parts, first);

  constexpr int kWritten = 120;
  const std::int64_t before = LibraryTesting::generation(*parts.library);
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    for (int i = 0; i < kWritten; ++i) {
      const std::string to = first + "/Incoming/Disc/" + std::to_string(i) + ".wav";
      std::filesystem::create_directories(platform::parentPath(to));
      std::filesystem::copy_file(first + "/a.wav", to);
      std::this_thread::sleep_for(50ms);
    }
    written = true;
  });
  waitFor([&] { return written.load(); }, 120);
  writer.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // At most a walk after each gap that fits in the time, the gaps growing 0.1, 0.2, 0.4, 0.8, 1.6 s
  // and then staying at 2 s (the walks' own time only makes them fewer), and one that began as the
  // writer stopped.
  std::int64_t allowed = 1;
  for (double at = 0.1, gap = 0.1; at <= elapsed; gap = std::min(2 * gap, 2.0), at += gap) ++allowed;
  const std::int64_t walks = LibraryTesting::generation(*parts.library) - before;
  EXPECT_LE(walks, allowed) << "in " << elapsed << " s";

  EXPECT_TRUE(waitFor([&] { return parts.library->snapshot().songs->size() == 2u + kWritten; }));
  EXPECT_TRUE(waitFor([&] { return !BridgeTesting::following(*parts.bridge); }));
  EXPECT_FALSE(parts.library->folderMissing());
}

// Another folder opened while the one that came back is followed: the follow ends with it, and the
// new folder is walked once, by its opening, as any folder opened.
TEST_F(FoldersTest, SwitchingFoldersMidFollowWalksTheNewOneOnlyAsAnOpenDoes) {
  BridgeTesting::setFollowPace(*parts.bridge, kQuickFollow);
  parts.bridge->openFolder(first, false);
  ASSERT_TRUE(waitForScan());
  goAndComeBack(parts, first);
  writeSongs(first + "/More");  // still changing: the follow would go on

  const std::int64_t before = LibraryTesting::generation(*parts.library);
  parts.bridge->openFolder(second, false);
  EXPECT_FALSE(BridgeTesting::following(*parts.bridge));
  ASSERT_TRUE(waitFor([&] { return parts.library->progress().phase == "done"; }));
  EXPECT_EQ(LibraryTesting::generation(*parts.library) - before, 1);
  EXPECT_FALSE(BridgeTesting::following(*parts.bridge));
}

TEST_F(FoldersTest, RescanNeedsAnOpenFolder) {
  parts.bridge->rescan();
  parts.settlePushes();
  EXPECT_TRUE(parts.pushed("progress").empty());
  EXPECT_EQ(parts.bridge->folderJSON(), std::nullopt);
}

TEST_F(FoldersTest, DisplayNameFallsBackToTheLastComponent) {
  EXPECT_EQ(Bridge::displayName(first), "Music One");
  EXPECT_EQ(Bridge::displayName(parts.dir / "Not There"), "Not There");
}

}  // namespace
}  // namespace quorvel::bridge
