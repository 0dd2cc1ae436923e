#include "library/song.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvel::library {
namespace {

using nlohmann::json;

Song sampleSong() {
  return Song{.id = "0123456789abcdef",
              .rel = "Live/2019/Song.mp3",
              .title = "Song",
              .artist = "Band",
              .genre = "Rock",
              .bpm = 128.5,
              .bpmDetected = true,
              .length = 245.25,
              .folder = "2019",
              .size = 5'000'000,
              .mtime = 1'700'000'000.125,
              .ext = "mp3",
              .analyzed = true,
              .loud = -9.5,
              .noise = 0.12,
              .beat = 0.8,
              .dev = 2049,
              .ino = 18446744073709551615ull,
              .kbps = 320,
              .lossless = false,
              .bits = std::nullopt,
              .hz = 44100};
}

json requiredOnly() {
  return json{{"id", "a"},   {"rel", "a.mp3"}, {"title", "A"},      {"artist", ""},   {"genre", ""},
              {"bpmDetected", false}, {"length", 0}, {"folder", ""}, {"size", 1}, {"mtime", 0.5},
              {"ext", "mp3"}, {"analyzed", false}};
}

TEST(SongJsonTest, RoundTripsEveryField) {
  Song song = sampleSong();
  json encoded = song.encode();
  EXPECT_EQ(encoded.size(), 22u);
  auto back = Song::decode(json::parse(encoded.dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, song);
}

TEST(SongJsonTest, NonFiniteNumbersNeverReachTheText) {
  Song song = sampleSong();
  song.length = std::numeric_limits<double>::infinity();
  song.mtime = std::nan("");
  song.bpm = std::nan("");
  song.loud = -std::numeric_limits<double>::infinity();
  song.noise.reset();
  json encoded = song.encode();
  EXPECT_EQ(encoded["length"], 0);
  EXPECT_EQ(encoded["mtime"], 0);
  EXPECT_TRUE(encoded["bpm"].is_null());
  EXPECT_TRUE(encoded["loud"].is_null());
  EXPECT_TRUE(encoded["noise"].is_null());
  EXPECT_EQ(encoded.dump().find("NaN"), std::string::npos);
}

TEST(SongJsonTest, AbsentValuesAreNullExceptDeviceAndInodeWhichAreLeftOut) {
  Song song = sampleSong();
  song.dev.reset();
  song.ino.reset();
  song.kbps.reset();
  song.lossless.reset();
  song.hz.reset();
  json encoded = song.encode();
  EXPECT_EQ(encoded.size(), 20u);
  EXPECT_FALSE(encoded.contains("dev"));
  EXPECT_FALSE(encoded.contains("ino"));
  for (const char* key : {"kbps", "lossless", "bits", "hz"}) {
    ASSERT_TRUE(encoded.contains(key)) << key;
    EXPECT_TRUE(encoded[key].is_null()) << key;
  }
}

TEST(SongJsonTest, RequiredKeysOnlyGiveAbsentOptionals) {
  auto song = Song::decode(requiredOnly());
  ASSERT_TRUE(song);
  EXPECT_FALSE(song->hz);
  EXPECT_FALSE(song->bpm);
  EXPECT_FALSE(song->dev);
  EXPECT_FALSE(song->lossless);
  EXPECT_EQ(song->size, 1);
}

TEST(SongJsonTest, DecodingRulesForKeysAndTypes) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    bool decodes;
  } cases[] = {
      {"bpm null is absent", [](json& j) { j["bpm"] = nullptr; }, true},
      {"bpm as a string fails", [](json& j) { j["bpm"] = "120"; }, false},
      {"extra trashed keys are ignored", [](json& j) { j["answer"] = "N"; j["trashedAt"] = 1.5; }, true},
      {"missing required key fails", [](json& j) { j.erase("title"); }, false},
      {"null required key fails", [](json& j) { j["ext"] = nullptr; }, false},
      {"boolean where a number is due fails", [](json& j) { j["length"] = true; }, false},
      {"number where a boolean is due fails", [](json& j) { j["analyzed"] = 1; }, false},
      {"fractional size fails", [](json& j) { j["size"] = 1.5; }, false},
      {"whole float size reads", [](json& j) { j["size"] = 3.0; }, true},
      {"negative inode fails", [](json& j) { j["ino"] = -1; }, false},
      {"lossless as a number fails", [](json& j) { j["lossless"] = 1; }, false},
      {"hz as a string fails", [](json& j) { j["hz"] = "44100"; }, false},
      {"out of range dev fails", [](json& j) { j["dev"] = 18446744073709551615ull; }, false},
  };
  for (const auto& c : cases) {
    json j = requiredOnly();
    c.edit(j);
    std::string error;
    auto song = Song::decode(j, &error);
    EXPECT_EQ(song.has_value(), c.decodes) << c.name << ": " << error;
    if (!c.decodes) {
      EXPECT_FALSE(error.empty()) << c.name;
    }
  }
  EXPECT_FALSE(Song::decode(json::array()));
}

TEST(SongJsonTest, ListDecodingFollowsTheSameRulesAllOrNothing) {
  json extra = requiredOnly();
  extra["answer"] = {{"nested", {1, 2, {{"id", 5}}}}};
  extra["trashedAt"] = json::array({json::object()});
  json full = sampleSong().encode();
  std::string good = json::array({full, extra}).dump();
  auto songs = Song::decodeList(good);
  ASSERT_TRUE(songs);
  ASSERT_EQ(songs->size(), 2u);
  EXPECT_EQ((*songs)[0], sampleSong());
  EXPECT_EQ((*songs)[1], *Song::decode(requiredOnly()));
  EXPECT_EQ(Song::decodeList("[]"), std::optional<std::vector<Song>>(std::vector<Song>{}));

  json nestedKnown = requiredOnly();
  nestedKnown["bpm"] = json::object({{"v", 1}});
  json badType = requiredOnly();
  badType["bpm"] = "120";
  struct Case {
    const char* name;
    std::string text;
  } failures[] = {
      {"not an array", requiredOnly().dump()},
      {"element not an object", json::array({requiredOnly(), 5}).dump()},
      {"element is an array", json::array({json::array()}).dump()},
      {"one bad element", json::array({requiredOnly(), badType}).dump()},
      {"a container in a known key", json::array({nestedKnown}).dump()},
      {"truncated text", good.substr(0, good.size() - 1)},
      {"trailing garbage", good + "x"},
      {"empty text", ""},
  };
  for (const auto& c : failures) {
    std::string error;
    EXPECT_FALSE(Song::decodeList(c.text, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

// A big list is read in pieces side by side: the songs keep their order, and a fault anywhere,
// also where a piece would end, still fails the whole list.
TEST(SongJsonTest, LargeListReadsInOrderAndFailsWhole) {
  std::vector<Song> many;
  json array = json::array();
  for (int i = 0; i < 4000; ++i) {
    Song song = sampleSong();
    song.rel = "Artist \"" + std::to_string(i) + "\" [x], {y}/" + std::to_string(i) + ".mp3";
    song.id = std::to_string(i);
    many.push_back(song);
    array.push_back(song.encode());
  }
  const std::string text = array.dump(1);
  ASSERT_GT(text.size(), 1'000'000u);  // several pieces
  EXPECT_EQ(Song::decodeList(text), many);

  json badType = requiredOnly();
  badType["bpm"] = "120";
  json bigLast = array;
  bigLast.back()["title"] = std::string(300'000, 'x');  // longer than a piece
  const std::string bigLastText = bigLast.dump(1);
  json withBad = array;
  withBad[3000] = badType;
  struct Case {
    const char* name;
    std::string text;
  } failures[] = {
      {"one bad element late in the list", withBad.dump(1)},
      {"a comma before the closing bracket", text.substr(0, text.size() - 1) + ",]"},
      {"a comma after a long song", bigLastText.substr(0, bigLastText.size() - 1) + ",\n]"},
      {"an empty element", text.substr(0, text.size() / 2) + ",," + text.substr(text.size() / 2)},
      {"trailing garbage", text + "]"},
      {"truncated text", text.substr(0, text.size() - 2)},
  };
  for (const auto& c : failures) {
    std::string error;
    EXPECT_FALSE(Song::decodeList(c.text, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(ScanProgressJsonTest, WritesAllSevenKeysAndRequiresThemBack) {
  ScanProgress progress{.phase = "scanning", .found = 3, .analyzed = 1, .total = 3};
  json encoded = progress.encode();
  EXPECT_EQ(encoded.size(), 7u);
  EXPECT_EQ(encoded["skippedPaths"], json::array());
  EXPECT_EQ(encoded["folderMissing"], false);
  EXPECT_EQ(encoded["skipped"], 0);
  EXPECT_EQ(ScanProgress::decode(encoded), progress);

  ScanProgress full{"done", 5, 5, 5, 2, {"a", "b/c"}, true};
  EXPECT_EQ(ScanProgress::decode(json::parse(full.encode().dump())), full);

  for (const char* key : {"phase", "found", "analyzed", "total", "skipped", "skippedPaths", "folderMissing"}) {
    json partial = encoded;
    partial.erase(key);
    EXPECT_FALSE(ScanProgress::decode(partial)) << key;
  }
  json badPaths = encoded;
  badPaths["skippedPaths"] = json::array({1});
  EXPECT_FALSE(ScanProgress::decode(badPaths));
}

}  // namespace
}  // namespace quorvel::library
