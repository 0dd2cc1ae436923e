#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "library/song_ids.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "store/store.h"
#include "store/store_fixtures.h"
#include "support/test_files.h"
#include "support/test_mounts.h"

namespace quorvel::store {
namespace {

using nlohmann::json;
using quorvel::testing::exists;
using quorvel::testing::readFile;
using quorvel::testing::runCommand;
using quorvel::testing::shellQuote;
using quorvel::testing::TempDir;
using quorvel::testing::writeFile;
using namespace quorvel::store::testing;

TEST(DecisionsWriterTest, FlushPutsEveryChangeOnDiskBeforeItReturns) {
  TempDir dir;
  const std::string music = dir / "Music";
  quorvel::testing::makeDirs(music);
  auto store = Store::create(dir / "support");
  store->loadDecisions(music);
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 500; ++i) {
    std::string id = "song" + std::to_string(i);
    std::string answer = i % 3 ? "Y" : "N";
    ASSERT_TRUE(store->applyAnswers({{id, answer}}, nullptr));
    expected[id] = answer;
  }
  store->addListen("song1", "Y", 42.0);
  store->flush();
  json written = json::parse(readFile(decisionsPath(dir / "support", music)));
  EXPECT_EQ(written["answers"], json(expected));
  EXPECT_EQ(written["listen"].size(), 1u);
}

TEST(DecisionsWriterTest, PendingChangesAreWrittenToTheFolderTheyWereMadeFor) {
  TempDir dir;
  const std::string first = dir / "First", second = dir / "Second";
  quorvel::testing::makeDirs(first);
  quorvel::testing::makeDirs(second);
  auto store = Store::create(dir / "support");
  store->loadDecisions(first);
  store->applyAnswers({{"a", "Y"}}, nullptr);
  store->applyAnswers({{"b", "N"}}, nullptr);
  store->loadDecisions(second);  // flushes the first folder's snapshot
  store->applyAnswers({{"c", "Y"}}, nullptr);
  ASSERT_TRUE(waitFor([&] { return quorvel::testing::exists(decisionsPath(dir / "support", second)); }));
  store->flush();
  EXPECT_EQ(json::parse(readFile(decisionsPath(dir / "support", first)))["answers"], json({{"a", "Y"}, {"b", "N"}}));
  EXPECT_EQ(json::parse(readFile(decisionsPath(dir / "support", second)))["answers"], json({{"c", "Y"}}));
}

TEST(DecisionsWriterTest, SaveErrorIsToldOnEveryChangeAndOnlyThen) {
  TempDir dir;
  const std::string music = dir / "Music";
  quorvel::testing::makeDirs(music);
  const std::string support = dir / "support";
  auto store = Store::create(support);
  std::vector<std::optional<std::string>> told;
  store->onSaveError = [&](const std::optional<std::string>& e) { told.push_back(e); };
  store->loadDecisions(music);
  const std::string folder = platform::parentPath(decisionsPath(support, music));

  // A file where the folder should be makes every decisions write fail.
  std::filesystem::remove_all(folder);
  writeFile(folder, "in the way");
  EXPECT_TRUE(store->applyAnswers({{"a", "Y"}}, nullptr));
  store->flush();
  drainMainQueue();
  ASSERT_EQ(told.size(), 1u);
  ASSERT_TRUE(told[0]);
  const std::string decisionsError = *told[0];
  EXPECT_EQ(decisionsError.rfind("Quorvel Couldn't Save Your Changes: ", 0), 0u);
  EXPECT_GT(decisionsError.size(), std::string("Quorvel Couldn't Save Your Changes: ").size());

  // The same failure again calls nothing; saving now reports the earlier failure.
  EXPECT_FALSE(store->applyAnswers({{"b", "Y"}}, nullptr));
  store->flush();
  drainMainQueue();
  EXPECT_EQ(told.size(), 1u);

  // A settings error hides behind the decisions error.
  std::filesystem::create_directories(support + "/settings.json");
  EXPECT_TRUE(store->setSetting("autoplay", json(false)));
  store->flush();
  drainMainQueue();
  EXPECT_EQ(told.size(), 1u);
  EXPECT_EQ(store->saveError(), decisionsError);

  // A good decisions write clears its error and brings the settings error forward.
  std::filesystem::remove(folder);
  store->applyAnswers({{"c", "N"}}, nullptr);
  store->flush();
  drainMainQueue();
  ASSERT_EQ(told.size(), 2u);
  ASSERT_TRUE(told[1]);
  EXPECT_NE(*told[1], decisionsError);
  EXPECT_EQ(told[1]->rfind("Quorvel Couldn't Save Your Changes: ", 0), 0u);
  EXPECT_EQ(json::parse(readFile(decisionsPath(support, music)))["answers"], json({{"a", "Y"}, {"b", "Y"}, {"c", "N"}}));

  // And a good settings write clears it.
  std::filesystem::remove(support + "/settings.json");
  EXPECT_TRUE(store->setSetting("autoplay", json(true)));
  store->flush();
  drainMainQueue();
  EXPECT_EQ(told.size(), 3u);
  EXPECT_EQ(told.back(), std::nullopt);
  EXPECT_EQ(store->saveError(), std::nullopt);
}

// The previous folder's last write finishes during the next load; its outcome reaches the main
// thread only after that load has set the new folder's error. A success there must not clear the
// new folder's error; a failure is told, naming the folder, unless the new folder already shows an
// error of its own, and the old folder's changes wait until they can be written.
TEST(DecisionsWriterTest, ASaveResultOfThePreviousFolderIsToldOnlyWhenItFailed) {
  struct Case {
    const char* name;
    bool firstWriteFails;
    bool secondFileStuck;  // damaged, and every name it could be set aside to is taken
    bool errorNamesFirstFolder;
  };
  const Case cases[] = {
      {"a success leaves the blocked folder's error", false, true, false},
      {"a success leaves a clean folder without error", false, false, false},
      {"a failure is told while the new folder is clean", true, false, true},
      {"a failure leaves the blocked folder's error", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string support = dir / "support";
    const std::string first = dir / "First", second = dir / "Second";
    quorvel::testing::makeDirs(first);
    quorvel::testing::makeDirs(second);
    const std::string secondFile = decisionsPath(support, second);
    const std::string damaged = R"({"answers":{"a":"?"}})";
    if (c.secondFileStuck) {
      writeFile(secondFile, damaged);
      takeEverySetAsideName(secondFile);
    }

    auto store = Store::create(support);
    std::vector<std::optional<std::string>> told;
    store->onSaveError = [&](const std::optional<std::string>& e) { told.push_back(e); };
    store->loadDecisions(first);
    const std::string firstFolder = platform::parentPath(decisionsPath(support, first));
    if (c.firstWriteFails) {
      std::filesystem::remove_all(firstFolder);
      writeFile(firstFolder, "in the way");
    }
    ASSERT_TRUE(store->applyAnswers({{"a", "Y"}}, nullptr));
    store->loadDecisions(second);
    drainMainQueue();

    std::optional<std::string> error;
    if (c.secondFileStuck) error = kSetAsideError;
    if (c.errorNamesFirstFolder) {
      ASSERT_TRUE(store->saveError());
      error = store->saveError();
      EXPECT_EQ(error->rfind("Quorvel Couldn't Save Your Changes: ", 0), 0u) << *error;
      EXPECT_NE(error->find("“" + first + "”"), std::string::npos) << *error;
    }
    EXPECT_EQ(store->saveError(), error);
    EXPECT_EQ(told, error ? std::vector<std::optional<std::string>>{error} : std::vector<std::optional<std::string>>{});
    store->applyAnswers({{"b", "N"}}, nullptr);
    store->flush();
    drainMainQueue();
    if (c.secondFileStuck) {
      EXPECT_EQ(readFile(secondFile), damaged);
    } else {
      EXPECT_EQ(json::parse(readFile(secondFile))["answers"], json({{"b", "N"}}));
    }
    // The new folder's own good write does not hide that the old folder's changes still wait.
    EXPECT_EQ(store->saveError(), error);

    // Once the old folder can be written, its changes are, and it tells nothing more.
    if (c.firstWriteFails) std::filesystem::remove(firstFolder);
    store->flush();
    drainMainQueue();
    EXPECT_EQ(json::parse(readFile(decisionsPath(support, first)))["answers"], json({{"a", "Y"}}));
    EXPECT_EQ(store->saveError(), c.secondFileStuck ? std::optional<std::string>(kSetAsideError) : std::nullopt);
  }
}

// A write that fails keeps what it was to write. Once writing works again a retry, or a flush,
// writes every answer and the remembered folder without any new change, and the error clears.
TEST(DecisionsWriterTest, WhatCouldNotBeWrittenIsWrittenOnceWritingWorksAgain) {
  for (bool byFlush : {false, true}) {
    SCOPED_TRACE(byFlush ? "by a flush" : "by a retry");
    TempDir dir;
    const std::string support = dir / "support", music = dir / "Music";
    quorvel::testing::makeDirs(music);
    auto store = Store::create(support);
    std::vector<std::optional<std::string>> told;
    store->onSaveError = [&](const std::optional<std::string>& e) { told.push_back(e); };
    store->loadDecisions(music);

    // A file where the folder's sub-folder goes, and a folder where settings.json goes.
    const std::string folder = platform::parentPath(decisionsPath(support, music));
    const std::string settings = support + "/settings.json";
    std::filesystem::remove_all(folder);
    writeFile(folder, "in the way");
    std::filesystem::create_directories(settings);
    std::atomic<int> failures = 0;
    platform::setLogObserverForTesting([&](const std::string& line) {
      if (line.starts_with("Quorvel: Could not save ")) ++failures;
    });

    const std::map<std::string, std::string> answers = {{"a", "Y"}, {"b", "N"}, {"c", "Y"}, {"d", "N"}};
    for (const auto& [id, answer] : answers) store->applyAnswers({{id, answer}}, nullptr);
    store->addListen("b", "N", 3.0);
    store->rememberFolder(music);
    store->flush();
    ASSERT_TRUE(waitFor([&] { return store->saveError().has_value(); }));
    // It keeps trying, but not in a busy loop.
    failures = 0;
    waitFor([] { return false; }, 3);
    EXPECT_LE(failures, 4);
    platform::setLogObserverForTesting(nullptr);

    std::filesystem::remove(folder);
    std::filesystem::remove(settings);
    if (byFlush) store->flush();
    ASSERT_TRUE(waitFor([&] { return !store->saveError(); }, byFlush ? 10 : 40));
    const json written = json::parse(readFile(decisionsPath(support, music)), nullptr, false);
    EXPECT_EQ(written["answers"], json(answers));
    EXPECT_EQ(written["listen"].size(), 1u);
    EXPECT_EQ(json::parse(readFile(settings), nullptr, false)["folder"], music);
    // Told once cleared, at the end.
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), std::nullopt);
    EXPECT_EQ(std::count(told.begin(), told.end(), std::nullopt), 1);
  }
}

// Two music folders; "a" answered Y and written for First, whose folder in the support folder
// then became a file: nothing for First can be written until that file goes.
struct FirstUnwritable {
  TempDir dir;
  const std::string support = dir / "support", first = dir / "First", second = dir / "Second";
  const std::string firstFolder = platform::parentPath(decisionsPath(support, first));
  std::shared_ptr<Store> store;

  FirstUnwritable() {
    quorvel::testing::makeDirs(first);
    quorvel::testing::makeDirs(second);
    store = Store::create(support);
    store->loadDecisions(first);
    EXPECT_TRUE(store->applyAnswers({{"a", "Y"}}, nullptr));
    store->flush();
    std::filesystem::remove_all(firstFolder);
    writeFile(firstFolder, "in the way");
  }
};

// Changes that could not be written for a folder that was then left are still there when it is
// opened again, rather than the older file, and are written when writing works.
TEST(DecisionsWriterTest, ChangesWaitingForAFolderLeftAreThereWhenItIsOpenedAgain) {
  FirstUnwritable folders;
  const auto& [dir, support, first, second, firstFolder, store] = folders;
  store->applyAnswers({{"b", "N"}}, nullptr);
  store->addListen("b", "N", 2.0);

  store->loadDecisions(second);
  store->applyAnswers({{"c", "Y"}}, nullptr);
  drainMainQueue();
  ASSERT_TRUE(store->saveError());
  EXPECT_NE(store->saveError()->find("“" + first + "”"), std::string::npos) << *store->saveError();

  store->loadDecisions(first);
  EXPECT_EQ(store->answers(), (std::map<std::string, std::string>{{"a", "Y"}, {"b", "N"}}));
  EXPECT_EQ(store->listen().size(), 1u);
  drainMainQueue();
  EXPECT_TRUE(store->saveError());

  std::filesystem::remove(firstFolder);
  store->flush();
  drainMainQueue();
  EXPECT_EQ(store->saveError(), std::nullopt);
  EXPECT_EQ(json::parse(readFile(decisionsPath(support, first)))["answers"], json({{"a", "Y"}, {"b", "N"}}));
  EXPECT_EQ(json::parse(readFile(decisionsPath(support, second)))["answers"], json({{"c", "Y"}}));
}

// After a flush the store can tell what is still only in memory, for every file and why, including
// a folder left meanwhile; and nothing once it could all be written.
TEST(DecisionsWriterTest, AFlushTellsWhatItCouldNotWriteAndWhy) {
  FirstUnwritable folders;
  const auto& [dir, support, first, second, firstFolder, store] = folders;
  const std::string settings = support + "/settings.json";
  store->applyAnswers({{"b", "N"}}, nullptr);
  store->loadDecisions(second);
  store->applyAnswers({{"c", "Y"}}, nullptr);
  std::filesystem::create_directories(settings);
  store->rememberFolder(second);
  store->flush();

  using Unsaved = std::tuple<std::string, std::optional<std::string>>;
  std::vector<Unsaved> unsaved;
  for (const auto& file : store->unsavedAfterFlush()) {
    unsaved.emplace_back(file.file, file.folder);
    // Something in the way: the system's words say what.
    EXPECT_EQ(file.failure.cause, SaveCause::other) << file.failure.detail;
    EXPECT_NE(file.failure.detail, "");
  }
  EXPECT_EQ(unsaved, (std::vector<Unsaved>{{settings, std::nullopt}, {decisionsPath(support, first), first}}));

  std::filesystem::remove(firstFolder);
  std::filesystem::remove(settings);
  store->flush();
  EXPECT_TRUE(store->unsavedAfterFlush().empty());
  EXPECT_EQ(json::parse(readFile(decisionsPath(support, first)))["answers"], json({{"a", "Y"}, {"b", "N"}}));
}

// A retry that takes the waiting changes out to write them again, right after the flush a load
// starts with, does not make the load miss them and read the older file.
TEST(DecisionsWriterTest, ARetryRightAfterALoadsFlushDoesNotHideTheWaitingChanges) {
  FirstUnwritable folders;
  const auto& [dir, support, first, second, firstFolder, store] = folders;

  std::atomic<int> failures = 0;
  std::atomic<int> loadFlushFailure = 0;  // the number of the load's flush failure, once loading
  platform::setLogObserverForTesting([&](const std::string& line) {
    if (!line.starts_with("Quorvel: Could not save ")) return;
    const int n = ++failures;
    // The load's flush holds the writer until the retry is due, so the retry runs right after it,
    // and the retry holds the changes while the load reads.
    if (loadFlushFailure > 0 && n == loadFlushFailure) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    if (loadFlushFailure > 0 && n == loadFlushFailure + 1) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  store->applyAnswers({{"b", "N"}}, nullptr);
  store->loadDecisions(second);  // its flush fails and schedules the retry
  ASSERT_TRUE(waitFor([&] { return failures >= 2; }));  // and the save the change scheduled fails too
  loadFlushFailure = failures + 1;
  store->loadDecisions(first);
  EXPECT_EQ(store->answers(), (std::map<std::string, std::string>{{"a", "Y"}, {"b", "N"}}));

  store->flush();  // the retry has finished with the observer
  platform::setLogObserverForTesting(nullptr);
  EXPECT_GE(failures, loadFlushFailure + 1);
}

TEST(DecisionsWriterTest, ChangesBeforeAFolderIsLoadedFail) {
  TempDir dir;
  MusicFolder music(dir / "Music");
  auto song = music.add("a.mp3");
  auto store = Store::create(dir / "support");
  auto lookup = music.lookup();
  EXPECT_FALSE(store->applyAnswers({{song.id, "N"}}, &lookup));
  EXPECT_FALSE(store->addListen(song.id, "N", 3.0));
  EXPECT_TRUE(store->archiveTrashed({song}).empty());
  EXPECT_TRUE(store->answers().empty());
  EXPECT_TRUE(store->listen().empty());
  store->flush();
  EXPECT_FALSE(quorvel::testing::exists(decisionsPath(dir / "support", music.root())));
}

// ---- Two processes

TEST(SupportFolderTest, ASecondProcessOnTheSameFolderWritesNothing) {
  TempDir dir;
  const std::string support = dir / "support";
  const std::string music = dir / "Music", other = dir / "Other";
  quorvel::testing::makeDirs(music);
  quorvel::testing::makeDirs(other);

  auto owner = Store::create(support);
  ASSERT_TRUE(owner->ownsSupportFolder());
  owner->rememberFolder(music);
  owner->loadDecisions(music);
  owner->applyAnswers({{"a", "Y"}}, nullptr);
  owner->flush();
  const std::string settings = readFile(support + "/settings.json");
  const std::string decisions = readFile(decisionsPath(support, music));
  ASSERT_FALSE(settings.empty());
  ASSERT_FALSE(decisions.empty());
  // A damaged file the second copy must leave where it is.
  writeFile(decisionsPath(support, other), "[damaged");

  std::string output;
  for (const auto& folder : {music, other}) {
    std::string out;
    int status = runCommand(shellQuote(QUORVEL_STORE_HELPER) + " other " + shellQuote(support) + " " + shellQuote(folder), &out);
    ASSERT_EQ(status, 0) << out;
    output += out;
  }
  const std::string otherCopy(Store::otherCopyMessage);
  EXPECT_EQ(output,
            "Quorvel: Another copy has " + support + " open, so this one won't save until it quits.\n"
            "owns 0\n"
            "error " + otherCopy + "\n"
            "answers 0\nlisten 0\narchived 1\nsetting 1\n"
            "error " + otherCopy + "\n"
            "Quorvel: Another copy has " + support + " open, so this one won't save until it quits.\n"
            "owns 0\n"
            "error " + otherCopy + "\n"
            "answers 0\nlisten 0\narchived 1\nsetting 1\n"
            "error " + otherCopy + "\n");
  EXPECT_EQ(readFile(support + "/settings.json"), settings);
  EXPECT_EQ(readFile(decisionsPath(support, music)), decisions);
  EXPECT_EQ(readFile(decisionsPath(support, other)), "[damaged");
  EXPECT_TRUE(damagedCopies(decisionsPath(support, other)).empty());
}

// A copy started while another held the support folder keeps its changes in memory, in every folder
// it opened, and says so after a flush. Once the other copy has gone it takes the support folder
// over by itself and writes them, each file as the other copy left it plus what changed here.
TEST(SupportFolderTest, ACopyThatTakesTheSupportFolderOverSavesWhatItKeptOverWhatTheOtherSaved) {
  TempDir dir;
  const std::string support = dir / "support", music = dir / "Music", other = dir / "Other";
  quorvel::testing::makeDirs(music);
  quorvel::testing::makeDirs(other);
  const library::Song gone{.id = "t", .rel = "t.mp3", .title = "t", .size = 1, .ext = "mp3"};

  auto owner = Store::create(support);
  owner->loadDecisions(music);
  owner->applyAnswers({{"a", "Y"}, {"b", "Y"}}, nullptr);
  owner->addListen("a", "Y", 10.0);
  owner->archiveTrashed({gone});
  owner->flush();

  auto second = Store::create(support);
  ASSERT_FALSE(second->ownsSupportFolder());
  int changedUnderneath = 0;
  second->onDecisionsChanged = [&] { ++changedUnderneath; };
  second->loadDecisions(music);
  EXPECT_FALSE(second->applyAnswers({{"a", std::nullopt}, {"b", "N"}, {"c", "Y"}, {"t", "Y"}}, nullptr));
  second->addListen("b", "N", 4.0);
  EXPECT_TRUE(second->setSetting("startAt", json(0.6)));
  second->loadDecisions(other);
  second->applyAnswers({{"o", "Y"}}, nullptr);
  second->loadDecisions(music);  // its changes come back from memory
  EXPECT_EQ(second->answers(), (std::map<std::string, std::string>{{"b", "N"}, {"c", "Y"}, {"t", "Y"}}));

  // Meanwhile the other copy goes on in the same folder.
  owner->applyAnswers({{"d", "Y"}}, nullptr);
  owner->addListen("d", "Y", 7.0);
  owner->flush();
  const std::string ownersFile = readFile(decisionsPath(support, music));

  second->flush();
  std::set<std::pair<std::string, SaveCause>> unsaved;
  for (const auto& file : second->unsavedAfterFlush()) unsaved.emplace(file.file, file.failure.cause);
  EXPECT_EQ(unsaved, (std::set<std::pair<std::string, SaveCause>>{{support + "/settings.json", SaveCause::otherCopy},
                                                                  {decisionsPath(support, music), SaveCause::otherCopy},
                                                                  {decisionsPath(support, other), SaveCause::otherCopy}}));
  EXPECT_EQ(second->saveError(), std::string(Store::otherCopyMessage));
  EXPECT_EQ(second->saveHint(), "Your changes are kept here and will be saved as soon as the other copy quits.");
  EXPECT_EQ(readFile(decisionsPath(support, music)), ownersFile);
  EXPECT_FALSE(quorvel::testing::exists(decisionsPath(support, other)));

  owner.reset();
  ASSERT_TRUE(waitFor([&] { return second->ownsSupportFolder(); }, 20)) << "the support folder was never taken over";
  drainMainQueue();
  const json written = json::parse(readFile(decisionsPath(support, music)));
  EXPECT_EQ(written["answers"], json({{"b", "N"}, {"c", "Y"}, {"d", "Y"}, {"t", "Y"}}));
  std::vector<std::string> heard;
  for (const json& entry : written["listen"]) heard.push_back(entry["id"]);
  EXPECT_EQ(heard, (std::vector<std::string>{"a", "d", "b"}));
  EXPECT_TRUE(written["trashed"].empty()) << written["trashed"];
  EXPECT_EQ(json::parse(readFile(decisionsPath(support, other)))["answers"], json({{"o", "Y"}}));
  EXPECT_EQ(json::parse(readFile(support + "/settings.json"))["startAt"], 0.6);
  // What the other copy saved is now this copy's too, and the page is told to read it again.
  EXPECT_EQ(second->answers(), (std::map<std::string, std::string>{{"b", "N"}, {"c", "Y"}, {"d", "Y"}, {"t", "Y"}}));
  EXPECT_EQ(changedUnderneath, 1);
  EXPECT_EQ(second->saveError(), std::nullopt);
  second->flush();
  EXPECT_TRUE(second->unsavedAfterFlush().empty());
}

// A decisions file the other copy left damaged is set aside before the copy that took over writes.
TEST(SupportFolderTest, ACopyThatTakesOverSetsADamagedFileAsideFirst) {
  TempDir dir;
  const std::string support = dir / "support", music = dir / "Music";
  quorvel::testing::makeDirs(music);
  const std::string file = decisionsPath(support, music);
  const std::string damaged = R"({"answers":{"a":"Y","b":"?"}})";
  writeFile(file, damaged);
  auto owner = Store::create(support);
  auto second = Store::create(support);
  second->loadDecisions(music);
  second->applyAnswers({{"c", "N"}}, nullptr);
  owner.reset();
  second->flush();
  EXPECT_TRUE(second->ownsSupportFolder());
  EXPECT_EQ(json::parse(readFile(file))["answers"], json({{"a", "Y"}, {"c", "N"}}));
  const auto copies = damagedCopies(file);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(readFile(copies[0]), damaged);
}

// The save error names the support folder, never a file in it, and the sentence that follows it
// says when the changes will be saved, fitting the cause; once the cause is gone they are.
TEST(DecisionsWriterTest, ASaveErrorNamesTheSupportFolderAndSaysWhenTheChangesWillBeSaved) {
  struct Case {
    const char* name;
    std::optional<quorvel::testing::TestMount::Kind> mount;  // none: a file where a folder goes
    std::string message;                                     // after "Quorvel Couldn't Save Your Changes: "
    std::string when;                                        // after "... will be saved as soon as "
  };
  const Case cases[] = {
      {"a full disk", quorvel::testing::TestMount::Kind::fullDisk, "The disk holding \u201C%\u201D is full.",
       "the disk has free space."},
      {"a read-only disk", quorvel::testing::TestMount::Kind::readOnly,
       "\u201C%\u201D is on a disk that can only be read.", "the disk can be written to."},
      {"something in the way", std::nullopt, "Writing in \u201C%\u201D failed (", "saving works again."},
  };
  std::vector<std::string> notTried;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string support = dir / "support", music = dir / "Music";
    quorvel::testing::makeDirs(music);
    quorvel::testing::makeDirs(support);
    const std::string folder = platform::parentPath(decisionsPath(support, music));
    std::optional<quorvel::testing::TestMount> mount;
    if (c.mount) {
      mount.emplace(support, *c.mount);
      if (!mount->made()) {
        notTried.push_back(c.name);
        continue;
      }
    } else {
      writeFile(folder, "in the way");
    }
    auto store = Store::create(support);
    store->loadDecisions(music);
    store->applyAnswers({{"a", "Y"}}, nullptr);
    store->flush();
    drainMainQueue();
    ASSERT_TRUE(store->saveError());
    std::string message = c.message;
    message.replace(message.find('%'), 1, support);
    EXPECT_TRUE(store->saveError()->starts_with("Quorvel Couldn't Save Your Changes: " + message)) << *store->saveError();
    EXPECT_EQ(store->saveError()->find("decisions.json"), std::string::npos) << *store->saveError();
    EXPECT_EQ(store->saveHint(), "Your changes are kept here and will be saved as soon as " + c.when);

    if (mount) mount->makeWritable();
    else std::filesystem::remove(folder);
    store->flush();
    drainMainQueue();
    EXPECT_EQ(store->saveError(), std::nullopt);
    EXPECT_EQ(json::parse(readFile(decisionsPath(support, music)))["answers"], json({{"a", "Y"}}));
  }
  if (!notTried.empty()) GTEST_SKIP() << "not tried, as they need root to mount: " << ::testing::PrintToString(notTried);
}

// Everything below a folder, as sorted relative paths.
std::vector<std::string> listing(const std::string& root) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    paths.push_back(std::filesystem::relative(entry.path(), root).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(SupportFolderTest, TheLockHolderRemovesWhatKilledWritesLeftBehind) {
  TempDir dir;
  const std::string support = dir / "support";
  const std::string key = "/0123456789abcdef/";
  const std::vector<std::string> leftovers = {
      "/settings.json.a1B2c3", key + "decisions.json.Zz09aQ", key + "decisions.json.000000",
      key + "library.json.QwErTy", key + "waves/0123456789abcdef.bin.aB3xY9",
      key + "waves/FEDCBA9876543210.bin.000000",
  };
  const std::vector<std::string> kept = {
      "/settings.json", "/settings.json.damaged-1700000000", "/settings.json.a1B2c", "/notes.txt.a1B2c3",
      key + "decisions.json", key + "decisions.json.damaged-1700000000-2", key + "decisions.json.Zz09aQ7",
      key + "decisions.json.Zz-9aQ", key + "waves/0123456789abcdef.bin",
      key + "waves/0123456789abcdeg.bin.aB3xY9", key + "waves/0123456789abcdef.bin.aB3xY",
      key + "waves/notes.txt.aB3xY9", key + "waves/0123456789abcdef.wav.aB3xY9",
      "/not-a-key/decisions.json.Zz09aQ", "/not-a-key/waves/0123456789abcdef.bin.aB3xY9", "/Quorvel.lock",
  };
  for (const auto& rel : leftovers) writeFile(support + rel, "partial");
  for (const auto& rel : kept) writeFile(support + rel, "{}");
  quorvel::testing::makeDirs(support + key + "library.json.AbCdEf");  // not a file we write
  const std::vector<std::string> before = listing(support);

  {
    auto owner = Store::create(support);
    owner->flush();
    platform::backgroundQueue().sync([] {});  // the waves folders' sweep has run
    for (const auto& rel : leftovers) writeFile(support + rel, "partial");  // made while it holds the lock
    auto second = Store::create(support);
    ASSERT_FALSE(second->ownsSupportFolder());
    EXPECT_EQ(listing(support), before);  // a copy without the lock removes nothing
  }

  auto owner = Store::create(support);
  ASSERT_TRUE(owner->ownsSupportFolder());
  owner->flush();
  platform::backgroundQueue().sync([] {});
  std::vector<std::string> expected;
  for (const auto& path : before) {
    if (std::find(leftovers.begin(), leftovers.end(), "/" + path) == leftovers.end()) expected.push_back(path);
  }
  EXPECT_EQ(listing(support), expected);
  EXPECT_EQ(readFile(support + key + "decisions.json"), "{}");
}

// A start with large libraries in the support folder: the folder's decisions are read without
// waiting for the sweep of the waves folders, which still removes the leftovers once it runs, but
// never a waveform being written by this run.
TEST(SupportFolderTest, DecisionsAreReadWithoutWaitingForTheSweepOfTheWavesFolders) {
  constexpr int kFolders = 3, kLeftoversEach = 2'000;
  TempDir dir;
  const std::string support = dir / "support";
  const std::string music = dir / "Music";
  quorvel::testing::makeDirs(music);
  std::vector<std::string> leftovers;
  for (int f = 0; f < kFolders; ++f) {
    const std::string waves = support + "/" + library::shortHash("library " + std::to_string(f)) + "/waves/";
    for (int i = 0; i < kLeftoversEach; ++i) {
      leftovers.push_back(waves + library::shortHash(std::to_string(i)) + ".bin.aB3xY9");
      writeFile(leftovers.back(), "partial");
    }
    writeFile(waves + library::shortHash("kept") + ".bin", std::string(1'200, 'w'));
  }
  writeFile(decisionsPath(support, music), R"({"answers":{"t1":"Y"},"listen":[],"trashed":{},"version":1})");
  auto present = [&] {
    return std::count_if(leftovers.begin(), leftovers.end(), [](const std::string& path) { return exists(path); });
  };

  // The sweep's queue is held by a task of the test's own, so the sweep lasts as long as the test likes.
  std::promise<void> release;
  platform::backgroundQueue().async([held = release.get_future().share()] { held.wait_for(std::chrono::minutes(1)); });
  auto store = Store::create(support);
  ASSERT_TRUE(store->ownsSupportFolder());
  store->loadDecisions(music);
  store->flush();
  EXPECT_EQ(store->answers().count("t1"), 1u);
  EXPECT_EQ(present(), kFolders * kLeftoversEach) << "the decisions waited for the sweep";

  // Written after the start, as by an analysis of this run: it stays.
  const std::string writing = support + "/" + library::shortHash("library 0") + "/waves/" +
                              library::shortHash("now") + ".bin.Zz09aQ";
  writeFile(writing, "being written");
  const timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 60, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, writing.c_str(), later, 0), 0);

  release.set_value();
  platform::backgroundQueue().sync([] {});
  EXPECT_EQ(present(), 0);
  EXPECT_TRUE(exists(writing));
  for (int f = 0; f < kFolders; ++f) {
    EXPECT_TRUE(exists(support + "/" + library::shortHash("library " + std::to_string(f)) + "/waves/" +
                       library::shortHash("kept") + ".bin"));
  }
}

// ---- A process killed in the middle of a burst of answers

TEST(SupportFolderTest, AKillDuringABurstLeavesAWholeFileWithEverythingFlushed) {
  TempDir dir;
  const std::string support = dir / "support";
  const std::string music = dir / "Music";
  quorvel::testing::makeDirs(music);

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(QUORVEL_STORE_HELPER, QUORVEL_STORE_HELPER, "burst", support.c_str(), music.c_str(), nullptr);
    _exit(4);
  }
  close(out[1]);
  FILE* lines = fdopen(out[0], "r");
  ASSERT_NE(lines, nullptr);
  long flushed = 0;
  char line[256];
  while (flushed < 1000 && std::fgets(line, sizeof line, lines)) std::sscanf(line, "flushed %ld", &flushed);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  std::fclose(lines);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_GE(flushed, 1000);

  json written = json::parse(readFile(decisionsPath(support, music)), nullptr, false);
  ASSERT_TRUE(written.is_object());
  const json& answers = written["answers"];
  ASSERT_GE(answers.size(), static_cast<std::size_t>(flushed));
  for (long i = 0; i < flushed; ++i) {
    auto it = answers.find("song" + std::to_string(i));
    ASSERT_NE(it, answers.end()) << i;
    EXPECT_EQ(*it, i % 2 ? "Y" : "N");
  }
  EXPECT_GE(written["listen"].size(), static_cast<std::size_t>(flushed / 100));

  // The next run takes the lock the killed process held and reads the file as it is.
  auto store = Store::create(support);
  EXPECT_TRUE(store->ownsSupportFolder());
  store->loadDecisions(music);
  EXPECT_GE(store->answers().size(), static_cast<std::size_t>(flushed));
  EXPECT_FALSE(store->setAsideDamaged());
  EXPECT_TRUE(damagedCopies(decisionsPath(support, music)).empty());
}

}  // namespace
}  // namespace quorvel::store
