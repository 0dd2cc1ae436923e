#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "support/test_files.h"

namespace quorvel::platform {
namespace {

using quorvel::testing::TempDir;

TEST(AtomicFileTest, ReplacesContentWholeAndLeavesNoTemporaryFiles) {
  TempDir dir;
  std::string path = dir / "data.json";
  for (auto durability : {Durability::Consistent, Durability::Durable}) {
    ASSERT_TRUE(writeFileAtomically(path, "first", durability));
    ASSERT_TRUE(writeFileAtomically(path, std::string(100000, 'x'), durability));
    std::string contents;
    ASSERT_TRUE(readWholeFile(path, contents));
    EXPECT_EQ(contents, std::string(100000, 'x'));
  }
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicFileTest, FailureKeepsTheOldFileAndExplains) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(writeFileAtomically(dir / "missing/x.json", "data", Durability::Durable, &error));
  EXPECT_FALSE(error.empty());
  std::string contents;
  EXPECT_FALSE(readWholeFile(dir / "nothing", contents, &error));
}

TEST(LogTest, WritesOneLinePrefixedWithTheAppName) {
  std::vector<std::string> lines;
  setLogObserverForTesting([&](const std::string& line) { lines.push_back(line); });
  logLine("Could not save a: b\nc");
  setLogObserverForTesting(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Quorvel: Could not save a: b c");
}

TEST(ClockTest, UptimeIsMonotonicAndUnixTimeIsNow) {
  double a = uptime();
  double b = uptime();
  EXPECT_LE(a, b);
  EXPECT_NEAR(unixTime(), static_cast<double>(time(nullptr)), 2.0);
}

TEST(Sha256Test, MatchesTheKnownDigest) {
  auto d = sha256("abc");
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[1], 0x78);
  EXPECT_EQ(d[31], 0xad);
}

TEST(PathsTest, StandardizesLexicallyWithoutFollowingLinks) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/b/../c/./d/", "/a/c/d"}, {"/a//b", "/a/b"}, {"/", "/"}, {"/..", "/"}, {"/a/b/..", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(standardizedPath(c.in), c.out) << c.in;
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  EXPECT_EQ(standardizedPath("x/y"), std::string(cwd) + "/x/y");
  EXPECT_EQ(joinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(lastComponent("/a/b.mp3"), "b.mp3");
  EXPECT_EQ(parentPath("/a/b.mp3"), "/a");
  EXPECT_EQ(parentPath("/a"), "/");
  EXPECT_EQ(expandTilde("~/Music"), homeDirectory() + "/Music");
  EXPECT_EQ(expandTilde("~other"), "~other");
}

}  // namespace
}  // namespace quorvel::platform
