/*
 * Tests how a library hands out analysis jobs, what it does with their results, and how many
 * analyses it runs at once. The scheduling tests put a library straight into its analysing state
 * through LibraryTesting, then play the worker themselves: nextJob takes a job and marks its song
 * busy, and commit delivers an outcome and frees the slot. No audio is decoded there, so the order
 * of calls alone decides what comes next. The later tests run real scans through LibraryHarness,
 * with analysis functions that wait on atomics to hold workers at a known point, and the last one
 * uses the real analyzer on generated files.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "library/library_testing.h"
#include "support/audio_fixtures.h"
#include "support/concurrency_gauge.h"

namespace quorvel::library {
namespace {

using analysis::AnalysisCancelled;
using analysis::AnalysisDone;
using analysis::AnalysisFailed;
using analysis::AnalysisResult;
using testing::TempDir;

// Makes a song without a file behind it; its id is the hash of rel, so the same rel gives the same
// song again. The length is set afterwards because the empty tags bring none. The default size is
// far below the 62,914,560 bytes at which size begins to matter, so such a song is long only by
// its length.
Song songNamed(const std::string& rel, double length, std::int64_t size = 1'000'000) {
  Song song = Library::makeSong(Candidate{.id = shortHash(rel), .rel = rel, .size = size, .mtime = 1}, Tags{});
  song.length = length;
  return song;
}

// Keeps the order of the songs, which becomes the order of the queue in setState.
std::vector<std::string> idsOf(const std::vector<Song>& songs) {
  std::vector<std::string> ids;
  for (const auto& song : songs) ids.push_back(song.id);
  return ids;
}

// Takes the next job and keeps only its id, or gives "" when no job can run now. The job itself is
// lost, so its song stays busy for the rest of the test; where a slot must be freed later, call
// nextJob and keep the job for commit.
std::string takeId(Library& library) {
  auto job = LibraryTesting::nextJob(library);
  return job ? job->id : "";
}

TEST(SchedulingTest, LongSongsAreLimitedAndDeferredOnesGoFirstWhenASlotFrees) {
  TempDir support;
  auto library = Library::create(support.path());
  std::vector<Song> songs = {songNamed("l1.wav", 1500), songNamed("l2.wav", 1500), songNamed("l3.wav", 1500),
                             songNamed("s1.wav", 100), songNamed("s2.wav", 100), songNamed("s3.wav", 100)};
  LibraryTesting::setState(*library, "/music", "analyzing", songs, idsOf(songs), 2);  // long-job limit 1

  // Kept whole, since committing it is what gives the long slot back further down.
  auto first = LibraryTesting::nextJob(*library);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, songs[0].id);
  EXPECT_TRUE(first->isLong);
  EXPECT_EQ(first->url, "/music/l1.wav");
  EXPECT_EQ(takeId(*library), songs[3].id);  // l2 and l3 deferred
  // A failure frees the slot just as a result would. The short song s1 is still running, so only
  // the long limit changes here.
  LibraryTesting::commit(*library, *first, AnalysisFailed{});
  EXPECT_EQ(takeId(*library), songs[1].id);  // the deferred long song before further short ones
  EXPECT_EQ(takeId(*library), songs[4].id);
  EXPECT_EQ(takeId(*library), songs[5].id);
  // Empty although l3 is still queued: l2 took the only long slot above and is never committed.
  EXPECT_EQ(takeId(*library), "");  // l3 waits for the long slot
}

// Both limits are exclusive: 1200 s is not long and 1201 s is, 62,914,560 bytes (60 * 1024 * 1024)
// is not and one more is. Size counts only when the length is 0, that is unknown, so 500 MB
// lasting 100 s is not long.
TEST(SchedulingTest, LongMeansOverTwentyMinutesOrOverSixtyMebibytesWithoutALength) {
  TempDir support;
  auto library = Library::create(support.path());
  struct Case {
    double length;
    std::int64_t size;
    bool isLong;
  };
  const Case cases[] = {{1200, 1, false}, {1201, 1, true}, {0, 62'914'560, false}, {0, 62'914'561, true},
                        {100, 500'000'000, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(LibraryTesting::isLong(*library, songNamed("x.wav", c.length, c.size)), c.isLong)
        << c.length << " s, " << c.size << " bytes";
  }
}

TEST(SchedulingTest, PriorityDropsWhatCannotRunNow) {
  TempDir support;
  auto library = Library::create(support.path());
  Song done = songNamed("done.wav", 100);
  done.analyzed = true;
  std::vector<Song> songs = {songNamed("long1.wav", 1500), songNamed("busy.wav", 100), songNamed("long2.wav", 1500),
                             songNamed("wanted.wav", 100), songNamed("later.wav", 100), done};
  // The analysed song is known to the library but left out of the queue, so the priority list can
  // name a song that needs no work.
  LibraryTesting::setState(*library, "/music", "analyzing", songs, idsOf({songs[0], songs[1], songs[2], songs[3], songs[4]}),
                           3);  // long-job limit 1
  auto long1 = LibraryTesting::nextJob(*library);
  ASSERT_TRUE(long1);
  EXPECT_EQ(takeId(*library), songs[1].id);

  // Had this list survived, later.wav would be due ahead of its turn; below it comes only after
  // wanted.wav.
  library->prioritize({songs[4].id});  // replaced by the next list before any worker asks
  library->prioritize({shortHash("not-there.wav"), done.id, songs[1].id, songs[2].id, songs[3].id});
  EXPECT_EQ(takeId(*library), songs[3].id);  // missing, analysed, busy and over-limit ids are dropped
  EXPECT_EQ(takeId(*library), songs[4].id);  // long2 deferred in its walk-order turn
  // Frees the long slot. Long2 was dropped from the priority list but not from the queue, so it is
  // still handed out, once.
  LibraryTesting::commit(*library, *long1, AnalysisFailed{});
  EXPECT_EQ(takeId(*library), songs[2].id);
  EXPECT_EQ(takeId(*library), "");
}

// Each case commits one outcome to a song of 200 s and checks what remains. A tempo from a tag
// outlives every outcome, while a detected one is replaced, or cleared when the analysis finds
// none or fails. A failure still marks the song analysed, but a cancellation or a changed file
// leaves it waiting.
TEST(SchedulingTest, CommitKeepsTagTempoAndDropsStaleResults) {
  AnalysisResult result;
  result.wave.assign(1200, 1);
  result.loud = -9;
  result.noise = 0.5;
  result.beat = 0.25;
  result.bpm = 120;
  // A measured length of 0 counts as none, so the known 200 s stay; the copy below measures 180 s,
  // which replaces them.
  result.length = 0;
  AnalysisResult noTempo = result;
  noTempo.bpm.reset();
  noTempo.length = 180;

  struct Case {
    const char* name;
    std::optional<double> bpm;
    bool bpmDetected;
    analysis::AnalysisOutcome outcome;
    bool fileChanged;
    std::optional<double> expectBpm;
    bool expectDetected;
    double expectLength;
    bool expectAnalyzed;
  };
  const Case cases[] = {
      {"tag tempo stays", 100.0, false, AnalysisDone{result}, false, 100.0, false, 200, true},
      {"no tempo takes the analysis", std::nullopt, false, AnalysisDone{result}, false, 120.0, true, 200, true},
      {"detected tempo follows the new analysis", 110.0, true, AnalysisDone{noTempo}, false, std::nullopt, false, 180,
       true},
      {"failed clears a detected tempo", 110.0, true, AnalysisFailed{}, false, std::nullopt, false, 200, true},
      {"failed keeps a tag tempo", 90.0, false, AnalysisFailed{}, false, 90.0, false, 200, true},
      {"changed file drops the result", std::nullopt, false, AnalysisDone{result}, true, std::nullopt, false, 200,
       false},
      {"cancelled changes nothing", std::nullopt, false, AnalysisCancelled{}, false, std::nullopt, false, 200, false},
  };
  for (const auto& c : cases) {
    TempDir support;
    auto library = Library::create(support.path());
    Song song = songNamed("a.wav", 200);
    song.bpm = c.bpm;
    song.bpmDetected = c.bpmDetected;
    LibraryTesting::setState(*library, "/music", "analyzing", {song}, {song.id}, 2);
    auto job = LibraryTesting::nextJob(*library);
    ASSERT_TRUE(job) << c.name;
    // Stands for a file rewritten while its analysis ran: same rel and so same id, but a size one
    // byte larger than the job was taken for. The result then describes the old content and must
    // not land.
    if (c.fileChanged) {
      Song changed = song;
      changed.size += 1;
      LibraryTesting::putSong(*library, changed);
    }
    LibraryTesting::commit(*library, *job, c.outcome);
    Song after = *library->song(song.id);
    EXPECT_EQ(after.analyzed, c.expectAnalyzed) << c.name;
    EXPECT_EQ(after.bpm, c.expectBpm) << c.name;
    EXPECT_EQ(after.bpmDetected, c.expectDetected) << c.name;
    EXPECT_EQ(after.length, c.expectLength) << c.name;
    // Loudness is expected only from a result that was accepted; the changed-file case also
    // carries AnalysisDone, hence the first condition.
    const bool measured = c.expectAnalyzed && std::holds_alternative<AnalysisDone>(c.outcome);
    EXPECT_EQ(after.loud.has_value(), measured) << c.name;
  }
}

// A damaged file can decode into hours of noise for a song its container says lasts seconds.
TEST(SchedulingTest, MeasuredLengthFarBeyondTheKnownOneKeepsTheKnownOne) {
  // A shorter measure is taken as it is. For 200 s known, 405 s is still accepted and 405.5 s is
  // not; with no known length (0) there is nothing to compare with, so even 6710 s is taken.
  struct Case {
    double known;
    double measured;
    double expected;
  } cases[] = {{200, 150, 150}, {200, 405, 405}, {200, 405.5, 200}, {2, 6710, 2}, {0, 6710, 6710}};
  for (const auto& c : cases) {
    TempDir support;
    auto library = Library::create(support.path());
    Song song = songNamed("a.wav", c.known);
    LibraryTesting::setState(*library, "/music", "analyzing", {song}, {song.id}, 2);
    auto job = LibraryTesting::nextJob(*library);
    ASSERT_TRUE(job);
    AnalysisResult result;
    result.wave.assign(1200, 1);
    result.loud = -9;
    result.length = c.measured;
    LibraryTesting::commit(*library, *job, AnalysisDone{result});
    Song after = *library->song(song.id);
    EXPECT_EQ(after.length, c.expected) << c.known << " s known, " << c.measured << " s measured";
    EXPECT_EQ(after.loud, -9) << "the measures are kept all the same";
  }
}

// Waits (without the main loop) until the condition holds; analyses run on their own threads.
bool waitFor(const std::function<bool()>& condition, double seconds = 30) {
  // A steady clock, so a change of the system time cannot shorten or stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    // Checked after the condition, so one that came true during the last sleep still counts.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(AnalysisTest, RescanDuringAnalysisCancelsAndAnalysesAgain) {
  TempDir dir;
  const std::string music = dir / "music";
  for (const char* name : {"a", "b", "c"}) writeAudio(music + "/" + name + ".wav");
  // These are declared before the harness and so destroyed after it, because its analyses use them
  // by reference from other threads.
  std::atomic<int> calls{0};
  std::atomic<int> cancelled{0};
  std::atomic<bool> hold{true};
  LibraryHarness h([&](const std::string& path, const std::function<bool()>& isCancelled) -> analysis::AnalysisOutcome {
    ++calls;
    if (hold) {
      // The first generation's analyses run until the rescan cancels them.
      waitFor(isCancelled);
      ++cancelled;
      return AnalysisCancelled{};
    }
    return analyzedAtOnce(path, isCancelled);
  });
  // How many analyses can run at once: two fewer than the processors, but at least 2 and at most
  // the three songs. 4 processors give 2, 8 give 3. It has to match the library's own worker
  // count, or the wait below times out.
  const int running = std::min(3, std::max(2, platform::activeProcessorCount() - 2));
  h.library->open(music);
  ASSERT_TRUE(waitFor([&] { return calls == running; }));
  EXPECT_EQ(h.library->progress().phase, "analyzing");
  // Lowered before the rescan; otherwise the new analyses would wait for a cancellation too.
  hold = false;
  ScanProgress done = h.rescanAndWait();
  // The held analyses see the cancellation on their own threads, which a busy machine may run late.
  EXPECT_TRUE(waitFor([&] { return cancelled == running; })) << cancelled << " of " << running << " cancelled";
  // The cancelled calls plus one for each song in the new scan: with 2 workers, 2 + 3 = 5.
  EXPECT_EQ(calls, running + 3);
  EXPECT_EQ(done.analyzed, 3);
  for (const auto& [rel, song] : h.songsByRel()) EXPECT_TRUE(song.loud.has_value()) << rel;
}

TEST(AnalysisTest, FolderLostDuringAnalysisEndsTheScanWithTheFolderMissing) {
  TempDir dir;
  const std::string music = dir / "music";
  for (const char* name : {"a", "b", "c", "d", "e"}) writeAudio(music + "/" + name + ".wav");
  std::atomic<int> started{0};
  std::atomic<bool> moved{false};
  LibraryHarness h([&](const std::string& path, const std::function<bool()>&) -> analysis::AnalysisOutcome {
    ++started;
    waitFor([&] { return moved.load(); });
    if (access(path.c_str(), F_OK) != 0) return AnalysisCancelled{};  // the file went away meanwhile
    return AnalysisFailed{};
  });
  // Bounded by the five songs here; 4 processors give 2 running, which leaves three songs that
  // must not be started.
  const int running = std::min(5, std::max(2, platform::activeProcessorCount() - 2));
  h.library->open(music);
  ASSERT_TRUE(waitFor([&] { return started == running; }));
  // The folder must be gone before the workers are let go. A worker that still found its file
  // would report a failure, and that counts as analysed.
  ASSERT_EQ(std::rename(music.c_str(), (dir / "unplugged").c_str()), 0);
  moved = true;
  ScanProgress done = h.waitDone();
  EXPECT_TRUE(done.folderMissing);
  // Cancelled songs stay unanalysed, while the five found by the walk are still counted.
  EXPECT_EQ(done.analyzed, 0);
  EXPECT_EQ(done.found, 5);
  EXPECT_EQ(started, running);  // each worker stopped after its current job
}

// A one-song scan leaves the pool with one idle thread; the next, bigger scan must still analyse on
// every worker at once.
TEST(AnalysisTest, AfterAOneSongScanTheNextScanUsesEveryWorker) {
  TempDir dir;
  writeAudio(dir / "one/a.wav");
  // The big folder gets two songs more than there are workers, so there is work for each of them
  // at the same time.
  const int workers = std::max(2, platform::activeProcessorCount() - 2);
  for (int i = 0; i < workers + 2; ++i) writeAudio(dir / ("many/" + std::to_string(i) + ".wav"));
  testing::ConcurrencyGauge gauge(workers);
  std::atomic<bool> warmedUp{false};
  LibraryHarness h([&](const std::string& path, const std::function<bool()>& isCancelled) {
    // The one-song scan stays out of the gauge, which is meant to measure the second scan alone.
    if (warmedUp) gauge.enterAndWait();
    return analyzedAtOnce(path, isCancelled);
  });
  EXPECT_EQ(h.openAndWait(dir / "one").analyzed, 1);
  warmedUp = true;
  EXPECT_EQ(h.openAndWait(dir / "many").analyzed, workers + 2);
  // A lower peak would mean that some workers were never started, a higher one that too many were.
  EXPECT_EQ(gauge.peak(), workers);
}

}  // namespace
}  // namespace quorvel::library

namespace quorvel::library {
namespace {

// The real analyzer end to end: measures land in the song, the waveform in its file, a tag tempo stays.
TEST(AnalysisTest, RealAnalysisCommitsMeasuresAndWaveforms) {
  testing::TempDir dir;
  const std::string music = dir / "music";
  testing::makeDirs(music);
  // Clicks at 120 beats per minute over a low tone, so every measure has something to find.
  ASSERT_TRUE(testing::makeWithFfmpeg(
      music + "/beat.wav",
      "-f lavfi -i \"aevalsrc='0.2*sin(2*PI*110*t)+0.8*exp(-60*mod(t,0.5))*sin(2*PI*2000*t)':s=44100:d=20\" "
      "-c:a pcm_s16le"));
  // The same sound as the WAV, but tagged 99: a commit that overwrote the tag's tempo would show
  // about 120 instead.
  ASSERT_TRUE(testing::makeWithFfmpeg(
      music + "/tagged.mp3",
      "-f lavfi -i \"aevalsrc='0.2*sin(2*PI*110*t)+0.8*exp(-60*mod(t,0.5))*sin(2*PI*2000*t)':s=44100:d=20\" "
      "-b:a 192k -metadata TBPM=99"));
  LibraryHarness h;
  ScanProgress done = h.openAndWait(music);
  EXPECT_EQ(done.analyzed, 2);
  auto songs = h.songsByRel();
  for (const auto& rel : {"beat.wav", "tagged.mp3"}) {
    const Song& song = songs[rel];
    EXPECT_TRUE(song.analyzed) << rel;
    EXPECT_TRUE(song.loud.has_value()) << rel;
    EXPECT_TRUE(song.noise.has_value()) << rel;
    EXPECT_TRUE(song.beat.has_value()) << rel;
    EXPECT_NEAR(song.length, 20, 0.5) << rel;
    auto wave = h.library->wave(song.id);
    ASSERT_TRUE(wave.has_value()) << rel;
    // The waveform has 1200 values here as in the made-up results above, whose songs have other
    // lengths.
    EXPECT_EQ(wave->size(), 1200u) << rel;
  }
  EXPECT_EQ(songs["tagged.mp3"].bpm, 99.0);
  EXPECT_FALSE(songs["tagged.mp3"].bpmDetected);
  EXPECT_TRUE(songs["beat.wav"].bpmDetected);
  // The fallback of 0 makes a missing tempo fail the check instead of reading an empty optional.
  EXPECT_NEAR(songs["beat.wav"].bpm.value_or(0), 120, 0.5);
  auto cache = readCache(h, music);
  // Stops the test here if the cache is short, since the next line reads its first entry.
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache[0]["loud"].is_null());
}

}  // namespace
}  // namespace quorvel::library
