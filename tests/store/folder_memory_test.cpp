#include <gtest/gtest.h>

#include <filesystem>

#include "library/song_ids.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/volume.h"
#include "store/store.h"
#include "store/store_fixtures.h"
#include "support/test_files.h"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvel::testing::exists;
using quorvel::testing::makeDirs;
using quorvel::testing::readFile;
using quorvel::testing::TempDir;
using quorvel::testing::writeFile;
using namespace quorvel::store::testing;

std::string keyDir(const std::string& support, const std::string& folder) {
  return platform::joinPath(support, library::folderKey(folder));
}

// What opening a folder does with the store, in the bridge's order.
void openFolder(Store& store, const std::string& folder) {
  store.flush();
  if (store.resolveMovedFolder() == folder) store.migrateKey(folder);
  store.rememberFolder(folder);
  store.loadDecisions(folder);
}

class FolderMemoryTest : public ::testing::Test {
 protected:
  std::vector<std::string> logLines;
  void SetUp() override {
    platform::setLogObserverForTesting([this](const std::string& line) { logLines.push_back(line); });
  }
  void TearDown() override { platform::setLogObserverForTesting(nullptr); }

  // Remembers the folder and records one answer in it.
  void rememberWithAnswer(const std::string& folder) {
    auto store = Store::create(support);
    openFolder(*store, folder);
    store->applyAnswers({{"a", "N"}}, nullptr);
    store->flush();
  }

  TempDir dir;
  std::string support = dir / "support";
};

TEST_F(FolderMemoryTest, NothingSavedFindsNothingAndMovesNothing) {
  makeDirs(dir / "Music");
  auto store = Store::create(support);
  EXPECT_EQ(store->missingFolder(), std::nullopt);
  EXPECT_EQ(store->resolveMovedFolder(), std::nullopt);
  makeDirs(support + "/0123456789abcdef");
  store->migrateKey(dir / "Music");
  EXPECT_TRUE(exists(support + "/0123456789abcdef"));
  EXPECT_FALSE(exists(keyDir(support, dir / "Music")));
}

TEST_F(FolderMemoryTest, ARenamedFolderIsFoundAndItsAnswersFollowIt) {
  const std::string before = dir / "Music", after = dir / "Renamed";
  makeDirs(before);
  rememberWithAnswer(before);
  fs::rename(before, after);

  auto store = Store::create(support);
  EXPECT_EQ(store->savedFolder(), before);
  EXPECT_FALSE(Store::isFolder(before));
  EXPECT_EQ(store->missingFolder(), std::nullopt);
  ASSERT_EQ(store->resolveMovedFolder(), after);

  openFolder(*store, after);
  EXPECT_EQ(store->answers(), (std::map<std::string, std::string>{{"a", "N"}}));
  EXPECT_FALSE(exists(keyDir(support, before)));
  EXPECT_TRUE(exists(decisionsPath(support, after)));
  EXPECT_EQ(store->resolveMovedFolder(), std::nullopt);  // the bookmark now names the new place
  store->flush();
  json settings = json::parse(readFile(support + "/settings.json"));
  EXPECT_EQ(settings["folder"], after);
  EXPECT_EQ(settings["folderKey"], library::folderKey(after));
  EXPECT_TRUE(settings["folderBookmark"].is_string());
  EXPECT_TRUE(logLines.empty());
}

TEST_F(FolderMemoryTest, AFolderMovedElsewhereNearbyIsFound) {
  const std::string before = dir / "Collection/Music";
  const std::string after = dir / "Archive/2020/old/Music";
  makeDirs(before);
  makeDirs(platform::parentPath(after));
  makeDirs(dir / "Collection/Other/Music");  // a folder of the same name is not the one
  rememberWithAnswer(before);
  fs::rename(before, after);

  auto store = Store::create(support);
  ASSERT_EQ(store->resolveMovedFolder(), after);
  openFolder(*store, after);
  EXPECT_EQ(store->answers(), (std::map<std::string, std::string>{{"a", "N"}}));
}

TEST_F(FolderMemoryTest, ADeletedFolderIsMissing) {
  const std::string music = dir / "Music";
  makeDirs(music);
  rememberWithAnswer(music);
  fs::remove_all(music);
  makeDirs(dir / "Music2");
  auto store = Store::create(support);
  EXPECT_EQ(store->resolveMovedFolder(), std::nullopt);
  EXPECT_EQ(store->missingFolder(), music);
}

// The state reply asks for the missing folder every time, and a search may walk thousands of folders.
TEST_F(FolderMemoryTest, TheBookmarkIsSearchedAgainOnlyWhenItsAnswerMayHaveChanged) {
  const std::string music = dir / "Music";
  const std::string far = dir / "far/a/b/c/Music";  // deeper than the search near the old place goes
  makeDirs(music);
  makeDirs(platform::parentPath(far));
  auto store = Store::create(support);
  store->rememberFolder(music);

  // Out of reach it is missing. Brought back within reach, the next ask does not search again at
  // once, but one a few seconds later does.
  fs::rename(music, far);
  EXPECT_EQ(store->missingFolder(), music);
  fs::rename(far, dir / "Near");
  EXPECT_EQ(store->missingFolder(), music);
  EXPECT_TRUE(waitFor([&] { return !store->missingFolder(); }));
  EXPECT_EQ(store->resolveMovedFolder(), dir / "Near");

  // Once it was back at its saved place, a later move is searched for.
  fs::rename(dir / "Near", music);
  EXPECT_EQ(store->missingFolder(), std::nullopt);
  fs::rename(music, dir / "Again");
  EXPECT_EQ(store->missingFolder(), std::nullopt);
  EXPECT_EQ(store->resolveMovedFolder(), dir / "Again");

  // So is a move of the folder found.
  fs::rename(dir / "Again", dir / "Again2");
  EXPECT_EQ(store->resolveMovedFolder(), dir / "Again2");

  // Another saved folder starts afresh.
  makeDirs(dir / "Other");
  store->rememberFolder(dir / "Other");
  fs::rename(dir / "Other", dir / "Other2");
  EXPECT_EQ(store->resolveMovedFolder(), dir / "Other2");
  EXPECT_EQ(store->missingFolder(), std::nullopt);
}

// Opening asks whether the folder is the saved one moved: that answer must not be an old "nowhere".
TEST_F(FolderMemoryTest, AFolderThatComesBackWithinReachTakesItsAnswersWhenOpened) {
  const std::string music = dir / "Music";
  const std::string far = dir / "far/a/b/c/Music";
  makeDirs(music);
  makeDirs(platform::parentPath(far));
  rememberWithAnswer(music);
  fs::rename(music, far);

  auto store = Store::create(support);
  EXPECT_EQ(store->missingFolder(), music);
  fs::rename(far, dir / "Near");
  openFolder(*store, dir / "Near");
  EXPECT_EQ(store->answers(), (std::map<std::string, std::string>{{"a", "N"}}));
  EXPECT_FALSE(exists(keyDir(support, music)));
  EXPECT_EQ(store->missingFolder(), std::nullopt);
}

TEST_F(FolderMemoryTest, ABookmarkThatIsNotOursFindsNothing) {
  writeFile(support + "/settings.json", R"({"folder":"/no/such/Music","folderBookmark":"YWJj","folderKey":"0123456789abcdef"})");
  auto store = Store::create(support);
  EXPECT_EQ(store->resolveMovedFolder(), std::nullopt);
  EXPECT_EQ(store->missingFolder(), "/no/such/Music");
}

TEST_F(FolderMemoryTest, AnExistingSubFolderForTheNewKeyIsNeverReplaced) {
  const std::string before = dir / "Music", after = dir / "Renamed";
  makeDirs(before);
  rememberWithAnswer(before);
  fs::rename(before, after);
  writeFile(decisionsPath(support, after), R"({"answers":{"b":"Y"}})");

  auto store = Store::create(support);
  openFolder(*store, after);
  EXPECT_EQ(store->answers(), (std::map<std::string, std::string>{{"b", "Y"}}));
  EXPECT_EQ(json::parse(readFile(decisionsPath(support, before)))["answers"], json({{"a", "N"}}));
  EXPECT_TRUE(logLines.empty());
}

TEST_F(FolderMemoryTest, ACopyWithoutTheLockNeverMovesASubFolder) {
  const std::string before = dir / "Music", after = dir / "Renamed";
  makeDirs(before);
  rememberWithAnswer(before);
  fs::rename(before, after);

  auto owner = Store::create(support);
  auto second = Store::create(support);
  ASSERT_EQ(second->resolveMovedFolder(), after);
  second->migrateKey(after);
  EXPECT_TRUE(exists(decisionsPath(support, before)));
  EXPECT_FALSE(exists(keyDir(support, after)));
}

// An external drive whose mount point is whatever folder the test says.
class FakeDrive : public platform::VolumeInfoSource {
 public:
  std::string mountPoint;
  std::optional<platform::VolumeInfo> volumeInfo(const std::string& path) const override {
    if (path != mountPoint && path.rfind(mountPoint + "/", 0) != 0) return std::nullopt;
    return platform::VolumeInfo{"DRIVE-UUID", mountPoint, false, true};
  }
  std::vector<std::string> mountPoints() const override { return {"/proc", mountPoint}; }
};

TEST_F(FolderMemoryTest, AFolderOnADriveMountedElsewhereIsFoundBelowTheNewMountPoint) {
  auto drive = std::make_shared<FakeDrive>();
  drive->mountPoint = dir / "media/first";
  platform::setVolumeInfoSourceForTesting(drive);
  struct Restore {
    ~Restore() { platform::setVolumeInfoSourceForTesting(nullptr); }
  } restore;

  const std::string before = dir / "media/first/Songs/Music";
  // Mounted again far from where it was, beyond any search near the old place.
  const std::string newMount = dir / "run/media/user/a/b/c/second";
  const std::string after = newMount + "/Songs/Music";
  makeDirs(before);
  rememberWithAnswer(before);
  const std::string keyBefore = library::folderKey(before);
  makeDirs(platform::parentPath(newMount));
  fs::rename(dir / "media/first", newMount);
  drive->mountPoint = newMount;

  auto store = Store::create(support);
  ASSERT_EQ(store->resolveMovedFolder(), after);
  EXPECT_EQ(library::folderKey(after), keyBefore);  // the key follows the volume
  openFolder(*store, after);
  EXPECT_EQ(store->answers(), (std::map<std::string, std::string>{{"a", "N"}}));
}

}  // namespace
}  // namespace quorvel::store
