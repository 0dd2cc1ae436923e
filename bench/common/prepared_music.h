// Music folders of real MP3 files that the program has scanned and analysed once, kept between
// benchmark runs in $XDG_CACHE_HOME/quorvel-bench/startup-<songs>/ (the start-up benchmark's
// layout, so the benchmarks share them): music/ holds the songs, support/ the support folder the
// first start left, with its library.json and waveforms.
#pragma once

#include <optional>
#include <string>

namespace quorvel::testing {
class XServer;
}

namespace quorvel::bench {

struct PreparedMusic {
  int songs = 0;
  std::string root, music, support;
  // The sub-folder of support/ that holds this folder's library.json, waveforms and decisions.
  std::string cacheDir() const;
};

// $XDG_CACHE_HOME/quorvel-bench (or ~/.cache/quorvel-bench).
std::string benchCacheRoot();

// The folder, made and analysed by a first start of the program (on the given screen) when it is
// not there yet; none when that fails, with why on standard output.
std::optional<PreparedMusic> preparedMusic(int songs, testing::XServer& screen);

// The resident size of a process in MB, 0 when it has gone.
double residentMB(int pid);

// The load average over the last minute, as `uptime` shows it.
double loadAverage();

}  // namespace quorvel::bench
