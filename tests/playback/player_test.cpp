#include "playback/player.h"

#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/log.h"
#include "support/audio_fixtures.h"
#include "support/test_files.h"

namespace quorvel::playback {
namespace {

using platform::runMainLoopUntil;
using testing::TempDir;

constexpr double kWait = 15;  // seconds a condition may take before the test gives up
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const char* kNoPermission = "Quorvel Doesn't Have Permission to Read This File.";
const char* kTooLong = "This Song Took Too Long to Load.";
const char* kDamaged = "This File May Be Damaged or in a Format Linux Can't Play.";
const char* kNoSound = "This File Has No Sound.";

std::string describe(const Player::PlayResult& result) {
  if (auto* failed = std::get_if<Player::Failed>(&result)) return "failed: " + failed->message;
  return std::holds_alternative<Player::Ok>(result) ? "ok" : "superseded";
}

// A mono sine as FLAC, made by ffmpeg.
std::string makeTone(const TempDir& dir, const std::string& name, double seconds) {
  std::string path = dir / name;
  EXPECT_TRUE(testing::makeWithFfmpeg(
      path, "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=" + testing::numberText(seconds) + " -ac 1"));
  return path;
}

// A WAV whose LIST chunk claims `size` bytes: too short a LIST makes GStreamer's parser send empty
// buffers forever, and FFmpeg refuses the file.
std::string makeWavWithListSize(const TempDir& dir, const std::string& name, std::uint32_t size) {
  const std::string path = dir / name;
  EXPECT_TRUE(testing::makeWithFfmpeg(path, "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=2 "
                                            "-metadata title=Tone -c:a pcm_s16le"));
  std::string data = testing::readFile(path);
  const std::size_t list = data.find("LIST");
  EXPECT_NE(list, std::string::npos);
  if (list == std::string::npos) return path;
  for (int i = 0; i < 4; ++i) data[list + 4 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  testing::writeFile(path, data);
  return path;
}

TEST(StartPointTest, LimitsTheFractionAndStaysOneSecondBeforeTheEnd) {
  struct Case {
    double duration, fraction, start;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c : {Case{200, 0.3, 60}, Case{200, 0.999, 199}, Case{200, 5, 199}, Case{200, 0.99, 198},
                        Case{200, 1, 199}, Case{200, -1, 0}, Case{200, kNaN, 0}, Case{200, inf, 0},
                        Case{0.5, 0.3, 0}, Case{0.5, 1, 0}, Case{0, 0.5, 0}, Case{-3, 0.5, 0}, Case{kNaN, 0.5, 0}}) {
    EXPECT_NEAR(startPoint(c.duration, c.fraction), c.start, 1e-9)
        << "duration " << c.duration << ", fraction " << c.fraction;
  }
}

class PlayerTest : public ::testing::Test {
 protected:
  struct TimeReport {
    std::string id;
    double position, duration;
    bool playing;
  };

  void SetUp() override { attach(player); }

  void attach(Player& p) {
    p.onTime = [this](const std::string& id, double position, double duration, bool playing) {
      reports.push_back({id, position, duration, playing});
    };
    p.onEnded = [this](const std::string& id) { ended.push_back(id); };
  }

  // Starts a request whose outcome lands in results[slot]; the report at hand when it completes
  // lands in reportAtCompletion[slot].
  std::size_t start(const std::string& id, const std::string& path, double at, double length = 0) {
    std::size_t slot = completions.size();
    completions.push_back(0);
    results.emplace_back(Player::Superseded{});
    reportAtCompletion.emplace_back();
    player.play(id, path, at, length, [this, slot](Player::PlayResult result) {
      ++completions[slot];
      results[slot] = std::move(result);
      if (!reports.empty()) reportAtCompletion[slot] = reports.back();
    });
    return slot;
  }

  bool waitForCompletion(std::size_t slot) {
    return runMainLoopUntil([&] { return completions[slot] > 0; }, kWait);
  }

  // Waits for a time report that matches, looking only at reports from now on.
  bool waitForReport(const std::function<bool(const TimeReport&)>& matches) {
    std::size_t from = reports.size();
    return runMainLoopUntil(
        [&] {
          for (; from < reports.size(); ++from) {
            if (matches(reports[from])) return true;
          }
          return false;
        },
        kWait);
  }

  // Lets the main loop run for a while to show that nothing further happens.
  static void runFor(double seconds) { runMainLoopUntil([] { return false; }, seconds); }

  // Plays a song on a player of its own until it has sent a few time reports: by then a player
  // that still sent its own, on the same ticks of the main loop, would have too.
  void letAnotherPlayerReport() {
    Player other;
    int otherReports = 0;
    other.onTime = [&](const std::string&, double, double, bool) { ++otherReports; };
    bool ready = false;
    other.play("other", makeTone(dir, "other.flac", 30), 0, 0, [&](Player::PlayResult) { ready = true; });
    EXPECT_TRUE(runMainLoopUntil([&] { return ready && otherReports >= 5; }, kWait)) << "the other player sent no reports";
    other.stop();
  }

  TempDir dir;
  Player player;
  std::vector<int> completions;
  std::vector<Player::PlayResult> results;
  std::vector<TimeReport> reportAtCompletion;
  std::vector<TimeReport> reports;
  std::vector<std::string> ended;
};

TEST_F(PlayerTest, StartsAtTheStartPointOfTheFile) {
  const std::string song = makeTone(dir, "long.flac", 200);
  struct Case {
    double at, expected;
  };
  for (const Case& c : {Case{0.3, 60}, Case{0.999, 199}, Case{5, 199}, Case{-1, 0}, Case{kNaN, 0}}) {
    SCOPED_TRACE("at " + std::to_string(c.at));
    std::size_t slot = start("long", song, c.at);
    ASSERT_TRUE(waitForCompletion(slot));
    ASSERT_EQ(describe(results[slot]), "ok");
    const TimeReport& report = reportAtCompletion[slot];
    EXPECT_EQ(report.id, "long");
    EXPECT_NEAR(report.position, c.expected, 0.2);
    EXPECT_NEAR(report.duration, 200, 0.05);
    EXPECT_TRUE(report.playing);
    EXPECT_TRUE(player.isPlaying());
  }
  player.stop();
  EXPECT_FALSE(player.isPlaying());
}

// A file whose header claims more than its audio holds, as one cut short after the header was
// written: the length given with the request is the one the start point, the time reports, the end
// and a replay go by.
TEST_F(PlayerTest, TheGivenLengthWinsOverALengthTheFileClaims) {
  const std::string path = makeTone(dir, "short.flac", 10);
  std::string data = testing::readFile(path);
  // The stream info's 36-bit sample count (bytes 21 to 25 after "fLaC" and the block header) now
  // says 30 s at 8 kHz.
  ASSERT_EQ(data.substr(0, 4), "fLaC");
  std::uint64_t info = 0;
  for (int i = 18; i < 26; ++i) info = (info << 8) | static_cast<std::uint8_t>(data[i]);
  info = (info & ~((std::uint64_t{1} << 36) - 1)) | 240'000;
  for (int i = 25; i >= 18; --i, info >>= 8) data[i] = static_cast<char>(info & 0xFF);
  testing::writeFile(path, data);

  std::size_t slot = start("short", path, 0.5, 10);
  ASSERT_TRUE(waitForCompletion(slot));
  ASSERT_EQ(describe(results[slot]), "ok");
  EXPECT_NEAR(reportAtCompletion[slot].position, 5, 0.3);
  EXPECT_EQ(reportAtCompletion[slot].duration, 10);
  ASSERT_TRUE(runMainLoopUntil([&] { return !ended.empty(); }, kWait));
  EXPECT_TRUE(player.resume());
  // Anywhere in the first half: a busy machine may report only a while after the replay began.
  EXPECT_TRUE(waitForReport([](const TimeReport& r) { return r.playing && r.position < 5; })) << "no replay from 0";
}

TEST_F(PlayerTest, NewerRequestSupersedesTheOlderAtOnce) {
  const std::string first = makeTone(dir, "first.flac", 5);
  const std::string second = makeTone(dir, "second.flac", 5);
  std::size_t a = start("a", first, 0);
  std::size_t b = start("b", second, 0);
  EXPECT_EQ(completions[a], 1);  // before the main loop ran at all
  EXPECT_EQ(describe(results[a]), "superseded");
  ASSERT_TRUE(waitForCompletion(b));
  EXPECT_EQ(describe(results[b]), "ok");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(waitForReport([](const TimeReport&) { return true; }));
  EXPECT_EQ(completions[a], 1);
  EXPECT_EQ(completions[b], 1);
  ASSERT_FALSE(reports.empty());
  for (const TimeReport& report : reports) EXPECT_EQ(report.id, "b");

  // stop() supersedes a pending request; the stopped song sends nothing more.
  std::size_t c = start("c", first, 0);
  player.stop();
  EXPECT_EQ(completions[c], 1);
  EXPECT_EQ(describe(results[c]), "superseded");
  const std::size_t reportsAfterStop = reports.size();
  letAnotherPlayerReport();
  EXPECT_EQ(completions[c], 1);
  EXPECT_EQ(reports.size(), reportsAfterStop);
  EXPECT_FALSE(player.resume());
}

TEST_F(PlayerTest, ReportsUnplayableFilesWithTheirMessages) {
  std::vector<std::string> logged;
  platform::setLogObserverForTesting([&](const std::string& line) { logged.push_back(line); });

  const std::string videoOnly = dir / "video.mp4";
  ASSERT_TRUE(testing::makeWithFfmpeg(videoOnly, "-f lavfi -i testsrc=duration=1:size=32x32:rate=5 -c:v mpeg4"));
  std::string noise;
  std::mt19937 random(6);
  for (int i = 0; i < 20000; ++i) noise += static_cast<char>(random() & 0xFF);
  const std::string damaged = dir / "damaged.mp3";
  testing::writeFile(damaged, noise);
  const std::string damagedCaf = dir / "damaged.caf";
  testing::writeFile(damagedCaf, noise);
  // GStreamer's audio converter cannot take 64 channels: it must fail, not crash the process. ffmpeg
  // writes them as an extensible WAV with no channel positions, the kind that reaches the converter.
  const std::string wide = dir / "wide.wav";
  std::string channels;
  for (int i = 0; i < 64; ++i) channels += "[c" + std::to_string(i) + "]";
  ASSERT_TRUE(testing::makeWithFfmpeg(wide, "-f lavfi -i sine=sample_rate=8000:duration=0.25 -filter_complex " +
                                                testing::shellQuote("asplit=64" + channels + ";" + channels +
                                                                    "amerge=inputs=64") +
                                                " -c:a pcm_s16le"));

  struct Case {
    std::string path, message;
    std::size_t logLines;
  };
  for (const Case& c : {Case{videoOnly, kNoSound, 0}, Case{damaged, kDamaged, 1}, Case{damagedCaf, kDamaged, 1},
                        Case{makeWavWithListSize(dir, "list0.wav", 0), kDamaged, 1},
                        Case{makeWavWithListSize(dir, "list1.wav", 1), kDamaged, 1},
                        Case{makeWavWithListSize(dir, "list2.wav", 2), kDamaged, 1}, Case{wide, kDamaged, 1}}) {
    SCOPED_TRACE(c.path);
    logged.clear();
    std::size_t slot = start("x", c.path, 0.3);
    ASSERT_TRUE(waitForCompletion(slot));
    EXPECT_EQ(describe(results[slot]), "failed: " + c.message);
    letAnotherPlayerReport();  // late messages of the failed file would have come by then, and change nothing
    EXPECT_EQ(completions[slot], 1);
    EXPECT_FALSE(player.resume());
    ASSERT_EQ(logged.size(), c.logLines);
    for (const std::string& line : logged) EXPECT_EQ(line.rfind("Quorvel: Playback failed: ", 0), 0u) << line;
  }
  EXPECT_TRUE(reports.empty());
  platform::setLogObserverForTesting(nullptr);
}

// Debian's GStreamer has no CAF demuxer and no decoder for these AIFF-C codecs: FFmpeg feeds them.
TEST_F(PlayerTest, PlaysFormatsPlaybinCannotLikeAnyOther) {
  struct Case {
    std::string name, codec;
  };
  for (const Case& c : {Case{"alac.caf", "alac"}, Case{"pcm16.caf", "pcm_s16le"}, Case{"pcm24.caf", "pcm_s24le"},
                        Case{"alaw.aifc", "pcm_alaw"}}) {
    SCOPED_TRACE(c.name);
    const std::string song = dir / c.name;
    ASSERT_TRUE(testing::makeWithFfmpeg(
        song, "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=4 -ac 2 -c:a " + c.codec));
    ended.clear();
    std::size_t slot = start("song", song, 0.5);
    ASSERT_TRUE(waitForCompletion(slot));
    ASSERT_EQ(describe(results[slot]), "ok");
    EXPECT_NEAR(reportAtCompletion[slot].position, 2, 0.2);
    EXPECT_NEAR(reportAtCompletion[slot].duration, 4, 0.1);  // ALAC counts whole packets of 4096 samples
    EXPECT_TRUE(reportAtCompletion[slot].playing);
    ASSERT_TRUE(waitForReport([](const TimeReport& r) { return r.playing && r.position > 2.1; }));

    // Where an exact seek lands is read while paused: a playing song moves on before a busy machine
    // gets to report it.
    player.pause();
    player.seek(1.234);
    ASSERT_TRUE(waitForReport([](const TimeReport& r) { return !r.playing && std::abs(r.position - 1.234) < 0.01; }));
    EXPECT_TRUE(player.resume());
    player.seek(3.7);
    ASSERT_TRUE(runMainLoopUntil([&] { return !ended.empty(); }, kWait));
    EXPECT_NEAR(reports.back().position, 4, 0.1);
    EXPECT_FALSE(reports.back().playing);
    // The ended song starts again from its beginning (anywhere well before the end: a busy machine
    // may report only a while after it began), and nothing of its first run comes after that.
    EXPECT_TRUE(player.resume());
    ASSERT_TRUE(waitForReport([](const TimeReport& r) { return r.playing && r.position > 0.1 && r.position < 3; }));
    EXPECT_EQ(ended, std::vector<std::string>{"song"});
    EXPECT_EQ(completions[slot], 1);
  }
}

// GStreamer cannot tell the type of a FLAC whose signature is damaged; FFmpeg, going by the name,
// still finds its frames.
TEST_F(PlayerTest, FileWhoseSignatureIsDamagedPlaysWhenItsNameAgrees) {
  const std::string song = makeTone(dir, "song.flac", 2);
  std::string data = testing::readFile(song);
  data.replace(0, 4, 4, '\0');
  testing::writeFile(song, data);
  std::size_t slot = start("song", song, 0);
  ASSERT_TRUE(waitForCompletion(slot));
  EXPECT_EQ(describe(results[slot]), "ok");
  ASSERT_TRUE(waitForReport([](const TimeReport& r) { return r.playing && r.position > 0.2; }));
}

// GStreamer's AIFF parser could lose a race with decodebin and never preroll, mostly on a busy
// machine: every load in a row must become ready.
TEST_F(PlayerTest, AiffLoadsInARowAllBecomeReady) {
  const std::string plain = dir / "plain.aiff";
  const std::string deep = dir / "deep.aiff";
  const std::string compressed = dir / "compressed.aifc";
  ASSERT_TRUE(testing::makeWithFfmpeg(plain, "-f lavfi -i sine=frequency=440:duration=3 -c:a pcm_s16be"));
  ASSERT_TRUE(testing::makeWithFfmpeg(deep, "-f lavfi -i sine=frequency=440:duration=3 -c:a pcm_s24be"));
  ASSERT_TRUE(testing::makeWithFfmpeg(compressed, "-f lavfi -i sine=frequency=440:duration=3 -c:a pcm_mulaw"));
  for (int round = 0; round < 8; ++round) {
    for (const std::string& song : {plain, deep, compressed}) {
      SCOPED_TRACE(song + ", round " + std::to_string(round));
      std::size_t slot = start("song", song, 0.3);
      ASSERT_TRUE(waitForCompletion(slot));
      ASSERT_EQ(describe(results[slot]), "ok");
      EXPECT_NEAR(reportAtCompletion[slot].position, 0.9, 0.2);
      runFor(0.05);
    }
  }
}

TEST_F(PlayerTest, MissingFileFailsAtOnceWithThePermissionMessage) {
  std::size_t slot = start("gone", dir / "gone.flac", 0.3);
  EXPECT_EQ(completions[slot], 1);
  EXPECT_EQ(describe(results[slot]), std::string("failed: ") + kNoPermission);
  EXPECT_FALSE(player.resume());
}

TEST_F(PlayerTest, NamedPipeWithoutDataTimesOutWithoutBlockingTheMainLoop) {
  Player quick(0.5);
  attach(quick);
  const std::string pipe = dir / "pipe.flac";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);

  Player::PlayResult result = Player::Ok{};
  int calls = 0;
  quick.play("pipe", pipe, 0.3, 0, [&](Player::PlayResult r) {
    ++calls;
    result = std::move(r);
  });
  ASSERT_TRUE(runMainLoopUntil([&] { return calls > 0; }, kWait));
  EXPECT_EQ(describe(result), std::string("failed: ") + kTooLong);

  // A stop before the timeout makes the request superseded, and the timeout then does nothing.
  quick.play("pipe", pipe, 0.3, 0, [&](Player::PlayResult r) {
    ++calls;
    result = std::move(r);
  });
  quick.stop();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(describe(result), "superseded");
  // A third request's timeout comes after the one the stop superseded would have.
  quick.play("pipe", pipe, 0.3, 0, [&](Player::PlayResult r) {
    ++calls;
    result = std::move(r);
  });
  ASSERT_TRUE(runMainLoopUntil([&] { return calls > 2; }, kWait));
  EXPECT_EQ(describe(result), std::string("failed: ") + kTooLong);
  EXPECT_EQ(calls, 3);
}

// A named pipe is read as a stream: it reports no duration and cannot seek.
TEST_F(PlayerTest, StreamWithoutDurationUsesTheKnownLength) {
  const std::string data = testing::readFile(makeTone(dir, "song.flac", 2));
  ASSERT_LT(data.size(), 60000u);  // fits a pipe's buffer, so no writer thread is needed
  const std::string pipe = dir / "stream.flac";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
  for (double length : {10.0, 0.0}) {
    SCOPED_TRACE("length " + std::to_string(length));
    // Opening for reading and writing does not wait for a reader.
    int writer = open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    std::size_t slot = start("stream", pipe, 0.3, length);
    bool completed = waitForCompletion(slot);
    close(writer);  // the player sees the end of the stream once it has read what is buffered
    ASSERT_TRUE(completed);
    ASSERT_EQ(describe(results[slot]), "ok");
    EXPECT_EQ(reportAtCompletion[slot].duration, length);
    EXPECT_LT(reportAtCompletion[slot].position, 0.2);
    ASSERT_TRUE(runMainLoopUntil([&] { return !ended.empty(); }, kWait));
    EXPECT_EQ(reports.back().duration, length);
    ended.clear();
  }
}

TEST_F(PlayerTest, PauseWhileLoadingStillCompletesOkWithoutSounding) {
  const std::string song = makeTone(dir, "song.flac", 20);
  std::size_t paused = start("song", song, 0.3);
  player.pause();
  ASSERT_TRUE(waitForCompletion(paused));
  EXPECT_EQ(describe(results[paused]), "ok");
  EXPECT_FALSE(reportAtCompletion[paused].playing);
  EXPECT_NEAR(reportAtCompletion[paused].position, 6, 0.2);
  EXPECT_FALSE(player.isPlaying());

  // A resume while loading makes the song sound once it is ready.
  std::size_t resumed = start("song", song, 0);
  player.pause();
  EXPECT_TRUE(player.resume());
  ASSERT_TRUE(waitForCompletion(resumed));
  EXPECT_EQ(describe(results[resumed]), "ok");
  EXPECT_TRUE(reportAtCompletion[resumed].playing);
  EXPECT_TRUE(player.isPlaying());
}

TEST_F(PlayerTest, SongPlayedToItsEndGivesOneEndNoticeAndStaysLoaded) {
  const std::string song = makeTone(dir, "short.flac", 1);
  std::size_t slot = start("short", song, 0);
  ASSERT_TRUE(waitForCompletion(slot));
  ASSERT_EQ(describe(results[slot]), "ok");
  ASSERT_TRUE(runMainLoopUntil([&] { return !ended.empty(); }, kWait));
  EXPECT_EQ(ended, std::vector<std::string>{"short"});
  ASSERT_GE(reports.size(), 3u);  // the ready report, at least one periodic one, the end report
  EXPECT_FALSE(reports.back().playing);
  EXPECT_NEAR(reports.back().position, 1, 0.1);
  EXPECT_NEAR(reports.back().duration, 1, 0.05);
  EXPECT_FALSE(player.isPlaying());

  // Still loaded and ready: reports go on, and a resume starts the song again from its beginning.
  ASSERT_TRUE(waitForReport([](const TimeReport& r) { return !r.playing && r.id == "short"; }));
  EXPECT_EQ(ended.size(), 1u);
  EXPECT_TRUE(player.resume());
  ASSERT_TRUE(waitForReport([](const TimeReport& r) { return r.playing && r.position < 1; }));
  ASSERT_TRUE(runMainLoopUntil([&] { return ended.size() == 2; }, kWait));
}

TEST_F(PlayerTest, UserSeeksAreExactClampedAndOnlyWhileReady) {
  const std::string song = makeTone(dir, "song.flac", 4);
  std::size_t slot = start("song", song, 0);
  player.seek(2);  // still loading: ignored
  ASSERT_TRUE(waitForCompletion(slot));
  EXPECT_NEAR(reportAtCompletion[slot].position, 0, 0.05);
  player.pause();

  struct Case {
    double to, expected;
  };
  for (const Case& c : {Case{1.234, 1.234}, Case{-5, 0}, Case{2.5, 2.5}, Case{1000, 4}}) {
    SCOPED_TRACE("seek to " + std::to_string(c.to));
    player.seek(c.to);
    ASSERT_TRUE(waitForReport([&](const TimeReport& r) { return std::abs(r.position - c.expected) < 0.01; }));
  }
  player.seek(1);
  ASSERT_TRUE(waitForReport([](const TimeReport& r) { return std::abs(r.position - 1) < 0.01; }));
  player.seek(kNaN);
  player.seek(std::numeric_limits<double>::infinity());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(waitForReport([](const TimeReport&) { return true; }));
    EXPECT_NEAR(reports.back().position, 1, 0.01);
  }
}

TEST_F(PlayerTest, ResumeJustBeforeTheEndStartsAgainFromZero) {
  const std::string song = makeTone(dir, "song.flac", 3);
  std::size_t slot = start("song", song, 0);
  player.pause();
  ASSERT_TRUE(waitForCompletion(slot));
  player.seek(3 - 0.03);
  ASSERT_TRUE(waitForReport([](const TimeReport& r) { return std::abs(r.position - 2.97) < 0.01; }));
  EXPECT_TRUE(player.resume());
  ASSERT_TRUE(waitForReport([](const TimeReport& r) { return r.playing && r.position < 2; }));
  EXPECT_TRUE(ended.empty());
}

TEST_F(PlayerTest, IdlePlayerIgnoresControls) {
  EXPECT_FALSE(player.resume());
  EXPECT_FALSE(player.isPlaying());
  player.seek(3);
  player.pause();
  player.stop();
  player.stop();
  player.setMuted(true);
  EXPECT_TRUE(player.isMuted());
  player.setMuted(false);
  EXPECT_FALSE(player.isMuted());
  letAnotherPlayerReport();
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(ended.empty());
}

// Root reads every file, so the check runs in a child that has become `nobody`. The child starts
// no pipeline: GStreamer's thread pools do not survive a fork.
TEST_F(PlayerTest, UnreadableFileFailsAtOnceBeforeLoading) {
  const std::string readable = makeTone(dir, "readable.flac", 1);
  const std::string secret = makeTone(dir, "secret.flac", 1);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(readable.c_str(), 0644), 0);
  ASSERT_EQ(chmod(secret.c_str(), geteuid() == 0 ? 0600 : 0000), 0);
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() == 0 && !nobody) GTEST_SKIP() << "running as root and there is no user nobody to drop to";
  const uid_t uid = nobody ? nobody->pw_uid : 0;
  const gid_t gid = nobody ? nobody->pw_gid : 0;

  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(30);
    auto fail = [](const char* why) {
      std::fprintf(stderr, "child: %s\n", why);
      std::fflush(stderr);
      _exit(1);
    };
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)) {
      fail("could not become nobody");
    }
    // Otherwise the test would pass for a folder the child cannot enter at all.
    if (access(readable.c_str(), R_OK) != 0) fail("the child cannot read an ordinary file in the folder");
    Player other;
    std::vector<std::string> seen;
    other.play("secret", secret, 0.3, 0, [&](Player::PlayResult r) { seen.push_back(describe(r)); });
    if (seen != std::vector<std::string>{std::string("failed: ") + kNoPermission}) {
      fail("the unreadable file did not fail at once with the permission message");
    }
    if (other.resume() || other.isPlaying()) fail("the player is not idle after the failure");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorvel::playback
