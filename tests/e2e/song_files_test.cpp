// Song files as the system sees them during a run: held by the program only to read and closed on
// exec, and never by the processes it starts (the web view's).
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/processes.h"
#include "e2e/app_run.h"
#include "e2e/app_test.h"
#include "support/audio_fixtures.h"
#include "support/test_files.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

using SongFilesTest = AppTest;

// A file below a folder that a process has open, and how.
struct HeldFile {
  std::string path;
  bool readOnly = false;
  bool closeOnExec = false;
};

std::vector<HeldFile> filesHeldBelow(pid_t pid, const std::string& folder) {
  std::vector<HeldFile> found;
  const std::string process = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(process + "/fd", error)) {
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (error || !target.string().starts_with(folder + "/")) continue;
    // "flags:" in octal: the access mode and O_CLOEXEC among them.
    const std::string info = readFile(process + "/fdinfo/" + entry.path().filename().string());
    const auto at = info.find("flags:");
    const auto ino = info.find("ino:");
    if (at == std::string::npos || ino == std::string::npos) continue;
    // The number may have been closed and given to another file between the two reads: its flags
    // count only if the descriptor still names the same file, inode and all.
    struct stat song {};
    if (fs::read_symlink(entry.path(), error) != target || error || stat(target.c_str(), &song) != 0 ||
        std::stoul(info.substr(ino + 4)) != song.st_ino) {
      continue;
    }
    const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    found.push_back({target.string(), (flags & O_ACCMODE) == O_RDONLY, (flags & O_CLOEXEC) != 0});
  }
  return found;
}

// The processes the program started, directly or through a sandbox helper, with their names.
std::vector<std::pair<pid_t, std::string>> childrenOf(pid_t program) {
  std::vector<std::pair<pid_t, std::string>> found;
  const auto processes = bench::allProcesses();
  for (const auto& [pid, process] : processes) {
    if (pid != program && bench::descendsFrom(processes, pid, program)) found.emplace_back(pid, process.name);
  }
  return found;
}

// A first scan of a few thousand songs: every song file the program holds while it reads their tags
// is open only to read and closed on exec, and afterwards no process it started (the web view's,
// started while the scan runs) holds one: that would keep the drive busy, with nothing playing.
TEST_F(SongFilesTest, SongsAreHeldOnlyToReadAndNoChildProcessHoldsOneAfterAFirstScan) {
  ASSERT_TRUE(x_.ok());
  constexpr int kSongs = 3'000;
  const std::string music = fs::weakly_canonical(dir_ / "music").string();
  const std::string support = dir_ / "support";
  // One real MP3 with tags of its own, under every name: a song file each for the program.
  const std::string tone = dir_ / "tone.mp3";
  ASSERT_TRUE(makeWithFfmpeg(tone, "-f lavfi -i sine=frequency=440:duration=10 -ac 1 -b:a 128k "
                                   "-metadata title=Tone -metadata artist=Someone"));
  for (int i = 0; i < kSongs; ++i) {
    const std::string album = music + "/Album " + std::to_string(i / 20);
    if (i % 20 == 0) makeDirs(album);
    ASSERT_EQ(link(tone.c_str(), (album + "/Song " + std::to_string(i) + ".mp3").c_str()), 0);
  }
  auto walked = [&] {
    std::error_code missing;
    for (const auto& entry : fs::directory_iterator(support, missing)) {
      if (readJSON(entry.path() / "library.json").size() == kSongs) return true;
    }
    return false;
  };

  AppProcess app(quorvelProgram(), {"--support", support, "--folder", music}, env(), dir_ / "app.log");
  int seen = 0;
  std::vector<std::string> misused;
  auto look = [&] {
    for (const HeldFile& file : filesHeldBelow(app.pid(), music)) {
      ++seen;
      if (!file.readOnly) misused.push_back("open for writing: " + file.path);
      if (!file.closeOnExec) misused.push_back("open across exec: " + file.path);
    }
    return seen > 0;
  };
  ASSERT_TRUE(waitUntil([&] { return look() && walked(); }, 120, 0.001)) << app.log();
  EXPECT_TRUE(misused.empty()) << misused.size() << " times, such as " << misused.front();

  const auto children = childrenOf(app.pid());
  EXPECT_FALSE(children.empty());
  for (const auto& [pid, name] : children) {
    const auto held = filesHeldBelow(pid, music);
    EXPECT_TRUE(held.empty()) << name << " holds " << held.size() << " song files, such as " << held.front().path;
  }
  EXPECT_EQ(app.terminate(), 0) << app.log();
}

}  // namespace
}  // namespace quorvel::testing
