// The application as a person starts it: the page loads and is answered, SIGTERM and quitting keep
// what the user decided, and a second start hands over to the first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "e2e/app_run.h"
#include "e2e/app_test.h"
#include "e2e/x_server.h"
#include "library/library.h"
#include "library/song_ids.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "support/music_folder.h"
#include "support/test_files.h"
#include "support/test_mounts.h"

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

// The signals that end a run: the session's, and the terminal's Ctrl+C and hang-up, with the
// status whoever started the program sees.
struct Ending {
  const char* name;
  int signal;
  int status;
};
constexpr Ending kEndings[] = {{"SIGTERM", SIGTERM, 0}, {"SIGINT", SIGINT, 128 + SIGINT}, {"SIGHUP", SIGHUP, 128 + SIGHUP}};

class ShellTest : public AppTest {
 protected:
  std::string decisionsFile(const std::string& support, const std::string& folder) const {
    return support + "/" + library::folderKey(folder) + "/decisions.json";
  }
  // Makes count silent songs (sparse, so they cost no disk) and a page that cuts every one and starts
  // moving them to the Trash, running beforeMove just before. Returns the program.
  std::string cutEverySong(const std::string& music, int count, const std::string& beforeMove = "") {
    EXPECT_EQ(makeSilentSongs(music, count).size(), static_cast<std::size_t>(count));
    return installWithTestPage(dir_ / "app", std::string(kPagePrelude) + R"JS(
(async () => {
  const state = await scanned()JS" + std::to_string(count) + R"JS();
  // In messages of a few hundred answers: a message may hold no more.
  for (let from = 0; from < state.songs.length; from += 400) {
    const changes = {};
    for (const song of state.songs.slice(from, from + 400)) changes[song.id] = 'N';
    await post({cmd: 'answer', changes});
  }
)JS" + beforeMove + R"JS(
  post({cmd: 'trashCut', folder: state.folder});
})();
)JS");
  }
  // A link to the program in ~/.local/bin with its desktop entry: the copy other copies give way to.
  std::string installCopy(const std::string& program) const {
    const std::string installed = home_.home + "/.local/bin/quorvel";
    makeDirs(home_.home + "/.local/bin");
    EXPECT_EQ(link(program.c_str(), installed.c_str()), 0);
    writeFile(home_.data + "/applications/com.mivo.quorvel.desktop",
              "[Desktop Entry]\nType=Application\nName=Quorvel\nExec=" + installed + "\n");
    return installed;
  }
  // Cuts every song of a folder, starts moving them to the Trash and sends the signal meanwhile:
  // the records then name exactly what went to the Trash. False, unless it is the last try, when
  // the move ended before the signal came, which shows nothing.
  bool expectSignalSettlesTheMove(const Ending& ending, int songs, bool lastTry);
  // A program under test lying where installed copies do has no copy to give way to.
  static bool isInstalledPlace(const std::string& program) {
    return program.starts_with("/usr/") || program.starts_with("/opt/");
  }
};

TEST_F(ShellTest, PageIsAnsweredAndAnEndingSignalWritesPendingAnswers) {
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
  json expected = json::object();
  for (const auto& rel : rels) expected[library::shortHash(rel)] = rel.ends_with(".mp3") ? "N" : "Y";
  for (const Ending& ending : kEndings) {
    SCOPED_TRACE(ending.name);
    const std::string support = dir_ / ("support-" + std::string(ending.name));
    AppProcess app(program, {"--support", support, "--folder", music}, env(), dir_ / "app.log");

    const std::string settings = support + "/settings.json";
    ASSERT_TRUE(waitUntil([&] { return readJSON(settings).value("startAt", 0.0) == 0.42; }, 60, 0.005)) << app.log();
    app.signalJob(ending.signal);
    EXPECT_EQ(app.wait(), ending.status) << app.log();
    EXPECT_FALSE(app.killedBySignal());
    EXPECT_EQ(readJSON(decisionsFile(support, music))["answers"], expected) << app.log();
  }
}

TEST_F(ShellTest, ASignalIgnoredWhenTheProgramStartedStaysIgnored) {
  ASSERT_TRUE(x_.ok());
  const std::string program = installWithTestPage(dir_ / "app", std::string(kPagePrelude) + R"JS(
post({cmd: 'setting', key: 'startAt', value: 0.42});
)JS");
  struct Case {
    const char* name;
    std::vector<std::string> wrapper;  // starts the program with the signal ignored
    int signal;
  };
  const Case cases[] = {
      {"SIGHUP under nohup", {"/usr/bin/env", "nohup"}, SIGHUP},
      {"SIGINT in a script's background job", {"/bin/sh", "-c", "trap '' INT; exec \"$@\"", "sh"}, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string support = dir_ / ("support-" + std::to_string(c.signal));
    std::vector<std::string> arguments(c.wrapper.begin() + 1, c.wrapper.end());
    for (const std::string& argument : {program, std::string("--support"), support}) arguments.push_back(argument);
    AppProcess app(c.wrapper.front(), arguments, env(), dir_ / "app.log");
    const std::string settings = support + "/settings.json";
    ASSERT_TRUE(waitUntil([&] { return readJSON(settings).value("startAt", 0.0) == 0.42; }, 60)) << app.log();

    app.signalJob(c.signal);
    EXPECT_FALSE(app.wait(1).has_value()) << app.log();
    EXPECT_EQ(app.terminate(), 0) << app.log();
  }
}

TEST_F(ShellTest, SigtermSavesWhatTheAnalysisFoundSoFar) {
  ASSERT_TRUE(x_.ok());
  // Long silent songs, so the analysis is still running when the signal comes.
  constexpr int kSongs = 12;
  const std::string music = platform::standardizedPath(dir_ / "music");
  ASSERT_EQ(makeSilentSongs(music, kSongs, 40 * 60).size(), static_cast<std::size_t>(kSongs));
  const std::string program = installWithTestPage(dir_ / "app", std::string(kPagePrelude) + R"JS(
(async () => {
  for (;;) {
    const state = await post({cmd: 'state'});
    const progress = state && state.progress;
    if (progress && progress.analyzed >= 1) {
      // Tells the test how far the analysis had come.
      await post({cmd: 'setting', key: 'startAt', value: progress.analyzed / 100});
      return;
    }
    await pause(20);
  }
})();
)JS");
  const std::string support = dir_ / "support";
  AppProcess app(program, {"--support", support, "--folder", music}, env(), dir_ / "app.log");

  const std::string settings = support + "/settings.json";
  ASSERT_TRUE(waitUntil([&] { return readJSON(settings).value("startAt", 0.3) != 0.3; }, 120, 0.005)) << app.log();
  const int analyzedBefore = static_cast<int>(std::lround(readJSON(settings)["startAt"].get<double>() * 100));
  EXPECT_EQ(app.terminate(), 0) << app.log();

  const json cached = readJSON(support + "/" + library::folderKey(music) + "/library.json");
  ASSERT_TRUE(cached.is_array()) << app.log();
  int analyzed = 0;
  for (const json& song : cached) analyzed += song.value("analyzed", false) ? 1 : 0;
  EXPECT_GE(analyzed, analyzedBefore);
  EXPECT_LT(analyzedBefore, kSongs) << "the analysis ended before the signal; the test shows nothing";
}

// library.json is a named pipe holding the file's first part, the rest not there yet: the start
// shows its first songs and waits for the rest, as on a slow disk, for as long as the test likes.
// A signal or a second start that opens another folder then comes, and nothing may write the part
// read so far over the file.
TEST_F(ShellTest, ASignalOrAnotherFolderWhileTheCacheLoadsLeavesLibraryJsonAsItIs) {
  ASSERT_TRUE(x_.ok());
  constexpr int kSongs = 1'500;
  constexpr std::size_t kArrived = 300 * 1024;  // more than the first read takes
  const std::string program = installWithTestPage(dir_ / "app", std::string(kPagePrelude) + R"JS(
scanned(500).then(() => post({cmd: 'setting', key: 'startAt', value: 0.42}));
)JS");
  const std::string music = platform::standardizedPath(dir_ / "music");
  const std::string other = platform::standardizedPath(dir_ / "other");
  makeDirs(music);
  makeDirs(other);
  std::string text = "[";
  for (int i = 0; i < kSongs; ++i) {
    const std::string rel = "song " + std::to_string(10'000 + i) + ".mp3";
    library::Song song = library::Library::makeSong(
        library::Candidate{.id = library::shortHash(rel), .rel = rel, .size = 200'000, .mtime = 1}, library::Tags{});
    song.analyzed = true;
    if (i != 3) song.loud = -12.5;  // one failed analysis in the part that goes out first
    if (i > 0) text += ',';
    text += song.encode().dump();
  }
  text += ']';
  ASSERT_GT(text.size(), kArrived);

  struct Case {
    const char* name;
    bool secondStart;
  };
  for (const Case c : {Case{"SIGTERM", false}, Case{"a second start with another folder", true}}) {
    SCOPED_TRACE(c.name);
    // A run with a support folder of its own stands apart from the instance a second start finds.
    const std::string support = c.secondStart ? home_.data + "/Quorvel" : std::string(dir_ / "support");
    std::vector<std::string> arguments{"--folder", music};
    if (!c.secondStart) arguments.insert(arguments.end(), {"--support", support});
    const std::string cacheFile = support + "/" + library::folderKey(music) + "/library.json";
    makeDirs(platform::parentPath(cacheFile));
    ASSERT_EQ(mkfifo(cacheFile.c_str(), 0600), 0);
    // Both ends, so the program's open does not wait and the pipe never reports its end.
    platform::UniqueFd pipe(open(cacheFile.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(pipe);
    ASSERT_GE(fcntl(pipe.get(), F_SETPIPE_SZ, 1 << 20), static_cast<int>(kArrived));
    ASSERT_EQ(write(pipe.get(), text.data(), kArrived), static_cast<ssize_t>(kArrived));

    AppProcess app(program, arguments, env(), dir_ / "app.log");
    const std::string settings = support + "/settings.json";
    ASSERT_TRUE(waitUntil([&] { return readJSON(settings).value("startAt", 0.0) == 0.42; }, 60)) << app.log();
    if (c.secondStart) {
      AppProcess second(program, {"--folder", other}, env(), dir_ / "second.log");
      EXPECT_EQ(second.wait(), 0) << second.log();
      ASSERT_TRUE(waitUntil([&] { return readJSON(settings).value("folder", "") == other; }, 30)) << app.log();
    }
    EXPECT_EQ(app.terminate(), 0) << app.log();  // waits for every cache write queued so far

    struct stat st {};
    ASSERT_EQ(lstat(cacheFile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "library.json was rewritten with " << readJSON(cacheFile).size()
                                      << " of its " << kSongs << " songs";
  }
}

TEST_F(ShellTest, QuitDuringTrashMoveWaitsForTheMove) {
  ASSERT_TRUE(x_.ok());
  // Enough songs that the move takes a while.
  constexpr int kSongs = 1500;
  const std::string music = platform::standardizedPath(dir_ / "music");
  const std::string program = cutEverySong(music, kSongs);
  const std::string support = dir_ / "support";
  AppProcess app(program, {"--support", support, "--folder", music}, env(), dir_ / "app.log");

  ASSERT_TRUE(waitUntil([&] { return countEntries(home_.trashFiles()) > 0; }, 120, 0.001)) << app.log();
  auto windows = x_.windowsOf(app.pid());
  ASSERT_FALSE(windows.empty());
  for (auto window : windows) x_.askToClose(window);
  const int movedWhenAsked = countEntries(home_.trashFiles());
  EXPECT_LT(movedWhenAsked, kSongs) << "the move ended before the quit was asked";

  EXPECT_EQ(app.wait(), 0) << app.log();
  EXPECT_EQ(countEntries(home_.trashFiles()), kSongs);
  EXPECT_EQ(countEntries(music), 0);
  json decisions = readJSON(decisionsFile(support, music));
  EXPECT_EQ(decisions["trashed"].size(), static_cast<std::size_t>(kSongs));
  EXPECT_TRUE(decisions["answers"].empty());
}

// Names of the entries of a folder.
std::set<std::string> entryNames(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) names.insert(entry.path().filename());
  return names;
}

// Every entry of the Trash has its file and its info, and no info is empty.
void expectTrashWhole(const AppHome& home) {
  std::set<std::string> infos;
  for (const auto& name : entryNames(home.data + "/Trash/info")) {
    ASSERT_TRUE(name.ends_with(".trashinfo")) << name;
    EXPECT_NE(readFile(home.data + "/Trash/info/" + name), "") << name;
    infos.insert(name.substr(0, name.size() - std::string_view(".trashinfo").size()));
  }
  EXPECT_EQ(infos, entryNames(home.trashFiles()));
}

// Answers that cannot be written (here the folder's place in the support folder is taken by a
// file, which stops root too) are not dropped at a quit without a word: the window's quit asks to
// try again or to quit anyway, and a signal, which asks nobody, leaves a line in the log.
TEST_F(ShellTest, AQuitWithAnswersThatCouldNotBeSavedSaysSo) {
  ASSERT_TRUE(x_.ok());
  const std::string music = platform::standardizedPath(dir_ / "music");
  const auto rels = makeManySongs(music, 1, 8);
  ASSERT_EQ(rels.size(), 1u);
  // K keeps the song and says so through the settings, which can still be written.
  const std::string program = installWithTestPage(dir_ / "app", std::string(kPagePrelude) + R"JS(
(async () => {
  const state = await scanned(1);
  document.addEventListener('keydown', async (event) => {
    if (event.key !== 'k') return;
    await post({cmd: 'answer', changes: {[state.songs[0].id]: 'Y'}});
    await post({cmd: 'setting', key: 'startAt', value: 0.5});
  });
  await post({cmd: 'setting', key: 'autoplay', value: false});
})();
)JS");
  const std::string notSaved = "Quorvel: Quitting without the latest changes to ";

  struct Case {
    const char* name;
    // Ends the run; repair makes the answers writable again.
    std::function<void(AppProcess&, const std::function<void()>& repair)> end;
    int status;
    bool saved;
    bool logged;
  };
  auto alertShown = [&](AppProcess& app) { return waitUntil([&] { return x_.shownWindows(app.pid()) == 2; }, 10); };
  const Case cases[] = {
      {"Ctrl+Q, Try Again while it still fails, then once it works",
       [&](AppProcess& app, const std::function<void()>& repair) {
         x_.type({"Control_L", "q"});
         ASSERT_TRUE(alertShown(app));
         x_.type({"Return"});
         EXPECT_FALSE(app.wait(2).has_value());
         ASSERT_TRUE(alertShown(app));
         repair();
         x_.type({"Return"});
       },
       0, true, false},
      {"Ctrl+Q, Quit Anyway",
       [&](AppProcess& app, const std::function<void()>&) {
         x_.type({"Control_L", "q"});
         ASSERT_TRUE(alertShown(app));
         x_.type({"Alt_L", "q"});
       },
       0, false, true},
      {"closing the window, then the alert: it stays open",
       [&](AppProcess& app, const std::function<void()>& repair) {
         for (auto window : x_.windowsOf(app.pid())) x_.askToClose(window);
         ASSERT_TRUE(alertShown(app));
         x_.type({"Escape"});
         EXPECT_TRUE(waitUntil([&] { return x_.shownWindows(app.pid()) == 1; }, 10));
         EXPECT_FALSE(app.wait(1).has_value());
         repair();
         x_.type({"Control_L", "q"});
       },
       0, true, false},
      {"SIGHUP", [&](AppProcess& app, const std::function<void()>&) { app.signalJob(SIGHUP); }, 128 + SIGHUP, false,
       true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string support = dir_ / ("support" + std::to_string(i));
    const std::string log = dir_ / ("app" + std::to_string(i) + ".log");
    AppProcess app(program, {"--support", support, "--folder", music}, env(), log);
    const std::string settings = support + "/settings.json";
    ASSERT_TRUE(waitUntil([&] { return readJSON(settings).value("autoplay", true) == false; }, 60)) << app.log();
    const std::string decisions = decisionsFile(support, music), folder = platform::parentPath(decisions);
    std::filesystem::remove_all(folder);
    writeFile(folder, "in the way");
    ASSERT_TRUE(waitUntil([&] { return x_.hasFocus(app.pid()); }, 10));
    x_.type({"k"});
    ASSERT_TRUE(waitUntil([&] { return readJSON(settings).value("startAt", 0.0) == 0.5; }, 20)) << app.log();

    c.end(app, [&] { std::filesystem::remove(folder); });
    EXPECT_EQ(app.wait(), c.status) << app.log();
    EXPECT_EQ(readJSON(decisions)["answers"], c.saved ? json({{library::shortHash(rels[0]), "Y"}}) : json()) << app.log();
    EXPECT_EQ(app.log().find(notSaved) != std::string::npos, c.logged) << app.log();
  }
}

// Answers kept only in memory, because another copy holds the support folder or because the damaged
// decisions file cannot be set aside in a folder that cannot be written, are not dropped at a quit
// without a word: the quit asks, Try Again saves them once the cause is gone, and a signal, which
// asks nobody, leaves a line in the log.
TEST_F(ShellTest, AnswersKeptOnlyInMemoryAreNotLostWithoutAWord) {
  ASSERT_TRUE(x_.ok());
  const std::string music = platform::standardizedPath(dir_ / "music");
  ASSERT_EQ(makeManySongs(music, 3, 8).size(), 3u);
  // The page exports the kept songs again and again to the --save-to file: the test sees there that
  // the page is ready, and which answers the native side holds.
  const std::string program = installWithThePage(dir_ / "app", R"JS(
setInterval(() => {
  const page = window.quorvelSelfTest();
  if (page.mode === 'folder' && page.songs >= 3) window.webkit.messageHandlers.quorvel.postMessage({cmd: 'exportPlaylist'});
}, 200);
)JS");
  const std::string notSaved = "Quorvel: Quitting without the latest changes to ";
  auto keptSongs = [](const std::string& playlist) {
    const std::string text = readFile(playlist);
    int count = 0;
    for (auto at = text.find("#EXTINF"); at != std::string::npos; at = text.find("#EXTINF", at + 1)) ++count;
    return count;
  };
  auto alertShown = [&](AppProcess& app) {
    return waitUntil([&] { return x_.shownWindows(app.pid()) == 2 || !app.running(); }, 20) && app.running();
  };
  // Dismisses the sheet a launch shows, answers K X K on the Feed and waits until the native side
  // holds them.
  auto answerKXK = [&](AppProcess& app, const std::string& playlist) {
    ASSERT_TRUE(alertShown(app)) << app.log();
    ASSERT_TRUE(x_.focusDialog(app.pid()));
    x_.type({"Return"});
    ASSERT_TRUE(waitUntil([&] { return exists(playlist); }, 60)) << app.log();
    ASSERT_TRUE(waitUntil([&] { return x_.shownWindows(app.pid()) == 1; }, 10));
    ASSERT_TRUE(x_.focusMainWindow(app.pid()));
    for (const char* key : {"k", "x", "k"}) x_.type({key});
    ASSERT_TRUE(waitUntil([&] { return keptSongs(playlist) == 2; }, 20)) << readFile(playlist);
  };
  auto expectAnswersSaved = [&](const std::string& support) {
    const json answers = readJSON(decisionsFile(support, music)).value("answers", json::object());
    std::multiset<std::string> given;
    for (const auto& [id, answer] : answers.items()) given.insert(answer.get<std::string>());
    EXPECT_EQ(given, (std::multiset<std::string>{"N", "Y", "Y"})) << answers;
  };

  for (const bool quitByKey : {true, false}) {
    SCOPED_TRACE(quitByKey ? "another copy: Ctrl+Q, then Try Again once it has quit" : "another copy: SIGHUP");
    const std::string support = dir_ / (quitByKey ? "support-key" : "support-signal");
    const std::string playlist = support + "-kept.m3u8";
    AppProcess holder(program, {"--support", support}, env(), dir_ / "holder.log");
    ASSERT_TRUE(waitUntil([&] { return x_.showsWindow(holder.pid()); }, 60)) << holder.log();
    AppProcess app(program, {"--support", support, "--folder", music, "--save-to", playlist}, env(), dir_ / "app.log");
    answerKXK(app, playlist);
    if (!quitByKey) {
      app.signalJob(SIGHUP);
      EXPECT_EQ(app.wait(), 128 + SIGHUP) << app.log();
      EXPECT_NE(app.log().find(notSaved + decisionsFile(support, music)), std::string::npos) << app.log();
      EXPECT_EQ(holder.terminate(), 0) << holder.log();
      continue;
    }
    x_.type({"Control_L", "q"});
    ASSERT_TRUE(alertShown(app)) << app.log();
    EXPECT_EQ(holder.terminate(), 0) << holder.log();
    ASSERT_TRUE(x_.focusDialog(app.pid()));
    x_.type({"Return"});
    EXPECT_EQ(app.wait(), 0) << app.log();
    expectAnswersSaved(support);
  }

  {
    SCOPED_TRACE("a damaged file in a folder that cannot be written: Try Again, then once it can");
    const std::string support = dir_ / "support-damaged", playlist = support + "-kept.m3u8";
    const std::string decisions = decisionsFile(support, music);
    writeFile(decisions, "[damaged");
    TestMount readOnly(platform::parentPath(decisions), TestMount::Kind::readOnly);
    if (!readOnly.made()) {
      GTEST_SKIP() << "this test may not mount a read-only folder (it needs root)";
    }
    AppProcess app(program, {"--support", support, "--folder", music, "--save-to", playlist}, env(), dir_ / "app.log");
    answerKXK(app, playlist);
    x_.type({"Control_L", "q"});
    ASSERT_TRUE(alertShown(app)) << app.log();
    EXPECT_EQ(x_.dialogTitle(app.pid()), "Some Changes Aren't Saved");
    ASSERT_TRUE(x_.focusDialog(app.pid()));
    x_.type({"Return"});
    // The alert comes again, and shows that it tried.
    EXPECT_TRUE(waitUntil([&] { return x_.dialogTitle(app.pid()) == "Some Changes Still Aren't Saved"; }, 20))
        << x_.dialogTitle(app.pid());
    ASSERT_TRUE(alertShown(app)) << app.log();
    readOnly.makeWritable();
    ASSERT_TRUE(x_.focusDialog(app.pid()));
    x_.type({"Return"});
    EXPECT_EQ(app.wait(), 0) << app.log();
    expectAnswersSaved(support);
    bool keptAside = false;
    for (const auto& name : entryNames(platform::parentPath(decisions))) {
      keptAside = keptAside || (name.starts_with("decisions.json.damaged-") &&
                                readFile(platform::parentPath(decisions) + "/" + name) == "[damaged");
    }
    EXPECT_TRUE(keptAside) << "the damaged file was not kept";
  }
}

TEST_F(ShellTest, AnEndingSignalDuringATrashMoveSettlesWhatWasMovedFirst) {
  ASSERT_TRUE(x_.ok());
  for (const Ending& ending : kEndings) {
    SCOPED_TRACE(ending.name);
    // On a busy machine a short move may be over before the signal is served: it is then made
    // again with more songs.
    for (const int songs : {500, 2000}) {
      SCOPED_TRACE(::testing::Message() << songs << " songs");
      std::filesystem::remove_all(home_.data + "/Trash");
      if (expectSignalSettlesTheMove(ending, songs, songs == 2000)) break;
    }
  }
}

bool ShellTest::expectSignalSettlesTheMove(const Ending& ending, int songs, bool lastTry) {
  const std::string name = std::string(ending.name) + "-" + std::to_string(songs);
  const std::string music = platform::standardizedPath(dir_ / ("music-" + name));
  const std::string program = cutEverySong(music, songs);
  const std::string support = dir_ / ("support-" + name);
  AppProcess app(program, {"--support", support, "--folder", music}, env(), dir_ / "app.log");

  EXPECT_TRUE(waitUntil([&] { return countEntries(home_.trashFiles()) > 0; }, 120, 0.001)) << app.log();
  app.signalJob(ending.signal);
  EXPECT_EQ(app.wait(), ending.status) << app.log();
  EXPECT_FALSE(app.killedBySignal());

  const std::set<std::string> trashed = entryNames(home_.trashFiles()), left = entryNames(music);
  if (trashed.size() == static_cast<std::size_t>(songs) && !lastTry) return false;
  EXPECT_LT(trashed.size(), static_cast<std::size_t>(songs)) << "the move ended before the signal";
  EXPECT_EQ(trashed.size() + left.size(), static_cast<std::size_t>(songs));
  expectTrashWhole(home_);

  // The records name exactly the files in the Trash, and exactly the songs still in the folder keep
  // their answers.
  const json decisions = readJSON(decisionsFile(support, music));
  std::set<std::string> recorded, answered, leftIds;
  const json records = decisions.value("trashed", json::object()), answers = decisions.value("answers", json::object());
  for (const auto& [id, record] : records.items()) recorded.insert(record.value("rel", ""));
  for (const auto& [id, answer] : answers.items()) {
    EXPECT_EQ(answer, "N");
    answered.insert(id);
  }
  for (const auto& rel : left) leftIds.insert(library::shortHash(rel));
  EXPECT_EQ(recorded, trashed);
  EXPECT_EQ(answered, leftIds);

  // And the library no longer holds the songs that went.
  const json cached = readJSON(support + "/" + library::folderKey(music) + "/library.json");
  EXPECT_TRUE(cached.is_array()) << app.log();
  std::set<std::string> stillCached;
  for (const json& song : cached) {
    if (trashed.count(song.value("rel", ""))) stillCached.insert(song.value("rel", ""));
  }
  EXPECT_TRUE(stillCached.empty()) << stillCached.size() << " songs in the Trash are still in the library";
  return true;
}

TEST_F(ShellTest, QuitOrSigtermEndTheProcessWhileAPanelRunsModally) {
  ASSERT_TRUE(x_.ok());
  const std::string music = platform::standardizedPath(dir_ / "music");
  // Once its window is closed (the quit then waits for the move), the page asks for an export: with
  // no window to attach it to, the save panel runs modally in a loop of its own.
  const std::string askForAnExport = R"JS(
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) post({cmd: 'exportPlaylist'});
  });
)JS";
  // The panel needs the system's data folders (icons, types, settings schemas); with its own
  // support folder the run looks for no other copy there.
  std::vector<std::string> environment = env();
  for (auto& entry : environment) {
    if (entry.starts_with("XDG_DATA_DIRS=")) entry += ":/usr/local/share:/usr/share";
  }
  for (bool signalled : {false, true}) {
    SCOPED_TRACE(signalled ? "SIGTERM" : "the move ends and the quit goes ahead");
    // A panel opened cold can take longer to come than a short move lasts: the run is then made
    // again with more songs, for the panel must come while the move is still going on.
    for (const std::size_t songs : {1500u, 4000u, 10000u}) {
      SCOPED_TRACE(::testing::Message() << songs << " songs");
      std::filesystem::remove_all(home_.data + "/Trash");
      std::filesystem::remove_all(music);
      const std::string program = cutEverySong(music, static_cast<int>(songs), askForAnExport);
      const std::string support = dir_ / ((signalled ? "support-signalled-" : "support-quit-") + std::to_string(songs));
      AppProcess app(program, {"--support", support, "--folder", music}, environment, dir_ / "app.log");
      ASSERT_TRUE(waitUntil([&] { return countEntries(home_.trashFiles()) > 0; }, 120, 0.001)) << app.log();
      for (auto window : x_.windowsOf(app.pid())) x_.askToClose(window);
      // The window goes, and the panel comes.
      ASSERT_TRUE(waitUntil([&] { return !x_.showsWindow(app.pid()); }, 10));
      const bool shown = waitUntil([&] { return x_.showsWindow(app.pid()) || !app.running(); }, 20) && app.running();
      const std::size_t movedWhenShown = entryNames(home_.trashFiles()).size();
      if ((!shown || movedWhenShown == songs) && songs < 10000) {
        // The move was over before the panel came (or before the quit was asked).
        app.signal(SIGTERM);
        EXPECT_EQ(app.wait(), 0) << app.log();
        continue;
      }
      ASSERT_TRUE(shown) << "moved: " << movedWhenShown << "\n" << app.log();
      EXPECT_LT(movedWhenShown, songs) << "the move ended before the panel opened";

      if (signalled) app.signal(SIGTERM);
      EXPECT_EQ(app.wait(), 0) << app.log();
      const std::size_t moved = entryNames(home_.trashFiles()).size();
      if (!signalled) {
        EXPECT_EQ(moved, songs);
      }
      EXPECT_EQ(readJSON(decisionsFile(support, music))["trashed"].size(), moved);
      expectTrashWhole(home_);
      break;
    }
  }
}

// While the system loads the libraries the program runs on (a tenth of a second and more on a busy
// machine), a SIGTERM already ends it cleanly: the program catches the ending signals before any of
// those libraries is mapped. The signal comes at moments told by what the process has loaded.
TEST_F(ShellTest, SigtermWhileItsLibrariesLoadEndsItWithStatusZero) {
  ASSERT_TRUE(x_.ok());
  const std::string program = quorvelProgram();
  struct Moment {
    const char* name;
    const char* mapped;  // the signal comes once this is among the process's mappings
  };
  const Moment moments[] = {
      {"as soon as SIGTERM is caught", nullptr},
      {"once GLib is mapped", "/libglib-2.0.so"},
      {"once WebKit is mapped", "/libwebkit2gtk-4.1.so"},
  };
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.name);
    AppProcess app(program, {}, env(), dir_ / "app.log");
    const std::string proc = "/proc/" + std::to_string(app.pid());
    auto catchesSigterm = [&] {
      const std::string status = readFile(proc + "/status");
      const auto at = status.find("\nSigCgt:");
      if (at == std::string::npos) return false;
      const unsigned long long caught = std::stoull(status.substr(at + 8, 17), nullptr, 16);
      return (caught >> (SIGTERM - 1) & 1) != 0;
    };
    // Until exec the process is a copy of this test.
    auto runsTheProgram = [&] {
      std::error_code error;
      return std::filesystem::read_symlink(proc + "/exe", error) == program;
    };
    ASSERT_TRUE(waitUntil([&] { return runsTheProgram() || !app.running(); }, 120, 0.0002));
    std::string librariesUncaught;
    ASSERT_TRUE(waitUntil(
        [&] {
          // The mappings first: any library seen there was mapped before the status is read.
          const std::string maps = readFile(proc + "/maps");
          const bool caught = catchesSigterm();
          if (!caught && librariesUncaught.empty() && maps.find("/libgtk-3.so") != std::string::npos) {
            librariesUncaught = "GTK";
          }
          return (caught && (!moment.mapped || maps.find(moment.mapped) != std::string::npos)) || !app.running();
        },
        60, 0.0002))
        << app.log();
    EXPECT_EQ(librariesUncaught, "") << "a library was loaded while SIGTERM would still have ended the program";
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0) << app.log();
    EXPECT_FALSE(app.killedBySignal());
  }
}

TEST_F(ShellTest, SigtermAtAnyMomentOfTheStartEndsItWithStatusZero) {
  ASSERT_TRUE(x_.ok());
  // The first thing a plain start does once its libraries are loaded is to look for a running
  // instance, making its folder: from then on the program runs its own code.
  const std::string instanceFolder = home_.instanceFolder();
  for (double moment : {0.0, 0.02, 0.05, 0.1, 0.2, 0.3, 0.45, 0.6, 0.8, 1.2}) {
    SCOPED_TRACE(::testing::Message() << "SIGTERM " << moment << " s in");
    std::filesystem::remove_all(instanceFolder);
    AppProcess app(quorvelProgram(), {}, env(), dir_ / "app.log");
    ASSERT_TRUE(waitUntil([&] { return exists(instanceFolder) || !app.running(); }, 120, 0.0005)) << app.log();
    std::this_thread::sleep_for(std::chrono::duration<double>(moment));
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0) << app.log();
  }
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
  if (isInstalledPlace(program)) GTEST_SKIP() << "the program under test is installed itself";
  installCopy(program);

  // The alert is answered, or the session ends while it is open.
  for (bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "the alert is closed" : "SIGTERM while the alert is open");
    AppProcess app(program, {}, env(), dir_ / "app.log");
    ASSERT_TRUE(waitUntil([&] { return x_.showsWindow(app.pid()); }, 60)) << app.log();
    if (closed) {
      for (auto window : x_.windowsOf(app.pid())) x_.askToClose(window);
    } else {
      app.signal(SIGTERM);
    }
    EXPECT_EQ(app.wait(), 0) << app.log();
    // It gave way before anything of its own existed, and never became the running instance.
    EXPECT_FALSE(exists(home_.data + "/Quorvel"));
    EXPECT_FALSE(exists(home_.instanceFolder() + "/instance.sock"));
  }
}

TEST_F(ShellTest, BackgroundCopyThatShouldGiveWayLogsInsteadOfAskingAndQuits) {
  ASSERT_TRUE(x_.ok());
  const std::string program = quorvelProgram();
  if (isInstalledPlace(program)) GTEST_SKIP() << "the program under test is installed itself";
  const std::string installed = installCopy(program);

  AppProcess app(program, {"--background"}, env(), dir_ / "app.log");
  EXPECT_EQ(app.wait(), 0) << app.log();
  EXPECT_NE(app.log().find("Quorvel: This software already exists on this device: " + installed), std::string::npos)
      << app.log();
}

// A second start brings the first forward and hands it its --folder, which the first opens as a
// folder chosen in its panel; when it cannot, the second says why on the terminal.
TEST_F(ShellTest, SecondInstanceHandsOverToTheFirstWithItsFolder) {
  ASSERT_TRUE(x_.ok());
  const std::string music = platform::standardizedPath(dir_ / "Música nueva");
  ASSERT_EQ(makeManySongs(music, 1, 8).size(), 1u);
  AppProcess first(quorvelProgram(), {}, env(), dir_ / "first.log");
  ASSERT_TRUE(waitUntil([&] { return x_.showsWindow(first.pid()); }, 60)) << first.log();
  const std::string settings = home_.data + "/Quorvel/settings.json";

  struct Case {
    const char* name;
    std::string folder;
    std::string said;  // on the second start's terminal
    int windows;       // of the first: its own, and an alert saying why
  };
  const std::string nowhere = platform::standardizedPath(dir_ / "Nowhere");
  const Case cases[] = {
      {"a folder", music, "", 1},
      {"no folder there", nowhere, "Quorvel: Quorvel couldn't open “" + nowhere + "”: it doesn't exist or isn't a folder.",
       2},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    x_.focusNothing();
    ASSERT_FALSE(x_.hasFocus(first.pid()));

    AppProcess second(quorvelProgram(), {"--folder", c.folder}, env(), dir_ / ("second" + std::to_string(i) + ".log"));
    EXPECT_EQ(second.wait(), 0) << second.log();
    EXPECT_TRUE(waitUntil([&] { return x_.hasFocus(first.pid()); }, 10));
    EXPECT_EQ(second.log(), c.said.empty() ? "" : c.said + "\n");
    // Remembered, as a folder chosen in the panel is.
    EXPECT_TRUE(waitUntil([&] { return readJSON(settings).value("folder", "") == music; }, 10)) << readFile(settings);
    EXPECT_TRUE(waitUntil([&] { return x_.shownWindows(first.pid()) == c.windows; }, 10));
  }
  EXPECT_TRUE(first.running());
  EXPECT_EQ(first.terminate(), 0) << first.log();
}

// An export asked for in one folder writes that folder's decisions: a second start's --folder that
// comes while the save panel is up is refused, and the second start says why on the terminal.
TEST_F(ShellTest, AFolderHandedOverWhileAnExportPanelIsUpWaitsForTheExport) {
  ASSERT_TRUE(x_.ok());
  const std::string first = platform::standardizedPath(dir_ / "Música A"), second = platform::standardizedPath(dir_ / "B");
  const auto rels = makeManySongs(first, 1, 8);
  ASSERT_EQ(rels.size(), 1u);
  ASSERT_EQ(makeManySongs(second, 1, 8), rels);
  // The same song in B, cut there in an earlier run.
  const std::string support = home_.data + "/Quorvel";
  writeFile(decisionsFile(support, second), json({{"version", 1}, {"answers", {{library::shortHash(rels[0]), "N"}}}}).dump());
  // The page tells the test, through the start point, once its Feed shows the song.
  const std::string program = installWithThePage(dir_ / "app", R"JS(
const timer = setInterval(() => {
  const page = window.quorvelSelfTest();
  if (page.mode !== 'folder' || page.songs === 0) return;
  clearInterval(timer);
  window.webkit.messageHandlers.quorvel.postMessage({cmd: 'setting', key: 'startAt', value: 0.11});
}, 50);
)JS");
  // The save panel needs the system's data folders (icons, types, settings schemas).
  std::vector<std::string> environment = env();
  for (auto& entry : environment) {
    if (entry.starts_with("XDG_DATA_DIRS=")) entry += ":/usr/local/share:/usr/share";
  }
  AppProcess app(program, {"--folder", first}, environment, dir_ / "first.log");
  ASSERT_TRUE(waitUntil([&] { return readJSON(support + "/settings.json").value("startAt", 0.0) == 0.11; }, 60))
      << app.log();
  ASSERT_TRUE(waitUntil([&] { return x_.hasFocus(app.pid()); }, 10));
  x_.type({"k"});
  ASSERT_TRUE(waitUntil([&] { return readJSON(decisionsFile(support, first)).value("answers", json()).size() == 1; }, 20))
      << app.log();
  x_.type({"Control_L", "e"});
  ASSERT_TRUE(waitUntil([&] { return x_.shownWindows(app.pid()) == 2; }, 30)) << app.log();

  AppProcess later(program, {"--folder", second}, environment, dir_ / "second.log");
  EXPECT_EQ(later.wait(), 0) << later.log();
  EXPECT_NE(later.log().find("Quorvel: Quorvel didn't open “" + second + "”"), std::string::npos) << later.log();

  // The panel proposes its name in the home folder; Return exports there.
  ASSERT_TRUE(x_.focusDialog(app.pid()));
  x_.type({"Return"});
  const std::string exported = home_.home + "/Quorvel Decisions.csv";
  ASSERT_TRUE(waitUntil([&] { return exists(exported); }, 20)) << app.log();
  const std::string csv = readFile(exported);
  EXPECT_NE(csv.find("\r\nKeep,Song 0,"), std::string::npos) << csv;
  EXPECT_NE(csv.find(first + "/" + rels[0]), std::string::npos) << csv;
  EXPECT_EQ(csv.find(second + "/"), std::string::npos) << csv;
  // And the first folder stays open.
  EXPECT_EQ(readJSON(support + "/settings.json").value("folder", ""), first);
  EXPECT_EQ(app.terminate(), 0) << app.log();
}

TEST_F(ShellTest, StaleLockOfAKilledInstanceDoesNotBlockTheNextStart) {
  ASSERT_TRUE(x_.ok());
  {
    AppProcess killed(quorvelProgram(), {}, env(), dir_ / "killed.log");
    ASSERT_TRUE(waitUntil([&] { return x_.showsWindow(killed.pid()); }, 60)) << killed.log();
    killed.signal(SIGKILL);
    ASSERT_EQ(killed.wait(), 128 + SIGKILL);
  }
  ASSERT_TRUE(exists(home_.instanceFolder() + "/instance.lock"));
  ASSERT_TRUE(exists(home_.instanceFolder() + "/instance.sock"));

  AppProcess next(quorvelProgram(), {}, env(), dir_ / "next.log");
  ASSERT_TRUE(waitUntil([&] { return x_.showsWindow(next.pid()); }, 60)) << next.log();
  EXPECT_TRUE(next.running());
  // And it is the running instance now: a third start hands over to it.
  AppProcess third(quorvelProgram(), {}, env(), dir_ / "third.log");
  EXPECT_EQ(third.wait(), 0) << third.log();
  EXPECT_TRUE(next.running());

  EXPECT_EQ(next.terminate(), 0) << next.log();
}

}  // namespace
}  // namespace quorvel::testing
