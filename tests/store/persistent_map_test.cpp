#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/persistent_map.h"
#include "store/records.h"

namespace quorvel::store {
namespace {

template <class Key>
Key keyOf(std::uint64_t n) {
  if constexpr (std::is_same_v<Key, std::string>) return "k" + std::to_string(n);
  else return n;
}

// Random changes checked against std::map; copies taken on the way must keep what they held.
template <class Key>
void matchesAnOrdinaryMap(std::uint64_t keySpace) {
  std::mt19937_64 random(7);
  PersistentMap<Key, int> map;
  std::map<Key, int> model;
  std::vector<std::pair<PersistentMap<Key, int>, std::map<Key, int>>> copies;
  for (int step = 0; step < 20'000; ++step) {
    const Key key = keyOf<Key>(random() % keySpace);
    if (random() % 3 == 0) {
      EXPECT_EQ(map.erase(key), model.erase(key) == 1);
    } else {
      const int value = static_cast<int>(random() % 1000);
      map.set(key, value);
      model[key] = value;
    }
    if (step % 2'000 == 0) copies.emplace_back(map, model);
  }
  EXPECT_EQ(map, model);
  EXPECT_EQ(map.size(), model.size());
  ASSERT_FALSE(model.empty());
  EXPECT_EQ(map.back(), *model.rbegin());
  for (std::uint64_t n = 0; n < keySpace; ++n) {
    const auto it = model.find(keyOf<Key>(n));
    const int* value = map.get(keyOf<Key>(n));
    ASSERT_EQ(value != nullptr, it != model.end()) << n;
    if (value) {
      EXPECT_EQ(*value, it->second) << n;
    }
  }
  for (const auto& [copy, then] : copies) EXPECT_EQ(copy, then);
  using Map = PersistentMap<Key, int>;
  EXPECT_EQ(Map::fromSorted(model), map);
}

TEST(PersistentMapTest, ChangesMatchAnOrdinaryMapAndLeaveEveryCopyAsItWas) {
  matchesAnOrdinaryMap<std::string>(3'000);
  matchesAnOrdinaryMap<std::uint64_t>(3'000);
}

TEST(PersistentMapTest, AMapBuiltFromSortedEntriesTakesChanges) {
  std::map<std::string, std::string> model = {{"a", "Y"}, {"b", "N"}, {"c", "Y"}};
  using Map = PersistentMap<std::string, std::string>;
  auto map = Map::fromSorted(model);
  EXPECT_EQ(map, model);
  EXPECT_TRUE(map.erase("b"));
  EXPECT_FALSE(map.erase("b"));
  map.set("a", "N");
  map.set("0", "Y");
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"0", "Y"}, {"a", "N"}, {"c", "Y"}}));
  EXPECT_THROW(map.at("b"), std::out_of_range);
  EXPECT_TRUE(Map::fromSorted(std::map<std::string, std::string>()).empty());
}

// The listening log's pattern: ever larger places, the oldest ones taken out. Keys in order must not
// make a tree as deep as it is long, which could not even be released without running out of stack.
TEST(PersistentMapTest, KeysThatComeInOrderStayShallow) {
  PersistentMap<std::uint64_t, int> map;
  for (std::uint64_t n = 0; n < 400'000; ++n) {
    map.set(n, 1);
    if (n % 2 == 0) map.erase(n / 2);
  }
  EXPECT_EQ(map.size(), 200'000u);
  EXPECT_EQ(map.back().first, 399'999u);
}

// What the writer does with a snapshot while the main thread goes on changing the map.
TEST(PersistentMapTest, ACopyReadOnAnotherThreadIsUntouchedByChanges) {
  PersistentMap<std::string, std::string> map;
  std::map<std::string, std::string> model;
  for (int i = 0; i < 50'000; ++i) {
    map.set("id" + std::to_string(i), i % 2 ? "Y" : "N");
    model["id" + std::to_string(i)] = i % 2 ? "Y" : "N";
  }
  bool sameOnTheOtherThread = false;
  std::thread reader([copy = map, &model, &sameOnTheOtherThread] { sameOnTheOtherThread = copy == model; });
  for (int i = 0; i < 50'000; i += 2) {
    map.erase("id" + std::to_string(i));
    map.set("id" + std::to_string(i + 1), "N");
  }
  reader.join();
  EXPECT_TRUE(sameOnTheOtherThread);
  EXPECT_EQ(map.size(), 25'000u);
}

TEST(ListenLogTest, ARecordingMovesItsSongLastAndLeavesCopiesAlone) {
  auto entry = [](const std::string& id, double t) { return ListenEntry{.id = id, .v = "Y", .s = 1.0, .t = t}; };
  ListenLog log({entry("a", 1), entry("b", 2), entry("c", 3)});
  const ListenLog before = log;
  log.record(entry("a", 4));
  log.record(entry("d", 5));
  EXPECT_EQ(std::vector<ListenEntry>(log.begin(), log.end()),
            (std::vector<ListenEntry>{entry("b", 2), entry("c", 3), entry("a", 4), entry("d", 5)}));
  EXPECT_EQ(log.get("a")->t, 4);
  EXPECT_EQ(log.get("x"), nullptr);
  EXPECT_EQ(log.back().id, "d");
  EXPECT_EQ(std::vector<ListenEntry>(before.begin(), before.end()),
            (std::vector<ListenEntry>{entry("a", 1), entry("b", 2), entry("c", 3)}));
  // The same entries in the same order are the same log, however each was made.
  ListenLog rebuilt({entry("b", 2), entry("c", 3), entry("a", 4), entry("d", 5)});
  EXPECT_EQ(rebuilt, log);
}

}  // namespace
}  // namespace quorvel::store
