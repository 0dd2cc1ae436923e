// The application as a person starts it: the page loads and is answered, SIGTERM and quitting keep
// what the user decided, and a second start hands over to the first.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "e2e/app_run.h"
#include "e2e/x_server.h"
#include "library/song_ids.h"
#include "platform/paths.h"
#include "support/music_folder.h"
#include "support/test_files.h"

namespace quorvel::testing {
namespace {

using nlohmann::json;

// What every test page starts with.
constexpr const char* kPagePrelude = R"JS(
const post = (message) => window.webkit.messageHandlers.quorvel.postMessage(message)
  .then((text) => (text == null ? null : JSON.parse(text)));
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function scanned(count) {
  for (;;) {
    const state = await post({cmd: 'state'});
    if (state && Array.isArray(state.songs) && state.songs.length >= count) return state;
    await pause(100);
  }
}
)JS";

class ShellTest : public ::testing::Test {
 protected:
  std::vector<std::string> env() const { return home_.environment(x_.name()); }
  std::string decisionsFile(const std::string& support, const std::string& folder) const {
    return support + "/" + library::folderKey(folder) + "/decisions.json";
  }

  TempDir dir_;
  XServer x_;
  AppHome home_{dir_ / "home"};
};

TEST_F(ShellTest, PageIsAnsweredAndSigtermWritesPendingAnswers) {
  ASSERT_TRUE(x_.ok());
  const std::string music = platform::standardizedPath(dir_ / "music");
  auto rels = makeManySongs(music, 3, 8);
  const std::string program = installWithTestPage(dir_ / "app", std::string(kPagePrelude) + R"JS(
(async () => {
  const state = await scanned(3);
  const answer = (song) => (song.rel.endsWith('.mp3') ? 'N' : 'Y');
  // The first answer is written at once; once it is on disk the next waits a second for the
  // writer's spacing, and SIGTERM comes within that second.
  await post({cmd: 'answer', changes: {[state.songs[0].id]: answer(state.songs[0])}});
  await pause(300);
  const rest = {};
  for (const song of state.songs.slice(1)) rest[song.id] = answer(song);
  await post({cmd: 'answer', changes: rest});
  await post({cmd: 'setting', key: 'startAt', value: 0.42});
})();
)JS");
  const std::string support = dir_ / "support";
  AppProcess app(program, {"--support", support, "--folder", music}, env(), dir_ / "app.log");

  const std::string settings = support + "/settings.json";
  ASSERT_TRUE(waitUntil(
[&] { return readJSON(settings).value("startAt", 0.0) == 0.42; }, 60, 0.005))
      << app.log();
  EXPECT_EQ(app.terminate(), 0) << app.log();

  json expected = json::object();
  for (const auto& rel : rels) expected[library::shortHash(rel)] = rel.ends_with(".mp3") ? "N" : "Y";
  EXPECT_EQ(readJSON(decisionsFile(support, music))["answers"], expected) << app.log();
}

TEST_F(ShellTest, QuitDuringTrashMoveWaitsForTheMove) {
  ASSERT_TRUE(x_.ok());
  // Enough songs that the move takes a while; sparse, so they cost no disk.
  constexpr int kSongs = 1500;
  const std::string music = platform::standardizedPath(dir_ / "music");
  ASSERT_EQ(makeSilentSongs(music, kSongs).size(), static_cast<std::size_t>(kSongs));
  const std::string program = installWithTestPage(dir_ / "app", std::string(kPagePrelude) + R"JS(
(async () => {
  const state = await scanned()JS" + std::to_string(kSongs) + R"JS();
  const changes = {};
  for (const song of state.songs) changes[song.id] = 'N';
  await post({cmd: 'answer', changes});
  post({cmd: 'trashCut', folder: state.folder});
})();
)JS");
  const std::string support = dir_ / "support";
  AppProcess app(program, {"--support", support, "--folder", music}, env(), dir_ / "app.log");

  ASSERT_TRUE(waitUntil([&] { return countEntries(home_.trashFiles()) > 0; }, 120, 0.001)) << app.log();
  auto windows = x_.windowsOf(app.pid());
  ASSERT_FALSE(windows.empty());
  for (auto window : windows) x_.askToClose(window);
  const int movedWhenAsked = countEntries(home_.trashFiles());
  EXPECT_LT(movedWhenAsked, kSongs) << "the move ended before the quit was asked";

  EXPECT_EQ(app.wait(60), 0) << app.log();
  EXPECT_EQ(countEntries(home_.trashFiles()), kSongs);
  EXPECT_EQ(countEntries(music), 0);
  json decisions = readJSON(decisionsFile(support, music));
  EXPECT_EQ(decisions["trashed"].size(), static_cast<std::size_t>(kSongs));
  EXPECT_TRUE(decisions["answers"].empty());
}

TEST_F(ShellTest, ShortcutsSendTheirWordsOnlyWhenTheirItemsAreEnabled) {
  ASSERT_TRUE(x_.ok());
  const std::string music = platform::standardizedPath(dir_ / "music");
  ASSERT_EQ(makeManySongs(music, 1, 8).size(), 1u);
  // Settings are the one thing the page can change without a folder: the page writes the sequence
  // of "menu" words it got as the digits of startAt, one digit per event.
  const std::string program = installWithTestPage(dir_ / "app", std::string(kPagePrelude) + R"JS(
const digits = {trashCut: 1, help: 2, focusFeed: 3, undo: 4};
let sequence = '';
window.quorvelEvent = (name, payload) => {
  if (name !== 'menu') return;
  sequence += digits[payload.action] || 9;
  post({cmd: 'setting', key: 'startAt', value: Number('0.' + sequence)});
};
(async () => {
  const state = await post({cmd: 'state'});
  if (state.folder) await scanned(1);
  await post({cmd: 'setting', key: 'autoplay', value: false});
})();
)JS");
  const std::vector<std::vector<std::string>> shortcuts = {{"Control_L", "BackSpace"},
                                                           {"Control_L", "Shift_L", "slash"},
                                                           {"F1"},
                                                           {"Control_L", "1"},
                                                           {"Control_L", "z"}};
  struct Run {
    const char* name;
    std::vector<std::string> arguments;
    double sequence;
  };
  const Run runs[] = {
      {"a folder open", {"--folder", music}, 0.12234},
      {"no folder: the trash and view items are off", {}, 0.224},
  };
  for (std::size_t i = 0; i < std::size(runs); ++i) {
    SCOPED_TRACE(runs[i].name);
    const std::string support = dir_ / ("support" + std::to_string(i));
    std::vector<std::string> arguments = {"--support", support};
    arguments.insert(arguments.end(), runs[i].arguments.begin(), runs[i].arguments.end());
    AppProcess app(program, arguments, env(), dir_ / "app.log");
    const std::string settings = support + "/settings.json";
    ASSERT_TRUE(waitUntil([&] { return readJSON(settings).value("autoplay", true) == false; }, 60)) << app.log();
    ASSERT_TRUE(waitUntil([&] { return x_.hasFocus(app.pid()); }, 10));

    for (const auto& keys : shortcuts) x_.type(keys);
    EXPECT_TRUE(waitUntil([&] { return readJSON(settings).value("startAt", 0.0) == runs[i].sequence; }, 20))
        << readFile(settings);
    EXPECT_EQ(app.terminate(), 0) << app.log();
  }
}

TEST_F(ShellTest, CopyThatShouldGiveWayPointsToTheInstalledOneAndQuits) {
  ASSERT_TRUE(x_.ok());
  const std::string program = quorvelProgram();
  for (const char* installedPlace : {"/usr/", "/opt/"}) {
    if (program.starts_with(installedPlace)) GTEST_SKIP() << "the program under test is installed itself";
  }
  const std::string installed = home_.home + "/.local/bin/quorvel";
  makeDirs(home_.home + "/.local/bin");
  ASSERT_EQ(link(program.c_str(), installed.c_str()), 0);
  writeFile(home_.data + "/applications/com.mivo.quorvel.desktop",
            "[Desktop Entry]\nType=Application\nName=Quorvel\nExec=" + installed + "\n");

  AppProcess app(program, {}, env(), dir_ / "app.log");
  ASSERT_TRUE(waitUntil([&] { return x_.showsWindow(app.pid()); }, 60)) << app.log();
  for (auto window : x_.windowsOf(app.pid())) x_.askToClose(window);
  EXPECT_EQ(app.wait(20), 0) << app.log();
  // It gave way before anything of its own existed, and never became the running instance.
  EXPECT_FALSE(exists(home_.data + "/Quorvel"));
  EXPECT_FALSE(exists(home_.instanceFolder() + "/instance.sock"));
}

TEST_F(ShellTest, SecondInstanceHandsOverToTheFirst) {
  ASSERT_TRUE(x_.ok());
  AppProcess first(quorvelProgram(), {}, env(), dir_ / "first.log");
  ASSERT_TRUE(waitUntil([&] { return x_.showsWindow(first.pid()); }, 60)) << first.log();
  x_.focusNothing();
  ASSERT_FALSE(x_.hasFocus(first.pid()));

  AppProcess second(quorvelProgram(), {"--folder", dir_.path()}, env(), dir_ / "second.log");
  EXPECT_EQ(second.wait(30), 0) << second.log();
  EXPECT_TRUE(waitUntil([&] { return x_.hasFocus(first.pid()); }, 10));
  EXPECT_TRUE(first.running());

  EXPECT_EQ(first.terminate(), 0) << first.log();
}

TEST_F(ShellTest, StaleLockOfAKilledInstanceDoesNotBlockTheNextStart) {
  ASSERT_TRUE(x_.ok());
  {
    AppProcess killed(quorvelProgram(), {}, env(), dir_ / "killed.log");
    ASSERT_TRUE(waitUntil([&] { return x_.showsWindow(killed.pid()); }, 60)) << killed.log();
    killed.signal(SIGKILL);
    ASSERT_EQ(killed.wait(10), 128 + SIGKILL);
  }
  ASSERT_TRUE(exists(home_.instanceFolder() + "/instance.lock"));
  ASSERT_TRUE(exists(home_.instanceFolder() + "/instance.sock"));

  AppProcess next(quorvelProgram(), {}, env(), dir_ / "next.log");
  ASSERT_TRUE(waitUntil([&] { return x_.showsWindow(next.pid()); }, 60)) << next.log();
  EXPECT_TRUE(next.running());
  // And it is the running instance now: a third start hands over to it.
  AppProcess third(quorvelProgram(), {}, env(), dir_ / "third.log");
  EXPECT_EQ(third.wait(30), 0) << third.log();
  EXPECT_TRUE(next.running());

  EXPECT_EQ(next.terminate(), 0) << next.log();
}

}  // namespace
}  // namespace quorvel::testing
