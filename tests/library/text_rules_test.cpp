/*
 * Pins down the rules that turn raw tag text, stream descriptions and file names into a song's
 * values. The calls are handed plain values, so no audio file is needed and the paths in a
 * Candidate are only text. Most rules are tables of inputs and expected results; makeSong then
 * combines file names with tags.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "library/library.h"

namespace quorvel::library {
namespace {

// Characters up to U+00FF are taken as bytes, and the text changes only if those bytes form valid
// UTF-8. One character above that range leaves the whole text alone, even where a part could be
// decoded.
TEST(TextRulesTest, RepairedUtf8TurnsLatin1ReadBytesBack) {
  EXPECT_EQ(Library::repairedUTF8("Caf\u00C3\u00A9"), "Caf\u00E9");
  EXPECT_EQ(Library::repairedUTF8("Caf\u00E9"), "Caf\u00E9");              // one byte 0xE9 is not UTF-8
  EXPECT_EQ(Library::repairedUTF8("\u00C3\u00A9 \u20AC"), "\u00C3\u00A9 \u20AC");  // a scalar above 255
  EXPECT_EQ(Library::repairedUTF8("plain"), "plain");
}

TEST(TextRulesTest, CleanCollapsesGapsAndTrims) {
  // The length of 14 is given because the text holds a zero byte. It counts as a gap like the tab
  // after it, and both become one space.
  EXPECT_EQ(Library::clean(std::string("  Two\0\tWords \n", 14)), "Two Words");
  EXPECT_EQ(Library::clean("a\u00A0\u2028b\x7F" "c"), "a b c");
  EXPECT_EQ(Library::clean("x\u0090y"), "x\u0090y");  // C1 controls outside the white space set stay
  EXPECT_EQ(Library::clean(" \t\n"), "");
}

TEST(TextRulesTest, CleanGenreFollowsId3Conventions) {
  struct Case {
    std::string raw;
    std::string genre;
  };
  // 17 and (17) are looked up in the list, but 192 is one past its end and stays as written. Where
  // zero bytes separate values, the first that isn't empty counts, so "\0Jazz" gives Jazz.
  const Case cases[] = {
      {"17", "Rock"},           {"(17)", "Rock"},       {"(17)Indie", "Indie"},
      {"(RX)", "Remix"},        {"(CR)", "Cover"},      {"(255)", ""},
      {"(17)(18)", "Rock"},     {"192", "192"},         {"-1", "-1"},
      {"0017", "0017"},         {std::string("Rock\0Pop", 8), "Rock"},
      {std::string("\0Jazz", 5), "Jazz"},               {"  Deep   House ", "Deep House"},
      {"0", "Blues"},           {"191", "Psybient"},    {"(32) ", "Classical"},
  };
  for (const auto& c : cases) EXPECT_EQ(Library::cleanGenre(c.raw), c.genre) << "raw: " << c.raw;
}

TEST(TextRulesTest, Id3GenreListHasItsAnchors) {
  for (const char* name : Library::id3Genres) ASSERT_NE(name, nullptr);
  // Anchors spread over the list catch a missing or doubled entry, which shifts everything after
  // it: without Bebop at 85, the check at 90 would fail too.
  const std::pair<int, const char*> anchors[] = {
      {0, "Blues"},     {17, "Rock"},         {32, "Classical"}, {79, "Hard Rock"},  {80, "Folk"},
      {85, "Bebop"},    {90, "Avantgarde"},   {100, "Humour"},   {123, "A Cappella"}, {132, "BritPop"},
      {133, "Afro-Punk"}, {146, "JPop"},      {147, "Synthpop"}, {148, "Abstract"},  {191, "Psybient"}};
  for (const auto& [index, name] : anchors) EXPECT_STREQ(Library::id3Genres[index], name) << index;
}

TEST(TextRulesTest, TempoIsThirtyToThreeHundredWithOneDecimal) {
  // The limits 30 and 300 are included and apply before rounding: 300.04 would round to 300.0 but
  // is refused. The whole text must be a number, so "120 bpm" gives nothing.
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"128,456", 128.5}, {" 29.9 ", std::nullopt}, {"300", 300.0}, {"300.04", std::nullopt},
      {"abc", std::nullopt}, {"\n120\n", 120.0},    {"30", 30.0},   {"inf", std::nullopt},
      {"nan", std::nullopt}, {"", std::nullopt},    {"120 bpm", std::nullopt}};
  for (const auto& [text, tempo] : cases) EXPECT_EQ(Library::bpmValue(text), tempo) << "text: " << text;
}

TEST(TextRulesTest, SecondsAreNeverNegativeAndKeepNewlines) {
  // Spaces around the number are dropped but a newline is not, so "12.5\n" gives 0, where bpmValue
  // accepts "\n120\n". Negative and infinite values give 0 too.
  const std::pair<std::string, double> cases[] = {
      {"-5", 0}, {"12.5", 12.5}, {"", 0}, {"12.5\n", 0}, {" 7 ", 7}, {"inf", 0}, {"x", 0}};
  for (const auto& [text, value] : cases) EXPECT_EQ(Library::seconds(text), value) << "text: " << text;
}

TEST(TextRulesTest, TextOfAValue) {
  EXPECT_EQ(Library::text(std::string("Song")), "Song");
  EXPECT_EQ(Library::text(std::int64_t{120}), "120");
  EXPECT_EQ(Library::text(128.5), "128.5");
  EXPECT_EQ(Library::text(std::monostate{}), "");
}

TEST(TextRulesTest, DescribeMapsStreamFormatsToQuality) {
  struct Case {
    StreamDescription description;
    Quality quality;
  };
  // For flac and alac a third number other than 0 decides the depth: alac with 1 is 16-bit
  // although its last number says 24. For lpcm the last number counts. Lossy formats get no depth,
  // 44100.5 rounds up, and the huge rate gives 0.
  const Case cases[] = {
      {{44100, "flac", 3, 0}, {.kbps = {}, .lossless = true, .bits = 24, .hz = 44100}},
      {{48000, "alac", 1, 24}, {.kbps = {}, .lossless = true, .bits = 16, .hz = 48000}},
      {{96000, "flac", 0, 24}, {.kbps = {}, .lossless = true, .bits = 24, .hz = 96000}},
      {{44100, "flac", 0, 0}, {.kbps = {}, .lossless = true, .bits = {}, .hz = 44100}},
      {{44100, "lpcm", 12, 16}, {.kbps = {}, .lossless = true, .bits = 16, .hz = 44100}},
      {{44100.5, ".mp3", 0, 0}, {.kbps = {}, .lossless = false, .bits = {}, .hz = 44101}},
      {{0, "aac ", 0, 16}, {.kbps = {}, .lossless = false, .bits = {}, .hz = 0}},
      {{1e300, "lpcm", 0, 0}, {.kbps = {}, .lossless = true, .bits = {}, .hz = 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(Library::describe(c.description), c.quality) << c.description.formatId;
}

TEST(NamingTest, TrackNumbersAreStrippedByTheFourPatterns) {
  // A name stays whole when nothing would be left of it, as with "01" or "02.". A space alone is
  // enough after a leading zero or three digits, so "12 Monkeys" keeps its number.
  const std::pair<std::string, std::string> cases[] = {
      {"01. Intro", "Intro"}, {"1) Song", "Song"},   {"07_Song", "Song"},     {"01 - Song", "Song"},
      {"1-01 Song", "Song"},  {"012 Song", "Song"},  {"01 Song", "Song"},     {"101 Song", "Song"},
      {"12 Monkeys", "12 Monkeys"}, {"01", "01"},    {"1999", "1999"},        {"  Song  ", "Song"},
      {"02.", "02."}};
  for (const auto& [name, stripped] : cases) EXPECT_EQ(Library::stripTrackNumber(name), stripped) << name;
}

TEST(NamingTest, SongsAreNamedFromTagsOrFileNames) {
  struct Case {
    std::string rel;
    std::string tagTitle;
    std::string tagArtist;
    std::string title;
    std::string artist;
  };
  // With a title tag the file name isn't used, not even for the artist. Without one, "Artist -
  // Song" is split, but when an artist tag is set the front part goes only if it matches the tag,
  // ignoring case.
  const Case cases[] = {
      {"01. Intro.mp3", "", "", "Intro", ""},
      {"03 - Artist - Song.mp3", "", "", "Song", "Artist"},
      {"1-01 Song.m4a", "", "", "Song", ""},
      {"012 Song.mp3", "", "", "Song", ""},
      {"12 Monkeys.mp3", "", "", "12 Monkeys", ""},
      {"01.mp3", "", "", "01", ""},
      {"The Band - Song.flac", "", "the band", "Song", "the band"},
      {"Other - Song.flac", "", "the band", "Other - Song", "the band"},
      {"Artist - .mp3", "", "", "Artist -", ""},
      {"Artist - Name.mp3", "Tag Title", "", "Tag Title", ""},
      {"Artist - Name.mp3", "Tag Title", "Tag Artist", "Tag Title", "Tag Artist"},
      {"-.mp3", "", "", "-", ""},
  };
  for (const auto& c : cases) {
    Candidate candidate{.id = "0123456789abcdef", .rel = c.rel, .url = "/x/" + c.rel, .size = 200000, .mtime = 5};
    Tags tags{.title = c.tagTitle, .artist = c.tagArtist};
    Song song = Library::makeSong(candidate, tags);
    EXPECT_EQ(song.title, c.title) << c.rel;
    EXPECT_EQ(song.artist, c.artist) << c.rel;
  }
}

TEST(NamingTest, SongCopiesTheFileAndTagValues) {
  Candidate candidate{.id = "00000000000000aa", .rel = "Live/2019/Song.MP3", .url = "/m/Live/2019/Song.MP3",
                      .size = 123456, .mtime = 17.25, .dev = 5, .ino = 99};
  Tags tags{.title = "T", .artist = "A", .genre = "Rock", .bpm = 120.0, .length = 200.5,
            .quality = {.kbps = 320, .lossless = false, .bits = {}, .hz = 44100}};
  Song song = Library::makeSong(candidate, tags);
  // Only the folder directly around the file counts, not the whole "Live/2019".
  EXPECT_EQ(song.folder, "2019");
  EXPECT_EQ(song.ext, "mp3");
  EXPECT_EQ(song.bpm, 120.0);
  EXPECT_FALSE(song.bpmDetected);
  EXPECT_FALSE(song.analyzed);
  EXPECT_EQ(song.length, 200.5);
  EXPECT_EQ(song.dev, 5);
  EXPECT_EQ(song.ino, 99u);
  EXPECT_EQ(song.kbps, 320);
  EXPECT_EQ(song.hz, 44100);
  EXPECT_FALSE(song.loud.has_value());

  Song top = Library::makeSong(Candidate{.id = "00000000000000ab", .rel = "Top.wav"}, Tags{});
  EXPECT_EQ(top.folder, "");
  EXPECT_EQ(top.hz, 0);  // always present for a scanned file
  EXPECT_EQ(top.title, "Top");
}

}  // namespace
}  // namespace quorvel::library
