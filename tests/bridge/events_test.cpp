// The hooks on the library, player and store, and the events they push (no web view needed).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "bridge_testing.h"

namespace quorvel::bridge {
namespace {

using nlohmann::json;
using namespace quorvel::bridge::testing;

// Calls the library, player and store hooks directly, as well as the bridge's own push calls, and
// checks which named events with JSON payloads come out. Each test starts from a new set of parts
// with a headless bridge. Events are delivered after the call that caused them, so a test fires
// its hooks, runs settlePushes, and only then reads the collected events; the test of the raw text
// sets its own observer and waits for that instead.
class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override { parts.makeHeadlessBridge(); }

  static library::Song song(const std::string& id) {
    return library::Song{.id = id, .rel = id + ".wav", .title = id, .length = 10, .ext = "wav"};
  }

  Components parts;
};

TEST_F(EventsTest, SongsBatchesArriveCleanedAndEmptyOnesNotAtAll) {
  // The empty batch must leave no event behind, or the count of one below would be two.
  parts.library->onSongs({});
  library::Song odd = song("odd");
  // JSON has no form for NaN or infinity, so the bridge must replace both: this loudness becomes
  // null and the length becomes 0.
  odd.loud = std::numeric_limits<double>::quiet_NaN();
  odd.length = std::numeric_limits<double>::infinity();
  parts.library->onSongs({song("plain"), odd});
  parts.settlePushes();
  const auto batches = parts.pushed("songs");
  ASSERT_EQ(batches.size(), 1u);
  const json& songs = batches[0]["songs"];
  ASSERT_EQ(songs.size(), 2u);
  EXPECT_EQ(songs[0]["id"], "plain");
  EXPECT_EQ(songs[1]["id"], "odd");
  EXPECT_TRUE(songs[1]["loud"].is_null());
  EXPECT_EQ(songs[1]["length"], 0);
}

// An opening delivers the whole library at once: the page gets it as several small events, every
// song once and in the batch's order, and what follows the batch follows all of them.
TEST_F(EventsTest, AWholeLibraryGoesOutInSmallSongsEventsBeforeWhatFollows) {
  std::vector<library::Song> songs;
  for (int i = 0; i < 2'500; ++i) songs.push_back(song("s" + std::to_string(10'000 + i)));
  parts.library->onSongs(library::SongList::of(songs));
  // Names the batch's eighth song (i = 7), so a removal that overtook the songs would reach the
  // page before the song it removes.
  parts.library->onRemoved({"s10007"});
  parts.settlePushes();

  std::vector<std::string> ids;
  std::size_t songsEvents = 0;
  for (const auto& event : parts.events) {
    if (event.name == "removed") {
      EXPECT_EQ(ids.size(), songs.size()) << "the removal came before the last songs";
      continue;
    }
    ASSERT_EQ(event.name, "songs");
    ++songsEvents;
    EXPECT_LE(event.payload.dump().size(), 512u * 1024);
    for (const auto& song : event.payload["songs"]) ids.push_back(song["id"]);
  }
  // Without this, a batch sent whole could still pass if it happened to fit the 512 KiB limit.
  EXPECT_GT(songsEvents, 1u);
  ASSERT_EQ(ids.size(), songs.size());
  for (std::size_t i = 0; i < songs.size(); ++i) ASSERT_EQ(ids[i], songs[i].id) << i;
  EXPECT_EQ(parts.pushed("removed").size(), 1u);
}

TEST_F(EventsTest, RemovalsAreReportedOnceUntilTheSongComesBack) {
  // The repeated x is dropped, giving x and y; the second call adds nothing, as y is already
  // reported. Once onSongs brings y back, its removal counts again. x never came back, so the last
  // call reports z alone, which also shows that the hook and pushRemoved share one record.
  parts.bridge->pushRemoved({"x", "y", "x"});
  parts.bridge->pushRemoved({"y"});
  parts.library->onSongs({song("y")});
  parts.bridge->pushRemoved({"y"});
  parts.library->onRemoved({"x", "z"});
  parts.settlePushes();
  EXPECT_EQ(parts.pushed("removed"), (std::vector<json>{{{"ids", {"x", "y"}}}, {{"ids", {"y"}}}, {{"ids", {"z"}}}}));
}

TEST_F(EventsTest, LibraryReportsFromAnotherThreadArriveOnTheMainThread) {
  std::thread worker([&] {
    parts.library->onRemoved({"w"});
    parts.library->onProgress(library::ScanProgress{.phase = "scanning", .found = 3});
  });
  // Joined before settling, so both reports have been made by the time the main thread delivers
  // them.
  worker.join();
  parts.settlePushes();
  EXPECT_EQ(parts.pushed("removed"), (std::vector<json>{{{"ids", {"w"}}}}));
  ASSERT_EQ(parts.pushed("progress").size(), 1u);
  EXPECT_EQ(parts.pushed("progress")[0]["found"], 3);
  EXPECT_EQ(parts.pushed("progress")[0]["phase"], "scanning");
}

TEST_F(EventsTest, TimeReportsAreKeptEvenWhenTheyCannotBeSent) {
  parts.player->onTime("a", 1.5, 10, true);
  ASSERT_TRUE(parts.bridge->lastTime());
  parts.player->onTime("b", 2, std::numeric_limits<double>::quiet_NaN(), false);
  // Read before settlePushes: the hook itself stores the report, whether or not its event can be
  // sent. The NaN duration then costs b its event, leaving only a's.
  const auto& last = parts.bridge->lastTime();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->id, "b");
  EXPECT_EQ(last->t, 2);
  EXPECT_TRUE(std::isnan(last->d));
  EXPECT_FALSE(last->playing);
  parts.settlePushes();
  EXPECT_EQ(parts.pushed("time"), (std::vector<json>{{{"id", "a"}, {"t", 1.5}, {"d", 10}, {"playing", true}}}));
}

TEST_F(EventsTest, EndsSaveErrorsAndMenuActionsKeepTheirOrder) {
  parts.player->onEnded("a");
  parts.store->onSaveError(std::string("Disk full."));
  parts.store->onSaveError(std::nullopt);
  parts.bridge->sendMenu("exportCSV");
  parts.settlePushes();
  // Gathered across all names, since pushed() picks out one name and would hide the order between
  // kinds.
  std::vector<std::pair<std::string, json>> seen;
  for (const auto& event : parts.events) seen.emplace_back(event.name, event.payload);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, json>>{
                      {"ended", {{"id", "a"}}},
                      {"saveError", {{"error", "Disk full."}, {"hint", nullptr}}},
                      {"saveError", {{"error", nullptr}, {"hint", nullptr}}},
                      {"menu", {{"action", "exportCSV"}}},
                  }));
}

// The page reads an event as one JSON text, the name and the payload side by side as they were
// made: quotes, backslashes and the separators a script could not hold raw come through as they are.
TEST_F(EventsTest, AnEventIsItsNameAndPayloadInOneJsonText) {
  std::vector<std::string> texts;
  parts.bridge->setEventObserverForTesting([&](const std::string& text) { texts.push_back(text); });
  // The literal is split because a hex escape takes in every hex digit that follows, and the b
  // would be read as one. The three bytes are U+2028 in UTF-8.
  parts.bridge->sendMenu("a\xE2\x80\xA8" "b'c\\d\"e");
  ASSERT_TRUE(waitFor([&] { return !texts.empty(); }));
  EXPECT_EQ(texts[0], "[\"menu\",{\"action\":\"a\\u2028b'c\\\\d\\\"e\"}]");
  const auto event = parseEvent(texts[0]);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload["action"], "a\xE2\x80\xA8" "b'c\\d\"e");
}

TEST_F(EventsTest, PayloadsThatCannotBeMadeDropOnlyTheirEvent) {
  parts.bridge->push("none", [] { return std::nullopt; });
  // The payload is fine here, but the byte FF is never valid UTF-8, so the name cannot go into
  // JSON text.
  parts.bridge->push("\xFF", [] { return std::optional<std::string>("{}"); });
  parts.bridge->sendMenu("help");
  parts.settlePushes();
  ASSERT_EQ(parts.events.size(), 1u);
  EXPECT_EQ(parts.events[0].name, "menu");
}

}  // namespace
}  // namespace quorvel::bridge
