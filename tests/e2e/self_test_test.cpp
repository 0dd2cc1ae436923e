// --selftest runs of the real application: the whole chain on real audio, and the degraded runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

constexpr const char* kNoHook = "window.quorvelSelfTest isn't defined.";

// Whether the page's files define the self-test hook; until they do, "ui" stays null.
bool pageHasHook() {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(QUORVEL_WEB_DIR, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && readFile(it->path()).find("quorvelSelfTest") != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> withHookError(std::vector<std::string> errors) {
  if (!pageHasHook()) errors.push_back(kNoHook);
  return errors;
}

TEST(SelfTestRun, WholeChainOnRealAudioWithoutAWindow) {
  TempDir dir;
  XServer x;
  ASSERT_TRUE(x.ok());
  AppHome home(dir / "home");
  const std::string music = platform::standardizedPath(dir / "music");
  const MusicFolder made = makeMixedMusicFolder(music);
  ASSERT_EQ(made.songs.size(), 5u);

  // Decisions from an earlier session: two songs kept, one cut.
  const std::string support = dir / "support";
  const std::vector<std::string> kept = {made.songs[1], made.songs[4]};
  writeFile(support + "/" + library::folderKey(music) + "/decisions.json",
            json{{"version", 1},
                 {"answers",
                  {{library::shortHash(kept[0]), "Y"}, {library::shortHash(kept[1]), "Y"},
                   {library::shortHash(made.songs[2]), "N"}}},
                 {"listen", json::array()},
                 {"trashed", json::object()}}
                .dump());

  x.focusNothing();
  const std::string report = dir / "report.json";
  AppProcess app(quorvelProgram(),
                 {"--selftest", report, "--folder", music, "--support", support, "--save-to", dir / "kept.m3u8"},
                 home.environment(x.name()), dir / "app.log");
  // Background mode: nothing shows and nothing takes the focus, all the way to the end.
  bool shown = false, focused = false;
  std::optional<int> status;
  waitUntil(
      [&] {
        shown = shown || x.showsWindow(app.pid());
        focused = focused || x.hasFocus(app.pid());
        status = app.wait(0);
        return status.has_value();
      },
      230, 0.05);
  ASSERT_EQ(status, 0) << app.log();
  EXPECT_FALSE(shown);
  EXPECT_FALSE(focused);

  json r = readJSON(report);
  ASSERT_TRUE(r.is_object()) << readFile(report);
  const int songs = 6;
  EXPECT_EQ(r["songs"], songs);
  EXPECT_EQ(r["analyzed"], songs);
  // A file that does not decode is analysed all the same, but has no measures and no waveform.
  EXPECT_EQ(r["withWave"], songs - 1);
  EXPECT_EQ(r["withLoud"], songs - 1);
  EXPECT_EQ(r["wavesFetched"], 4);  // the first five in path order hold the damaged file
  EXPECT_EQ(r["playOk"], true);
  EXPECT_EQ(r["timeAdvanced"], true);
  EXPECT_EQ(r["bridgeOk"], true);
  EXPECT_EQ(r["progress"]["phase"], "done");
  EXPECT_EQ(r["ui"].is_null(), !pageHasHook());
  EXPECT_EQ(r["errors"], json(withHookError({}))) << r.dump(2);
  EXPECT_LT(r["elapsed"].get<double>(), 200);

  const json& playlist = r["playlist"];
  EXPECT_EQ(playlist["count"], 2);
  EXPECT_EQ(playlist["entries"], 2);
  EXPECT_EQ(playlist["existing"], 2);
  EXPECT_EQ(playlist["header"], "#EXTM3U");
  EXPECT_EQ(playlist["firstLines"][0], "#EXTM3U");
}

TEST(SelfTestRun, DegradedRunsStillReportAndQuit) {
  TempDir dir;
  XServer x;
  ASSERT_TRUE(x.ok());
  writeFile(dir / "a-file", "not a folder");
  const std::string missing = dir / "no such folder";
  struct Run {
    const char* name;
    std::string report;
    std::vector<std::string> extra;
    std::vector<std::string> errors;  // none when no report is written
    bool writesReport = true;
    std::string logged;  // a line the run writes to the log instead of showing it
  };
  const std::string noFolder = "No music folder is open. Pass --folder <path>.";
  const std::string noSongs = "There were no songs to play.";
  auto withExportError = [](std::vector<std::string> errors) {
    errors.push_back("The playlist export didn't reply with the saved path.");
    return errors;
  };
  Run runs[] = {
      {"no --folder", dir / "plain/report.json", {}, withHookError({noFolder, noSongs})},
      {"a folder that does not exist", dir / "missing/report.json", {"--folder", missing},
       withHookError({"The --folder path isn't a folder: " + missing, noFolder, noSongs})},
      {"a report folder that does not exist yet", dir / "new/deeper/still/report.json", {},
       withHookError({noFolder, noSongs})},
      {"a report that cannot be written", dir / "a-file/report.json", {}, {}, false,
       "Quorvel: Could not write the self test report: "},
      // The export's failure alert is logged: nobody is there to answer it.
      {"a playlist that cannot be written", dir / "export/report.json", {"--save-to", dir / "a-file/kept.m3u8"},
       withExportError(withHookError({noFolder, noSongs})), true, "Quorvel: Couldn't Export the Playlist: "},
  };
  // The runs are independent: they go side by side.
  std::vector<std::unique_ptr<AppHome>> homes;
  std::vector<std::unique_ptr<AppProcess>> apps;
  for (std::size_t i = 0; i < std::size(runs); ++i) {
    homes.push_back(std::make_unique<AppHome>(dir / ("home" + std::to_string(i))));
    std::vector<std::string> arguments = {"--selftest", runs[i].report, "--support", homes[i]->root + "/support"};
    arguments.insert(arguments.end(), runs[i].extra.begin(), runs[i].extra.end());
    apps.push_back(std::make_unique<AppProcess>(quorvelProgram(), arguments, homes[i]->environment(x.name()),
                                                dir / ("run" + std::to_string(i) + ".log")));
  }
  for (std::size_t i = 0; i < std::size(runs); ++i) {
    SCOPED_TRACE(runs[i].name);
    // Well before the watchdog: every one of these runs has nothing to wait for.
    ASSERT_EQ(apps[i]->wait(150), 0) << apps[i]->log();
    EXPECT_NE(apps[i]->log().find(runs[i].logged), std::string::npos) << apps[i]->log();
    if (!runs[i].writesReport) {
      EXPECT_FALSE(exists(runs[i].report));
      continue;
    }
    json r = readJSON(runs[i].report);
    ASSERT_TRUE(r.is_object()) << apps[i]->log();
    EXPECT_EQ(r["songs"], 0);
    EXPECT_EQ(r["playOk"], false);
    EXPECT_EQ(r["errors"], json(runs[i].errors));
    const bool exported = std::find(runs[i].extra.begin(), runs[i].extra.end(), "--save-to") != runs[i].extra.end();
    EXPECT_EQ(r.contains("playlist"), exported);
    if (exported) {
      EXPECT_EQ(r["playlist"]["count"], -1);
    }
  }
}

}  // namespace
}  // namespace quorvel::testing
