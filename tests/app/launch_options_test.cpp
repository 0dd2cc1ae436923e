/*
 * Checks how command-line words become LaunchOptions: which spellings of an option are taken, what
 * a missing, empty or repeated value does, and how paths are made absolute. Each case passes its
 * words through parse, and the result is compared field by field with options built by the with
 * helper. Expected paths come from the real home and working folders, so the tests hold for
 * whichever user and folder they run in.
 */
#include "app/launch_options.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "platform/paths.h"

namespace quorvel::app {
namespace {

std::string cwd() { return std::filesystem::current_path().string(); }
std::string home() { return platform::homeDirectory(); }

// Puts a word in the program's place that looks like a valid option. If the parser read that first
// word, the case with no arguments would come back with a folder.
LaunchOptions parse(std::vector<std::string> words) {
  words.insert(words.begin(), "--folder=/program/path/is/never/read");
  return LaunchOptions(words);
}

// Builds the expected options by position: folder, support, selftest, saveTo, background. Anything
// left out stays unset or false.
LaunchOptions with(std::optional<std::string> folder, std::optional<std::string> support = {},
                   std::optional<std::string> selftest = {}, std::optional<std::string> saveTo = {},
                   bool background = false) {
  LaunchOptions o;
  o.folder = std::move(folder);
  o.support = std::move(support);
  o.selftest = std::move(selftest);
  o.saveTo = std::move(saveTo);
  o.background = background;
  return o;
}

TEST(LaunchOptionsTest, ParsesEveryFormTheCommandLineTakes) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    LaunchOptions expected;
  };
  // A spaced option takes the next word whatever it looks like: "--folder --background" gives a
  // folder named --background under the working folder and leaves background off. An empty value
  // is used up too but sets nothing, so "--folder=/a --folder ''" keeps /a.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"joined tilde", {"--folder=~/Music"}, with(home() + "/Music")},
      {"lone tilde", {"--support", "~"}, with({}, home())},
      {"spaced, standardized", {"--folder", "/a/./b/../c/"}, with("/a/c")},
      {"empty spaced value consumes both", {"--folder", "", "--background"}, with({}, {}, {}, {}, true)},
      {"empty joined value", {"--folder="}, {}},
      {"later wins", {"--folder", "/a", "--folder", "/b"}, with("/b")},
      {"empty value keeps the earlier one", {"--folder=/a", "--folder", ""}, with("/a")},
      {"option name last is skipped", {"--folder"}, {}},
      {"value that looks like an option", {"--folder", "--background"}, with(cwd() + "/--background")},
      {"value with =", {"--folder", "/x/a=b"}, with("/x/a=b")},
      {"joined value split at the first =", {"--folder=/x/a=b"}, with("/x/a=b")},
      {"--background=yes is dropped", {"--background=yes"}, {}},
      {"--background= is dropped", {"--background="}, {}},
      {"selftest implies background", {"--selftest", "/r.json"}, with({}, {}, "/r.json", {}, true)},
      {"unknown joined", {"--colour=red"}, {}},
      {"unknown spaced, its value is a stray word", {"--colour", "red", "--folder", "/m"}, with("/m")},
      {"other case", {"--Folder", "/m", "-folder", "/n", "folder=/o"}, {}},
      {"positional words", {"song.mp3", "--save-to", "out/list.m3u8"}, with({}, {}, {}, cwd() + "/out/list.m3u8")},
      {"all four and background",
       {"--background", "--support=/s", "--selftest=/t/r.json", "--save-to=/k.m3u8", "--folder=/m"},
       with("/m", "/s", "/t/r.json", "/k.m3u8", true)},
      {"unknown user keeps the tilde", {"--folder=~no-such-user-here/x"}, with(cwd() + "/~no-such-user-here/x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse(c.arguments);
    EXPECT_EQ(got.folder, c.expected.folder);
    EXPECT_EQ(got.support, c.expected.support);
    EXPECT_EQ(got.selftest, c.expected.selftest);
    EXPECT_EQ(got.saveTo, c.expected.saveTo);
    EXPECT_EQ(got.background, c.expected.background);
  }
}

TEST(LaunchOptionsTest, TildeNameIsThatUsersHome) {
  const passwd* root = getpwnam("root");
  if (!root) GTEST_SKIP() << "no root user in the password database";
  // The expected path is standardized like the parsed one, because the home folder in the password
  // database need not be written in that form.
  EXPECT_EQ(parse({"--folder=~root/Music"}).folder, platform::standardizedPath(std::string(root->pw_dir) + "/Music"));
}

}  // namespace
}  // namespace quorvel::app
