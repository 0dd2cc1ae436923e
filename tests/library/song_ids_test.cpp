#include "library/song_ids.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/volume.h"
#include "support/test_files.h"

namespace quorvel::library {
namespace {

using platform::VolumeInfo;
using platform::VolumeInfoSource;
using quorvel::testing::TempDir;

TEST(ShortHashTest, IsTheFirstEightBytesOfSha256InLowerCaseHex) {
  std::string out;
  ASSERT_EQ(testing::runCommand("printf 'Music/a.mp3' | sha256sum", &out), 0);
  EXPECT_EQ(shortHash("Music/a.mp3"), out.substr(0, 16));
  EXPECT_EQ(shortHash(""), "e3b0c44298fc1c14");
  EXPECT_NE(shortHash("Music/a.mp3"), shortHash("Music/b.mp3"));
  EXPECT_TRUE(isShortHashText(shortHash("x")));
}

TEST(ShortHashTest, RecognisesSixteenHexDigitsOnly) {
  EXPECT_TRUE(isShortHashText("0123456789abcdef"));
  EXPECT_TRUE(isShortHashText("0123456789ABCDEF"));
  EXPECT_FALSE(isShortHashText("0123456789abcde"));
  EXPECT_FALSE(isShortHashText("0123456789abcdef0"));
  EXPECT_FALSE(isShortHashText("0123456789abcdeg"));
}

// An external drive: every path under the mount point answers as a local, non-internal volume.
struct FakeExternalDrive : VolumeInfoSource {
  std::string mountPoint;
  std::string uuid = "5E1F0C2A-8D7B-4F0E-9A61-3C2B1D0E9F88";
  std::optional<VolumeInfo> volumeInfo(const std::string& path) const override {
    auto resolved = platform::realPath(path);
    auto mount = platform::realPath(mountPoint);
    if (!resolved) return std::nullopt;
    if (mount && (*resolved == *mount || resolved->rfind(*mount + "/", 0) == 0))
      return VolumeInfo{uuid, mountPoint, false, true};
    return platform::systemVolumeInfoSource()->volumeInfo(path);
  }
};

class FolderKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive = std::make_shared<FakeExternalDrive>();
    drive->mountPoint = tmp / "media/Drive";
    testing::makeDirs(drive->mountPoint + "/Music/2020");
    platform::setVolumeInfoSourceForTesting(drive);
  }
  void TearDown() override { platform::setVolumeInfoSourceForTesting(nullptr); }

  TempDir tmp;
  std::shared_ptr<FakeExternalDrive> drive;
};

TEST_F(FolderKeyTest, InternalAndMissingFoldersUseTheStandardizedPath) {
  platform::setVolumeInfoSourceForTesting(nullptr);
  std::string folder = tmp / "internal";
  testing::makeDirs(folder);
  EXPECT_EQ(folderKey(folder), shortHash(folder));
  EXPECT_EQ(folderKey(folder + "/./x/../"), shortHash(folder));
  EXPECT_EQ(folderKey(tmp / "does-not-exist"), shortHash(tmp / "does-not-exist"));
}

TEST_F(FolderKeyTest, ExternalFoldersUseTheVolumeUuidAndThePathBelowIt) {
  EXPECT_EQ(folderKey(drive->mountPoint), shortHash("vol:" + drive->uuid + ":"));
  EXPECT_EQ(folderKey(drive->mountPoint + "/Music/2020"), shortHash("vol:" + drive->uuid + ":Music/2020"));
}

TEST_F(FolderKeyTest, NetworkAndInternalVolumesKeepThePathForm) {
  struct Fixed : VolumeInfoSource {
    VolumeInfo info;
    std::optional<VolumeInfo> volumeInfo(const std::string&) const override { return info; }
  };
  std::string folder = drive->mountPoint + "/Music";
  for (VolumeInfo info : {VolumeInfo{"U", "/", false, false}, VolumeInfo{"U", "/", true, true},
                          VolumeInfo{std::nullopt, "/", false, true}, VolumeInfo{"U", std::nullopt, false, true}}) {
    auto fixed = std::make_shared<Fixed>();
    fixed->info = info;
    platform::setVolumeInfoSourceForTesting(fixed);
    EXPECT_EQ(folderKey(folder), shortHash(folder));
  }
  // Internal unknown but local: still an external drive.
  auto fixed = std::make_shared<Fixed>();
  fixed->info = VolumeInfo{"U", "/", std::nullopt, true};
  platform::setVolumeInfoSourceForTesting(fixed);
  EXPECT_EQ(folderKey(folder), shortHash("vol:U:" + platform::realPath(folder)->substr(1)));
}

TEST_F(FolderKeyTest, SymlinkedPathAndAnotherMountPointKeepTheKey) {
  std::string expected = shortHash("vol:" + drive->uuid + ":Music/2020");
  ASSERT_EQ(symlink(drive->mountPoint.c_str(), (tmp / "link").c_str()), 0);
  EXPECT_EQ(folderKey(tmp / "link/Music/2020"), expected);

  // The same drive mounted under another name.
  testing::makeDirs(tmp / "run/media");
  ASSERT_EQ(rename(drive->mountPoint.c_str(), (tmp / "run/media/DRIVE 2").c_str()), 0);
  drive->mountPoint = tmp / "run/media/DRIVE 2";
  EXPECT_EQ(folderKey(drive->mountPoint + "/Music/2020"), expected);
}

TEST_F(FolderKeyTest, MigrationMovesThePathKeyedFolderOnlyWhenTheNewOneIsFree) {
  std::string support = tmp / "support";
  std::string folder = drive->mountPoint + "/Music/2020";
  std::string oldDir = support + "/" + shortHash(folder);
  std::string newDir = support + "/" + folderKey(folder);
  testing::writeFile(oldDir + "/decisions.json", "old");

  migrateFolderKey(folder, support);
  EXPECT_FALSE(testing::exists(oldDir));
  EXPECT_EQ(testing::readFile(newDir + "/decisions.json"), "old");

  // Both exist: neither is touched.
  testing::writeFile(oldDir + "/decisions.json", "stale");
  migrateFolderKey(folder, support);
  EXPECT_EQ(testing::readFile(oldDir + "/decisions.json"), "stale");
  EXPECT_EQ(testing::readFile(newDir + "/decisions.json"), "old");

  // An internal folder's keys are equal: nothing moves.
  std::string internal = tmp / "internal";
  testing::makeDirs(internal);
  testing::writeFile(support + "/" + shortHash(internal) + "/x", "1");
  migrateFolderKey(internal, support);
  EXPECT_EQ(testing::readFile(support + "/" + shortHash(internal) + "/x"), "1");
}

}  // namespace
}  // namespace quorvel::library
