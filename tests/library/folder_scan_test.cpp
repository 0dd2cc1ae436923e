#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "library/library_files.h"
#include "library/library_testing.h"
#include "platform/clock.h"
#include "platform/will_terminate.h"
#include "support/test_mounts.h"

namespace quorvel::library {
namespace {

using testing::exists;
using testing::makeDirs;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::set<std::string> rels(const std::map<std::string, Song>& songs) {
  std::set<std::string> out;
  for (const auto& [rel, song] : songs) out.insert(rel);
  return out;
}

void link(const std::string& target, const std::string& at) {
  makeDirs(platform::parentPath(at));
  ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
}

// "0042.wav"
std::string numberedRel(int number) {
  char rel[16];
  std::snprintf(rel, sizeof rel, "%04d.wav", number);
  return rel;
}

// A large folder made quickly: one short song and count - 1 hard links to it, "0000.wav" on; songs
// gets the song of each file, in that order.
void writeNumberedSongs(const std::string& music, int count, std::vector<Song>& songs) {
  writeAudio(music + "/0000.wav");
  for (int i = 0; i < count; ++i) {
    const std::string rel = numberedRel(i);
    if (i > 0) {
      ASSERT_EQ(::link((music + "/0000.wav").c_str(), (music + "/" + rel).c_str()), 0);
    }
    songs.push_back(songForFile(music, rel));
  }
}

TEST(ScanTest, OnlyVisibleAudioFilesOfTheMinimumSizeBecomeSongs) {
  TempDir dir;
  const std::string music = dir / "music";
  writeBytes(music + "/a.MP3", 200'000);
  writeBytes(music + "/b.mp3", 102'399);
  writeBytes(music + "/e.mp3", 102'400);
  writeBytes(music + "/c.ogg", 200'000);
  writeBytes(music + "/.hidden.mp3", 200'000);
  writeBytes(music + "/.hidden/x.mp3", 200'000);
  writeAudio(music + "/Live/2019/01 - Band - Song.wav");
  writeFile(music + "/notes.txt", "hello");

  LibraryHarness h(analyzedAtOnce);
  ScanProgress done = h.openAndWait(music);
  auto songs = h.delivered();
  EXPECT_EQ(rels(songs), (std::set<std::string>{"a.MP3", "e.mp3", "Live/2019/01 - Band - Song.wav"}));
  // Damaged files still become songs, named from their file names.
  EXPECT_EQ(songs["a.MP3"].title, "a");
  EXPECT_EQ(songs["a.MP3"].ext, "mp3");
  EXPECT_EQ(songs["a.MP3"].hz, 0);
  const Song& wav = songs["Live/2019/01 - Band - Song.wav"];
  EXPECT_EQ(wav.title, "Song");
  EXPECT_EQ(wav.artist, "Band");
  EXPECT_EQ(wav.folder, "2019");
  EXPECT_EQ(wav.hz, 44100);
  EXPECT_EQ(wav.lossless, true);
  EXPECT_TRUE(wav.ino.has_value());
  EXPECT_EQ(done.phase, "done");
  EXPECT_EQ(done.found, 3);
  EXPECT_EQ(done.total, 3);
  EXPECT_EQ(done.analyzed, 3);
  EXPECT_EQ(done.skipped, 0);
  EXPECT_FALSE(done.folderMissing);
  // The closing report is the last word, after the last songs. (A coalesced report may come between
  // the two when the last batch left on its own timer before the scan ended.)
  ASSERT_FALSE(h.events.empty());
  EXPECT_EQ(h.events.back(), "progress:done");
  EXPECT_EQ(std::count(h.events.begin(), h.events.end(), "progress:done"), 1);
  EXPECT_NE(std::find(h.events.begin(), h.events.end(), "songs"), h.events.end());

  // The cache lists the songs in plain text order of rel, upper case first.
  auto cache = readCache(h, music);
  ASSERT_TRUE(cache.is_array());
  ASSERT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache[0]["rel"], "Live/2019/01 - Band - Song.wav");
  EXPECT_EQ(cache[1]["rel"], "a.MP3");
  EXPECT_EQ(cache[2]["rel"], "e.mp3");
}

TEST(ScanTest, SymbolicLinksAreFollowedOnceAndDanglingOnesKeepTheirSongs) {
  TempDir dir;
  const std::string music = dir / "music";
  const std::string outside = dir / "outside";
  writeAudio(music + "/sub/x.wav");
  writeAudio(outside + "/y.wav");
  writeAudio(outside + "/z.wav");
  link(outside, music + "/a_out");             // outside the folder: walked
  link(outside, music + "/b_again");           // the same folder again: ignored
  link(music + "/sub", music + "/link_in");    // inside the folder: ignored
  link("/", music + "/link_root");             // the whole disk: ignored
  link(dir.path(), music + "/link_up");        // an ancestor: ignored
  link(outside + "/z.wav", music + "/file.wav");
  link(music + "/nowhere", music + "/old/link");

  LibraryHarness h(analyzedAtOnce);
  Song kept = songForFile(music, "old/link/kept.wav");
  Song gone = songForFile(music, "gone.wav");
  writeCache(h, music, nlohmann::json::array({kept.encode(), gone.encode()}));

  ScanProgress done = h.openAndWait(music);
  auto songs = h.songsByRel();
  EXPECT_EQ(rels(songs), (std::set<std::string>{"sub/x.wav", "a_out/y.wav", "a_out/z.wav", "file.wav",
                                                "old/link/kept.wav"}));
  EXPECT_EQ(h.removedIds(), std::vector<std::string>{gone.id});
  EXPECT_EQ(done.skipped, 1);
  EXPECT_EQ(done.skippedPaths, std::vector<std::string>{"old/link"});
  // A file reached through a link carries its target's identity.
  struct stat target {};
  ASSERT_EQ(stat((outside + "/z.wav").c_str(), &target), 0);
  EXPECT_EQ(songs["file.wav"].ino, static_cast<std::uint64_t>(target.st_ino));
}

TEST(ScanTest, AtMostSixtyFourRootsAreWalked) {
  TempDir dir;
  const std::string music = dir / "music";
  makeDirs(music);
  for (int i = 0; i < 65; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "l%02d", i);
    writeBytes(dir / (std::string("out/") + name + "/song.mp3"), 102'400);
    link(dir / (std::string("out/") + name), music + "/" + name);
  }
  LibraryHarness h(analyzedAtOnce);
  ScanProgress done = h.openAndWait(music);
  EXPECT_EQ(done.found, 63);  // the music folder and 63 linked folders
  auto songs = h.songsByRel();
  EXPECT_TRUE(songs.count("l62/song.mp3"));
  EXPECT_FALSE(songs.count("l63/song.mp3"));
}

TEST(ScanTest, SkippedPathsShowTheFirstFiveInOrderButCountAll) {
  TempDir dir;
  const std::string music = dir / "music";
  writeAudio(music + "/a.wav");
  for (const char* name : {"g", "c", "f", "a2", "e", "b"}) link(music + "/missing", music + "/" + name);
  LibraryHarness h(analyzedAtOnce);
  ScanProgress done = h.openAndWait(music);
  EXPECT_EQ(done.skipped, 6);
  EXPECT_EQ(done.skippedPaths, (std::vector<std::string>{"a2", "b", "c", "e", "f"}));
}

TEST(ScanTest, NamesThatAreNotUtf8AreSkippedAndCountedOnlyForSongsAndFolders) {
  TempDir dir;
  const std::string music = dir / "music";
  writeAudio(music + "/good.wav");
  writeBytes(music + "/bad\xff.mp3", 200'000);
  writeBytes(music + "/folder\xfe/inside.mp3", 200'000);
  // Files that would never have been songs are not worth a place in the list.
  writeBytes(music + "/cover\xff.jpg", 200'000);
  writeFile(music + "/notes\xfd.txt", "hello");
  writeBytes(music + "/no extension\xfc", 200'000);
  LibraryHarness h(analyzedAtOnce);
  ScanProgress done = h.openAndWait(music);
  EXPECT_EQ(done.found, 1);
  EXPECT_EQ(done.skipped, 2);
  EXPECT_EQ(done.skippedPaths, (std::vector<std::string>{"bad\uFFFD.mp3", "folder\uFFFD"}));
  EXPECT_TRUE(readCache(h, music).is_array());
}

TEST(RescanTest, RenamedAndTouchedFilesAreNoticed) {
  TempDir dir;
  const std::string music = dir / "music";
  for (const char* name : {"a", "b", "c", "d"}) writeAudio(music + "/" + name + ".wav");
  std::atomic<bool> fail{false};
  LibraryHarness h([&](const std::string& path, const std::function<bool()>& cancelled) -> analysis::AnalysisOutcome {
    if (fail) return analysis::AnalysisFailed{};
    return analyzedAtOnce(path, cancelled);
  });
  h.openAndWait(music);
  const std::string waves = h.cacheDir(music) + "/waves/";
  const std::string a = shortHash("a.wav"), b = shortHash("b.wav"), c = shortHash("c.wav"), d = shortHash("d.wav");
  for (const auto& id : {a, b, c, d}) ASSERT_EQ(readFile(waves + id + ".bin").size(), 1200u) << id;

  ASSERT_EQ(std::rename((music + "/a.wav").c_str(), (music + "/a2.wav").c_str()), 0);
  shiftModificationTime(music + "/b.wav", 0.0005);  // within the tolerance: unchanged
  shiftModificationTime(music + "/c.wav", 0.002);   // changed: read again
  fail = true;
  ScanProgress done = h.rescanAndWait();

  auto delivered = h.delivered();
  EXPECT_EQ(rels(delivered), (std::set<std::string>{"a2.wav", "c.wav"}));
  EXPECT_EQ(h.removedIds(), std::vector<std::string>{a});
  EXPECT_EQ(done.found, 4);
  auto songs = h.songsByRel();
  EXPECT_TRUE(songs["b.wav"].loud.has_value());  // kept its analysis
  EXPECT_TRUE(songs["c.wav"].analyzed);          // analysed again (and failed)
  EXPECT_FALSE(songs["c.wav"].loud.has_value());
  // The changed file's old waveform and the renamed file's orphan are gone; the others stay.
  platform::runMainLoopUntil([&] { return !exists(waves + a + ".bin") && !exists(waves + c + ".bin"); }, 10);
  EXPECT_FALSE(exists(waves + a + ".bin"));
  EXPECT_FALSE(exists(waves + c + ".bin"));
  EXPECT_TRUE(exists(waves + b + ".bin"));
  EXPECT_TRUE(exists(waves + d + ".bin"));
}

TEST(CacheTest, EntriesAreCheckedAgainstTheirPathsAndCompletedSilently) {
  TempDir dir;
  const std::string music = dir / "music";
  for (const char* name : {"a", "b", "c"}) writeAudio(music + "/" + name + ".wav");
  LibraryHarness h(analyzedAtOnce);
  Song a = songForFile(music, "a.wav");
  a.title = "Cached A";
  a.hz.reset();  // never measured
  a.dev.reset();
  a.ino.reset();
  Song b = songForFile(music, "b.wav");
  b.title = "Cached B";
  b.id = shortHash("elsewhere.wav");
  Song c1 = songForFile(music, "c.wav");
  c1.title = "First C";
  Song c2 = c1;
  c2.title = "Second C";
  writeCache(h, music, nlohmann::json::array({a.encode(), b.encode(), c1.encode(), c2.encode()}));

  h.openAndWait(music);
  auto songs = h.songsByRel();
  EXPECT_EQ(songs["a.wav"].title, "Cached A");
  EXPECT_EQ(songs["a.wav"].hz, 44100);
  EXPECT_EQ(songs["a.wav"].lossless, true);
  EXPECT_TRUE(songs["a.wav"].ino.has_value());
  EXPECT_EQ(songs["b.wav"].title, "b");
  EXPECT_EQ(songs["b.wav"].id, shortHash("b.wav"));
  EXPECT_EQ(songs["c.wav"].title, "First C");
  auto cache = readCache(h, music);
  ASSERT_TRUE(cache.is_array());
  EXPECT_EQ(cache.size(), 3u);
}

// However library.json lists them, an open first delivers every cached song in rel order.
TEST(CacheTest, OpenDeliversTheCachedSongsFirstInRelOrder) {
  const std::vector<std::string> inOrder = {"B.wav", "a.wav", "b/x.wav", "\u00E9.wav"};
  for (bool reversed : {false, true}) {
    TempDir dir;
    const std::string music = dir / "music";
    LibraryHarness h(analyzedAtOnce);
    nlohmann::json cache = nlohmann::json::array();
    for (const auto& rel : inOrder) {
      writeAudio(music + "/" + rel);
      cache.push_back(songForFile(music, rel).encode());
    }
    if (reversed) std::reverse(cache.begin(), cache.end());
    writeCache(h, music, cache);
    h.openAndWait(music);
    ASSERT_FALSE(h.batches.empty());
    std::vector<std::string> first;
    for (const auto& song : h.batches.front()) first.push_back(song.rel);
    EXPECT_EQ(first, inOrder) << (reversed ? "reversed cache" : "sorted cache");
  }
}

// The cache file's elements and the ids they name are found without decoding a song; strings
// that hold brackets, commas, quotes or an "id" of their own do not mislead the search.
TEST(CacheTest, CacheFileFindsItsElementsAndTheirIds) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::string>> ids;  // none: not one JSON array
  };
  const Case cases[] = {
      {"[]", std::vector<std::string>{}},
      {" \n[ ]\n", std::vector<std::string>{}},
      {R"([{"id":"a1","rel":"x"}, {"rel":"y","id":"b2"}])", std::vector<std::string>{"a1", "b2"}},
      {R"([{"title":"[{\"id\":\"zz\"},","id":"c3"}])", std::vector<std::string>{"c3"}},
      {R"([{"rel":"id","x":{"id":"deep"},"id":"d4"}])", std::vector<std::string>{"d4"}},
      {R"([{"id":"e\u0035"},{"id":5},{"no":"id"},7])", std::vector<std::string>{"", "", "", ""}},
      {R"([{"id":"a"},])", std::nullopt},
      {R"([{"id":"a"})", std::nullopt},
      {R"({"id":"a"})", std::nullopt},
      {R"([{"id":"a"}] [])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto file = CacheFile::fromText(c.text);
    ASSERT_EQ(file.has_value(), c.ids.has_value()) << c.text;
    if (!file) continue;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < file->size(); ++i) ids.emplace_back(file->id(i));
    EXPECT_EQ(ids, *c.ids) << c.text;
  }
}

// Read from the file a piece at a time, the cache finds the same elements, also when a piece ends
// inside a string, between a backslash and the character it escapes.
TEST(CacheTest, CacheFileReadInPiecesFindsWhatTheWholeTextHolds) {
  constexpr std::size_t kFirstPiece = 256 * 1024;
  const std::string head = R"([{"id":"a1","title":")";
  std::string text = head + std::string(kFirstPiece - head.size() - 1, 'x') + R"(\"q"},)";
  ASSERT_EQ(text[kFirstPiece - 1], '\\');
  for (int i = 0; i < 40'000; ++i) text += R"({"id":"b)" + std::to_string(i) + R"(","t":"[\\,{"},)";
  text += R"({"id":"c9"}])";
  TempDir dir;
  writeFile(dir / "library.json", text);
  auto file = CacheFile::open(dir.path());
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->readMore());
  EXPECT_FALSE(file->ended());
  EXPECT_EQ(file->size(), 0u);
  EXPECT_TRUE(file->readAll());
  auto whole = CacheFile::fromText(text);
  ASSERT_TRUE(whole);
  ASSERT_EQ(file->size(), whole->size());
  ASSERT_EQ(file->size(), 40'002u);
  for (std::size_t i = 0; i < file->size(); ++i) ASSERT_EQ(file->id(i), whole->id(i)) << i;
  EXPECT_EQ(file->id(0), "a1");
  EXPECT_EQ(file->id(40'001), "c9");

  writeFile(dir / "library.json", text + " x");
  auto trailing = CacheFile::open(dir.path());
  ASSERT_TRUE(trailing);
  EXPECT_FALSE(trailing->readAll());
}

// Any range of a cache decodes alone, in file order; a range with a bad song does not decode.
TEST(CacheTest, CacheFileDecodesRangesOfSongs) {
  nlohmann::json array = nlohmann::json::array();
  for (const std::string rel : {"a, [x].wav", "b \"quoted\".wav", "c\u00e9.wav", "d.wav"}) {
    Song song{.id = shortHash(rel), .rel = rel, .title = rel};
    array.push_back(song.encode());
  }
  array.push_back(nlohmann::json{{"id", "broken"}});
  auto file = CacheFile::fromText(array.dump());
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 5u);
  EXPECT_EQ(file->id(1), shortHash("b \"quoted\".wav"));
  auto middle = file->songs(1, 3);
  ASSERT_TRUE(middle);
  ASSERT_EQ(middle->size(), 2u);
  EXPECT_EQ((*middle)[0].rel, "b \"quoted\".wav");
  EXPECT_EQ((*middle)[1].rel, "c\u00e9.wav");
  EXPECT_TRUE(file->songs(2, 2) && file->songs(2, 2)->empty());
  EXPECT_FALSE(file->songs(3, 5));
}

// On an open the part of the cache that holds the first song without an answer goes out first,
// while every cached song still arrives; of two entries with one id the first in the file wins.
TEST(CacheTest, OpenDeliversThePartWithTheFirstUnansweredSongFirst) {
  constexpr int kSongs = 1'300, kAnswered = 700;
  TempDir dir;
  const std::string music = dir / "music";
  std::vector<Song> songs;
  ASSERT_NO_FATAL_FAILURE(writeNumberedSongs(music, kSongs, songs));
  nlohmann::json cache = nlohmann::json::array();
  std::vector<std::string> ids;
  for (Song& song : songs) {
    song.title = "Cached";
    cache.push_back(song.encode());
    ids.push_back(song.id);
  }
  // An earlier entry, with a title of its own, for an answered song of the part that goes first.
  constexpr int kDuplicated = kAnswered + 5;
  nlohmann::json earlier = cache[kDuplicated];
  earlier["title"] = "Earlier";
  cache.insert(cache.begin() + 10, earlier);
  LibraryHarness h(analyzedAtOnce);
  writeCache(h, music, cache);
  std::set<std::string> answered(ids.begin(), ids.begin() + kAnswered);
  answered.insert(ids[kDuplicated]);

  h.clear();
  h.library->open(music, [answered](const std::string& id) { return answered.count(id) > 0; });
  h.waitDone();
  ASSERT_FALSE(h.batches.empty());
  EXPECT_EQ(h.batches.front().front().id, ids[kAnswered]);
  const auto delivered = h.delivered();
  EXPECT_EQ(delivered.size(), static_cast<std::size_t>(kSongs));
  const std::string duplicated = numberedRel(kDuplicated);
  EXPECT_EQ(delivered.at(duplicated).title, "Earlier");
  EXPECT_EQ(h.songsByRel().at(duplicated).title, "Earlier");
  EXPECT_EQ(h.songsByRel().size(), static_cast<std::size_t>(kSongs));
}

// The part with the first song goes out at once; the rest, stored a few thousand songs at a time,
// follows as one delivery: a delivery of its first few thousand would hold the others back by the
// half second between deliveries.
TEST(CacheTest, TheRestOfTheCacheGoesOutInOneDelivery) {
  constexpr int kSongs = 10'000;
  TempDir dir;
  const std::string music = dir / "music";
  writeAudio(music + "/00000.wav");
  LibraryHarness h(analyzedAtOnce);
  const std::string wave = h.cacheDir(music) + "/waves/first.bin";
  writeFile(wave, std::string(1'200, 'w'));
  nlohmann::json cache = nlohmann::json::array();
  for (int i = 0; i < kSongs; ++i) {
    char rel[16];
    std::snprintf(rel, sizeof rel, "%05d.wav", i);
    if (i > 0) {
      ASSERT_EQ(::link((music + "/00000.wav").c_str(), (music + "/" + rel).c_str()), 0);
    }
    Song song = songForFile(music, rel);
    song.analyzed = true;
    song.loud = -12.5;
    ASSERT_EQ(::link(wave.c_str(), (h.cacheDir(music) + "/waves/" + song.id + ".bin").c_str()), 0);
    cache.push_back(song.encode());
  }
  ::unlink(wave.c_str());
  writeCache(h, music, cache);
  // The rest comes well after the first part has gone out, as with a large file.
  std::atomic<double> later{0};
  LibraryTesting::setClock(*h.library, [&later] { return platform::uptime() + later.load(); });
  std::atomic<bool> firstOut{false};
  h.library->onSongs = [&h, &firstOut, record = h.library->onSongs](const SongList& songs) {
    record(songs);
    firstOut = true;
  };
  LibraryTesting::setCacheHook(*h.library, [&firstOut, &later] {
    for (int i = 0; i < 60'000 && !firstOut; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    later = 1;
  });
  h.openAndWait(music);
  std::vector<std::size_t> sizes;
  for (const auto& batch : h.batches) sizes.push_back(batch.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, kSongs - 500}));
}

TEST(CacheTest, DamagedCacheIsIgnoredWhole) {
  const std::string damaged[] = {"[{\"id\":", "{\"not\":\"a list\"}", "missing title"};
  for (const auto& variant : damaged) {
    TempDir dir;
    const std::string music = dir / "music";
    writeAudio(music + "/a.wav");
    writeAudio(music + "/b.wav");
    LibraryHarness h(analyzedAtOnce);
    Song a = songForFile(music, "a.wav");
    a.title = "Cached A";
    Song b = songForFile(music, "b.wav");
    b.title = "Cached B";
    if (variant == "missing title") {
      auto bad = b.encode();
      bad.erase("title");
      writeCache(h, music, nlohmann::json::array({a.encode(), bad}));
    } else {
      writeFile(h.cacheDir(music) + "/library.json", variant);
    }
    h.openAndWait(music);
    auto songs = h.songsByRel();
    EXPECT_EQ(songs["a.wav"].title, "a") << variant;
    EXPECT_EQ(songs["b.wav"].title, "b") << variant;
  }
}

TEST(CacheTest, FailedAnalysisIsRetriedOnAFreshOpenOnly) {
  TempDir dir;
  const std::string music = dir / "music";
  writeAudio(music + "/a.wav");
  std::atomic<int> calls{0};
  auto failing = [&](const std::string&, const std::function<bool()>&) -> analysis::AnalysisOutcome {
    ++calls;
    return analysis::AnalysisFailed{};
  };
  LibraryHarness h(failing);
  EXPECT_EQ(h.openAndWait(music).analyzed, 1);
  EXPECT_EQ(calls, 1);
  h.rescanAndWait();
  EXPECT_EQ(calls, 1);
  h.openAndWait(music);  // the same folder again: the songs are kept, so this is no fresh open
  EXPECT_EQ(calls, 1);
  h.restart(failing);
  EXPECT_EQ(h.openAndWait(music).analyzed, 1);
  EXPECT_EQ(calls, 2);
}

// A cached library larger than the part that goes out first, every song analysed but one in that
// part whose analysis failed. Whatever the user does while the rest of library.json is unread, the
// file keeps every song, and only the failed song is analysed again.
TEST(CacheTest, WhatComesWhileTheCacheIsHalfLoadedKeepsEverySongOfIt) {
  constexpr int kSongs = 1'300;  // more than the part that goes out first
  constexpr int kFailed = 3;
  TempDir dir;
  const std::string music = dir / "music";
  const std::string other = dir / "other";
  makeDirs(other);

  struct Case {
    const char* name;
    std::function<void(Library&)> act;  // on the main thread, while the rest of the file is unread
    bool scanGoesOn;                    // the folder's own scan finishes afterwards
    std::size_t songsSavedAtTheEnd;
  };
  const std::string trashedRel = "0007.wav";
  const Case cases[] = {
      {"a quit or an ending signal", [](Library&) { platform::fireWillTerminate(); }, true, kSongs},
      {"another folder opened", [&](Library& library) { library.open(other); }, false, kSongs},
      {"a song moved to the Trash",
       [&](Library& library) {
         ASSERT_EQ(unlink((music + "/" + trashedRel).c_str()), 0);
         library.remove({shortHash(trashedRel)});
       },
       true, kSongs - 1},
      {"the folder looked through again", [](Library& library) { library.rescan(); }, true, kSongs},
      {"the same folder opened again", [&](Library& library) { library.open(music); }, true, kSongs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> analyses{0};
    auto counted = [&](const std::string& path, const std::function<bool()>& cancelled) {
      ++analyses;
      return analyzedAtOnce(path, cancelled);
    };
    LibraryHarness h(counted);
    std::filesystem::remove_all(music);
    std::vector<Song> songs;
    ASSERT_NO_FATAL_FAILURE(writeNumberedSongs(music, kSongs, songs));
    nlohmann::json cache = nlohmann::json::array();
    for (int i = 0; i < kSongs; ++i) {
      Song& song = songs[i];
      song.analyzed = true;
      if (i != kFailed) {
        song.loud = -12.5;
        writeFile(h.cacheDir(music) + "/waves/" + song.id + ".bin", std::string(1'200, 'w'));
      }
      cache.push_back(song.encode());
    }
    writeCache(h, music, cache);
    const std::string cacheFile = h.cacheDir(music) + "/library.json";
    const std::string written = readFile(cacheFile);

    std::atomic<bool> halfLoaded{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    LibraryTesting::setCacheHook(*h.library, [&halfLoaded, released] {
      halfLoaded = true;
      released.wait_for(std::chrono::seconds(60));  // only a safety net: the test releases it
    });
    h.clear();
    h.library->open(music);
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return halfLoaded.load(); }, 60));
    c.act(*h.library);
    LibraryTesting::waitForWrites(*h.library);
    const std::string atThatMoment = readFile(cacheFile);
    EXPECT_TRUE(atThatMoment == written) << "library.json was rewritten with " << readCache(h, music).size()
                                         << " of its " << kSongs << " songs";
    release.set_value();
    h.waitDone();

    if (c.scanGoesOn) {
      EXPECT_EQ(analyses, 1) << "the unread songs were taken for new ones";
      const auto held = h.songsByRel();
      EXPECT_EQ(held.size(), c.songsSavedAtTheEnd);
      const auto delivered = h.delivered();
      EXPECT_TRUE(std::all_of(held.begin(), held.end(), [&](const auto& song) { return delivered.count(song.first); }))
          << "the page was not given every song";
      EXPECT_EQ(readCache(h, music).size(), c.songsSavedAtTheEnd);
    } else {
      EXPECT_EQ(analyses, 0);
      EXPECT_TRUE(readFile(cacheFile) == written) << "library.json was rewritten";
    }

    // The next start finds the file as it was at that moment.
    writeFile(cacheFile, atThatMoment);
    analyses = 0;
    h.restart(counted);
    EXPECT_EQ(h.openAndWait(music).analyzed, static_cast<std::int64_t>(c.songsSavedAtTheEnd));
    EXPECT_EQ(analyses, 1);
  }
}

TEST(WavesTest, OrphansAreDeletedButForeignFilesStay) {
  TempDir dir;
  const std::string music = dir / "music";
  writeAudio(music + "/a.wav");
  writeAudio(music + "/b.wav");
  std::atomic<int> calls{0};
  LibraryHarness h([&](const std::string& path, const std::function<bool()>& cancelled) {
    ++calls;
    return analyzedAtOnce(path, cancelled);
  });
  h.openAndWait(music);
  ASSERT_EQ(calls, 2);
  const std::string waves = h.cacheDir(music) + "/waves/";
  const std::string a = shortHash("a.wav");
  writeFile(waves + "foo.bin", "x");
  writeFile(waves + "notes.txt", "x");
  writeFile(waves + "0123456789abcdef.bin", std::string(1200, 'x'));
  writeFile(waves + a + ".bin", std::string(1199, 'x'));  // damaged: analysed again

  h.rescanAndWait();
  EXPECT_EQ(calls, 3);
  platform::runMainLoopUntil([&] { return !exists(waves + "0123456789abcdef.bin"); }, 10);
  EXPECT_FALSE(exists(waves + "0123456789abcdef.bin"));
  EXPECT_TRUE(exists(waves + "foo.bin"));
  EXPECT_TRUE(exists(waves + "notes.txt"));
  EXPECT_EQ(readFile(waves + a + ".bin").size(), 1200u);
  EXPECT_EQ(h.library->wave(a)->size(), 1200u);
}

TEST(ScanTest, FolderLostDuringTheWalkRemovesNothing) {
  TempDir dir;
  const std::string music = dir / "music";
  writeAudio(music + "/a.wav");
  writeAudio(music + "/b.wav");
  LibraryHarness h(analyzedAtOnce);
  h.openAndWait(music);
  ASSERT_EQ(h.songsByRel().size(), 2u);

  std::atomic<bool> moved{false};
  LibraryTesting::setIngestHook(*h.library, [&] {
    if (!moved.exchange(true)) std::rename(music.c_str(), (dir / "elsewhere").c_str());
  });
  ScanProgress done = h.rescanAndWait();
  EXPECT_TRUE(done.folderMissing);
  EXPECT_EQ(done.found, 2);
  EXPECT_TRUE(h.removals.empty());
  EXPECT_EQ(readCache(h, music).size(), 2u);

  // Already known to be missing: no flip, no report.
  h.clear();
  EXPECT_FALSE(h.library->folderReachable());
  // A report of the check would be on the main queue before this.
  bool queued = false;
  platform::mainQueue::async([&] { queued = true; });
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return queued; }, 60));
  EXPECT_TRUE(h.reports.empty());
  // Back again: the next check reports it present.
  ASSERT_EQ(std::rename((dir / "elsewhere").c_str(), music.c_str()), 0);
  EXPECT_TRUE(h.library->folderReachable());
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !h.reports.empty(); }, 60));
  EXPECT_FALSE(h.reports.back().folderMissing);
  EXPECT_FALSE(h.library->folderMissing());
}

// A drive pulled out or a mount undone leaves its mount point, or a folder beneath it of the same
// name, at the folder's path: readable, but not the music folder. The folder counts as missing and
// keeps its songs and waveforms until the mount is back, also when the mount was above the folder.
TEST(ScanTest, AFolderWhoseMountWentIsMissingAndKeepsItsSongsUntilItIsBack) {
  if (auto why = testing::mountsUnavailable()) GTEST_SKIP() << *why;
  using testing::TestMount;
  struct Case {
    const char* name;
    const char* mountAt;    // "drive" or "drive/Music"
    bool tmpfs;             // else a bind mount of the folder "stick"
    bool somethingBeneath;  // a folder drive/Music beneath the mount
  };
  const Case cases[] = {
      {"a bind mount at the folder", "drive/Music", false, true},
      {"a tmpfs at the folder", "drive/Music", true, true},
      {"a bind mount above, a folder of the name beneath", "drive", false, true},
      {"a bind mount above, nothing beneath", "drive", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string at = dir / c.mountAt, stick = dir / "stick", music = dir / "drive/Music";
    makeDirs(c.somethingBeneath ? music : at);
    makeDirs(stick);
    // The songs are written through the mount.
    auto mount = [&] {
      TestMount mounted = c.tmpfs ? TestMount(at, TestMount::Kind::emptyDisk) : TestMount::bind(stick, at);
      writeAudio(music + "/a.wav");
      writeAudio(music + "/sub/b.wav");
      return mounted;
    };
    std::optional<TestMount> mounted(mount());
    ASSERT_TRUE(mounted->made());
    LibraryHarness h(analyzedAtOnce);
    ASSERT_FALSE(h.openAndWait(music).folderMissing);
    ASSERT_EQ(h.songsByRel().size(), 2u);
    const std::string waves = h.cacheDir(music) + "/waves/";

    mounted->unmount();
    h.clear();
    EXPECT_FALSE(h.library->folderReachable());
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !h.reports.empty(); }, 30));
    EXPECT_TRUE(h.reports.back().folderMissing);
    ScanProgress done = h.rescanAndWait();
    EXPECT_TRUE(done.folderMissing);
    EXPECT_EQ(done.found, 2);
    EXPECT_TRUE(h.removals.empty());
    LibraryTesting::waitForWrites(*h.library);
    EXPECT_EQ(readCache(h, music).size(), 2u);
    EXPECT_TRUE(exists(waves + shortHash("sub/b.wav") + ".bin"));

    mounted.reset();
    mounted.emplace(mount());
    ASSERT_TRUE(mounted->made());
    EXPECT_TRUE(h.library->folderReachable());
    done = h.rescanAndWait();
    EXPECT_FALSE(done.folderMissing);
    EXPECT_EQ(rels(h.songsByRel()), (std::set<std::string>{"a.wav", "sub/b.wav"}));
    EXPECT_TRUE(h.removals.empty());
  }
}

TEST(ScanTest, FolderMissingAtTheStartEndsTheScanAtOnce) {
  TempDir dir;
  LibraryHarness h(analyzedAtOnce);
  ScanProgress done = h.openAndWait(dir / "nothing-here");
  EXPECT_TRUE(done.folderMissing);
  EXPECT_EQ(done.found, 0);
  EXPECT_FALSE(h.library->folderReachable());
}

}  // namespace
}  // namespace quorvel::library

namespace quorvel::library {
namespace {

// Root reads everything, so permission cases run in a child process that has become nobody.
// Returns true when the caller is that child or is not root (and so should run the checks itself).
bool runAsNobody(const std::string& testName, std::string& sharedDir) {
  if (const char* shared = std::getenv("QUORVEL_TEST_AS_NOBODY")) {
    sharedDir = shared;
    return true;
  }
  if (geteuid() != 0) return true;
  passwd* nobody = getpwnam("nobody");
  if (!nobody) {
    ADD_FAILURE() << "no user nobody to drop to";
    return false;
  }
  static testing::TempDir* shared = nullptr;
  shared = new testing::TempDir;  // removed by the parent after the child ends
  chmod(shared->path().c_str(), 0777);
  std::string filter = "--gtest_filter=" + testName;
  std::string envShared = "QUORVEL_TEST_AS_NOBODY=" + shared->path();
  std::string envTmp = "TMPDIR=" + shared->path();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.push_back(*e);
  }
  env.push_back(envShared.data());
  env.push_back(envTmp.data());
  env.push_back(nullptr);
  char exe[] = "/proc/self/exe";
  char* args[] = {exe, filter.data(), nullptr};
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(126);
    execve(exe, args, env.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the check as nobody failed (status " << status << ")";
  delete shared;
  return false;
}

TEST(PermissionTest, UnreadableFoldersAreSkippedAndCountedAndKeepTheirSongs) {
  std::string sharedDir;
  if (!runAsNobody("PermissionTest.UnreadableFoldersAreSkippedAndCountedAndKeepTheirSongs", sharedDir)) return;
  std::optional<testing::TempDir> own;
  if (sharedDir.empty()) sharedDir = own.emplace().path();
  const std::string music = sharedDir + "/music";
  writeAudio(music + "/a.wav");
  writeAudio(music + "/locked/b.wav");
  writeAudio(music + "/open/c.wav");
  writeAudio(music + "/secret.wav");
  ASSERT_EQ(chmod((music + "/secret.wav").c_str(), 0), 0);

  LibraryHarness h(analyzedAtOnce);
  ScanProgress first = h.openAndWait(music);
  EXPECT_EQ(first.found, 4);
  auto songs = h.songsByRel();
  EXPECT_EQ(songs["secret.wav"].title, "secret");  // unreadable file: a song named from its file name
  EXPECT_EQ(songs["secret.wav"].hz, 0);

  ASSERT_EQ(chmod((music + "/locked").c_str(), 0), 0);
  ScanProgress second = h.rescanAndWait();
  chmod((music + "/locked").c_str(), 0755);
  EXPECT_EQ(second.skipped, 1);
  EXPECT_EQ(second.skippedPaths, std::vector<std::string>{"locked"});
  EXPECT_EQ(second.found, 4);
  EXPECT_FALSE(second.folderMissing);
  EXPECT_TRUE(h.removals.empty());
}

}  // namespace
}  // namespace quorvel::library

namespace quorvel::library {
namespace {

TEST(ScanTest, TheTablesAScanReadsOutliveTheProcessExit) {
  std::string output;
  EXPECT_EQ(testing::runCommand(QUORVEL_EXIT_READER, &output), 0) << output;
}

}  // namespace
}  // namespace quorvel::library
