#include "platform/folder_watch.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/dispatch.h"
#include "platform/paths.h"
#include "support/test_files.h"
#include "support/test_mounts.h"

namespace quorvel::platform {
namespace {

using quorvel::testing::makeDirs;
using quorvel::testing::TempDir;
using quorvel::testing::TestMount;
using quorvel::testing::writeFile;

// One watch on root/above/Music, through a day of changes: each step either takes the folder away
// or brings it back (the watch tells), or leaves it as it was (the watch says nothing).
TEST(FolderWatchTest, TellsWhenTheFolderOrAFolderAboveItComesOrGoes) {
  TempDir dir;
  const std::string root = standardizedPath(dir.path());
  const std::string above = root + "/above", music = above + "/Music";
  makeDirs(music);
  writeFile(music + "/song.mp3", "audio");
  int told = 0;
  FolderWatch watch(music, [&] { ++told; });

  auto move = [](const std::string& from, const std::string& to) { ASSERT_EQ(rename(from.c_str(), to.c_str()), 0); };
  struct Step {
    const char* what;
    std::function<void()> change;
    bool tells;
  };
  const Step steps[] = {
      {"a song added inside", [&] { writeFile(music + "/new.mp3", "audio"); }, false},
      {"a folder beside it made", [&] { makeDirs(above + "/Other"); }, false},
      {"a file beside the folder above changed", [&] { writeFile(root + "/notes.txt", "x"); }, false},
      {"renamed away", [&] { move(music, above + "/Music (old)"); }, true},
      {"renamed back", [&] { move(above + "/Music (old)", music); }, true},
      {"the folder above renamed", [&] { move(above, root + "/elsewhere"); }, true},
      {"the folder above renamed back", [&] { move(root + "/elsewhere", above); }, true},
      {"deleted", [&] { std::filesystem::remove_all(music); }, true},
      {"a file of its name made", [&] { writeFile(music, "not a folder"); }, true},
      {"that file gone and the folder made again", [&] {
         std::filesystem::remove(music);
         makeDirs(music);
       }, true},
      {"a song added inside the new folder", [&] { writeFile(music + "/a.mp3", "audio"); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    told = 0;
    step.change();
    if (step.tells) {
      // Sooner than GIO's own look for a missing folder, every 4 s.
      EXPECT_TRUE(runMainLoopUntil([&] { return told > 0; }, 3));
    } else {
      runMainLoopUntil([] { return false; }, 0.5);
      EXPECT_EQ(told, 0);
    }
    // Whatever else the step set off has come by now.
    runMainLoopUntil([] { return false; }, 0.2);
  }
}

// A folder that is not there yet is watched from the nearest folder above it that is.
TEST(FolderWatchTest, AFolderThatIsNotThereIsSeenComing) {
  TempDir dir;
  const std::string root = standardizedPath(dir.path());
  const std::string music = root + "/drive/Music";
  bool told = false;
  FolderWatch watch(music, [&] { told = true; });
  makeDirs(root + "/drive");
  ASSERT_TRUE(runMainLoopUntil([&] { return told; }, 3));
  told = false;
  makeDirs(music);
  EXPECT_TRUE(runMainLoopUntil([&] { return told; }, 3));
}

// A file monitor hears nothing when the filesystem under it goes: a drive pulled out, a bind mount
// undone. The mount table tells, for a mount at the folder itself and for one above it, going and
// coming back.
TEST(FolderWatchTest, TellsWhenTheFilesystemUnderTheFolderOrAboveItIsUnmountedOrMountedAgain) {
  if (auto why = quorvel::testing::mountsUnavailable()) GTEST_SKIP() << *why;
  struct Case {
    const char* name;
    const char* mountAt;  // below the temporary folder
    bool bind;            // a bind mount of a folder beside it, else a tmpfs
  };
  const Case cases[] = {
      {"a bind mount at the folder", "drive/Music", true},
      {"a tmpfs at the folder", "drive/Music", false},
      {"a tmpfs at the folder above", "drive", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = standardizedPath(dir.path());
    const std::string music = root + "/drive/Music", at = root + "/" + c.mountAt, source = root + "/source";
    makeDirs(at);
    makeDirs(source + "/Music");
    auto mount = [&] {
      return c.bind ? TestMount::bind(source + "/Music", at) : TestMount(at, TestMount::Kind::emptyDisk);
    };
    TestMount mounted = mount();
    ASSERT_TRUE(mounted.made());
    makeDirs(music);
    int told = 0;
    FolderWatch watch(music, [&] { ++told; });

    mounted.unmount();
    EXPECT_TRUE(runMainLoopUntil([&] { return told > 0; }, 30)) << "unmounted";
    told = 0;
    TestMount again = mount();
    ASSERT_TRUE(again.made());
    EXPECT_TRUE(runMainLoopUntil([&] { return told > 0; }, 30)) << "mounted again";
  }
}

// Entries directly inside the folder: made, moved in, deleted.
TEST(FolderWatchTest, TellsWhenEntriesInsideTheFolderChange) {
  TempDir dir;
  const std::string root = standardizedPath(dir.path());
  const std::string music = root + "/Music";
  makeDirs(music);
  int entries = 0;
  FolderWatch watch(music, [] {}, [&] { ++entries; });
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"a song made", [&] { writeFile(music + "/a.mp3", "audio"); }},
      {"a folder made", [&] { makeDirs(music + "/Album"); }},
      {"a song moved in", [&] {
         writeFile(root + "/b.mp3", "audio");
         ASSERT_EQ(rename((root + "/b.mp3").c_str(), (music + "/b.mp3").c_str()), 0);
       }},
      {"a song deleted", [&] { std::filesystem::remove(music + "/a.mp3"); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    entries = 0;
    step.change();
    EXPECT_TRUE(runMainLoopUntil([&] { return entries > 0; }, 30));
  }
}

}  // namespace
}  // namespace quorvel::platform
