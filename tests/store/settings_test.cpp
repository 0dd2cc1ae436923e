/*
 * Checks how a store takes in settings.json, how it changes settings in memory and what it writes
 * back. Except for the default path, the tests work in temporary folders and go through
 * Store::create, so whatever should be read must be on disk before that call. The getters show
 * what was read, damagedCopies shows whether the file was set aside, and flush() comes before a
 * look at the saved text.
 */
#include <gtest/gtest.h>

#include "platform/base64.h"
#include "store/store.h"
#include "store/store_fixtures.h"
#include "support/test_files.h"

namespace quorvel::store {
namespace {

using nlohmann::json;
using quorvel::testing::readFile;
using quorvel::testing::TempDir;
using quorvel::testing::writeFile;
using namespace quorvel::store::testing;

// One text of settings.json and what should come of it. The bookmark (as decoded bytes) and the
// key are not asked of the store but checked in the file it saves next.
struct SettingsCase {
  const char* name;
  std::string text;
  double startAt;
  bool autoplay;
  std::optional<std::string> folder;
  std::optional<std::string> bookmark;
  std::optional<std::string> key;
  // Values of a wrong type or broken JSON set the file aside. Numbers out of range, empty strings
  // and a bookmark that does not decode are corrected or dropped with the file left in place.
  bool setAside;
};

TEST(SettingsTest, LoadsValidValuesAndSetsAsideADamagedFile) {
  // A number is clamped, so 1.5 gives 0.95 and -3 gives 0, while the text "0.5" gives the default
  // 0.3. One bad value does not spoil its neighbours: autoplay false beside that text still
  // counts.
  const SettingsCase cases[] = {
      {"all five", R"({"autoplay":false,"folder":"/m","folderBookmark":"YWJj","folderKey":"k","startAt":0.5})", 0.5,
       false, "/m", "abc", "k", false},
      {"all null", R"({"autoplay":null,"folder":null,"folderBookmark":null,"folderKey":null})", 0.3, true,
       std::nullopt, std::nullopt, std::nullopt, true},
      {"startAt above the range", R"({"startAt":1.5})", 0.95, true, {}, {}, {}, false},
      {"startAt below the range", R"({"startAt":-3})", 0, true, {}, {}, {}, false},
      {"startAt null", R"({"startAt":null})", 0.3, true, {}, {}, {}, true},
      {"startAt text", R"({"startAt":"0.5","autoplay":false})", 0.3, false, {}, {}, {}, true},
      {"startAt true", R"({"startAt":true})", 0.3, true, {}, {}, {}, true},
      {"autoplay 1", R"({"autoplay":1,"startAt":0.1})", 0.1, true, {}, {}, {}, true},
      {"empty folder and key", R"({"folder":"","folderKey":""})", 0.3, true, {}, {}, {}, false},
      {"folder a number", R"({"folder":7,"folderKey":"k"})", 0.3, true, {}, {}, "k", true},
      {"bookmark not Base64", R"({"folderBookmark":"a b="})", 0.3, true, {}, {}, {}, false},
      {"an array", "[]", 0.3, true, {}, {}, {}, true},
      {"not JSON", "{", 0.3, true, {}, {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir / "support/settings.json";
    writeFile(file, c.text);
    auto store = Store::create(dir / "support");
    EXPECT_EQ(store->startAt(), c.startAt);
    EXPECT_EQ(store->autoplay(), c.autoplay);
    EXPECT_EQ(store->savedFolder(), c.folder);
    EXPECT_EQ(damagedCopies(file).size(), c.setAside ? 1u : 0u);
    // Setting aside is a move, so the old name must be free again.
    EXPECT_EQ(quorvel::testing::exists(file), !c.setAside);

    // What was read is what the next save writes.
    ASSERT_TRUE(store->setSetting("autoplay", json(c.autoplay)));
    store->flush();
    json written = json::parse(readFile(file));
    EXPECT_EQ(written["startAt"], c.startAt);
    EXPECT_EQ(written["folder"], c.folder ? json(*c.folder) : json(nullptr));
    // The text must survive the round trip: "YWJj" decodes to "abc" and is encoded to the same
    // four letters when saved.
    EXPECT_EQ(written["folderBookmark"], c.bookmark ? json(platform::base64Encode(*c.bookmark)) : json(nullptr));
    EXPECT_EQ(written["folderKey"], c.key ? json(*c.key) : json(nullptr));
  }
}

TEST(SettingsTest, MissingFileGivesTheDefaults) {
  TempDir dir;
  auto store = Store::create(dir / "support");
  EXPECT_EQ(store->startAt(), 0.3);
  EXPECT_TRUE(store->autoplay());
  EXPECT_EQ(store->savedFolder(), std::nullopt);
  EXPECT_EQ(store->missingFolder(), std::nullopt);
  EXPECT_EQ(store->saveError(), std::nullopt);
  // Creating a store makes its lock file at once, but no settings file before something is saved.
  EXPECT_TRUE(quorvel::testing::exists(dir / "support/Quorvel.lock"));
  EXPECT_FALSE(quorvel::testing::exists(dir / "support/settings.json"));
}

TEST(SettingsTest, SetSettingChecksKeyAndValueAndWritesAllFiveKeys) {
  TempDir dir;
  auto store = Store::create(dir / "support");
  EXPECT_TRUE(store->setSetting("startAt", json(-0.2)));
  EXPECT_EQ(store->startAt(), 0.0);
  EXPECT_FALSE(store->setSetting("startAt", json("0.5")));
  EXPECT_FALSE(store->setSetting("startAt", json(true)));
  EXPECT_FALSE(store->setSetting("startAt", std::nullopt));
  EXPECT_FALSE(store->setSetting("autoplay", json(0)));
  EXPECT_FALSE(store->setSetting("volume", json(0.5)));
  // The refused calls above must leave the earlier value alone, here the 0 that -0.2 was clamped
  // to.
  EXPECT_EQ(store->startAt(), 0.0);
  EXPECT_TRUE(store->setSetting("startAt", json(2)));
  EXPECT_TRUE(store->setSetting("autoplay", json(false)));
  store->flush();
  // Compared as text, so the sorted keys and the nulls for unset values are part of what is
  // checked.
  EXPECT_EQ(readFile(dir / "support/settings.json"),
            R"({"autoplay":false,"folder":null,"folderBookmark":null,"folderKey":null,"startAt":0.95})");

  // The first store has to go before the next one opens the folder, or the second would not own
  // it.
  store.reset();
  auto reopened = Store::create(dir / "support");
  EXPECT_EQ(reopened->startAt(), 0.95);
  EXPECT_FALSE(reopened->autoplay());
}

TEST(SettingsTest, DefaultSupportFolderIsUnderTheUserDataFolder) {
  const char* data = getenv("XDG_DATA_HOME");
  // An empty XDG_DATA_HOME counts as unset. HOME must be set in that case, since a string cannot
  // be built from null.
  std::string expected = data && *data ? std::string(data) + "/Quorvel"
                                       : std::string(getenv("HOME")) + "/.local/share/Quorvel";
  EXPECT_EQ(Store::defaultSupportDirectory(), expected);
}

TEST(SettingsTest, ANamedPipeIsNeverOpenedAndIsSetAside) {
  TempDir dir;
  const std::string file = dir / "support/settings.json";
  // The pipe needs its folder to exist already, because mkfifo makes no parents.
  quorvel::testing::makeDirs(dir / "support");
  PipeWatch pipe(file);
  auto store = Store::create(dir / "support");
  // A store that read the pipe would get "{}", which is valid JSON, so only the watch can tell
  // that it was opened.
  EXPECT_FALSE(pipe.stop());
  EXPECT_EQ(store->startAt(), 0.3);
  auto copies = damagedCopies(file);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(isNamedPipe(copies[0]));
  EXPECT_FALSE(quorvel::testing::exists(file));
}

}  // namespace
}  // namespace quorvel::store
