/*
 * Runs whole analyses on audio files built in a temporary folder and checks both the kind of
 * outcome and the measures in it. Most signals come from one 1 kHz tone of known loudness, so the
 * expected values are worked out by hand rather than recorded. The file goes first to the FFmpeg
 * decoder, with a GStreamer fallback for what that one does not take, such as nine channels. The
 * callback passed to each analysis doubles as a probe: counting its calls shows how far decoding
 * went. Two tests also open a decoder directly, to separate its behaviour from the analysis above
 * it.
 */
#include "analysis/analyzer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <thread>

#include "analysis/ffmpeg_decoder.h"
#include "analysis/gstreamer_decoder.h"
#include "support/audio_fixtures.h"
#include "support/test_files.h"

namespace quorvel::analysis {
namespace {

using quorvel::testing::makeDirs;
using quorvel::testing::makeWithFfmpeg;
using quorvel::testing::readFile;
using quorvel::testing::sineWave;
using quorvel::testing::TempDir;
using quorvel::testing::writeFile;
using quorvel::testing::writeWav;

// Cancellation callback that lets the analysis run to its end.
const auto kNever = [] { return false; };

const char* nameOf(const AnalysisOutcome& outcome) {
  return std::holds_alternative<AnalysisDone>(outcome) ? "done"
         : std::holds_alternative<AnalysisFailed>(outcome) ? "failed"
                                                            : "cancelled";
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a wrong
// outcome the caller goes on with an empty result, so tests assert that loud is set before
// dereferencing it.
AnalysisResult resultOf(const AnalysisOutcome& outcome) {
  EXPECT_STREQ(nameOf(outcome), "done");
  if (auto* done = std::get_if<AnalysisDone>(&outcome)) return done->result;
  return {};
}

// Stereo sine at -20 dBFS peak: its loudness is known (-20 dBFS stereo sine at 1 kHz is -20 LUFS).
std::vector<float> reference(double seconds, int rate, int channels = 2) {
  // The peak is 10^(-20/20) = 0.1 of full scale.
  return sineWave(1000, std::pow(10.0, -20.0 / 20.0), seconds, rate, channels);
}

TEST(AnalyzerTest, CommonFormatsDecodeToTheSameMeasures) {
  TempDir dir;
  writeWav(dir / "source.wav", reference(8, 44100), 2, 44100);
  const std::pair<const char*, const char*> formats[] = {
      {"song.flac", ""}, {"song.mp3", "-b:a 320k"}, {"song.m4a", "-c:a aac -b:a 256k"},
      {"song.ogg", "-c:a libvorbis"}, {"song.opus", "-c:a libopus"}, {"song.aiff", ""},
  };
  for (auto [name, options] : formats) {
    // The slash binds tighter than the plus, so the path is joined first and then appended to the
    // option text.
    ASSERT_TRUE(makeWithFfmpeg(dir / name, "-i " + dir / "source.wav" + " " + options)) << name;
    auto result = resultOf(Analyzer::analyze(dir / name, kNever));
    ASSERT_TRUE(result.loud) << name;
    EXPECT_NEAR(*result.loud, -20.0, 0.2) << name;
    // Lossy encoders add their priming and padding.
    EXPECT_NEAR(result.length, 8.0, 0.06) << name;
  }
}

TEST(AnalyzerTest, FileAt48KHzIsResampledTo44_1KHz) {
  TempDir dir;
  writeWav(dir / "48k.wav", reference(3, 48000), 2, 48000);
  auto decoder = FfmpegDecoder::open(dir / "48k.wav");
  ASSERT_TRUE(decoder);
  EXPECT_EQ(decoder->nativeSampleRate(), 48000);
  // The client side asks for two channels; the 44.1 kHz rate is not passed in, and the frame count
  // below shows it.
  ASSERT_TRUE(decoder->setClientFormat(2));
  decoder->useMasteringConverter();
  std::vector<float> buffer(2 * 8192);
  long total = 0;
  double peak = 0;
  // read() returns frames, not samples, so a stereo buffer of 8192 frames holds 16,384 floats and
  // the peak scan covers 2 * got of them. Zero or a negative count ends the loop.
  for (long got; (got = decoder->read(buffer.data(), 8192)) > 0;) {
    total += got;
    for (long i = 0; i < 2 * got; ++i) peak = std::max(peak, std::abs(static_cast<double>(buffer[static_cast<std::size_t>(i)])));
  }
  // Three seconds must come out as 132,300 frames instead of the 144,000 in the file; two frames
  // are allowed for the converter's edges.
  EXPECT_NEAR(total, 3 * 44100, 2);
  EXPECT_NEAR(peak, 0.1, 0.002);

  auto result = resultOf(Analyzer::analyze(dir / "48k.wav", kNever));
  // The same two-frame allowance, written in seconds (about 45 microseconds).
  EXPECT_NEAR(result.length, 3.0, 2.0 / 44100);
  ASSERT_TRUE(result.loud);
  EXPECT_NEAR(*result.loud, -20.0, 0.1);
}

TEST(AnalyzerTest, SurroundFileLeavesItsLfeOutAndCountsItsSurrounds) {
  TempDir dir;
  auto tone = reference(6, 44100, 1);
  // Puts the mono tone into one of six interleaved channels and leaves the other five silent.
  auto onlyIn = [&](int channel) {
    std::vector<float> out(tone.size() * 6, 0.0f);
    for (std::size_t i = 0; i < tone.size(); ++i) out[i * 6 + static_cast<std::size_t>(channel)] = tone[i];
    return out;
  };
  writeWav(dir / "lfe.wav", onlyIn(3), 6, 44100);
  writeWav(dir / "left.wav", onlyIn(0), 6, 44100);
  writeWav(dir / "back.wav", onlyIn(4), 6, 44100);
  // The plain WAV carries no channel mask, so each file is rewritten as FLAC with an explicit 5.1
  // layout: index 0 is front left, 3 the LFE and 4 back left.
  for (const char* name : {"lfe", "left", "back"}) {
    ASSERT_TRUE(makeWithFfmpeg(dir / (std::string(name) + ".flac"),
                               "-i " + dir / (std::string(name) + ".wav") + " -channel_layout 5.1"));
  }
  auto lfe = resultOf(Analyzer::analyze(dir / "lfe.flac", kNever));
  // With the LFE weighted zero nothing is left to measure, so the result equals that of digital
  // silence: -70 and 1200 zero bytes, which are 400 points of three bands.
  EXPECT_EQ(lfe.loud, -70.0);
  EXPECT_EQ(lfe.wave, std::vector<std::uint8_t>(1200, 0));

  auto left = resultOf(Analyzer::analyze(dir / "left.flac", kNever));
  auto back = resultOf(Analyzer::analyze(dir / "back.flac", kNever));
  ASSERT_TRUE(left.loud && back.loud);
  // One channel of a -20 dBFS sine: 3 dB below the stereo pair; a surround one counts 1.41 times.
  EXPECT_NEAR(*left.loud, -23.0, 0.1);
  // The weight multiplies energy, so 1.41 raises the loudness by 10 * log10(1.41), about 1.49 dB.
  EXPECT_NEAR(*back.loud - *left.loud, 10 * std::log10(1.41), 0.02);
}

TEST(AnalyzerTest, CancellationBeforeTheFirstReadIsCancelledWithoutFallback) {
  TempDir dir;
  writeWav(dir / "song.wav", reference(2, 44100), 2, 44100);
  int calls = 0;
  // The comma counts the call and then returns true, which asks for a stop at the first question.
  // A count of one proves that no second decoder was started and asked afterwards.
  auto outcome = Analyzer::analyze(dir / "song.wav", [&] { return ++calls, true; });
  EXPECT_STREQ(nameOf(outcome), "cancelled");
  EXPECT_EQ(calls, 1);
}

TEST(AnalyzerTest, FileRemovedDuringDecodingIsCancelled) {
  TempDir dir;
  writeWav(dir / "song.wav", reference(5, 44100), 2, 44100);
  int calls = 0;
  auto outcome = Analyzer::analyze(dir / "song.wav", [&] {
    // Unlinking removes only the name; the data stays readable through the descriptor that is
    // already open. The callback itself always answers false, so the cancelled outcome can come
    // only from the file being gone.
    if (++calls == 3) unlink((dir / "song.wav").c_str());
    return false;
  });
  EXPECT_STREQ(nameOf(outcome), "cancelled");
  EXPECT_GT(calls, 3);  // decoding went on to the end from the open file
}

// The tone sits in the first two of nine channels and the other seven are silent, which gives a
// downmix something to attenuate.
std::vector<float> nineChannels(double seconds) {
  auto tone = reference(seconds, 44100, 1);
  std::vector<float> out(tone.size() * 9);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    for (std::size_t c = 0; c < 9; ++c) out[i * 9 + c] = c < 2 ? tone[i] : 0.0f;
  }
  return out;
}

TEST(AnalyzerTest, NineChannelFileIsDecodedAsStereoByTheFallback) {
  TempDir dir;
  writeWav(dir / "nine.wav", nineChannels(4), 9, 44100);
  auto result = resultOf(Analyzer::analyze(dir / "nine.wav", kNever));
  // Four seconds at 44.1 kHz are exactly 176,400 frames, and the fallback must neither lose nor
  // add one.
  EXPECT_NEAR(result.length, 4.0, 1e-9);
  ASSERT_TRUE(result.loud);
  // Only a range is checked, because the exact level depends on how nine channels are folded into
  // two: quieter than the original pair, yet far from silence.
  EXPECT_LT(*result.loud, -20.0);
  EXPECT_GT(*result.loud, -40.0);

  // The fallback asks once before its first buffer and after every buffer.
  int calls = 0;
  // The first question comes before any buffer, so stopping at the second one ends the analysis
  // after a single buffer.
  auto outcome = Analyzer::analyze(dir / "nine.wav", [&] { return ++calls == 2; });
  EXPECT_STREQ(nameOf(outcome), "cancelled");
  EXPECT_EQ(calls, 2);
}

// audioconvert crashes on 64 channels, and a rate no audio uses comes from a damaged header.
TEST(AnalyzerTest, FallbackTakesUpTo63ChannelsAndRatesAudioUses) {
  TempDir dir;
  struct Case {
    const char* name;
    int channels;
    int rate;
    double seconds;
    bool opens;
    const char* outcome;
  } cases[] = {
      {"63.wav", 63, 8000, 0.1, true, "done"},     {"64.wav", 64, 8000, 0.1, false, "failed"},
      {"1000hz.wav", 2, 1000, 0.5, true, "done"},  {"999hz.wav", 2, 999, 0.5, false, "failed"},
      {"1mhz.wav", 2, 1'000'001, 0.01, false, "failed"},
  };
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    writeWav(path, sineWave(440, 0.1, c.seconds, c.rate, c.channels), c.channels, c.rate);
    EXPECT_EQ(GstreamerDecoder::open(path, kNever) != nullptr, c.opens) << c.name;
    EXPECT_STREQ(nameOf(Analyzer::analyze(path, kNever)), c.outcome) << c.name;
  }
}

TEST(AnalyzerTest, AnalysesRunningTogetherGiveTheSameResultsAsAlone) {
  TempDir dir;
  writeWav(dir / "a.wav", reference(6, 44100), 2, 44100);
  writeWav(dir / "b.wav", reference(5, 48000), 2, 48000);
  writeWav(dir / "nine.wav", nineChannels(4), 9, 44100);
  ASSERT_TRUE(makeWithFfmpeg(dir / "c.mp3", "-i " + dir / "a.wav"));
  const std::vector<std::string> files{dir / "a.wav", dir / "b.wav", dir / "nine.wav", dir / "c.mp3"};
  // Sized before the threads start: each thread writes its own element and the vector does not
  // reallocate under them. Four files give eight analyses, two of each file at once.
  std::vector<AnalysisOutcome> alone, together(2 * files.size());
  for (const auto& f : files) alone.push_back(Analyzer::analyze(f, kNever));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < together.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] { together[i] = Analyzer::analyze(files[i % files.size()], kNever); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < together.size(); ++i) {
    // Whole results are compared for equality, with no tolerance, so state shared between decoders
    // or sinks would show up here.
    EXPECT_EQ(resultOf(together[i]), resultOf(alone[i % files.size()])) << files[i % files.size()];
  }
}

// Half a second is enough for a 400 ms loudness block but not for the 5 s window behind noise,
// which therefore stays empty.
TEST(AnalyzerTest, HalfASecondIsMeasured) {
  TempDir dir;
  writeWav(dir / "short.wav", reference(0.5, 44100), 2, 44100);
  auto result = resultOf(Analyzer::analyze(dir / "short.wav", kNever));
  EXPECT_DOUBLE_EQ(result.length, 0.5);
  EXPECT_TRUE(result.loud);
  EXPECT_FALSE(result.noise);
}

TEST(AnalyzerTest, TruncatedFileIsMeasuredUpToWhereItEnds) {
  TempDir dir;
  writeWav(dir / "source.wav", reference(10, 44100), 2, 44100);
  ASSERT_TRUE(makeWithFfmpeg(dir / "whole.flac", "-i " + dir / "source.wav"));
  ASSERT_TRUE(makeWithFfmpeg(dir / "whole.mp3", "-i " + dir / "source.wav" + " -b:a 192k"));
  for (const char* name : {"whole.flac", "whole.mp3"}) {
    auto bytes = readFile(dir / name);
    // The copy has no extension, so the format has to be recognised from the content. A steady
    // tone fills the file evenly, so half the bytes hold about half of the 10 seconds.
    writeFile(dir / "half", bytes.substr(0, bytes.size() / 2));
    auto result = resultOf(Analyzer::analyze(dir / "half", kNever));
    EXPECT_NEAR(result.length, 5.0, 0.6) << name;  // the lost tail frame and the header's share
  }
}

TEST(AnalyzerTest, BadInputFailsOrIsCancelledWithoutCrashing) {
  TempDir dir;
  // The fixed seed gives the same bytes on every run.
  std::mt19937 random(5);
  std::string noise(200000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  writeFile(dir / "random.mp3", noise);
  writeFile(dir / "empty.flac", "");
  writeWav(dir / "source.wav", reference(3, 44100), 2, 44100);
  auto wav = readFile(dir / "source.wav");
  // A plain PCM WAV header takes 44 bytes, so the first file announces audio but holds no sample.
  // Twenty bytes end just after the id and size of the format chunk.
  writeFile(dir / "header-only.wav", wav.substr(0, 44));
  writeFile(dir / "cut-header.wav", wav.substr(0, 20));
  // The test pattern makes a valid media file that has a video stream and no audio.
  ASSERT_TRUE(makeWithFfmpeg(dir / "video.mkv", "-f lavfi -i testsrc=size=64x48:rate=5:duration=1 -c:v mjpeg"));
  makeDirs(dir / "folder.mp3");
  struct Case {
    const char* name;
    const char* outcome;
  } cases[] = {
      {"random.mp3", "failed"}, {"empty.flac", "failed"},       {"header-only.wav", "failed"},
      {"cut-header.wav", "failed"}, {"video.mkv", "failed"},    {"folder.mp3", "failed"},
      {"missing.mp3", "cancelled"},  // no file at the end counts as removed
  };
  for (const auto& c : cases) EXPECT_STREQ(nameOf(Analyzer::analyze(dir / c.name, kNever)), c.outcome) << c.name;
}

TEST(AnalyzerTest, NonFiniteSamplesDoNotBreakTheMeasures) {
  TempDir dir;
  auto samples = reference(12, 44100);
  // The step 9973 is odd, so the hits alternate between the interleaved channels: even multiples
  // put infinities in the left one, odd multiples put NaNs in the right one. Twelve seconds get
  // 107 bad samples.
  for (std::size_t i = 0; i < samples.size(); i += 9973) samples[i] = (i / 9973) % 2 ? NAN : INFINITY;
  // Float samples are required, as integer PCM cannot hold NaN or infinity.
  writeWav(dir / "damaged.wav", samples, 2, 44100, quorvel::testing::WavFormat::Float32);
  auto result = resultOf(Analyzer::analyze(dir / "damaged.wav", kNever));
  EXPECT_EQ(result.wave.size(), 1200u);
  EXPECT_NEAR(result.length, 12.0, 1e-9);
}

TEST(AnalyzerTest, UnreadableFileFails) {
  TempDir dir;
  // Opens the folder to other users, so that the file's own mode is what stops the child.
  chmod(dir.path().c_str(), 0755);
  writeWav(dir / "locked.wav", reference(2, 44100), 2, 44100);
  chmod((dir / "locked.wav").c_str(), 0);
  // Root reads everything: the check runs in a child that has become nobody.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed before the user, because after giving up root the process may no longer
    // change its groups. Exit codes 10 and 11 stay clear of the outcome indices 0 to 2.
    if (getuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) _exit(10);
    struct stat info;
    // stat() needs access to the folders but not to the file's content. Failing here means that
    // the path cannot be reached, which would not test an unreadable file.
    if (stat((dir / "locked.wav").c_str(), &info) != 0) _exit(11);
    auto outcome = Analyzer::analyze(dir / "locked.wav", kNever);
    // _exit() skips destructors, so the child leaves the temporary folder to the parent. The
    // variant's index travels back as the exit code.
    _exit(static_cast<int>(outcome.index()));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 11) {
    GTEST_SKIP() << "cannot become an unprivileged user that reaches the temporary folder";
  }
  EXPECT_EQ(WEXITSTATUS(status), 1) << "0 done, 1 failed, 2 cancelled";
}

}  // namespace
}  // namespace quorvel::analysis
