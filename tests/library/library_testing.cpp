#include "library/library_testing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "support/audio_fixtures.h"

namespace quorvel::library {

void writeAudio(const std::string& path, double seconds) {
  testing::makeDirs(platform::parentPath(path));
  testing::writeWav(path, testing::sineWave(440, 0.5, seconds, 44100), 1, 44100);
}

void writeBytes(const std::string& path, std::size_t size) { testing::writeFile(path, std::string(size, '\0')); }

void shiftModificationTime(const std::string& path, double seconds) {
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec +
                 static_cast<long long>(std::llround(seconds * 1e9));
  timespec times[2] = {st.st_atim, {static_cast<time_t>(ns / 1'000'000'000LL), static_cast<long>(ns % 1'000'000'000LL)}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

Song songForFile(const std::string& folder, const std::string& rel) {
  struct stat st {};
  stat(platform::joinPath(folder, rel).c_str(), &st);
  Song song = Library::makeSong(
      Candidate{.id = shortHash(rel),
                .rel = rel,
                .size = st.st_size,
                .mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9},
      Tags{});
  return song;
}

void writeCache(const LibraryHarness& harness, const std::string& folder, const nlohmann::json& array) {
  testing::writeFile(platform::joinPath(harness.cacheDir(folder), "library.json"), array.dump());
}

nlohmann::json readCache(const LibraryHarness& harness, const std::string& folder) {
  // The library writes its cache on its own queue; what is read must be what it wrote.
  LibraryTesting::waitForWrites(*harness.library);
  std::string text = testing::readFile(platform::joinPath(harness.cacheDir(folder), "library.json"));
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace quorvel::library
