/*
 * Checks the summary that SelfTest::playlistReport makes of a playlist's text and of the reply
 * that came with it. The text is given directly, but the entries are looked up on disk, so the
 * test creates two songs and moves into their folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/self_test.h"
#include "support/test_files.h"

namespace quorvel::app {
namespace {

using nlohmann::json;
using quorvel::testing::TempDir;
using quorvel::testing::writeFile;

TEST(SelfTestReportTest, PlaylistChecksCountLinesAsWritten) {
  TempDir dir;
  writeFile(dir / "a.mp3", "x");
  writeFile(dir / "rel/b.mp3", "x");
  // A relative line is taken against the working folder.
  const auto before = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);

  struct Case {
    const char* name;
    std::string text;
    json reply;
    json expected;
  };
  const std::string a = dir / "a.mp3";
  // In the last case three lines are entries, since those starting with # don't count, and two of
  // them exist: a.mp3 and rel/b.mp3. firstLines stops after five lines. A final line break leaves
  // an empty last line.
  const Case cases[] = {
      {"an empty file", "", json{{"path", "/k.m3u8"}, {"count", 0}},
       {{"count", 0}, {"header", ""}, {"entries", 0}, {"existing", 0}, {"firstLines", {""}}}},
      {"no reply", "#EXTM3U\n", json(),
       {{"count", -1}, {"header", "#EXTM3U"}, {"entries", 0}, {"existing", 0}, {"firstLines", {"#EXTM3U", ""}}}},
      {"a count that is no integer", "#EXTM3U", json{{"count", 2.5}},
       {{"count", -1}, {"header", "#EXTM3U"}, {"entries", 0}, {"existing", 0}, {"firstLines", {"#EXTM3U"}}}},
      {"entries, existing, relative, missing and comment lines",
       "#EXTM3U\n#EXTINF:12,A - a\n" + a + "\n#EXTINF:3,B\nrel/b.mp3\n#EXTINF:1,C\n/gone.mp3\n# a.mp3\n",
       json{{"count", 3}},
       {{"count", 3},
        {"header", "#EXTM3U"},
        {"entries", 3},
        {"existing", 2},
        {"firstLines", {"#EXTM3U", "#EXTINF:12,A - a", a, "#EXTINF:3,B", "rel/b.mp3"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SelfTest::playlistReport(c.text, c.reply), c.expected);
  }
  // The working folder belongs to the whole process, so later tests would otherwise start in this
  // one's folder.
  std::filesystem::current_path(before);
}

}  // namespace
}  // namespace quorvel::app
