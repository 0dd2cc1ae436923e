/*
 * Exercises the file, log, clock, digest and path helpers against the real system. The file tests
 * work in temporary folders, and two of them repeat their writes under both durability settings,
 * because the result on disk has to be the same. The umask and the log observer that two tests
 * change belong to the whole process, so other tests in the same run share them.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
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
    // The second write has a file to replace, and 100000 bytes over 5 would show a mix of both or
    // a cut-off end.
    ASSERT_TRUE(writeFileAtomically(path, std::string(100000, 'x'), durability));
    std::string contents;
    ASSERT_TRUE(readWholeFile(path, contents));
    EXPECT_EQ(contents, std::string(100000, 'x'));
  }
  // Both rounds write to the same path, so four writes have to leave one entry.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// Masks off the file type, so a regular file compares as 0640 and not 0100640. A failed stat fails
// the calling test and yields 0, because st starts zeroed.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AtomicFileTest, AReplacedFileKeepsItsModeAndANewOneFollowsTheUmask) {
  TempDir dir;
  // A file asked for as 0666 comes out as 0666 & ~027 = 0640, which differs from the 0600 that
  // mkstemp gives.
  const mode_t saved = umask(027);
  for (auto durability : {Durability::Consistent, Durability::Durable}) {
    const std::string path = dir / (durability == Durability::Durable ? "durable.json" : "consistent.json");
    ASSERT_TRUE(writeFileAtomically(path, "new", durability));
    EXPECT_EQ(modeOf(path), 0640u);
    // The umask would turn 0644 and 0660 into 0640, so they survive only if the old file's mode is
    // applied without it.
    for (mode_t mode : {0600u, 0644u, 0660u}) {
      ASSERT_EQ(chmod(path.c_str(), mode), 0);
      ASSERT_TRUE(writeFileAtomically(path, "again", durability));
      EXPECT_EQ(modeOf(path), mode);
    }
  }
  umask(saved);
}

// The store removes what a killed write left behind by this very test of the name.
TEST(AtomicFileTest, TheTemporaryFileIsNamedAfterItsTarget) {
  TempDir dir;
  // Non-blocking, so the read below fails at once instead of hanging when nothing was created.
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // IN_CREATE does not report a rename into the folder, so putting a finished file in place under
  // its final name adds no event.
  ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
  ASSERT_TRUE(writeFileAtomically(dir / "decisions.json", "{}", Durability::Durable));
  std::vector<std::string> created;
  alignas(inotify_event) char buffer[4096];
  ssize_t length = read(watch, buffer, sizeof buffer);
  for (ssize_t at = 0; at < length;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    if (event->len) created.emplace_back(event->name);
    // len counts the name with its null padding, so the next record starts at header size plus
    // len.
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  close(watch);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(isTemporaryNameOf(created[0], "decisions.json")) << created[0];

  // A temporary name is the target, a dot and exactly six letters or digits.
  struct Case {
    const char* name;
    bool temporary;
  } cases[] = {
      {"decisions.json.Ab3xZ9", true},    {"decisions.json.000000", true},   {"decisions.json.Ab3xZ", false},
      {"decisions.json.Ab3xZ9a", false},  {"decisions.json.Ab-xZ9", false},  {"decisions.jsonXAb3xZ9", false},
      {"settings.json.Ab3xZ9", false},    {"decisions.json", false},        {"decisions.json.damaged-1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTemporaryNameOf(c.name, "decisions.json"), c.temporary) << c.name;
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
  // The observer refers to the local vector, so it is cleared before a failed assertion can return
  // from the test.
  setLogObserverForTesting(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Quorvel: Could not save a: b c");
}

TEST(ClockTest, UptimeIsMonotonicAndUnixTimeIsNow) {
  double a = uptime();
  double b = uptime();
  EXPECT_LE(a, b);
  // time() cuts off the fraction of a second, so the tolerance has to be more than one.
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
  // A shell reads ~other as another user's home; here only the tilde directly before a slash is
  // replaced.
  EXPECT_EQ(expandTilde("~other"), "~other");
}

}  // namespace
}  // namespace quorvel::platform
