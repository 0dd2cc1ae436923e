// Benchmarks that show a web view run on a virtual display of their own when none is there.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quorvel::bench {

// Without a display, starts this program again under xvfb-run and does not return (unless that
// fails: then false). With one, returns true at once.
inline bool onDisplay(int argc, char** argv) {
  if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QUORVEL_BENCH_XVFB")) return true;
  setenv("QUORVEL_BENCH_XVFB", "1", 1);
  std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                             const_cast<char*>("-screen 0 1920x1080x24")};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execvp("xvfb-run", args.data());
  std::perror("xvfb-run");
  return false;
}

}  // namespace quorvel::bench
