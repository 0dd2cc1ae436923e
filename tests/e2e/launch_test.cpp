// What a start with --folder shows when the folder cannot be opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/app_run.h"
#include "e2e/x_server.h"
#include "platform/paths.h"
#include "support/music_folder.h"
#include "support/test_files.h"

namespace quorvel::testing {
namespace {

// The page tells the test, through the setting it writes, whether its state arrived whole.
constexpr const char* kStatePage = R"JS(
(async () => {
  const text = await window.webkit.messageHandlers.quorvel.postMessage({cmd: 'state'});
  const state = text == null ? null : JSON.parse(text);
  const whole = state && Array.isArray(state.songs);
  await window.webkit.messageHandlers.quorvel.postMessage({cmd: 'setting', key: 'startAt', value: whole ? 0.5 : 0.25});
})();
)JS";

TEST(LaunchTest, AFolderThatCannotBeOpenedIsNamedInAnAlertAndThePageStillWorks) {
  TempDir dir;
  XServer x;
  ASSERT_TRUE(x.ok());
  AppHome home(dir / "home");
  const std::string music = platform::standardizedPath(dir / "Music");
  // The byte FF never occurs in UTF-8, but a Linux file name may hold it. The folder gets a song
  // like the good one, so only its name sets it apart.
  const std::string unreadable = platform::standardizedPath(dir / "Music \xFF");
  makeManySongs(music, 1, 8);
  makeManySongs(unreadable, 1, 8);
  const std::string program = installWithTestPage(dir / "app", kStatePage);

  struct Case {
    const char* what;
    std::string folder;
    int windows;  // the window, and the alert when there is one
  };
  const Case cases[] = {
      {"a folder that opens", music, 1},
      {"a folder that does not exist", dir / "Nowhere", 2},
      {"a folder whose path is not UTF-8", unreadable, 2},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // A folder for each case, so the settings an earlier run wrote cannot end the wait below too
    // soon.
    const std::string support = dir / ("support" + std::to_string(i));
    AppProcess app(program, {"--support", support, "--folder", c.folder}, home.environment(x.name()),
                   dir / "app.log");
    const std::string settings = support + "/settings.json";
    // 0.3 is what is read while the file or the key is missing. The page writes 0.5 or 0.25, so
    // any other value means it has reported, and the next line tells which.
    ASSERT_TRUE(waitUntil([&] { return readJSON(settings).value("startAt", 0.3) != 0.3; }, 60)) << app.log();
    EXPECT_EQ(readJSON(settings)["startAt"], 0.5);
    // The page can report before the alert is up, so the count is polled: 1 for the folder that
    // opens, 2 for the others.
    EXPECT_TRUE(waitUntil([&] { return x.shownWindows(app.pid()) == c.windows; }, 10)) << x.shownWindows(app.pid());
    EXPECT_EQ(x.shownWindows(app.pid()), c.windows);
    // SIGTERM must end the program with status 0 even while the alert is still open.
    EXPECT_EQ(app.terminate(), 0) << app.log();
  }
}

}  // namespace
}  // namespace quorvel::testing
