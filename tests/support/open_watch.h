// Every file below a folder that this process opens, and how the descriptor stood the moment the
// open returned, whichever library opened it (TagLib, the C++ streams, FFmpeg, a GStreamer plugin).
// It stands in front of the C library's open functions in the test program, which must export its
// symbols (-rdynamic) so that plugins loaded later reach it too; outside a watch it only passes on.
#pragma once

#include <string>
#include <vector>

namespace quorvel::testing {

class OpenWatch {
 public:
  struct Open {
    std::string path;
    std::string function;  // "fopen", "open64", ...
    bool readOnly = false;
    bool closeOnExec = false;
  };

  // One watch at a time.
  explicit OpenWatch(const std::string& folder);
  ~OpenWatch();
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  std::vector<Open> opens() const;
  void clear();
};

}  // namespace quorvel::testing
