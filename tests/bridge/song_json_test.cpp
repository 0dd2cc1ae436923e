/*
 * Compares the JSON text from the song writers with the value each song's own encode() gives. The
 * text is parsed first, so key order and number spelling don't count. Lists of songs and trashed
 * records go through the same comparison. Two more rules follow: the text is pure ASCII and reads
 * back unchanged, and a string that is not UTF-8 makes the writer fail.
 */
#include "bridge/song_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "bridge/json_text.h"
#include "platform/text.h"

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
  // The space after \x07 ends the hex escape; without it the "de" of "del" would be read as more
  // digits.
  full.title = "Quote \" backslash \\ tab \t line \n bell \x07 del \x7f caf\u00e9 \u2028 \U0001F3B5";
  full.artist = "</script>";
  full.bpm = 128.25;
  full.bpmDetected = true;
  full.length = 215;
  // This is 2^53 + 1, which a double can't hold: written by way of one it would come back as
  // 9007199254740992.
  full.size = 9'007'199'254'740'993;
  full.mtime = 1'700'000'000.123456789;
  full.analyzed = true;
  full.loud = -0.0;
  full.noise = 1e-300;
  full.beat = 1e22;
  full.dev = -5;
  // The largest unsigned 64-bit value; a signed conversion would turn it into -1.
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
    // NaN equals nothing, itself included, so the odd song passes only if encode() has already
    // replaced it.
    EXPECT_EQ(json::parse(text), song.encode()) << text;
  }
  const auto list = songListJSON(songs);
  ASSERT_TRUE(list);
  json expected = json::array();
  for (const auto& song : songs) expected.push_back(song.encode());
  EXPECT_EQ(json::parse(*list), expected);
  EXPECT_EQ(songListJSON(library::SongList{}), "[]");

  const store::TrashedSong record{.song = full, .answer = "N", .trashedAt = 1'700'000'123.5};
  EXPECT_EQ(json::parse(*trashedListJSON({record})), json::array({record.encode()}));
}

// Every Unicode scalar value, in order, as UTF-8.
std::string everyCodePoint() {
  // Counting from 1 leaves NUL out, and surrogates are skipped because UTF-8 has no form for them.
  std::u32string scalars;
  for (char32_t c = 1; c <= 0x10FFFF; ++c)
    if (c < 0xD800 || c > 0xDFFF) scalars += c;
  return platform::encodeUtf8(scalars);
}

bool isASCII(const std::string& text) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
  // the cast.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Text the page's script engine can keep as bytes: only ASCII, every other character escaped.
TEST(SongJSONTest, EveryWriterWritesASCIIThatReadsBackAsTheSameText) {
  library::Song song = plainSong();
  song.title = everyCodePoint();
  song.artist = "caf\u00e9 \u2028\u2029 \U0001F3B5";
  const std::vector<std::pair<std::string, std::function<std::optional<std::string>()>>> writers = {
      {"song list", [&] { return songListJSON(library::SongList{song}); }},
      {"trashed list", [&] { return trashedListJSON({store::TrashedSong{.song = song, .answer = "N"}}); }},
      {"encode", [&] { return JSONText::encode(song.encode(), "Song"); }},
      {"serialize", [&] { return JSONText::serialize(json{{"title", song.title}, {"artist", song.artist}}); }},
      {"failure", [&]() -> std::optional<std::string> { return JSONText::failure(song.title); }},
  };
  for (const auto& [name, write] : writers) {
    const auto text = write();
    ASSERT_TRUE(text) << name;
    EXPECT_TRUE(isASCII(*text)) << name;
    const json read = json::parse(*text);
    // A list is judged by its first entry, and the failure object carries the title under "error".
    const json& object = read.is_array() ? read[0] : read;
    EXPECT_EQ(object.contains("error") ? object["error"] : object["title"], song.title) << name;
    if (object.contains("artist")) {
      EXPECT_EQ(object["artist"], song.artist) << name;
    }
  }
  std::string text;
  ASSERT_TRUE(appendSongJSON(text, song));
  // U+1F3B5 doesn't fit in four hex digits, so it becomes the surrogate pair d83c, dfb5.
  EXPECT_NE(text.find(R"("artist":"caf\u00e9 \u2028\u2029 \ud83c\udfb5")"), std::string::npos) << text.substr(0, 200);
}

TEST(SongJSONTest, TextThatIsNotUTF8CannotBeWritten) {
  // In turn: a byte UTF-8 never uses, a sequence cut short, an encoded surrogate, and an overlong
  // "/".
  for (std::string bad : {"\xff", "caf\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    library::Song song = plainSong();
    song.genre = bad;
    std::string text;
    EXPECT_FALSE(appendSongJSON(text, song));
    // One bad song fails the whole list, even after a good one.
    EXPECT_FALSE(songListJSON(library::SongList{plainSong(), song}));
  }
}

}  // namespace
}  // namespace quorvel::bridge
