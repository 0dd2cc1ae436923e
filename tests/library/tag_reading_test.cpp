#include <gtest/gtest.h>

#include "library/library.h"
#include "support/audio_fixtures.h"
#include "support/test_files.h"

namespace quorvel::library {
namespace {

using testing::makeWithFfmpeg;
using testing::TempDir;

TEST(TagReadingTest, Mp3TagsAndQualityComeFromTheFile) {
  TempDir dir;
  const std::string path = dir / "a.mp3";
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
                                   "-c:a pcm_s16le"));
  Tags tags = Library::readTags(path);
  EXPECT_EQ(tags.title, "Fallback");
  EXPECT_EQ(tags.artist, "Who");
  EXPECT_NEAR(tags.length, 3.0, 0.1);
  EXPECT_EQ(tags.quality.lossless, true);
  EXPECT_EQ(tags.quality.bits, 16);
  EXPECT_EQ(tags.quality.hz, 44100);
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
  EXPECT_FALSE(Library::openedFileQuality(dir / "missing.wav").has_value());
}

}  // namespace
}  // namespace quorvel::library
