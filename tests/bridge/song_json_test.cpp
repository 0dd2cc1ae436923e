#include "bridge/song_json.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorvel::bridge {
namespace {

using nlohmann::json;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

library::Song plainSong() {
  return library::Song{.id = "0123456789abcdef", .rel = "A/b.mp3", .title = "b", .ext = "mp3"};
}

TEST(SongJSONTest, WritesWhatTheSongsOwnEncoderWrites) {
  std::vector<library::Song> songs;
  songs.push_back(plainSong());
  library::Song full = plainSong();
  full.title = "Quote \" backslash \\ tab \t line \n bell \x07 del \x7f caf\u00e9 \u2028 \U0001F3B5";
  full.artist = "</script>";
  full.bpm = 128.25;
  full.bpmDetected = true;
  full.length = 215;
  full.size = 9'007'199'254'740'993;
  full.mtime = 1'700'000'000.123456789;
  full.analyzed = true;
  full.loud = -0.0;
  full.noise = 1e-300;
  full.beat = 1e22;
  full.dev = -5;
  full.ino = 18'446'744'073'709'551'615u;
  full.kbps = 320;
  full.lossless = false;
  full.bits = 24;
  full.hz = 44100;
  songs.push_back(full);
  library::Song odd = plainSong();
  odd.bpm = kNaN;
  odd.length = kInfinity;
  odd.mtime = -kInfinity;
  odd.loud = kInfinity;
  odd.lossless = true;
  songs.push_back(odd);

  for (const auto& song : songs) {
    std::string text;
    ASSERT_TRUE(appendSongJSON(text, song)) << song.title;
    EXPECT_EQ(json::parse(text), song.encode()) << text;
  }
  const auto list = songListJSON(songs);
  ASSERT_TRUE(list);
  json expected = json::array();
  for (const auto& song : songs) expected.push_back(song.encode());
  EXPECT_EQ(json::parse(*list), expected);
  EXPECT_EQ(songListJSON({}), "[]");

  const store::TrashedSong record{.song = full, .answer = "N", .trashedAt = 1'700'000'123.5};
  EXPECT_EQ(json::parse(*trashedListJSON({record})), json::array({record.encode()}));
}

TEST(SongJSONTest, TextThatIsNotUTF8CannotBeWritten) {
  for (std::string bad : {"\xff", "caf\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    library::Song song = plainSong();
    song.genre = bad;
    std::string text;
    EXPECT_FALSE(appendSongJSON(text, song));
    EXPECT_FALSE(songListJSON({plainSong(), song}));
  }
}

}  // namespace
}  // namespace quorvel::bridge
