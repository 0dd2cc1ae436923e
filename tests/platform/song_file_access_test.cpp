// Song files are opened only to read and closed on exec by everything that reads them, so that no
// song is ever opened for writing and no child process (the web view's, started while a scan reads
// tags) keeps one open.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "analysis/analyzer.h"
#include "analysis/gstreamer_decoder.h"
#include "library/library.h"
#include "platform/dispatch.h"
#include "playback/player.h"
#include "support/audio_fixtures.h"
#include "support/open_watch.h"
#include "support/test_files.h"

namespace quorvel {
namespace {

using testing::OpenWatch;

TEST(SongFileAccessTest, EveryReaderOpensSongsOnlyToReadAndClosedOnExec) {
  testing::TempDir dir;
  const std::string music = dir / "music";
  testing::makeDirs(music);
  const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=22050:duration=3 -ac 1 ";
  const std::string tags = "-metadata title=Tone -metadata artist=Someone -metadata genre=\"(17)Rock\" ";
  // Each file takes another way through the readers: ID3v2 at the start, an ID3 chunk, a tag
  // TagLib reads alone, FFmpeg alone (TagLib has no AAC stream reader), the player's second source.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"tagged.mp3", tone + tags},
      {"chunk.wav", tone + tags + "-write_id3v2 1"},
      {"song.flac", tone + tags},
      {"song.m4a", tone + tags + "-c:a aac"},
      {"song.aac", tone + "-c:a aac"},
      {"song.aiff", tone + tags + "-write_id3v2 1"},
  };
  for (const auto& [name, arguments] : files) ASSERT_TRUE(testing::makeWithFfmpeg(music + "/" + name, arguments)) << name;

  playback::Player player;
  const auto never = [] { return false; };
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> readers = {
      {"tag reading", [](const std::string& path) { library::Library::readTags(path); }},
      {"quality probe",
       [](const std::string& path) {
         library::Library::openedFileQuality(path);
         library::Library::assetQuality(path);
       }},
      {"analysis", [&](const std::string& path) { analysis::Analyzer::analyze(path, never); }},
      {"analysis through GStreamer",
       [&](const std::string& path) {
         auto decoder = analysis::GstreamerDecoder::open(path, never);
         for (int pieces = 0; decoder && pieces < 10 && decoder->next([](const float*, std::size_t) {}); ++pieces) {
         }
       }},
      {"playing",
       [&](const std::string& path) {
         bool done = false;
         player.play("id", path, 0, 0, [&](const playback::Player::PlayResult&) { done = true; });
         EXPECT_TRUE(platform::runMainLoopUntil([&] { return done; }, 30));
         player.stop();
       }},
  };

  OpenWatch watch(music);
  for (const auto& [reader, read] : readers) {
    for (const auto& [name, arguments] : files) {
      SCOPED_TRACE(reader + " of " + name);
      watch.clear();
      read(music + "/" + name);
      const auto opens = watch.opens();
      EXPECT_FALSE(opens.empty()) << "nothing was opened";
      for (const auto& open : opens) {
        EXPECT_TRUE(open.readOnly) << open.function << " opened it for writing";
        EXPECT_TRUE(open.closeOnExec) << open.function << " left it open across exec";
      }
    }
  }
}

}  // namespace
}  // namespace quorvel
