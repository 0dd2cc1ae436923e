/*
 * Checks how tags and audio quality are read from real files and from hand-built tag bytes.
 * Usually ffmpeg makes a short file in a temporary folder, the test may splice its own tag bytes
 * into it, and Library::readTags reads it back. The byte builders nest: frames go into a tag, and
 * a tag goes in front of a file or into a chunk. The parser id3v2Genre also gets such bytes
 * directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "library/id3_genre.h"
#include "library/library.h"
#include "support/audio_fixtures.h"
#include "support/test_files.h"

namespace quorvel::library {
namespace {

using testing::littleEndian;
using testing::makeWithFfmpeg;
using testing::TempDir;

TEST(TagReadingTest, Mp3TagsAndQualityComeFromTheFile) {
  TempDir dir;
  const std::string path = dir / "a.mp3";
  // The title holds the UTF-8 bytes C3 and A9 as two separate characters, plus a double space;
  // reading must mend both. The tempo has a decimal comma and rounds from 128.456 to 128.5.
  ASSERT_TRUE(makeWithFfmpeg(path,
                             "-f lavfi -i sine=frequency=440:duration=8 -b:a 128k -metadata 'title=Caf\u00C3\u00A9  Song' "
                             "-metadata artist=Band -metadata 'genre=(17)' -metadata TBPM=128,456"));
  Tags tags = Library::readTags(path);
  EXPECT_EQ(tags.title, "Caf\u00E9 Song");
  EXPECT_EQ(tags.artist, "Band");
  EXPECT_EQ(tags.genre, "Rock");
  EXPECT_EQ(tags.bpm, 128.5);
  EXPECT_NEAR(tags.length, 8.0, 0.2);
  EXPECT_EQ(tags.quality.kbps, 128);
  EXPECT_EQ(tags.quality.lossless, false);
  EXPECT_FALSE(tags.quality.bits.has_value());
  EXPECT_EQ(tags.quality.hz, 44100);
}

// Tag libraries name numbered genres from tables of their own ("Avant-garde", "Britpop"); the
// genre must come from the text as written, through the library's own rules and table.
TEST(TagReadingTest, Mp3GenresAreReadAsWrittenNotAsTagLibNamesThem) {
  TempDir dir;
  // Text after a bracketed number wins over the number, the first of two numbers wins, and 255
  // gives no genre. "0017" has leading zeros, so it stays text instead of being looked up as 17.
  struct Case {
    const char* written;
    const char* genre;
  } cases[] = {
      {"(17)Indie", "Indie"}, {"(RX)", "Remix"},   {"(CR)", "Cover"},     {"0017", "0017"},
      {"(90)", "Avantgarde"}, {"132", "BritPop"}, {"(17)(18)", "Rock"}, {"(255)", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (int version : {3, 4}) {
      const std::string path = dir / (std::to_string(n++) + ".mp3");
      ASSERT_TRUE(makeWithFfmpeg(path, "-f lavfi -i sine=duration=1 -id3v2_version " + std::to_string(version) +
                                           " -metadata genre=" + testing::shellQuote(c.written)));
      EXPECT_EQ(Library::readTags(path).genre, c.genre) << c.written << " in ID3v2." << version;
    }
  }
  // An ID3v1 tag alone carries a genre number (90 here).
  const std::string v1 = dir / "v1.mp3";
  ASSERT_TRUE(makeWithFfmpeg(v1, "-f lavfi -i sine=duration=1 -id3v2_version 0"));
  // 3 + 124 + 1 bytes make the fixed 128 of an ID3v1 tag, which must end the file. The genre is
  // its last byte: 0x5A is 90.
  std::string id3v1 = "TAG" + std::string(124, '\0') + '\x5A';
  testing::writeFile(v1, testing::readFile(v1) + id3v1);
  EXPECT_EQ(Library::readTags(v1).genre, "Avantgarde");
}

// Writes seven bits to a byte with the top bit clear: 200 becomes 00 00 01 48, since 200 = 1 * 128
// + 72. Only 28 bits fit; higher ones are dropped.
std::string syncsafe(std::size_t n) {
  return {static_cast<char>((n >> 21) & 0x7F), static_cast<char>((n >> 14) & 0x7F), static_cast<char>((n >> 7) & 0x7F),
          static_cast<char>(n & 0x7F)};
}
std::string bigEndian(std::size_t n, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}
// The size leaves out the ten-byte header. The flags are only written down: a caller setting 0x80
// or 0x40 must pass frames already unsynchronised or led by an extended header.
std::string tag(int version, const std::string& frames, char flags = 0) {
  return std::string("ID3") + static_cast<char>(version) + '\0' + flags + syncsafe(frames.size()) + frames;
}
// The size is a plain 32-bit number without the frame's ten header bytes. In the format byte, 0x40
// marks encryption.
std::string frame3(const std::string& id, const std::string& body, char format = 0) {
  return id + bigEndian(body.size(), 4) + '\0' + format + body;
}
// Like frame3, but with a syncsafe size; the two differ from 128 bytes on. The format bits have
// other meanings too: 0x01 a data length, 0x02 unsynchronised, 0x08 compressed.
std::string frame4(const std::string& id, const std::string& body, char format = 0) {
  return id + syncsafe(body.size()) + '\0' + format + body;
}
// Built by count, because a plain "\0" literal would convert to an empty string.
const std::string kNul(1, '\0');

// Puts a zero after each FF, so FF 79 becomes FF 00 79. Applied to a finished 2.3 frame, it leaves
// the size in the frame's header at the original length, while tag() counts the added zeros, so a
// reader must undo it before walking the frames.
std::string unsynchronised(const std::string& data) {
  std::string out;
  for (char c : data) {
    out += c;
    if (c == '\xFF') out += '\0';
  }
  return out;
}

TEST(Id3GenreTest, ReadsTheGenreFrameOfEveryVersionAndEncoding) {
  using namespace std::string_literals;
  const std::string other = frame3("TIT2", "\x03Title"s);
  // A text frame's first body byte names the encoding: 0 Latin-1, 1 UTF-16 with a byte order mark,
  // 2 UTF-16BE, 3 UTF-8. The cut-off frame claims 5 bytes of body with only 2 left in the tag.
  struct Case {
    const char* name;
    std::string tag;
    // The raw text, before any genre lookup: number prefixes stay, and zero bytes between values
    // are kept while a closing one is dropped.
    std::optional<std::string> genre;
  } cases[] = {
      {"2.2 Latin-1", tag(2, "TT2"s + bigEndian(3, 3) + "\0Ab"s + "TCO" + bigEndian(9, 3) + "\0(17)Caf\xE9"s),
       "(17)Caf\u00E9"},
      {"2.3 after another frame", tag(3, other + frame3("TCON", "\0(17)Indie"s)), "(17)Indie"},
      {"2.3 UTF-16, two values each with a mark",
       tag(3, frame3("TCON", "\x01\xFF\xFEP\0o\0p\0\0\0\xFE\xFF\0R\0o"s)), "Pop" + kNul + "Ro"},
      {"2.4 UTF-8 with a data length", tag(4, frame4("TCON", "\0\0\0\x06\x03Jazz\0"s, 0x01)), "Jazz"},
      {"2.4 UTF-16BE", tag(4, frame4("TCON", "\x02\0S\0k"s)), "Sk"},
      {"2.4 unsynchronised frame", tag(4, frame4("TCON", "\0\xFF\0x"s, 0x02)), "\u00FFx"},
      {"2.3 unsynchronised tag", tag(3, unsynchronised(frame3("TCON", "\0\xFFy"s)), '\x80'), "\u00FFy"},
      {"2.3 extended header", tag(3, bigEndian(6, 4) + std::string(6, '\0') + frame3("TCON", "\0Funk"s), 0x40),
       "Funk"},
      {"2.3 encrypted frame", tag(3, frame3("TCON", "\0Funk"s, 0x40)), std::nullopt},
      {"2.4 compressed frame", tag(4, frame4("TCON", "\0Funk"s, 0x08)), std::nullopt},
      {"no genre frame", tag(3, other), std::nullopt},
      {"frame larger than the tag", tag(3, frame3("TCON", "\0Funk"s).substr(0, 12)), std::nullopt},
      {"version 5", tag(5, frame4("TCON", "\0Funk"s)), std::nullopt},
      {"not a tag", "RIFF....WAVE", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(id3v2Genre(c.tag), c.genre) << c.name;
}

// An ID3v2.4 tag with a UTF-8 title and genre.
std::string id3Tag(const std::string& title, const std::string& genre) {
  return tag(4, frame4("TIT2", "\x03" + title) + frame4("TCON", "\x03" + genre));
}

// Adds a chunk to a RIFF or AIFF file and corrects the container's size.
std::string withChunk(std::string file, const std::string& id, const std::string& data, bool bigEndianSizes) {
  auto size32 = [&](std::size_t n) {
    std::string bytes = bigEndian(n, 4);
    return bigEndianSizes ? bytes : std::string(bytes.rbegin(), bytes.rend());
  };
  // Chunks start at even offsets, so odd data gets a zero that its size doesn't count: 11 bytes
  // are recorded as 11 and take up 12.
  file += id + size32(data.size()) + data + (data.size() % 2 ? std::string(1, '\0') : "");
  // The container's size sits at offset 4 and leaves out the first 8 bytes: a file grown to 100
  // bytes records 92.
  return file.replace(4, 4, size32(file.size() - 8));
}

// The genre comes, as written, from the same tag as the title, whatever the container holds besides.
TEST(TagReadingTest, GenreIsReadAsWrittenFromTheTitlesTagInEveryContainer) {
  TempDir dir;
  struct Container {
    const char* name;
    const char* ext;
    const char* arguments;  // the file as ffmpeg writes it, with a title and genre of its own
    // Runs on the bytes ffmpeg wrote. The FLAC entry ignores the tag it is given and prepends a
    // decoy, since there the Vorbis comment must win.
    std::function<std::string(const std::string& file, const std::string& tag)> addTag;
    const char* title;      // the title the genre must share its tag with
  };
  // Number 0 is Blues, which no case expects, so a genre taken from the wrong tag shows up as a
  // failure.
  const std::string decoy = " -metadata title=Native -metadata genre=" + testing::shellQuote("(0)");
  const Container containers[] = {
      {"MP3", "mp3", "", [](const std::string& file, const std::string& id3) { return id3 + file; }, "Id3"},
      {"WAV with INFO and ID3 chunks", "wav", "-c:a pcm_s16le",
       [](const std::string& file, const std::string& id3) { return withChunk(file, "id3 ", id3, false); }, "Id3"},
      {"AIFF", "aiff", "-c:a pcm_s16be",
       [](const std::string& file, const std::string& id3) { return withChunk(file, "ID3 ", id3, true); }, "Id3"},
      {"FLAC behind an ID3 tag", "flac", "",
       [](const std::string& file, const std::string&) { return id3Tag("Id3", "(0)") + file; }, "Native"},
  };
  const struct {
    std::string written;
    const char* genre;
  } genres[] = {{"(17)Indie", "Indie"}, {"(RX)", "Remix"}, {"0017", "0017"}};
  int n = 0;
  for (const auto& c : containers) {
    for (const auto& g : genres) {
      const std::string path = dir / (std::to_string(n++) + "." + c.ext);
      // The FLAC's own comment carries the genre under test; the others carry a decoy.
      const std::string native = c.ext == std::string("flac")
                                     ? " -metadata title=Native -metadata genre=" + testing::shellQuote(g.written)
                                     : decoy;
      const std::string args = c.ext == std::string("mp3") ? " -id3v2_version 0" : "";
      ASSERT_TRUE(makeWithFfmpeg(path, std::string("-f lavfi -i sine=duration=1 ") + c.arguments + args + native));
      testing::writeFile(path, c.addTag(testing::readFile(path), id3Tag("Id3", g.written)));
      Tags tags = Library::readTags(path);
      EXPECT_EQ(tags.title, c.title) << c.name << ", " << g.written;
      EXPECT_EQ(tags.genre, g.genre) << c.name << ", " << g.written;
    }
  }
}

// A FLAC file with its Vorbis comment block replaced by one holding the given fields, in order.
std::string withVorbisComments(const std::string& flac, const std::vector<std::string>& fields) {
  std::string comment = littleEndian(6, 4) + "tester" + littleEndian(fields.size(), 4);
  for (const auto& field : fields) comment += littleEndian(field.size(), 4) + field;
  std::vector<std::string> blocks;
  std::size_t at = 4;  // after "fLaC"
  // The walk ends after the block flagged as last, or when no full header is left; "at" then
  // points to the audio frames.
  for (bool last = false; !last && at + 4 <= flac.size();) {
    const auto header = static_cast<unsigned char>(flac[at]);
    last = header & 0x80;
    const std::size_t size = (static_cast<unsigned char>(flac[at + 1]) << 16) |
                             (static_cast<unsigned char>(flac[at + 2]) << 8) | static_cast<unsigned char>(flac[at + 3]);
    // Type 4 is the old comment block and is dropped. The others are kept with the last-block bit
    // cleared, because a different block may end the list now: 0x81 is stored as 0x01.
    if ((header & 0x7F) != 4) blocks.push_back(static_cast<char>(header & 0x7F) + flac.substr(at + 1, 3 + size));
    at += 4 + size;
  }
  // STREAMINFO has to stay first, so the new block goes second. This needs at least one block kept
  // by the loop.
  blocks.insert(blocks.begin() + 1, std::string(1, '\x04') + bigEndian(comment.size(), 3) + comment);
  blocks.back()[0] = static_cast<char>(blocks.back()[0] | 0x80);
  std::string out = "fLaC";
  for (const auto& block : blocks) out += block;
  return out + flac.substr(at);
}

// Several values of one field name several things: they are joined, each cleaned on its own. The
// genre keeps its first value.
TEST(TagReadingTest, SeveralValuesOfAFieldAreJoinedWithACommaExceptTheGenre) {
  using namespace std::string_literals;
  TempDir dir;
  // Zero bytes separate the values within an ID3v2.4 frame. Some literals are split after \x03
  // because a following F or digit would be read as part of the hex escape.
  const std::string id3 = tag(4, frame4("TIT2", "\x03One\0 Two "s) +
                                     frame4("TPE1", "\x03" "First Artist\0Second Artist"s) +
                                     frame4("TCON", "\x03Pop\0Rock"s) + frame4("TBPM", "\x03" "120"s));
  struct Case {
    const char* name;
    const char* file;
    const char* arguments;
    std::function<std::string(const std::string&)> tagged;
  } cases[] = {
      {"MP3 with an ID3v2.4 tag", "a.mp3", "-id3v2_version 0", [&](const std::string& file) { return id3 + file; }},
      {"WAV with an ID3v2.4 chunk", "b.wav", "-c:a pcm_s16le",
       [&](const std::string& file) { return withChunk(file, "id3 ", id3, false); }},
      {"FLAC with repeated comments", "c.flac", "",
       [](const std::string& file) {
         // The empty ARTIST= must leave no trace: joining it as well would put two commas between
         // the artists.
         return withVorbisComments(file, {"TITLE=One", "TITLE= Two ", "ARTIST=First Artist", "ARTIST=",
                                          "ARTIST=Second Artist", "GENRE=Pop", "GENRE=Rock", "BPM=120"});
       }},
  };
  for (const auto& c : cases) {
    const std::string path = dir / c.file;
    ASSERT_TRUE(makeWithFfmpeg(path, std::string("-f lavfi -i sine=duration=1 ") + c.arguments)) << c.name;
    testing::writeFile(path, c.tagged(testing::readFile(path)));
    Tags tags = Library::readTags(path);
    EXPECT_EQ(tags.title, "One, Two") << c.name;
    EXPECT_EQ(tags.artist, "First Artist, Second Artist") << c.name;
    EXPECT_EQ(tags.genre, "Pop") << c.name;
    EXPECT_EQ(tags.bpm, 120) << c.name;
  }
}

TEST(TagReadingTest, LosslessFormatsReportTheirBitDepth) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string arguments;
    std::int64_t bits;
    std::int64_t hz;
  };
  const Case cases[] = {
      {"b.flac", "-f lavfi -i sine=duration=3 -ar 48000 -c:a flac -sample_fmt s32", 24, 48000},
      {"c.wav", "-f lavfi -i sine=duration=3 -c:a pcm_s16le", 16, 44100},
      {"d.m4a", "-f lavfi -i sine=duration=3 -c:a alac -sample_fmt s16p", 16, 44100},
      {"e.aiff", "-f lavfi -i sine=duration=3 -c:a pcm_s24be", 24, 44100},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(makeWithFfmpeg(dir / c.name, c.arguments)) << c.name;
    Tags tags = Library::readTags(dir / c.name);
    EXPECT_EQ(tags.quality.lossless, true) << c.name;
    EXPECT_EQ(tags.quality.bits, c.bits) << c.name;
    EXPECT_EQ(tags.quality.hz, c.hz) << c.name;
    EXPECT_TRUE(tags.quality.kbps.has_value()) << c.name;
    EXPECT_NEAR(tags.length, 3.0, 0.1) << c.name;
  }
}

TEST(TagReadingTest, FileTagLibCannotOpenIsReadThroughTheFallback) {
  TempDir dir;
  const std::string path = dir / "c.caf";
  ASSERT_TRUE(makeWithFfmpeg(path, "-f lavfi -i sine=duration=3 -metadata title=Fallback -metadata artist=Who "
                                   "-metadata tempo=128,456 -c:a pcm_s16le"));
  Tags tags = Library::readTags(path);
  EXPECT_EQ(tags.title, "Fallback");
  EXPECT_EQ(tags.artist, "Who");
  EXPECT_EQ(tags.bpm, 128.5);  // the info chunk's "tempo"
  EXPECT_NEAR(tags.length, 3.0, 0.1);
  EXPECT_EQ(tags.quality.lossless, true);
  EXPECT_EQ(tags.quality.bits, 16);
  EXPECT_EQ(tags.quality.hz, 44100);
  // One channel of 16 bits at 44100 Hz is 705,600 bits a second, which rounds to 706.
  EXPECT_EQ(tags.quality.kbps, 706);
  EXPECT_EQ(Library::assetQuality(path), tags.quality);
}

TEST(TagReadingTest, DamagedOrMissingFilesGiveEmptyTags) {
  TempDir dir;
  std::string noise(200000, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919u) >> 3);
  testing::writeFile(dir / "noise.mp3", noise);
  testing::writeFile(dir / "empty.flac", "");
  for (const std::string& path : {dir / "noise.mp3", dir / "empty.flac", dir / "missing.wav"}) {
    Tags tags = Library::readTags(path);
    EXPECT_EQ(tags.title, "") << path;
    EXPECT_EQ(tags.length, 0) << path;
    EXPECT_EQ(tags.quality.hz, 0) << path;
    EXPECT_FALSE(tags.quality.bits.has_value()) << path;
  }
  // No value here, where readTags gives default tags with a rate of 0: this call tells a file that
  // could not be opened apart.
  EXPECT_FALSE(Library::openedFileQuality(dir / "missing.wav").has_value());
}

}  // namespace
}  // namespace quorvel::library
