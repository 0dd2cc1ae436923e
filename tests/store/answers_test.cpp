/*
 * Checks how the store keeps answers, listen entries and trashed records, both in memory and in
 * the decisions file. A test opens a store through the fixture, which can first write a decisions
 * file for loading to pick up, then changes the store and compares what its getters return. Where
 * the saved JSON matters, flush() has to run before the file is read back.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/clock.h"
#include "store/store.h"
#include "store/store_fixtures.h"
#include "support/test_files.h"

namespace quorvel::store {
namespace {

using nlohmann::json;
using quorvel::testing::readFile;
using quorvel::testing::TempDir;
using quorvel::testing::writeFile;
using namespace quorvel::store::testing;

library::Song songNamed(const std::string& id) {
  return library::Song{.id = id, .rel = id + ".mp3", .title = id, .size = 1, .ext = "mp3"};
}

class AnswersTest : public ::testing::Test {
 protected:
  void SetUp() override { quorvel::testing::makeDirs(music); }
  // The JSON has to be on disk before loadDecisions runs, at the path derived from the same
  // support and music folders. Without an argument no file is written, so the store starts with no
  // decisions.
  std::shared_ptr<Store> open(const std::optional<json>& file = std::nullopt) {
    if (file) writeFile(decisionsPath(dir / "support", music), file->dump());
    auto store = Store::create(dir / "support");
    store->loadDecisions(music);
    return store;
  }
  // Copies the entries, so a test can index them and still hold an old one after the store
  // changes.
  std::vector<ListenEntry> log(const Store& store) { return {store.listen().begin(), store.listen().end()}; }
  std::vector<std::string> listenIds(const Store& store) {
    std::vector<std::string> ids;
    for (const auto& e : store.listen()) ids.push_back(e.id);
    return ids;
  }

  TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string music = dir / "Music";
};

TEST_F(AnswersTest, AnswersSetClearAndDropTrashedRecords) {
  json trashed = json::object();
  for (const char* id : {"t1", "t2", "t3"}) {
    // A trashed record in the file is the encoded song plus trashedAt, keyed by the song's id.
    json record = songNamed(id).encode();
    record["trashedAt"] = 5;
    trashed[id] = record;
  }
  auto store = open(json{{"trashed", trashed}, {"answers", {{"t3", "N"}}}});
  ASSERT_EQ(store->trashed().size(), 3u);

  // Y and N both drop the song's trashed record, so t1 and t2 leave it. The null erases the N
  // loaded for t3, while "maybe" and the empty string store nothing for c and d.
  EXPECT_TRUE(store->applyAnswers(
      {{"a", "Y"}, {"b", "N"}, {"t1", "Y"}, {"t2", "N"}, {"t3", std::nullopt}, {"c", "maybe"}, {"d", ""}}, nullptr));
  EXPECT_EQ(store->answers(), (std::map<std::string, std::string>{{"a", "Y"}, {"b", "N"}, {"t1", "Y"}, {"t2", "N"}}));
  ASSERT_EQ(store->trashed().size(), 1u);
  EXPECT_TRUE(store->trashed().count("t3"));  // clearing an answer keeps the record

  // Answers not named in the call stay: a is cleared, b turns from N to Y, t1 and t2 remain.
  EXPECT_TRUE(store->applyAnswers({{"a", std::nullopt}, {"b", "Y"}}, nullptr));
  EXPECT_EQ(store->answers(), (std::map<std::string, std::string>{{"b", "Y"}, {"t1", "Y"}, {"t2", "N"}}));
  store->flush();
  json written = json::parse(readFile(decisionsPath(dir / "support", music)));
  EXPECT_EQ(written["answers"], json({{"b", "Y"}, {"t1", "Y"}, {"t2", "N"}}));
  EXPECT_EQ(written["trashed"].size(), 1u);
}

TEST_F(AnswersTest, AChangeWithOtherTextStillQueuesASave) {
  auto store = open();
  EXPECT_TRUE(store->applyAnswers({{"a", "yes"}}, nullptr));
  store->flush();
  EXPECT_EQ(readFile(decisionsPath(dir / "support", music)), R"({"answers":{},"listen":[],"trashed":{},"version":1})");
}

TEST_F(AnswersTest, ListenKeepsOneEntryPerSongInOrderOfLastRecording) {
  auto store = open();
  double before = platform::unixTime();
  ASSERT_TRUE(store->addListen("a", "Y", 30.0));
  ListenEntry first = log(*store).at(0);
  EXPECT_EQ(first.s, 30.0);
  EXPECT_EQ(first.v, "Y");
  EXPECT_NEAR(first.t, before, 1.0);
  EXPECT_DOUBLE_EQ(first.t * 10, std::round(first.t * 10));  // a tenth of a second

  // No time, or a negative one, never replaces a real listened time.
  EXPECT_TRUE(store->addListen("a", "N", std::nullopt));
  EXPECT_TRUE(store->addListen("a", "N", -4.0));
  ASSERT_EQ(store->listen().size(), 1u);
  // Compares the whole entry: v is still Y and t was not refreshed by the two calls.
  EXPECT_EQ(log(*store)[0], first);

  EXPECT_TRUE(store->addListen("b", "N", std::nullopt));
  EXPECT_TRUE(store->addListen("b", "Y", 12.0));  // replaces the entry without a time
  EXPECT_TRUE(store->addListen("a", "N", 5.0));   // a shorter time still replaces
  // A replaced entry moves to the end: b came after a, then a was recorded again, which gives b,
  // a.
  EXPECT_EQ(listenIds(*store), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(log(*store)[0].s, 12.0);
  EXPECT_EQ(log(*store)[1].s, 5.0);
  EXPECT_EQ(log(*store)[1].v, "N");

  EXPECT_TRUE(store->addListen("b", "Y", 20.0));
  // An infinite time counts as no time: c still gets an entry, but without s, and the saved JSON
  // omits the key.
  EXPECT_TRUE(store->addListen("c", "Y", std::numeric_limits<double>::infinity()));
  EXPECT_EQ(listenIds(*store), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(log(*store)[2].s, std::nullopt);

  store->flush();
  json written = json::parse(readFile(decisionsPath(dir / "support", music)));
  ASSERT_EQ(written["listen"].size(), 3u);
  EXPECT_FALSE(written["listen"][2].contains("s"));
}

TEST_F(AnswersTest, ArchivingKeepsTheNewestRecordsUpToTheLimit) {
  // A full set of records, the oldest one first.
  json trashed = json::object();
  for (std::size_t i = 0; i < Store::trashedLimit; ++i) {
    std::string id = "old" + std::to_string(i);
    json record = songNamed(id).encode();
    // Rising times from 1000 make old0 the oldest, so it is the one to go when a single new record
    // exceeds the limit.
    record["trashedAt"] = 1000.0 + static_cast<double>(i);
    trashed[id] = std::move(record);
  }
  auto store = open(json{{"trashed", std::move(trashed)}});
  ASSERT_EQ(store->trashed().size(), Store::trashedLimit);

  auto kept = store->archiveTrashed({songNamed("new")});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].song.id, "new");
  EXPECT_EQ(kept[0].answer, "N");
  EXPECT_NEAR(kept[0].trashedAt, platform::unixTime(), 5.0);
  EXPECT_EQ(store->trashed().size(), Store::trashedLimit);
  EXPECT_FALSE(store->trashed().count("old0"));
  EXPECT_TRUE(store->trashed().count("old1"));
  EXPECT_TRUE(store->trashed().count("new"));

  // More songs than the limit in one call: the limit holds, and only the records kept come back.
  std::vector<library::Song> many;
  // The <= makes one song more than the limit, so the call must also drop one of its own songs,
  // besides every earlier record.
  for (std::size_t i = 0; i <= Store::trashedLimit; ++i) many.push_back(songNamed("many" + std::to_string(i)));
  auto result = store->archiveTrashed(many);
  EXPECT_EQ(result.size(), Store::trashedLimit);
  EXPECT_EQ(store->trashed().size(), Store::trashedLimit);
  // Which of the new songs is dropped is left open; the returned records only have to match what
  // is stored.
  for (const auto& record : result) EXPECT_TRUE(store->trashed().count(record.song.id));
  EXPECT_FALSE(store->trashed().count("new"));

  store->flush();
  EXPECT_EQ(json::parse(readFile(decisionsPath(dir / "support", music)))["trashed"].size(), Store::trashedLimit);
}

}  // namespace
}  // namespace quorvel::store
