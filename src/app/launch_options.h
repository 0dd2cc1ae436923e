// The command line as the application reads it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel::app {

struct LaunchOptions {
  std::optional<std::string> folder;    // --folder: music folder to open at launch
  std::optional<std::string> support;   // --support: support folder in place of the default
  std::optional<std::string> selftest;  // --selftest: report path; turns the self test on
  std::optional<std::string> saveTo;    // --save-to: fixed destination of the playlist export
  bool background = false;              // --background, implied by --selftest

  LaunchOptions() = default;
  // The whole argument list, the program path at index 0 included. Never fails, prints nothing
  // and leaves the file system alone; paths come out absolute and standardized.
  explicit LaunchOptions(const std::vector<std::string>& arguments);

  bool operator==(const LaunchOptions&) const = default;
};

}  // namespace quorvel::app
