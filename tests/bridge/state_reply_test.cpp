/*
 * Sends the "state" command to a bridge with a real library and store behind it and checks the
 * JSON that comes back. Most tests prepare songs or folders, open a folder, wait for it to finish,
 * and read the reply through state(), which also checks its overall shape. The rest of the checks
 * concern what lies around that text: the encoded songs and trashed records kept between replies,
 * a folder switched while a reply is pending, and the offsets at which a large reply can be cut.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "command_fixture.h"
#include "library/library_testing.h"
#include "library/song_ids.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "support/test_files.h"

namespace quorvel::bridge {
namespace {

using nlohmann::json;
using namespace quorvel::bridge::testing;

// The complete set of top-level keys. state() compares it with each parsed reply, so a key added
// to or dropped from the reply must change here too. The order here doesn't matter, as both sides
// are sorted first.
const std::vector<std::string> kStateKeys = {"songs",    "folder",   "folderName", "answers",       "listen",
                                             "trashed",  "progress", "settings",   "missingFolder", "saveError",
                                             "saveHint", "songsVersion"};

std::vector<std::string> keys(const json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the order of the reply, so the tests that use it check the order of the songs as well as
// their presence.
std::vector<std::string> rels(const json& state) {
  std::vector<std::string> names;
  for (const auto& song : state["songs"]) names.push_back(song["rel"]);
  return names;
}

class StateReplyTest : public CommandFixture {
 protected:
  // The opening is checked on the raw text because a parsed object no longer shows which key came
  // first. A missing reply is replaced by "null", and parsing is told not to throw, so either kind
  // of bad reply ends as a failed expectation. EXPECT is used throughout because ASSERT returns
  // without a value and can't stand in a function that returns json.
  json state() {
    auto text = call({{"cmd", "state"}});
    EXPECT_TRUE(text && text->starts_with(R"({"songs":)")) << text.value_or("null");
    auto parsed = json::parse(text.value_or("null"), nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << text.value_or("null");
    if (parsed.is_object()) {
      auto expected = kStateKeys;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(keys(parsed), expected);
    }
    return parsed;
  }
};

TEST_F(StateReplyTest, DescribesTheOpenFolderFromScratch) {
  // Taken before any folder is opened, so the folder fields are null and the list of songs is an
  // empty array, not null.
  json empty = state();
  for (const char* key : {"folder", "folderName", "missingFolder", "saveError"}) {
    EXPECT_TRUE(empty[key].is_null()) << key;
  }
  EXPECT_EQ(empty["songs"], json::array());
  EXPECT_EQ(empty["settings"], json({{"startAt", 0.3}, {"autoplay", true}}));
  EXPECT_EQ(empty["progress"]["phase"], "idle");

  const std::string b = addSong("b/two.wav");
  const std::string a = addSong("a/one.wav");
  openAndWait(music);
  ASSERT_EQ(callJSON({{"cmd", "answer"}, {"changes", {{a, "N"}, {b, "Y"}}}}), json({{"ok", true}, {"applied", 2}}));
  ASSERT_EQ(callJSON({{"cmd", "listen"}, {"id", b}, {"v", "Y"}, {"s", 4}}), json({{"ok", true}}));
  // A copy of a real song under its own id and rel makes a third entry beside the two from disk.
  // It is put straight into the library to carry numbers that JSON can't express.
  library::Song odd = library->song(a).value();
  odd.id = "00000000000000ff";
  odd.rel = "c/odd.wav";
  odd.loud = std::numeric_limits<double>::quiet_NaN();
  odd.length = std::numeric_limits<double>::infinity();
  library::LibraryTesting::putSong(*library, odd);

  json full = state();
  EXPECT_EQ(full["folder"], music);
  EXPECT_EQ(full["folderName"], "Music");
  EXPECT_TRUE(full["missingFolder"].is_null());
  // a/one.wav comes first although its file was added second.
  EXPECT_EQ(rels(full), (std::vector<std::string>{"a/one.wav", "b/two.wav", "c/odd.wav"}));
  // The two fields treat such numbers differently: the NaN in loud becomes null, while the
  // infinite length becomes 0.
  EXPECT_TRUE(full["songs"][2]["loud"].is_null());
  EXPECT_EQ(full["songs"][2]["length"], 0);
  EXPECT_EQ(full["answers"], json({{a, "N"}, {b, "Y"}}));
  ASSERT_EQ(full["listen"].size(), 1u);
  EXPECT_EQ(full["listen"][0]["id"], b);
  EXPECT_EQ(full["progress"]["phase"], "done");
}

TEST_F(StateReplyTest, TheSongListIsEncodedOncePerLibraryVersion) {
  const std::string a = addSong("a.wav");
  addSong("b.wav");
  openAndWait(music);

  const json first = state();
  const auto cachedFirst = BridgeTesting::songsCache(*bridge);
  const json second = state();
  const auto cachedSecond = BridgeTesting::songsCache(*bridge);
  ASSERT_TRUE(cachedFirst && cachedSecond);
  EXPECT_EQ(cachedSecond->version, cachedFirst->version);
  EXPECT_EQ(cachedSecond->text, cachedFirst->text) << "the second reply encoded the songs again";
  EXPECT_EQ(second, first);

  // Removing a song gives the library a new version, so the cached text no longer matches and the
  // next reply has to encode the songs that are left.
  library->remove({a});
  const json third = state();
  const auto cachedThird = BridgeTesting::songsCache(*bridge);
  EXPECT_NE(cachedThird->version, cachedSecond->version);
  EXPECT_NE(cachedThird->text, cachedSecond->text);
  EXPECT_EQ(rels(third), std::vector<std::string>{"b.wav"});
}

TEST_F(StateReplyTest, ASongThatCannotBeWrittenFailsTheReplyAndKeepsTheCache) {
  const std::string a = addSong("a.wav");
  openAndWait(music);
  // Fills the cache with a good list, which the failing reply further down must leave as it is.
  state();
  const auto cached = BridgeTesting::songsCache(*bridge);

  library::Song broken = library->song(a).value();
  // The byte E9 opens a three-byte UTF-8 sequence that never continues, so the title can't be
  // encoded.
  broken.title = "caf\xe9";
  library::LibraryTesting::putSong(*library, broken);
  std::vector<std::string> logged;
  platform::setLogObserverForTesting([&](const std::string& line) { logged.push_back(line); });
  EXPECT_EQ(callJSON({{"cmd", "state"}}), json({{"ok", false}, {"error", "Couldn't read the library."}}));
  // The observer refers to the local vector, so it must be removed before the test ends.
  platform::setLogObserverForTesting(nullptr);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("Quorvel: Could not encode [Song]: ")) << logged[0];
  EXPECT_EQ(BridgeTesting::songsCache(*bridge)->text, cached->text);
}

TEST_F(StateReplyTest, AFolderSwitchedBeforeDeliveryGetsOnlyTheNewFolder) {
  addSong("old.wav");
  const std::string other = dir / "Other";
  // The text file is not a song, so the new folder's list is expected to be empty.
  quorvel::testing::writeFile(other + "/placeholder.txt", "");
  openAndWait(music);
  // Without a song in the old folder, the empty list at the end would prove nothing.
  ASSERT_EQ(library->snapshot().songs->size(), 1u);

  std::vector<std::optional<std::string>> replies;
  // Calls handle() directly instead of going through state(), which waits for the answer. That
  // leaves room to switch folders while the reply is still pending. The reply must then describe
  // the new folder, and must come exactly once.
  bridge->handle("state", {{"cmd", "state"}}, Reply([&](std::optional<std::string> text, bool) { replies.push_back(text); }));
  bridge->openFolder(other, false);
  ASSERT_TRUE(waitFor([&] { return !replies.empty(); }));
  waitUntilDone();
  ASSERT_EQ(replies.size(), 1u);
  const json reply = json::parse(replies[0].value_or("null"));
  EXPECT_EQ(reply["folder"], other);
  EXPECT_EQ(reply["folderName"], "Other");
  EXPECT_EQ(rels(reply), std::vector<std::string>{});
}

TEST_F(StateReplyTest, NamesTheMissingMusicFolder) {
  const std::string gone = dir / "Gone";
  quorvel::testing::makeDirs(gone);
  store->rememberFolder(gone);
  std::filesystem::remove(gone);
  // No folder is open yet; the path comes from what the store remembered.
  EXPECT_EQ(state()["missingFolder"], json({{"path", gone}, {"name", "Gone"}, {"unreadable", false}}));

  // Opening the missing folder makes it the current one, so the reply names it both as the folder
  // and as the missing folder.
  bridge->openFolder(gone, false);
  waitUntilDone();
  const json open = state();
  EXPECT_EQ(open["folder"], gone);
  EXPECT_EQ(open["missingFolder"], json({{"path", gone}, {"name", "Gone"}, {"unreadable", false}}));
}

TEST_F(StateReplyTest, AFolderWhosePathIsNotUtf8NeverCostsTheState) {
  // Remembered and then deleted: the path is shown with U+FFFD for the byte that is no text.
  const std::string gone = dir / "Gone\xFF";
  quorvel::testing::makeDirs(gone);
  store->rememberFolder(gone);
  std::filesystem::remove(gone);
  const std::string shown = dir / "Gone\uFFFD";
  EXPECT_EQ(state()["missingFolder"], json({{"path", shown}, {"name", "Gone\uFFFD"}, {"unreadable", false}}));

  // Renamed to such a name: found there, but it cannot be opened, so to the page it is missing.
  const std::string kept = dir / "Kept";
  quorvel::testing::makeDirs(kept);
  store->rememberFolder(kept);
  std::filesystem::rename(kept, dir / "Kept\xFF");
  // The reply gives the path as it was remembered, not the name the directory has now.
  EXPECT_EQ(state()["missingFolder"], json({{"path", kept}, {"name", "Kept"}, {"unreadable", false}}));
}

TEST_F(StateReplyTest, TrashedRecordsComeOldestFirstThenBySongId) {
  openAndWait(music);
  auto song = [](const std::string& id) {
    return library::Song{.id = id, .rel = id + ".mp3", .title = id, .ext = "mp3"};
  };
  // Two calls tell the sort keys apart. The first passes b before a and gets them back by id; the
  // record from the second call comes last although its id is the smallest.
  store->archiveTrashed({song("000000000000000b"), song("000000000000000a")});
  store->archiveTrashed({song("0000000000000001")});
  const json reply = state();
  std::vector<std::string> ids;
  for (const auto& record : reply["trashed"]) ids.push_back(record["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"000000000000000a", "000000000000000b", "0000000000000001"}));
}

// A full archive is large: its text is made again only when the store changed the records.
TEST_F(StateReplyTest, TheTrashedRecordsAreEncodedAgainOnlyWhenTheyChange) {
  const std::string a = addSong("a.wav"), b = addSong("b.wav"), c = addSong("c.wav");
  // Two more folders whose decisions hold records of their own; the second file has a bad entry
  // and is set aside as it loads.
  auto record = [](const std::string& rel, double trashedAt) {
    // Gives a one-entry object from song id to encoded record, the form in which the decisions
    // file below holds its trashed records.
    store::TrashedSong trashed{.song = {.id = songId(rel), .rel = rel, .title = rel, .ext = "wav"},
                               .trashedAt = trashedAt};
    return json{{songId(rel), trashed.encode()}};
  };
  // Each folder has its own decisions file, in a subdirectory of the support directory named by
  // the folder's key.
  auto decisionsFile = [&](const std::string& folder) {
    return platform::joinPath(platform::joinPath(store->supportDir(), library::folderKey(folder)), "decisions.json");
  };
  auto writeDecisions = [&](const std::string& folder, const json& trashed, const json& answers) {
    quorvel::testing::makeDirs(folder);
    quorvel::testing::writeFile(decisionsFile(folder), json{{"version", 1}, {"answers", answers},
                                                            {"listen", json::array()}, {"trashed", trashed}}
                                                           .dump());
  };
  const std::string other = dir / "Other", damaged = dir / "Damaged";
  writeDecisions(other, record("x.wav", 5), json::object());
  // "maybe" is the bad entry. The trashed record beside it is good, and the last step expects it
  // to survive when the file is set aside.
  writeDecisions(damaged, record("y.wav", 6), {{songId("y.wav"), "maybe"}});

  openAndWait(music);
  const library::Song old{.id = "00000000000000ff", .rel = "old.wav", .ext = "wav"};
  // Archived directly, so the list already holds a record before the first step.
  ASSERT_EQ(store->archiveTrashed({old}).size(), 1u);
  auto trashedIds = [&] {
    const json reply = state();
    std::vector<std::string> ids;
    for (const auto& entry : reply["trashed"]) ids.push_back(entry["id"]);
    return ids;
  };
  // Also makes the bridge encode the records once, so the first step has a cached text to compare
  // with.
  ASSERT_EQ(trashedIds(), std::vector<std::string>{"00000000000000ff"});

  // One change, the ids expected after it, and whether it must lead to a new encoding. The steps
  // run in order and build on each other: the first answers "N" for a and b, the second moves
  // those two to the trash, and the third takes a out of the records again by answering "Y".
  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> ids;
    bool encodedAgain;
  };
  const Step steps[] = {
      {"answers and a listen",
       [&] {
         ASSERT_EQ(callJSON({{"cmd", "answer"}, {"changes", {{a, "N"}, {b, "N"}, {c, "Y"}}}})["ok"], true);
         ASSERT_EQ(callJSON({{"cmd", "listen"}, {"id", c}, {"v", "Y"}, {"s", 1}})["ok"], true);
       },
       {"00000000000000ff"}, false},
      {"a trash move",
       [&] { ASSERT_EQ(callJSON({{"cmd", "trashCut"}, {"folder", music}})["moved"], 2); },
       {"00000000000000ff", std::min(a, b), std::max(a, b)}, true},
      {"an answer to a trashed song", [&] { store->applyAnswers({{a, "Y"}}, nullptr); }, {"00000000000000ff", b},
       true},
      {"another folder", [&] { openAndWait(other); }, {songId("x.wav")}, true},
      {"a damaged file set aside",
       [&] {
         openAndWait(damaged);
         ASSERT_FALSE(quorvel::testing::exists(decisionsFile(damaged)));
       },
       {songId("y.wav")}, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const char* before = BridgeTesting::trashedCache(*bridge);
    // A failed ASSERT inside a step leaves only its lambda, so the checks below still run.
    step.change();
    EXPECT_EQ(trashedIds(), step.ids);
    // Read after trashedIds(), since it is the reply that brings the cached text up to date. The
    // pointers themselves are compared, not the characters: the same address means the text was
    // reused.
    const char* after = BridgeTesting::trashedCache(*bridge);
    EXPECT_EQ(after != before, step.encodedAgain);
    EXPECT_EQ(trashedIds(), step.ids);
    EXPECT_EQ(BridgeTesting::trashedCache(*bridge), after) << "the next reply encoded the records again";
  }
}


// A large state can be read piece by piece: the opening, pieces of whole songs no longer than a part,
// and from the list's closing bracket the rest. Read so, it is the same state.
TEST_F(StateReplyTest, ALargeStateComesAsPiecesOfWholeSongsThatReadAsTheSameState) {
  // The names contain quotes, a two-byte character and "},{ [", so cutting the text at anything
  // that looks like a border between songs would split one in the middle.
  for (int i = 0; i < 3'000; ++i) {
    const std::string rel = "Artist " + std::to_string(i / 100) + "/Album \"" + std::to_string(i / 10) + "\"/" +
                            std::to_string(i) + " Caf\xC3\xA9 },{ [Live].mp3";
    library::LibraryTesting::putSong(*library, library::Song{.id = library::shortHash(rel), .rel = rel, .title = rel,
                                                             .length = 60, .ext = "mp3"});
  }
  std::optional<std::string> text;
  std::vector<std::size_t> pieces;
  std::optional<std::int64_t> list;
  bool holds = false;
  bridge->handle("state", {{"cmd", "state"}}, Reply(Reply::PieceSink([&](std::optional<std::string> t, bool h, ReplyPieces p) {
                   text = std::move(t);
                   holds = h;
                   pieces = std::move(p.starts);
                   list = p.list;
                 })));
  ASSERT_TRUE(waitFor([&] { return text.has_value(); }, 30));
  EXPECT_TRUE(holds);
  const json whole = json::parse(*text);
  EXPECT_EQ(list, library->snapshot().version) << "the list is not named as the library names it";
  EXPECT_EQ(whole["songsVersion"], library->snapshot().version);
  // Four offsets make five pieces: the opening, at least three pieces of songs, and the rest.
  ASSERT_GE(pieces.size(), 4u);
  // The loop below subtracts neighbouring offsets as unsigned numbers, so a step backwards would
  // wrap to a huge length.
  ASSERT_TRUE(std::is_sorted(pieces.begin(), pieces.end()));
  std::vector<std::string> read;
  // The offsets leave out the 0 of the first piece, so the loop runs once more than there are
  // offsets, and the last piece ends with the text.
  for (std::size_t i = 0, start = 0; i <= pieces.size(); ++i) {
    const std::size_t end = i < pieces.size() ? pieces[i] : text->size();
    read.push_back(text->substr(start, end - start));
    start = end;
  }
  EXPECT_EQ(read.front(), R"({"songs":[)");
  json songs = json::array();
  std::size_t at = 1;
  // Starts after the opening and stops at the first piece that doesn't begin with a song, which
  // should be the one with the closing bracket.
  for (; at < read.size() && read[at].starts_with('{'); ++at) {
    EXPECT_LE(read[at].size(), PageOutbox::kPartBytes);
    std::string piece = read[at];
    // A piece may end with the comma that separates it from the next one; inside the added
    // brackets that comma would be invalid JSON.
    if (piece.ends_with(',')) piece.pop_back();
    for (auto& song : json::parse("[" + piece + "]")) songs.push_back(std::move(song));
  }
  EXPECT_EQ(songs, whole["songs"]);
  // Also keeps the accesses to read[at] below in range if no closing piece was found.
  ASSERT_EQ(at + 1, read.size()) << "the rest is not one piece";
  ASSERT_TRUE(read[at].starts_with("],"));
  // Dropping the two characters "]," and adding "{" turns the rest into an object that holds every
  // key but the songs. With those put back it must equal the whole reply.
  json rest = json::parse("{" + read[at].substr(2));
  rest["songs"] = songs;
  EXPECT_EQ(rest, whole);
}

}  // namespace
}  // namespace quorvel::bridge
