#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bridge/browser_links.h"
#include "command_fixture.h"
#include "library/library_testing.h"
#include "platform/base64.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "support/test_files.h"

namespace quorvel::bridge {
namespace {

using nlohmann::json;
using platform::runMainLoopUntil;
using namespace quorvel::bridge::testing;

constexpr const char* kSongGone = "This Song Isn't in Your Music Folder Anymore.";
constexpr const char* kFolderGone = "Your Music Folder Moved or Was Removed. Choose It Again.";

json refusal(const std::string& message) { return {{"ok", false}, {"error", message}, {"code", "refused"}}; }
const json kOk = {{"ok", true}};

class PageCommandTest : public CommandFixture {};

TEST_F(PageCommandTest, NamesAreMatchedWholeAndCaseSensitive) {
  EXPECT_EQ(callJSON({{"cmd", "Pause"}}), refusal("Unknown command."));
  EXPECT_EQ(callJSON({{"cmd", "paus"}}), refusal("Unknown command."));
  EXPECT_EQ(callJSON({{"cmd", ""}}), refusal("Unknown command."));
  // With nothing loaded the player still answers.
  EXPECT_EQ(callJSON({{"cmd", "pause"}}), json({{"playing", false}}));
  EXPECT_EQ(callJSON({{"cmd", "resume"}}), json({{"playing", false}}));
  EXPECT_EQ(callJSON({{"cmd", "rescan"}}), kOk);
}

// The state is the one reply the page takes as holding everything pushed before it; any other
// reply that held the events after it would keep them from the page for nothing.
TEST_F(PageCommandTest, OnlyTheStateHoldsTheEventsPushedAfterIt) {
  const std::string id = addSong("a.wav");
  openAndWait(music);
  const struct {
    json message;
    bool holds;
  } cases[] = {
      {{{"cmd", "state"}}, true},
      {{{"cmd", "answer"}, {"changes", {{id, "Y"}}}}, false},
      {{{"cmd", "setting"}, {"key", "autoplay"}, {"value", false}}, false},
      {{{"cmd", "waves"}, {"ids", {id}}}, false},
      {{{"cmd", "pause"}}, false},
      {{{"cmd", "Unknown"}}, false},
  };
  for (const auto& c : cases) {
    lastReplyHeldLaterEvents = !c.holds;
    ASSERT_TRUE(call(c.message)) << c.message.dump();
    EXPECT_EQ(lastReplyHeldLaterEvents, c.holds) << c.message.dump();
  }
}

TEST_F(PageCommandTest, ListenChecksItsEntryBeforeTheStoreSeesIt) {
  std::map<std::string, std::string> song;  // name → id
  for (const char* name : {"a1", "a2", "a3", "a4", "a5"}) song[name] = addSong(std::string(name) + ".wav");
  openAndWait(music);
  const std::string id64(64, 'a'), id65(65, 'a');
  enum class Outcome { recorded, bad, notASong };
  struct Case {
    json message;
    Outcome outcome;
    std::optional<double> seconds;
  };
  const Case cases[] = {
      {{{"id", song["a1"]}, {"v", "Y"}, {"s", 0}}, Outcome::recorded, 0},
      {{{"id", song["a2"]}, {"v", "N"}, {"s", 86400}}, Outcome::recorded, 86400},
      {{{"id", song["a3"]}, {"v", "Y"}, {"s", 12.5}}, Outcome::recorded, 12.5},
      {{{"id", song["a4"]}, {"v", "Y"}, {"s", nullptr}}, Outcome::recorded, std::nullopt},
      {{{"id", song["a5"]}, {"v", "Y"}}, Outcome::recorded, std::nullopt},
      // Well formed, but no song of the folder.
      {{{"id", id64}, {"v", "Y"}}, Outcome::notASong, {}},
      {{{"id", "A_b-9"}, {"v", "Y"}}, Outcome::notASong, {}},
      {{{"id", "b1"}, {"v", "Y"}, {"s", 86400.001}}, Outcome::bad, {}},
      {{{"id", "b2"}, {"v", "Y"}, {"s", -1}}, Outcome::bad, {}},
      {{{"id", "b3"}, {"v", "Y"}, {"s", true}}, Outcome::bad, {}},
      {{{"id", "b4"}, {"v", "Y"}, {"s", "30"}}, Outcome::bad, {}},
      {{{"id", "b5"}, {"v", "y"}}, Outcome::bad, {}},
      {{{"id", "b6"}, {"v", 1}}, Outcome::bad, {}},
      {{{"id", "b7"}}, Outcome::bad, {}},
      {{{"id", id65}, {"v", "Y"}}, Outcome::bad, {}},
      {{{"id", "caf\u00e9"}, {"v", "Y"}}, Outcome::bad, {}},
      {{{"id", "a.b"}, {"v", "Y"}}, Outcome::bad, {}},
      {{{"id", "a b"}, {"v", "Y"}}, Outcome::bad, {}},
      {{{"id", ""}, {"v", "Y"}}, Outcome::bad, {}},
      {{{"id", 7}, {"v", "Y"}}, Outcome::bad, {}},
      {{{"v", "Y"}}, Outcome::bad, {}},
  };
  for (const auto& c : cases) {
    json message = c.message;
    message["cmd"] = "listen";
    const json expected = c.outcome == Outcome::recorded ? kOk
                          : c.outcome == Outcome::bad    ? refusal("Bad listening entry.")
                                                         : refusal(kSongGone);
    EXPECT_EQ(callJSON(message), expected) << message.dump();
  }

  std::map<std::string, std::optional<double>> recorded;
  for (const auto& entry : store->listen()) recorded[entry.id] = entry.s;
  std::map<std::string, std::optional<double>> expected;
  for (const auto& c : cases) {
    if (c.outcome == Outcome::recorded) expected[c.message["id"].get<std::string>()] = c.seconds;
  }
  EXPECT_EQ(recorded, expected);
}

TEST_F(PageCommandTest, ListenWithoutAFolderIsRefused) {
  EXPECT_EQ(callJSON({{"cmd", "listen"}, {"id", "a1"}, {"v", "Y"}}), refusal("Choose a Music Folder First."));
}

TEST_F(PageCommandTest, SettingTakesANumberForTheStartAndABooleanForAutoplay) {
  struct Case {
    json message;
    bool accepted;
  };
  const Case cases[] = {
      {{{"key", "startAt"}, {"value", 2}}, true},
      {{{"key", "autoplay"}, {"value", false}}, true},
      {{{"key", "autoplay"}, {"value", 1}}, false},
      {{{"key", "startAt"}, {"value", "0.5"}}, false},
      {{{"key", "startAt"}, {"value", true}}, false},
      {{{"key", "startAt"}}, false},
      {{{"key", "volume"}, {"value", 1}}, false},
      {{{"value", 0.5}}, false},
  };
  for (const auto& c : cases) {
    json message = c.message;
    message["cmd"] = "setting";
    EXPECT_EQ(callJSON(message), c.accepted ? kOk : refusal("Unknown setting or value.")) << message.dump();
  }
  EXPECT_EQ(store->startAt(), 0.95);
  EXPECT_FALSE(store->autoplay());
}

TEST_F(PageCommandTest, WavesAnswerForTheFirstSixtyTextsAndEachIdOnce) {
  const std::string kept = addSong("kept.wav");
  const std::string late = addSong("late.wav");
  openAndWait(music);
  auto wave = library->wave(kept);
  ASSERT_TRUE(wave) << "the song was not analysed";
  const std::string base64 = platform::base64Encode(std::string(wave->begin(), wave->end()));

  json ids = json::array({1, nullptr, true, kept, kept});
  for (int i = 0; i < 98; ++i) ids.push_back("00000000000000" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  ids.push_back(late);
  const json reply = callJSON({{"cmd", "waves"}, {"ids", ids}});
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply.size(), 59u);  // 60 texts, one of them a repeat
  EXPECT_EQ(reply[kept], base64);
  EXPECT_TRUE(reply["0000000000000000"].is_null());
  EXPECT_TRUE(reply.contains("0000000000000057"));
  EXPECT_FALSE(reply.contains("0000000000000058"));
  EXPECT_FALSE(reply.contains(late));

  EXPECT_EQ(callJSON({{"cmd", "waves"}}), json::object());
  EXPECT_EQ(callJSON({{"cmd", "wave"}, {"id", kept}}), base64);
  EXPECT_EQ(call({{"cmd", "wave"}}), std::nullopt);
  EXPECT_EQ(call({{"cmd", "wave"}, {"id", "../" + kept}}), std::nullopt);
}

TEST_F(PageCommandTest, PrioritizeHandsOnAtMostFiveHundredIds) {
  for (std::size_t count : {600u, 500u, 0u}) {
    json ids = json::array({42});
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) {
      texts.push_back("id" + std::to_string(i));
      ids.push_back(texts.back());
    }
    EXPECT_EQ(callJSON({{"cmd", "prioritize"}, {"ids", ids}}), kOk);
    texts.resize(std::min<std::size_t>(count, 500));
    EXPECT_EQ(library::LibraryTesting::priority(*library), texts) << count;
  }
}

// Which links may go is BrowserLinkTest's; here, that the command holds to it and to the pace.
TEST_F(PageCommandTest, OpenURLOpensAtMostOneCleanLinkASecond) {
  const double start = platform::uptime();
  std::vector<json> replies;
  for (int i = 0; i < 1000; ++i) {
    replies.push_back(callJSON({{"cmd", "openURL"}, {"url", "HTTPS://example.com/" + std::to_string(i)}}));
  }
  const double seconds = platform::uptime() - start;
  const json tooSoon = refusal("Only one link can be opened a second. Try again in a moment.");
  EXPECT_EQ(replies[0], kOk);
  EXPECT_EQ(replies[1], tooSoon);
  EXPECT_EQ(std::count(replies.begin(), replies.end(), kOk) + std::count(replies.begin(), replies.end(), tooSoon), 1000);
  ASSERT_FALSE(dialogs->openedURLs.empty());
  EXPECT_EQ(dialogs->openedURLs[0], "https://example.com/0");
  EXPECT_LE(static_cast<double>(dialogs->openedURLs.size()), 1 + seconds / LaunchPace::spacing);

  // A link that may not go says so, whatever the pace.
  for (const json& url : {json("http://example.com/"), json("https://user:secret@example.com/"), json(42), json(nullptr)}) {
    EXPECT_EQ(callJSON({{"cmd", "openURL"}, {"url", url}}), refusal("Only https links can be opened.")) << url.dump();
  }
}

TEST_F(PageCommandTest, RevealShowsTheSongOrElseTheFolder) {
  const std::string id = addSong("a.wav");
  const std::string deleted = addSong("b.wav");
  openAndWait(music);
  std::remove((music + "/b.wav").c_str());

  EXPECT_EQ(callJSON({{"cmd", "reveal"}, {"id", id}}), kOk);
  EXPECT_EQ(callJSON({{"cmd", "reveal"}, {"id", deleted}}), refusal(kSongGone));
  EXPECT_EQ(callJSON({{"cmd", "reveal"}, {"id", "0000000000000000"}}), refusal(kSongGone));
  EXPECT_EQ(callJSON({{"cmd", "reveal"}, {"id", 5}}), kOk);
  EXPECT_EQ(callJSON({{"cmd", "showFolder"}}), kOk);
  EXPECT_EQ(desktop->calls, (std::vector<std::string>{"reveal " + music + "/a.wav", "open folder " + music,
                                                       "open folder " + music}));

  // A folder that isn't there is not handed to the file manager: the alert says why in plain words.
  desktop->calls.clear();
  ASSERT_EQ(std::rename(music.c_str(), (music + " away").c_str()), 0);
  EXPECT_EQ(callJSON({{"cmd", "showFolder"}}), kOk);
  bridge->showFolderInFinder();  // File ▸ Show Current Folder in File Manager
  const std::string said = "alert Couldn't Show the Folder in the File Manager: Quorvel can't find \u201CMusic\u201D at " +
                           music + ". It may have been moved or renamed, or be on a drive that isn't plugged in.";
  EXPECT_EQ(desktop->calls, (std::vector<std::string>{said, said}));

  // One that is there but may not be read is shown: its permissions are changed in the file manager.
  desktop->calls.clear();
  ASSERT_EQ(std::rename((music + " away").c_str(), music.c_str()), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(music.c_str(), 0), 0);
  {
    quorvel::testing::AsNobody nobody;
    bridge->rescan();
    waitUntilDone();
    ASSERT_TRUE(library->folderMissing());
    EXPECT_EQ(callJSON({{"cmd", "showFolder"}}), kOk);
  }
  ASSERT_EQ(chmod(music.c_str(), 0755), 0);
  EXPECT_EQ(desktop->calls, (std::vector<std::string>{"open folder " + music}));
}

TEST_F(PageCommandTest, ChooseFolderRepliesWithTheOpenedFolder) {
  EXPECT_EQ(call({{"cmd", "chooseFolder"}}), std::nullopt);
  dialogs->folderAnswer = music;
  EXPECT_EQ(callJSON({{"cmd", "chooseFolder"}}), json({{"folder", music}, {"folderName", "Music"}}));
  EXPECT_EQ(bridge->currentFolder(), music);
}

TEST_F(PageCommandTest, ChooseFolderRefusesAFolderWhosePathIsNotUtf8AndSaysWhy) {
  dialogs->folderAnswer = music;
  ASSERT_EQ(callJSON({{"cmd", "chooseFolder"}}), json({{"folder", music}, {"folderName", "Music"}}));
  const auto remembered = store->savedFolder();
  const std::string unreadable = dir / "Music \xFF";
  quorvel::testing::makeDirs(unreadable);

  dialogs->folderAnswer = unreadable;
  EXPECT_EQ(call({{"cmd", "chooseFolder"}}), std::nullopt);  // as after a cancelled panel
  EXPECT_EQ(bridge->currentFolder(), music);
  EXPECT_EQ(store->savedFolder(), remembered);
  ASSERT_EQ(desktop->calls.size(), 1u);
  EXPECT_EQ(desktop->calls[0], "alert This Folder's Name Can't Be Read: Quorvel can only open a folder whose path is "
                               "UTF-8 text, and \u201C" + dir / "Music \uFFFD" +
                               "\u201D is not (\uFFFD marks what can't be read). Rename the folder and choose it again.");
  // Nor does anything else open it.
  bridge->openFolder(unreadable, true);
  EXPECT_EQ(bridge->currentFolder(), music);
  EXPECT_EQ(store->savedFolder(), remembered);
  // The page still gets its whole state.
  EXPECT_EQ(callJSON({{"cmd", "state"}})["folder"], music);
}

TEST_F(PageCommandTest, ExportsReplyWithWhatWasWritten) {
  const std::string id = addSong("a.wav");
  openAndWait(music);
  ASSERT_EQ(callJSON({{"cmd", "answer"}, {"changes", {{id, "Y"}}}}), json({{"ok", true}, {"applied", 1}}));

  EXPECT_EQ(call({{"cmd", "exportCSV"}}), std::nullopt);  // cancelled
  desktop->savePanelAnswer = dir / "out.csv";
  EXPECT_EQ(callJSON({{"cmd", "exportCSV"}}), json({{"path", dir / "out.csv"}}));
  desktop->savePanelAnswer = dir / "out.m3u8";
  EXPECT_EQ(callJSON({{"cmd", "exportPlaylist"}}), json({{"path", dir / "out.m3u8"}, {"count", 1}}));
  EXPECT_NE(quorvel::testing::readFile(dir / "out.m3u8").find(music + "/a.wav\n"), std::string::npos);

  desktop->calls.clear();
  desktop->savePanelAnswer = dir / "missing folder/out.csv";
  EXPECT_EQ(call({{"cmd", "exportCSV"}}), std::nullopt);
  ASSERT_EQ(desktop->calls.size(), 2u);
  EXPECT_TRUE(desktop->calls[1].starts_with("alert Couldn't Export Decisions: ")) << desktop->calls[1];

  // The fixed destination asks nothing.
  desktop->calls.clear();
  store::Store::setSaveOverride(dir / "fixed.m3u8");
  EXPECT_EQ(callJSON({{"cmd", "exportPlaylist"}}), json({{"path", dir / "fixed.m3u8"}, {"count", 1}}));
  store::Store::setSaveOverride(std::nullopt);
  EXPECT_TRUE(desktop->calls.empty());
}

// A second export while a panel is open shows no second panel and gets null at once, whichever
// export asks; once the panel is answered, exports open panels again.
TEST_F(PageCommandTest, OneExportPanelAtATime) {
  const std::string id = addSong("a.wav");
  openAndWait(music);
  ASSERT_EQ(callJSON({{"cmd", "answer"}, {"changes", {{id, "Y"}}}}), json({{"ok", true}, {"applied", 1}}));
  desktop->holdSavePanel = true;

  std::optional<std::optional<std::string>> first;
  bridge->handle("exportCSV", {{"cmd", "exportCSV"}}, Reply([&](std::optional<std::string> text, bool) { first = text; }));
  ASSERT_TRUE(desktop->heldSavePanel);
  EXPECT_FALSE(first.has_value());
  for (const char* cmd : {"exportCSV", "exportPlaylist", "exportCSV"}) {
    std::optional<std::optional<std::string>> reply;
    bridge->handle(cmd, {{"cmd", cmd}}, Reply([&](std::optional<std::string> text, bool) { reply = text; }));
    ASSERT_TRUE(reply.has_value()) << cmd << " waited for a panel";
    EXPECT_EQ(*reply, std::nullopt) << cmd;
  }
  EXPECT_EQ(desktop->calls, std::vector<std::string>{"save panel Quorvel Decisions.csv"});

  std::exchange(desktop->heldSavePanel, nullptr)(dir / "out.csv");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(json::parse(first->value_or("null")), json({{"path", dir / "out.csv"}}));
  desktop->holdSavePanel = false;
  desktop->savePanelAnswer = dir / "out.m3u8";
  EXPECT_EQ(callJSON({{"cmd", "exportPlaylist"}}), json({{"path", dir / "out.m3u8"}, {"count", 1}}));
}

// An export writes the folder it was asked for in: while its panel is open no other folder opens,
// however asked; a folder panel open first keeps the export from starting; and an export the page
// asked for in a folder that is no longer open writes nothing.
TEST_F(PageCommandTest, AnExportAndAFolderChangeWaitForEachOther) {
  const std::string id = addSong("a.wav");
  const std::string other = dir / "Other";
  quorvel::testing::makeDirs(other);
  openAndWait(music);
  ASSERT_EQ(callJSON({{"cmd", "answer"}, {"changes", {{id, "Y"}}}}), json({{"ok", true}, {"applied", 1}}));

  desktop->holdSavePanel = true;
  std::optional<std::optional<std::string>> exported;
  bridge->handle("exportCSV", {{"cmd", "exportCSV"}, {"folder", music}},
                 Reply([&](std::optional<std::string> text, bool) { exported = text; }));
  ASSERT_TRUE(desktop->heldSavePanel);
  const auto refused = bridge->openChosenFolder(other);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "Quorvel didn't open \u201C" + other +
                                  "\u201D: it is asking where to save an export of the folder open now. Open the "
                                  "folder once that is done.");
  EXPECT_EQ(call({{"cmd", "chooseFolder"}}), std::nullopt);
  EXPECT_TRUE(dialogs->asked.empty()) << "a folder panel opened over the export";
  EXPECT_EQ(bridge->currentFolder(), music);
  std::exchange(desktop->heldSavePanel, nullptr)(dir / "out.csv");
  ASSERT_TRUE(exported.has_value());
  EXPECT_EQ(json::parse(exported->value_or("null")), json({{"path", dir / "out.csv"}}));
  EXPECT_NE(quorvel::testing::readFile(dir / "out.csv").find("Keep,a,"), std::string::npos);
  desktop->holdSavePanel = false;

  // A folder panel open: no export panel over it.
  dialogs->holdFolderPanel = true;
  std::optional<std::optional<std::string>> chosen;
  bridge->handle("chooseFolder", {{"cmd", "chooseFolder"}},
                 Reply([&](std::optional<std::string> text, bool) { chosen = text; }));
  ASSERT_TRUE(dialogs->heldPanel);
  desktop->calls.clear();
  EXPECT_EQ(call({{"cmd", "exportPlaylist"}, {"folder", music}}), std::nullopt);
  EXPECT_TRUE(desktop->calls.empty());
  std::exchange(dialogs->heldPanel, nullptr)(other);
  ASSERT_TRUE(chosen.has_value());
  ASSERT_EQ(bridge->currentFolder(), other);

  // The page still showed the first folder when it asked.
  for (const char* cmd : {"exportCSV", "exportPlaylist"}) {
    EXPECT_EQ(callJSON({{"cmd", cmd}, {"folder", music}}),
              refusal("Your Music Folder Changed. Nothing Was Exported."))
        << cmd;
  }
  EXPECT_TRUE(desktop->calls.empty());
}

class PlayCommandTest : public CommandFixture {
 protected:
  // Waits for a time report of a playing song past the given position.
  bool playingPast(double position) {
    return runMainLoopUntil(
        [&] { return bridge->lastTime() && bridge->lastTime()->playing && bridge->lastTime()->t > position; }, 10);
  }
};

TEST_F(PlayCommandTest, FailedChecksLeaveThePlayingSongAlone) {
  EXPECT_EQ(callJSON({{"cmd", "play"}, {"id", "0000000000000000"}}), refusal(kSongGone));  // no folder yet
  const std::string id = addSong("tone.wav", 6);
  const std::string deleted = addSong("gone.wav");
  openAndWait(music);
  std::remove((music + "/gone.wav").c_str());

  EXPECT_EQ(callJSON({{"cmd", "play"}, {"id", id}, {"at", 0.5}}), kOk);
  ASSERT_TRUE(playingPast(3.2));
  for (const json& message : {json{{"cmd", "play"}, {"id", id}, {"at", "0.1"}},
                              json{{"cmd", "play"}, {"id", id}, {"at", true}}}) {
    EXPECT_EQ(callJSON(message), refusal("Bad start point.")) << message.dump();
  }
  EXPECT_EQ(callJSON({{"cmd", "play"}, {"id", "0000000000000000"}}), refusal(kSongGone));
  EXPECT_EQ(callJSON({{"cmd", "play"}, {"id", deleted}}), refusal(kSongGone));
  EXPECT_EQ(callJSON({{"cmd", "play"}, {"id", 3}}), refusal(kSongGone));
  for (const json& to : {json("0"), json(true), json(nullptr)}) {
    EXPECT_EQ(callJSON({{"cmd", "seek"}, {"to", to}}), refusal("Bad seek position.")) << to.dump();
  }
  EXPECT_EQ(callJSON({{"cmd", "seek"}}), refusal("Bad seek position."));
  // Still the same song, still going on from where it was.
  EXPECT_TRUE(player->isPlaying());
  EXPECT_EQ(bridge->lastTime()->id, id);
  EXPECT_GT(bridge->lastTime()->t, 3.1);

  EXPECT_EQ(callJSON({{"cmd", "seek"}, {"to", 0}}), kOk);
  EXPECT_TRUE(runMainLoopUntil([&] { return bridge->lastTime()->t < 1; }, 5));

  // The whole folder moved away: a song that is no longer found blames the folder.
  std::filesystem::rename(music, dir / "Elsewhere");
  EXPECT_EQ(callJSON({{"cmd", "play"}, {"id", id}}), refusal(kFolderGone));
}

TEST_F(PlayCommandTest, AnEarlierRequestIsAnsweredAsSuperseded) {
  const std::string a = addSong("a.wav");
  const std::string b = addSong("b.wav");
  openAndWait(music);
  std::vector<std::optional<std::string>> replies;
  bridge->handle("play", {{"cmd", "play"}, {"id", a}, {"at", nullptr}}, Reply([&](auto text, bool) { replies.push_back(text); }));
  bridge->handle("play", {{"cmd", "play"}, {"id", b}}, Reply([&](auto text, bool) { replies.push_back(text); }));
  ASSERT_TRUE(runMainLoopUntil([&] { return replies.size() == 2; }, 10));
  EXPECT_EQ(replies[0], R"({"ok":true,"superseded":true})");
  EXPECT_EQ(replies[1], R"({"ok":true})");

  // Opening a folder stops the player, which supersedes a request still loading.
  std::optional<std::string> third;
  bridge->handle("play", {{"cmd", "play"}, {"id", a}}, Reply([&](auto text, bool) { third = text; }));
  bridge->openFolder(music, false);
  ASSERT_TRUE(runMainLoopUntil([&] { return third.has_value(); }, 10));
  EXPECT_EQ(third, R"({"ok":true,"superseded":true})");
  waitUntilDone();
}

}  // namespace
}  // namespace quorvel::bridge
