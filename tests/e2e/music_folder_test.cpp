// The music folder as it changes under a running Quorvel: a folder that goes or comes back, and a
// folder handed over by a later start.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/app_run.h"
#include "e2e/app_test.h"
#include "e2e/x_server.h"
#include "library/song_ids.h"
#include "platform/paths.h"
#include "support/music_folder.h"
#include "support/test_files.h"
#include "support/test_mounts.h"

namespace quorvel::testing {
namespace {

using nlohmann::json;

// Watches the application's own page and tells the test, through the start point it sets, each
// thing it saw, in order: 0.11 a song playing on the Feed, 0.22 the missing-folder view with no
// song playing for a second, 0.33 the Feed again with its songs, and, when asked, 0.44 a song
// playing there with no error shown.
std::string folderWatcher(bool untilItPlays) {
  return std::string("const untilItPlays = ") + (untilItPlays ? "true" : "false") + ";" + R"JS(
const tell = (value) => window.webkit.messageHandlers.quorvel.postMessage({cmd: 'setting', key: 'startAt', value});
let lastPlaying = 0;
const pageEvent = window.quorvelEvent;
window.quorvelEvent = (name, payload) => {
  if (name === 'time' && payload && payload.playing) lastPlaying = performance.now();
  return pageEvent(name, payload);
};
let told = 0, missingSince = null;
setInterval(() => {
  const page = window.quorvelSelfTest();
  const now = performance.now();
  if (page.mode === 'missing') {
    missingSince = missingSince ?? now;
    if (told !== 0.22 && now - missingSince > 1000 && now - lastPlaying > 1000) tell(told = 0.22);
    return;
  }
  missingSince = null;
  if (page.mode !== 'folder' || page.songs === 0) return;
  if (told === 0.22) tell(told = 0.33);
  else if (told === 0 && now - lastPlaying < 200) tell(told = 0.11);
  else if (untilItPlays && told === 0.33 && now - lastPlaying < 200 && document.getElementById('feed-error').hidden) {
    tell(told = 0.44);
  }
}, 50);
)JS";
}

class MusicFolderTest : public AppTest {
 protected:
  double startAt(const std::string& support) const {
    return readJSON(support + "/settings.json").value("startAt", 0.0);
  }
  // Waits for the page to tell what it saw; on a busy machine that can take many seconds.
  bool told(const std::string& support, double value) const {
    return waitUntil([&] { return startAt(support) == value; }, 120);
  }
};

// A folder that goes stops its song and shows as missing, where keys answer nothing; once it is
// back it opens again by itself. So does a remembered folder that was missing when Quorvel started.
TEST_F(MusicFolderTest, AFolderThatGoesShowsAsMissingAndOpensAgainWhenItComesBack) {
  ASSERT_TRUE(x_.ok());
  const std::string music = platform::standardizedPath(dir_ / "Música");
  const std::string away = platform::standardizedPath(dir_ / "elsewhere/Música");
  ASSERT_EQ(makeManySongs(music, 2, 30).size(), 2u);
  makeDirs(platform::parentPath(away));
  const std::string program = installWithThePage(dir_ / "app", folderWatcher(false));
  auto move = [](const std::string& from, const std::string& to) { ASSERT_EQ(rename(from.c_str(), to.c_str()), 0); };
  // Gone for good: a copy made again in its place later is a new folder with the same name.
  auto copy = [](const std::string& from, const std::string& to) {
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(from);
  };

  // Made again empty, and filled a while later, as a copy put back fills it.
  auto refill = [](const std::string& from, const std::string& to) {
    makeDirs(to);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (const auto& entry : std::filesystem::directory_iterator(from)) {
      std::filesystem::copy(entry.path(), std::filesystem::path(to) / entry.path().filename(),
                            std::filesystem::copy_options::recursive);
    }
    std::filesystem::remove_all(from);
  };

  struct Case {
    const char* name;
    bool missingAtStart;
    std::function<void()> go, comeBack;
  };
  const Case cases[] = {
      {"renamed away and back", false, [&] { move(music, away); }, [&] { move(away, music); }},
      {"deleted and made again", false, [&] { copy(music, away); }, [&] { copy(away, music); }},
      {"made again, then filled", false, [&] { copy(music, away); }, [&] { refill(away, music); }},
      {"missing when Quorvel started", true, [&] { copy(music, away); }, [&] { copy(away, music); }},
  };
  const std::string support = dir_ / "support";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.missingAtStart) c.go();
    // Without --folder the remembered one opens, the folder of the first run.
    std::vector<std::string> arguments = {"--support", support};
    if (!c.missingAtStart) arguments.insert(arguments.end(), {"--folder", music});
    AppProcess app(program, arguments, env(), dir_ / "app.log");
    if (!c.missingAtStart) {
      ASSERT_TRUE(told(support, 0.11)) << app.log();
      c.go();
    }
    ASSERT_TRUE(told(support, 0.22)) << app.log();
    ASSERT_TRUE(waitUntil([&] { return x_.hasFocus(app.pid()); }, 10));
    x_.type({"k"});
    c.comeBack();
    EXPECT_TRUE(told(support, 0.33)) << app.log();

    EXPECT_EQ(app.terminate(), 0) << app.log();
    EXPECT_EQ(readJSON(support + "/" + library::folderKey(music) + "/decisions.json").value("answers", json::object()),
              json::object());
  }
}

// A drive that goes while a song plays from it (detached, as a stick pulled out is: the song's open
// file still reads) is a folder that went: the song stops and the folder shows as missing. Once the
// drive is back the folder opens again and plays, with no error left from its absence. So also
// for a drive mounted above the folder.
TEST_F(MusicFolderTest, AFolderWhoseDriveGoesWhileASongPlaysShowsAsMissingAndPlaysAgainWhenItIsBack) {
  if (auto why = mountsUnavailable()) GTEST_SKIP() << *why;
  ASSERT_TRUE(x_.ok());
  const std::string stick = platform::standardizedPath(dir_ / "stick/Música");
  ASSERT_EQ(makeManySongs(stick, 2, 30).size(), 2u);
  const std::string program = installWithThePage(dir_ / "app", folderWatcher(true));
  struct Case {
    const char* name;
    const char* mountAt;  // below the case's folder
    bool tmpfs;           // filled with a copy of the stick's songs; else a bind mount of the stick
  };
  const Case cases[] = {
      {"a bind mount at the folder", "drive/Música", false},
      {"a tmpfs holding the folder", "drive", true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = dir_ / ("case " + std::to_string(++round));
    const std::string music = base + "/drive/Música", at = base + "/" + c.mountAt, support = base + "/support";
    makeDirs(music);
    auto mount = [&] {
      if (!c.tmpfs) return TestMount::bind(stick, at);
      TestMount drive(at, TestMount::Kind::emptyDisk);
      std::filesystem::copy(stick, music, std::filesystem::copy_options::recursive);
      return drive;
    };
    std::optional<TestMount> drive(mount());
    ASSERT_TRUE(drive->made());
    AppProcess app(program, {"--support", support, "--folder", music}, env(), base + "/app.log");
    ASSERT_TRUE(told(support, 0.11)) << app.log();
    drive->unmount();
    ASSERT_TRUE(told(support, 0.22)) << app.log();
    ASSERT_TRUE(waitUntil([&] { return x_.hasFocus(app.pid()); }, 10));
    x_.type({"k"});
    drive.reset();
    drive.emplace(mount());
    ASSERT_TRUE(drive->made());
    EXPECT_TRUE(told(support, 0.44)) << app.log();

    EXPECT_EQ(app.terminate(), 0) << app.log();
    EXPECT_EQ(readJSON(support + "/" + library::folderKey(music) + "/decisions.json").value("answers", json::object()),
              json::object());
  }
}

}  // namespace
}  // namespace quorvel::testing
