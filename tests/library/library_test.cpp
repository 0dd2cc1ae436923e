/*
 * Exercises a Library through its public calls and the LibraryTesting hooks, and checks what it
 * reports, keeps in its cache and hands out in snapshots. Most tests write audio files into a
 * TempDir, open that folder through a LibraryHarness given an analysis function, and wait for the
 * scan to finish; the harness records events, reports, batches and removals for the checks.
 * Deliveries arrive through the main loop, so a test has to run it before it can see them. Others
 * skip the scan and set songs or state directly, and the pacing tests also replace the library's
 * clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "library/library_testing.h"
#include "platform/clock.h"
#include "platform/will_terminate.h"

namespace quorvel::library {
namespace {

using testing::exists;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// The condition is never met, so the main loop runs for the whole time given. Used where nothing
// should arrive, since an empty event list proves little until the loop has had a chance to
// deliver.
void pump(double seconds) {
  platform::runMainLoopUntil([] { return false; }, seconds);
}

TEST(LibraryTest, RescanBeforeAnyOpenDoesNothing) {
  LibraryHarness h(analyzedAtOnce);
  h.library->rescan();
  pump(0.05);
  EXPECT_TRUE(h.events.empty());
  EXPECT_EQ(h.library->progress().phase, "idle");
  EXPECT_FALSE(h.library->folderReachable());
  EXPECT_FALSE(h.library->url(shortHash("a.wav")).has_value());
}

TEST(LibraryTest, OpeningTheSameFolderAgainKeepsItsSongsAndDeliversThemAll) {
  TempDir dir;
  const std::string music = dir / "music";
  writeAudio(music + "/a.wav");
  writeAudio(music + "/sub/b.wav");
  LibraryHarness h(analyzedAtOnce);
  h.openAndWait(music);
  auto before = h.library->snapshot();
  // This spells the open folder another way: sub/.. cancels out and the final dot adds nothing. It
  // must count as the same folder, and the url below must come out without the detour.
  ScanProgress again = h.openAndWait(music + "/sub/../.");
  EXPECT_EQ(again.found, 2);
  EXPECT_EQ(h.delivered().size(), 2u);
  EXPECT_EQ(h.library->url(shortHash("sub/b.wav")), music + "/sub/b.wav");
  // Compares the songs themselves, not the list pointers, so the second opening may build a new
  // list as long as its contents are equal.
  EXPECT_EQ(*h.library->snapshot().songs, *before.songs);
}

TEST(LibraryTest, OpeningAnotherFolderSavesThePreviousOnesChanges) {
  TempDir dir;
  const std::string first = dir / "first";
  const std::string second = dir / "second";
  writeAudio(first + "/a.wav");
  writeAudio(second + "/b.wav");
  LibraryHarness h(analyzedAtOnce);
  h.openAndWait(first);
  Song extra = songForFile(first, "a.wav");
  extra.title = "Renamed Meanwhile";
  // The new title exists only in memory, not in the audio file, so finding it in the first
  // folder's cache later shows that switching folders saved it.
  LibraryTesting::putSong(*h.library, extra);
  h.openAndWait(second);
  EXPECT_EQ(h.songsByRel().size(), 1u);
  EXPECT_TRUE(h.songsByRel().count("b.wav"));
  // Polled because the first folder's save need not have landed when the second folder's scan is
  // done.
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return readCache(h, first).dump().find("Renamed Meanwhile") != std::string::npos; }, 10));
}

// The analysed count is kept as songs change rather than counted for each report: it must agree
// with the songs themselves after every kind of change.
TEST(LibraryTest, ProgressCountsTheAnalysedSongsThroughEveryChange) {
  TempDir dir;
  const std::string music = dir / "music", other = dir / "other";
  for (const char* rel : {"a.wav", "b.wav", "c.wav", "d.wav"}) writeAudio(music + "/" + rel);
  writeAudio(other + "/e.wav");
  // Declared before the harness so that it outlives it, because the analysis function holds a
  // reference to it. It is atomic because analysis threads read it while the test changes it.
  std::atomic<bool> holdAnalysis = true;
  LibraryHarness h([&](const std::string& path, const std::function<bool()>& cancelled) {
    while (holdAnalysis && !cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Reached once the hold is lifted or the job is cancelled; checking both keeps a cancelled job
    // from waiting for a release that may never come.
    return analyzedAtOnce(path, cancelled);
  });
  // Cached: a analysed with its waveform, b analysed without one, c analysed but without a
  // loudness (a failed analysis), d not analysed; and a song whose file is gone.
  std::vector<Song> cached;
  for (const char* rel : {"a.wav", "b.wav", "c.wav", "d.wav"}) cached.push_back(songForFile(music, rel));
  for (int i = 0; i < 3; ++i) cached[static_cast<std::size_t>(i)].analyzed = true;
  cached[0].loud = cached[1].loud = -10;
  Song gone = songForFile(music, "gone.wav");
  gone.analyzed = true;
  gone.loud = -10;
  cached.push_back(gone);
  nlohmann::json array = nlohmann::json::array();
  for (const auto& song : cached) array.push_back(song.encode());
  writeCache(h, music, array);
  // Both a and the missing song get a full 1,200-byte waveform. The missing song therefore drops
  // out of the count because its file is gone, not because its waveform is.
  writeFile(platform::joinPath(h.cacheDir(music), "waves/" + cached[0].id + ".bin"), std::string(1'200, '\x07'));
  writeFile(platform::joinPath(h.cacheDir(music), "waves/" + gone.id + ".bin"), std::string(1'200, '\x07'));

  // Recounts from the snapshot, independently of the kept count, so the two can be compared.
  const auto analysedNow = [&] {
    std::int64_t count = 0;
    for (const auto& song : *h.library->snapshot().songs) count += song.analyzed ? 1 : 0;
    return count;
  };
  h.library->open(music);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return h.library->progress().phase == "analyzing"; }, 30));
  EXPECT_EQ(analysedNow(), 1);  // the gone song left, b and c wait for their analysis
  EXPECT_EQ(h.library->progress().analyzed, analysedNow());
  holdAnalysis = false;
  // The one song already counted plus b, c and d, analysed now that the hold is lifted: 1 + 3 = 4.
  EXPECT_EQ(h.waitDone().analyzed, 4);
  std::filesystem::remove(music + "/a.wav");  // as a move to the Trash does
  // The file is already gone, so the rescan further down cannot find this song again. The count
  // must fall at once, from 4 to 3.
  h.library->remove({cached[0].id});
  EXPECT_EQ(h.library->progress().analyzed, 3);
  std::filesystem::remove(music + "/b.wav");
  // Here the walk itself discovers the loss, the other way a song leaves: 3 - 1 = 2. Opening the
  // other folder then starts over with its single song, so nothing may carry across.
  EXPECT_EQ(h.rescanAndWait().analyzed, 2);
  EXPECT_EQ(h.openAndWait(other).analyzed, 1);
  EXPECT_EQ(h.library->progress().analyzed, analysedNow());
}

TEST(LibraryTest, SnapshotVersionChangesWithTheSongsOnly) {
  TempDir dir;
  const std::string music = dir / "music";
  // Written before a.wav, yet a.wav must be first in the snapshot: the list is ordered by path,
  // not by when files were made.
  writeAudio(music + "/b.wav");
  writeAudio(music + "/a.wav");
  LibraryHarness h(analyzedAtOnce);
  h.openAndWait(music);
  auto one = h.library->snapshot();
  auto two = h.library->snapshot();
  EXPECT_EQ(one.version, two.version);
  EXPECT_EQ(one.songs, two.songs);  // the same list, not a copy
  ASSERT_EQ(one.songs->size(), 2u);
  EXPECT_EQ((*one.songs)[0].rel, "a.wav");
  Song changed = (*one.songs)[0];
  changed.title = "Changed";
  LibraryTesting::putSong(*h.library, changed);
  EXPECT_NE(h.library->snapshot().version, one.version);
}

// The extent tells a walk that found something from one that did not: a song added, or one
// rewritten in place at the same size, changes it; analysing the songs does not.
TEST(LibraryTest, TheExtentChangesWithTheFilesOnlyAndAWalkKnowsItsLength) {
  TempDir dir;
  const std::string music = dir / "music";
  writeAudio(music + "/a.wav");
  LibraryHarness h(analyzedAtOnce);
  EXPECT_EQ(h.library->lastWalkSeconds(), 0);
  h.openAndWait(music);
  const SongsExtent one = h.library->extent();
  EXPECT_EQ(one.songs, 1u);
  EXPECT_EQ(one.bytes, h.songsByRel().at("a.wav").size);
  EXPECT_EQ(one.newest, h.songsByRel().at("a.wav").mtime);
  EXPECT_GT(h.library->lastWalkSeconds(), 0);

  h.rescanAndWait();
  EXPECT_EQ(h.library->extent(), one);
  // Only the modification time moves, so the byte total stays equal and the newest time alone has
  // to give the rewrite away.
  shiftModificationTime(music + "/a.wav", 10);
  h.rescanAndWait();
  const SongsExtent rewritten = h.library->extent();
  EXPECT_EQ(rewritten.bytes, one.bytes);
  EXPECT_GT(rewritten.newest, one.newest);
  writeAudio(music + "/b.wav");
  h.rescanAndWait();
  EXPECT_EQ(h.library->extent().songs, 2u);
}

// Snapshots share the library's songs: a change must reach the next snapshot and leave the ones
// already handed out as they were.
TEST(LibraryTest, ASnapshotKeepsItsSongsWhileTheLibraryChangesThem) {
  const auto songNamed = [](const std::string& rel) {
    return Library::makeSong(Candidate{.id = shortHash(rel), .rel = rel, .size = 200'000, .mtime = 1}, Tags{});
  };
  const Song a = songNamed("a.wav"), b = songNamed("b.wav");
  analysis::AnalysisResult result;
  result.loud = -9.5;
  // Each change runs against a library of its own, set up afresh in the loop, so no case sees the
  // effects of another.
  const std::vector<std::pair<std::string, std::function<void(Library&)>>> changes = {
      {"an analysis committed",
       [&](Library& library) {
         auto job = LibraryTesting::nextJob(library);
         ASSERT_TRUE(job);
         LibraryTesting::commit(library, *job, analysis::AnalysisDone{result});
       }},
      {"a song replaced",
       [&](Library& library) {
         Song renamed = a;
         renamed.title = "Renamed";
         LibraryTesting::putSong(library, renamed);
       }},
      {"a song removed", [&](Library& library) { library.remove({a.id}); }},
  };
  for (const auto& [name, change] : changes) {
    TempDir support;
    auto library = Library::create(support.path());
    // Sets the state directly, with no folder walked. The songs go in as b, a, while the snapshot
    // has to begin with a.
    LibraryTesting::setState(*library, "/music", "analyzing", {b, a}, {a.id}, 2);
    const auto before = library->snapshot();
    // A separate copy, sharing nothing with the library. Had the library edited a shared song in
    // place, the earlier snapshot would change too, and only this copy would reveal it.
    const std::vector<Song> held = before.songs->copies();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].rel, "a.wav") << name;

    change(*library);
    const auto after = library->snapshot();
    EXPECT_NE(after.version, before.version) << name;
    EXPECT_NE(after.songs->copies(), held) << name;
    EXPECT_EQ(before.songs->copies(), held) << name;
    EXPECT_EQ(after.songs, library->snapshot().songs) << name;  // cached again until the next change
  }
}

TEST(LibraryTest, RemoveDropsKnownSongsSavesAndReports) {
  TempDir dir;
  const std::string music = dir / "music";
  writeAudio(music + "/a.wav");
  writeAudio(music + "/b.wav");
  LibraryHarness h(analyzedAtOnce);
  h.openAndWait(music);
  const std::string a = shortHash("a.wav");
  const std::string waveA = h.cacheDir(music) + "/waves/" + a + ".bin";
  ASSERT_TRUE(exists(waveA));

  // Forgets the events of the opening, so the checks below see only what the removals cause.
  h.clear();
  // An id the library does not hold must cause no event, not even a progress report.
  h.library->remove({shortHash("unknown.wav")});
  pump(0.05);
  EXPECT_TRUE(h.events.empty());

  // With a known and an unknown id together, the removal goes ahead and names only the known one.
  h.library->remove({shortHash("unknown.wav"), a});
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return h.events.size() >= 2; }, 10));
  EXPECT_EQ(h.events, (std::vector<std::string>{"removed", "progress:done"}));
  EXPECT_EQ(h.removals[0], std::vector<std::string>{a});
  EXPECT_EQ(h.reports[0].found, 1);
  // The wave file may disappear after the events have arrived, hence the wait. The cache is then
  // read once without waiting, so the test relies on it being written by that time.
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !exists(waveA); }, 10));
  auto cache = readCache(h, music);
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache[0]["rel"], "b.wav");
  EXPECT_FALSE(h.library->song(a).has_value());
}

TEST(LibraryTest, WaveNeedsAHexIdAndExactlyTwelveHundredBytes) {
  TempDir dir;
  const std::string music = dir / "music";
  writeAudio(music + "/a.wav");
  LibraryHarness h(analyzedAtOnce);
  EXPECT_FALSE(h.library->wave("0123456789abcdef").has_value());  // no folder yet
  h.openAndWait(music);
  const std::string waves = h.cacheDir(music) + "/waves/";
  writeFile(waves + "0123456789ABCDEF.bin", std::string(1200, 'x'));
  writeFile(waves + "0123456789abcdef.bin", std::string(1201, 'x'));
  // In order: one digit short, one too many, a letter that is not hex, a path leading out of the
  // folder, and a well-formed id whose file is one byte too long. The path is exactly 16
  // characters, so a length check alone would let it through.
  for (const std::string id : {"0123456789abcde", "0123456789abcdef0", "0123456789abcdeg", "../../library.js",
                               "0123456789abcdef"}) {
    EXPECT_FALSE(h.library->wave(id).has_value()) << id;
  }
  EXPECT_EQ(h.library->wave("0123456789ABCDEF")->size(), 1200u);
  EXPECT_EQ(h.library->wave(shortHash("a.wav"))->size(), 1200u);
}

TEST(LibraryTest, WillTerminateSavesUnsavedChanges) {
  TempDir dir;
  const std::string music = dir / "music";
  writeAudio(music + "/a.wav");
  LibraryHarness h(analyzedAtOnce);
  h.openAndWait(music);
  Song changed = songForFile(music, "a.wav");
  changed.title = "Saved On Quit";
  // Changes the song in memory only, so the title can reach the cache only through a save.
  LibraryTesting::putSong(*h.library, changed);
  platform::fireWillTerminate();  // waits for the write
  EXPECT_EQ(readCache(h, music)[0]["title"], "Saved On Quit");
}

TEST(LibraryTest, LibraryGoesAwayWhileItsScanRuns) {
  TempDir dir;
  const std::string music = dir / "music";
  // A hundred files give the scan enough work to be still under way when the test lets go of the
  // library.
  for (int i = 0; i < 100; ++i) writeBytes(music + "/" + std::to_string(i) + ".mp3", 102'400);
  LibraryHarness h(analyzedAtOnce);
  h.library->open(music);
  // Watches the library without owning it, so it expires only when the last real owner lets go.
  std::weak_ptr<Library> weak = h.library;
  h.library.reset();  // the scan keeps it alive until it ends; nothing may crash or hang
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return weak.expired(); }, 30));
}

// ---- delivery pacing, on a clock the test sets ----

struct ClockedLibrary {
  // Runs after both members are set up, so the harness exists and the clock already reads 100. The
  // clock function captures this object's address, so the object must not be copied or moved.
  ClockedLibrary() { LibraryTesting::setClock(*h.library, [this] { return now; }); }
  LibraryHarness h{analyzedAtOnce};
  // Stands still unless a test changes it; the library sees no time pass on its own.
  double now = 100;
};

// The id comes from rel alone, so two calls with the same rel and different titles give two states
// of one song.
Song named(const std::string& rel, const std::string& title) {
  Song song = Library::makeSong(Candidate{.id = shortHash(rel), .rel = rel, .size = 200'000, .mtime = 1}, Tags{});
  song.title = title;
  return song;
}

TEST(EmissionTest, SongDeliveriesAreHalfASecondApartAndCoalesced) {
  ClockedLibrary c;
  auto& lib = *c.h.library;
  LibraryTesting::queueSong(lib, named("1.wav", "one"));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return c.h.batches.size() == 1; }, 5));
  const double firstAt = platform::uptime();

  // The first delivery was at 100, so the next is due at 100.5, and a song queued at 100.1 waits
  // 0.4 s. The clock is the test's, but the wait passes in real time, which uptime() measures; the
  // 0.39 bound leaves a little slack.
  c.now = 100.1;
  LibraryTesting::queueSong(lib, named("2.wav", "two"));
  c.now = 100.2;
  LibraryTesting::queueSong(lib, named("3.wav", "three"));
  // Replaces the waiting entry for the same song instead of adding one, so three queued songs make
  // a batch of two.
  LibraryTesting::queueSong(lib, named("2.wav", "two again"));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return c.h.batches.size() == 2; }, 5));
  const double secondAt = platform::uptime();

  ASSERT_EQ(c.h.batches[0].size(), 1u);
  ASSERT_EQ(c.h.batches[1].size(), 2u);
  EXPECT_EQ(c.h.batches[1][0].title, "two again");  // first position, latest content
  EXPECT_EQ(c.h.batches[1][1].title, "three");
  EXPECT_GE(secondAt - firstAt, 0.39);  // 0.5 s after the first delivery, on the test's clock
}

TEST(EmissionTest, ProgressReportsAreAQuarterSecondApart) {
  ClockedLibrary c;
  auto& lib = *c.h.library;
  LibraryTesting::noteProgress(lib);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return c.h.reports.size() == 1; }, 5));
  const double firstAt = platform::uptime();
  // A quarter second after the report at 100 is 100.25, so 0.2 s remain, checked below as at least
  // 0.19. The two notes must merge into one report.
  c.now = 100.05;
  LibraryTesting::noteProgress(lib);
  LibraryTesting::noteProgress(lib);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return c.h.reports.size() == 2; }, 5));
  EXPECT_GE(platform::uptime() - firstAt, 0.19);
  // Longer than the quarter-second gap, so a separate report for the second note would have time
  // to appear.
  pump(0.3);
  EXPECT_EQ(c.h.reports.size(), 2u);
}

TEST(EmissionTest, SaveIntervalGrowsWithTheLibrary) {
  // The counts sit on both sides of each step: 1,999 still saves at 5 s and 2,000 at 15 s; 9,999
  // stays at 15 s and 10,000 moves to 30 s.
  const std::pair<std::size_t, double> cases[] = {{0, 5}, {1'999, 5}, {2'000, 15}, {9'999, 15}, {10'000, 30}};
  for (const auto& [count, seconds] : cases) EXPECT_EQ(LibraryTesting::saveInterval(count), seconds) << count;
}

TEST(EmissionTest, SupersededScanSendsNeitherItsLastSongsNorItsClosingReport) {
  TempDir dir;
  const std::string music = dir / "music";
  writeAudio(music + "/a.wav");
  LibraryHarness h(analyzedAtOnce);
  h.library->open(music);
  // Let the scan end without running the main loop, so its closing task is still waiting.
  for (int i = 0; i < 3000 && h.library->progress().phase != "done"; ++i) {
    // Sleeping leaves the main loop idle, while progress() can already show the scan as done. The
    // loop gives up after 3,000 rounds of 10 ms, about 30 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(h.library->progress().phase, "done");
  // Takes over while the first scan's closing task still waits, so that task must find itself
  // outdated once the main loop runs.
  h.library->rescan();
  h.waitDone();
  // Two scans finished but only the rescan may report it; a second entry would mean the outdated
  // closing task still spoke.
  EXPECT_EQ(std::count(h.events.begin(), h.events.end(), "progress:done"), 1);
  EXPECT_TRUE(h.batches.empty());  // the rescan found nothing new
}

}  // namespace
}  // namespace quorvel::library
