// Damaged and unusual audio files, made by patching a few bytes of generated ones, through tag reading
// and analysis: each ends in its outcome without running on, and the process lives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "analysis/analyzer.h"
#include "library/library.h"
#include "support/audio_fixtures.h"
#include "support/test_files.h"

namespace quorvel::library {
namespace {

using analysis::AnalysisDone;
using analysis::AnalysisFailed;
using analysis::Analyzer;
using testing::makeWithFfmpeg;
using testing::readFile;
using testing::sineWave;
using testing::bigEndian;
using testing::littleEndian;
using testing::TempDir;
using testing::writeFile;
using testing::writeWav;

// The file with `bytes` written over the ones `offset` bytes after the start of its first `chunk`.
std::string patched(std::string file, std::string_view chunk, std::size_t offset, const std::string& bytes) {
  auto at = file.find(chunk);
  EXPECT_NE(at, std::string::npos) << chunk;
  if (at != std::string::npos) file.replace(at + offset, bytes.size(), bytes);
  return file;
}

// A WAV file with a LIST chunk of the given declared size (and no body) before its data chunk.
std::string withListChunk(std::string wav, std::uint32_t size) {
  wav.insert(wav.find("data"), "LIST" + littleEndian(size, 4));
  return patched(wav, "RIFF", 4, littleEndian(static_cast<std::uint32_t>(wav.size() - 8), 4));
}

const char* nameOf(const analysis::AnalysisOutcome& outcome) {
  return std::holds_alternative<AnalysisDone>(outcome) ? "done"
         : std::holds_alternative<AnalysisFailed>(outcome) ? "failed"
                                                            : "cancelled";
}

TEST(DamagedAudioDecodingTest, EachFileEndsInItsOutcomeWithoutRunningOn) {
  TempDir dir;
  const auto stereo = sineWave(440, 0.1, 1, 44100, 2);
  writeWav(dir / "stereo.wav", stereo, 2, 44100);
  const std::string wav = readFile(dir / "stereo.wav");
  ASSERT_TRUE(makeWithFfmpeg(dir / "stereo.aiff", "-f lavfi -i sine=duration=1 -ac 2"));
  ASSERT_TRUE(makeWithFfmpeg(dir / "stereo.aifc", "-f lavfi -i sine=duration=1 -ac 2 -c:a pcm_s16le -f aiff"));
  ASSERT_TRUE(makeWithFfmpeg(dir / "intact.flac", "-f lavfi -i sine=duration=2 -ac 2"));
  writeWav(dir / "clean-64.wav", sineWave(440, 0.1, 0.25, 8000, 64), 64, 8000);

  struct Case {
    const char* name;
    std::string bytes;
    const char* outcome;
    std::int64_t tagHz;  // what tag reading finds in the header
  };
  const std::string sixtyFour = littleEndian(64, 2);
  const Case cases[] = {
      {"clean-64.wav", readFile(dir / "clean-64.wav"), "failed", 8000},
      {"64.wav", patched(wav, "fmt ", 10, sixtyFour), "failed", 44100},
      {"64.aiff", patched(readFile(dir / "stereo.aiff"), "COMM", 8, bigEndian(64, 2)), "failed", 44100},
      {"64.aifc", patched(readFile(dir / "stereo.aifc"), "COMM", 8, bigEndian(64, 2)), "failed", 44100},
      {"list-0.wav", withListChunk(wav, 0), "failed", 44100},
      {"list-2.wav", withListChunk(wav, 2), "failed", 0},
      {"1-hz.wav", patched(wav, "fmt ", 12, littleEndian(1, 4)), "failed", 1},
      {"2-mhz.wav", patched(wav, "fmt ", 12, littleEndian(2'000'000, 4)), "failed", 2'000'000},
      // EA's audio probe takes the bytes for a weak match of its own.
      {"damaged-marker.flac", patched(readFile(dir / "intact.flac"), "fLaC", 0, std::string("\x04\x00", 2)), "done",
       44100},
  };
  const auto intact = Analyzer::analyze(dir / "intact.flac", [] { return false; });
  ASSERT_STREQ(nameOf(intact), "done");

  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    writeFile(path, c.bytes);
    Tags tags = Library::readTags(path);
    EXPECT_EQ(tags.quality.hz, c.tagHz) << c.name;

    // A file that decodes without end shows as cancelled here instead of holding the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto outcome = Analyzer::analyze(path, [&] { return std::chrono::steady_clock::now() > deadline; });
    EXPECT_STREQ(nameOf(outcome), c.outcome) << c.name;
    if (auto* done = std::get_if<AnalysisDone>(&outcome)) {
      EXPECT_EQ(done->result, std::get<AnalysisDone>(intact).result) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvel::library
