#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bridge/page_commands.h"
#include "command_fixture.h"
#include "library/song_ids.h"
#include "platform/dispatch.h"
#include "support/test_files.h"

namespace quorvel::bridge {
namespace {

using nlohmann::json;
using quorvel::testing::exists;
using quorvel::testing::trashedCopyOf;
using namespace quorvel::bridge::testing;

constexpr const char* kSongGone = "This Song Isn't in Your Music Folder Anymore.";
constexpr const char* kFolderChanged = "Your Music Folder Changed. Nothing Was Moved.";
constexpr const char* kPlugIn = "Your Music Folder Isn't Available. Plug In the Drive and Try Again.";
constexpr const char* kFolderGone = "Your Music Folder Moved or Was Removed. Choose It Again.";
constexpr const char* kUnreadable =
    "Quorvel Isn't Allowed to Read Your Music Folder. Check Its Permissions and Try Again.";

json failure(const std::string& message) { return {{"ok", false}, {"error", message}}; }
json refusal(const std::string& message) { return {{"ok", false}, {"error", message}, {"code", "refused"}}; }

std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class AnswerCommandTest : public CommandFixture {};

TEST_F(AnswerCommandTest, AppliesExactlyTheValidMembers) {
  const json invalidOnly = {{"a b", "Y"}, {"0000000000000001", "y"}, {"0000000000000002", 1}};
  // Nothing valid is refused before the missing folder is.
  EXPECT_EQ(callJSON({{"cmd", "answer"}, {"changes", invalidOnly}}), refusal("Nothing to Change."));
  EXPECT_EQ(callJSON({{"cmd", "answer"}}), refusal("Nothing to Change."));
  EXPECT_EQ(callJSON({{"cmd", "answer"}, {"changes", {"x", "Y"}}}), refusal("Nothing to Change."));
  EXPECT_EQ(callJSON({{"cmd", "answer"}, {"changes", {{"0000000000000003", "N"}}}}),
            refusal("Choose a Music Folder First."));

  const std::string cut = addSong("cut.wav");
  const std::string kept = addSong("kept.wav");
  openAndWait(music);
  ASSERT_EQ(callJSON({{"cmd", "answer"}, {"changes", {{kept, "Y"}}}}), json({{"ok", true}, {"applied", 1}}));

  const json mixed = {
      {cut, "N"},
      {kept, nullptr},
      {"a b", "Y"},
      {"0000000000000001", "y"},
      {"0000000000000002", 1},
      {"0000000000000004", true},
      {"0000000000000005", {{"v", "Y"}}},
      {std::string(65, 'a'), "Y"},
  };
  EXPECT_EQ(callJSON({{"cmd", "answer"}, {"changes", mixed}}), json({{"ok", true}, {"applied", 2}}));
  EXPECT_EQ(store->answers(), (std::map<std::string, std::string>{{cut, "N"}}));
}

TEST_F(AnswerCommandTest, AnswersAndListensAreKeptOnlyForSongsOfTheOpenFolder) {
  const std::string a = addSong("a.wav");
  const std::string b = addSong("b.wav");
  const std::string gone = addSong("gone.wav");
  openAndWait(music);
  ASSERT_EQ(callJSON({{"cmd", "answer"}, {"changes", {{a, "Y"}, {gone, "N"}}}}), json({{"ok", true}, {"applied", 2}}));
  ASSERT_EQ(callJSON({{"cmd", "listen"}, {"id", a}, {"v", "Y"}, {"s", 3}}), json({{"ok", true}}));
  ASSERT_EQ(std::remove((music + "/gone.wav").c_str()), 0);
  bridge->rescan();
  waitUntilDone();
  ASSERT_FALSE(library->song(gone));
  const std::string decisions = store->supportDir() + "/" + library::folderKey(music) + "/decisions.json";
  store->flush();
  const std::string saved = quorvel::testing::readFile(decisions);

  // A hostile page's made-up ids, and a real song beside one that has gone: nothing is kept.
  json madeUp = json::object();
  for (int i = 0; i < 1000; ++i) madeUp[library::shortHash("made-up " + std::to_string(i))] = "N";
  const json refused[] = {madeUp, {{b, "N"}, {gone, "Y"}}, {{"0000000000000001", "Y"}}};
  for (const auto& changes : refused) {
    EXPECT_EQ(callJSON({{"cmd", "answer"}, {"changes", changes}}), refusal(kSongGone)) << changes.size();
  }
  for (const std::string& id : {gone, std::string("0000000000000001")}) {
    EXPECT_EQ(callJSON({{"cmd", "listen"}, {"id", id}, {"v", "N"}, {"s", 2}}), refusal(kSongGone)) << id;
  }
  store->flush();
  EXPECT_EQ(store->answers(), (std::map<std::string, std::string>{{a, "Y"}, {gone, "N"}}));
  EXPECT_EQ(store->listen().size(), 1u);
  EXPECT_EQ(quorvel::testing::readFile(decisions), saved);

  // The gone song's answer can still be cleared, as an undo that crossed its removal does; a
  // made-up id has nothing to clear.
  EXPECT_EQ(callJSON({{"cmd", "answer"}, {"changes", {{"0000000000000001", nullptr}}}}), refusal("Nothing to Change."));
  EXPECT_EQ(callJSON({{"cmd", "answer"}, {"changes", {{gone, nullptr}, {"0000000000000001", nullptr}}}}),
            json({{"ok", true}, {"applied", 1}}));
  EXPECT_EQ(store->answers(), (std::map<std::string, std::string>{{a, "Y"}}));
}

class TrashCommandTest : public CommandFixture {
 protected:
  // The reply of a page's message holds WebKit's objects, which belong to the main thread: every
  // copy of a reply must be released there. This one counts the copies that were not.
  struct PageReply {
    TrashCommandTest* test;
    explicit PageReply(TrashCommandTest* owner) : test(owner) {}
    PageReply(const PageReply&) = default;
    ~PageReply() {
      if (!platform::isMainThread()) ++test->releasedOffMain;
    }
    void operator()(std::optional<std::string> text, bool) const {
      test->replies.push_back(text ? json::parse(*text) : json(nullptr));
      test->order.push_back("reply");
    }
  };

  // Sends "trashCut" and notes, in order, when the move was reported finished and when it replied.
  void trashCut(const json& folder) {
    json message = {{"cmd", "trashCut"}};
    if (!folder.is_null()) message["folder"] = folder;
    bridge->handle("trashCut", message, Reply(PageReply(this)));
  }
  bool waitForReplies(std::size_t count) { return waitFor([&] { return replies.size() >= count; }, 20); }
  // Every reply came after its move was reported finished.
  bool finishedBeforeEachReply() const {
    int finished = 0;
    for (const auto& step : order) {
      finished += step == "finished" ? 1 : -1;
      if (finished < 0) return false;
    }
    return finished == 0;
  }

  void SetUp() override {
    bridge->onTrashFinished = [this] { order.push_back("finished"); };
  }

  std::vector<json> replies;
  std::vector<std::string> order;
  std::atomic<int> releasedOffMain = 0;
};

TEST_F(TrashCommandTest, OnlyTheOpenFolderItselfIsAccepted) {
  trashCut(music);
  ASSERT_TRUE(waitForReplies(1));
  EXPECT_EQ(replies.back(), refusal("Choose a Music Folder First."));

  const std::string id = addSong("a.wav");
  openAndWait(music);
  ASSERT_EQ(callJSON({{"cmd", "answer"}, {"changes", {{id, "N"}}}}), json({{"ok", true}, {"applied", 1}}));
  for (const json& folder : {json(music + "/"), json(dir / "Other"), json(music + "/."), json(5), json(nullptr)}) {
    replies.clear();
    trashCut(folder);
    ASSERT_TRUE(waitForReplies(1));
    EXPECT_EQ(replies.back(), refusal(kFolderChanged)) << folder.dump();
  }
  EXPECT_TRUE(exists(music + "/a.wav"));
  EXPECT_EQ(std::count(order.begin(), order.end(), "finished"), 0);
}

TEST_F(TrashCommandTest, CutSongsGoToTheTrashAndLeaveTheLibrary) {
  const std::string a = addSong("a.wav"), b = addSong("b.wav"), changed = addSong("changed.wav"),
                    gone = addSong("gone.wav"), kept = addSong("kept.wav");
  openAndWait(music);
  ASSERT_EQ(callJSON({{"cmd", "answer"}, {"changes", {{a, "N"}, {b, "N"}, {changed, "N"}, {gone, "N"}, {kept, "Y"}}}}),
            json({{"ok", true}, {"applied", 5}}));
  const std::int64_t bytes = fileSize(music + "/a.wav") + fileSize(music + "/b.wav");
  // After they were judged: one file changes, one is deleted behind the library's back.
  quorvel::testing::writeFile(music + "/changed.wav", quorvel::testing::readFile(music + "/changed.wav") + "more");
  std::remove((music + "/gone.wav").c_str());

  trashCut(music);
  trashCut(music);  // while the first move runs: the store's empty result
  ASSERT_TRUE(waitForReplies(2));
  settlePushes();

  ASSERT_TRUE(replies[0].is_object() && replies[1].is_object());
  const bool firstIsEmpty = replies[0]["moved"] == 0;
  const json& summary = replies[firstIsEmpty ? 1 : 0];
  const json& empty = replies[firstIsEmpty ? 0 : 1];
  EXPECT_EQ(summary["moved"], 2);
  EXPECT_EQ(summary["gone"], 1);
  EXPECT_EQ(summary["failed"],
            json::array({{{"rel", "changed.wav"}, {"error", "This Song Changed Since You Heard It."}, {"code", "changed"}}}));
  EXPECT_EQ(summary["bytes"], bytes);
  EXPECT_EQ(summary["folder"], music);
  EXPECT_EQ(summary["movedIds"], json::array({a, b}));
  ASSERT_EQ(summary["trashed"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(summary["trashed"][i]["id"], summary["movedIds"][i]);
    EXPECT_EQ(summary["trashed"][i]["answer"], "N");
    EXPECT_TRUE(summary["trashed"][i]["trashedAt"].is_number());
  }
  EXPECT_EQ(empty, json({{"moved", 0}, {"gone", 0}, {"failed", json::array()}, {"bytes", 0}, {"folder", music},
                              {"movedIds", json::array()}, {"trashed", json::array()}}));
  EXPECT_TRUE(finishedBeforeEachReply());
  EXPECT_EQ(releasedOffMain, 0);

  for (const char* rel : {"a.wav", "b.wav"}) {
    EXPECT_FALSE(exists(music + "/" + rel)) << rel;
    EXPECT_TRUE(trashedCopyOf(music + "/" + rel)) << rel;
  }
  EXPECT_TRUE(exists(music + "/changed.wav"));
  EXPECT_TRUE(exists(music + "/kept.wav"));
  for (const auto& id : {a, b, gone}) EXPECT_FALSE(library->song(id)) << id;
  for (const auto& id : {changed, kept}) EXPECT_TRUE(library->song(id)) << id;
  EXPECT_EQ(pushed("removed"), std::vector<json>{json({{"ids", {a, b, gone}}})});
  EXPECT_EQ(store->answers(), (std::map<std::string, std::string>{{changed, "N"}, {gone, "N"}, {kept, "Y"}}));
  EXPECT_EQ(store->trashed().size(), 2u);
  EXPECT_TRUE(store->trashed().count(a) && store->trashed().count(b));
}

TEST_F(TrashCommandTest, AFolderThatIsGoneIsBlamedOnTheDriveOnlyUnderAMountPoint) {
  // A drive that is not plugged in: its mount point is empty.
  const std::string unplugged = "/media/quorvel-unplugged-" + std::to_string(getpid()) + "/Music";
  ASSERT_FALSE(exists(unplugged));
  bridge->openFolder(unplugged, false);
  trashCut(unplugged);
  ASSERT_TRUE(waitForReplies(1));
  EXPECT_EQ(replies.back(), failure(kPlugIn));

  openAndWait(music);
  std::filesystem::rename(music, dir / "Renamed");
  trashCut(music);
  ASSERT_TRUE(waitForReplies(2));
  EXPECT_EQ(replies.back(), failure(kFolderGone));
  // Refused at once: the reply comes before the end is reported.
  EXPECT_EQ(order, (std::vector<std::string>{"reply", "finished", "reply", "finished"}));
}

// A folder that is there but may not be read has not moved: the move, the player and the state
// say so.
TEST_F(TrashCommandTest, AFolderThatMayNotBeReadIsNotBlamedOnAMove) {
  const std::string song = addSong("a.wav");
  openAndWait(music);
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(music.c_str(), 0), 0);
  {
    quorvel::testing::AsNobody nobody;
    trashCut(music);
    ASSERT_TRUE(waitForReplies(1));
    EXPECT_EQ(replies.back(), failure(kUnreadable));
    EXPECT_EQ(callJSON({{"cmd", "play"}, {"id", song}}), refusal(kUnreadable));
    EXPECT_EQ(callJSON({{"cmd", "state"}})["missingFolder"],
              json({{"path", music}, {"name", std::filesystem::path(music).filename().string()}, {"unreadable", true}}));
  }
  ASSERT_EQ(chmod(music.c_str(), 0755), 0);
}

TEST(TrashReplyTest, RemovableDrivesAreTheMountPointsBelowMediaAndMnt) {
  for (const char* path : {"/media/usb/Music", "/run/media/ann/Disk/Music", "/mnt/backup/Music"}) {
    EXPECT_TRUE(isOnOtherVolume(path)) << path;
  }
  for (const char* path : {"/home/ann/Music", "/mediaplayer/Music", "/media", "/srv/mnt/Music", "/run/user/1000"}) {
    EXPECT_FALSE(isOnOtherVolume(path)) << path;
  }
}

}  // namespace
}  // namespace quorvel::bridge
