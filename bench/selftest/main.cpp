// Self-test benchmark: the whole chain (scan, analysis, state, waveforms, playback, page, playlist)
// of the real application on a generated folder of songs, on a private Xvfb.
//   bench_selftest [--songs N] [--seconds S]     200 songs of about 12 s by default; the folder is
//                                                made once and kept in the build folder.
// Prints the report's "elapsed" and the wall time from process start to exit; neither has a target.
// A self test that reports errors, misses songs, does not play or does not end cleanly prints FAILED
// and exits with 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/common/report.h"
#include "e2e/app_run.h"
#include "e2e/x_server.h"
#include "support/music_folder.h"
#include "support/test_files.h"

using namespace quorvel::testing;
using quorvel::bench::failed;
using quorvel::bench::finish;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  int songs = 200;
  double seconds = 12;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--songs") songs = std::atoi(argv[i + 1]);
    else if (name == "--seconds") seconds = std::atof(argv[i + 1]);
  }

  const std::string music = std::string(QUORVEL_BENCH_DIR) + "/music-" + std::to_string(songs) + "x" +
                            std::to_string(static_cast<int>(seconds));
  const std::string made = music + "/.complete";
  if (!exists(made)) {
    std::printf("Making %d songs of about %.0f s in %s\n", songs, seconds, music.c_str());
    fs::remove_all(music);
    makeManySongs(music, songs, seconds);
    writeFile(made, "");
  }

  TempDir scratch;
  XServer x;
  if (!x.ok()) {
    failed("Xvfb did not start");
    return finish();
  }
  AppHome home(scratch / "home");
  const std::string report = scratch / "report.json";
  const auto started = std::chrono::steady_clock::now();
  AppProcess app(quorvelProgram(),
                 {"--selftest", report, "--folder", music, "--support", scratch / "support", "--save-to",
                  scratch / "kept.m3u8"},
                 home.environment(x.name()), scratch / "app.log");
  auto status = app.wait(300);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (status != 0) {
    std::printf("%s", app.log().c_str());
    failed("quorvel did not end cleanly (%d)", status.value_or(-1));
    return finish();
  }

  auto r = nlohmann::json::parse(readFile(report), nullptr, false);
  if (!r.is_object()) {
    std::printf("%s", app.log().c_str());
    failed("the self test wrote no report");
    return finish();
  }
  std::printf("songs %d, analyzed %d, errors %zu%s\n", r.value("songs", 0), r.value("analyzed", 0),
              r["errors"].size(), r["errors"].empty() ? "" : (": " + r["errors"].dump()).c_str());
  std::printf("report elapsed      %.1f s\n", r.value("elapsed", -1.0));
  std::printf("start to exit       %.2f s\n", wall);
  if (!r["errors"].empty()) failed("the self test reported %zu errors", r["errors"].size());
  if (r.value("songs", 0) != songs || r.value("analyzed", 0) != songs) {
    failed("the self test saw %d songs and %d analysed of %d", r.value("songs", 0), r.value("analyzed", 0), songs);
  }
  if (r.value("playOk", false) != true || r.value("timeAdvanced", false) != true) failed("the self test's song did not play");
  return finish();
}
