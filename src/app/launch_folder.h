// The music folder a launch opens: the one given with --folder, else the remembered one, where it
// is or where its bookmark finds it.
#pragma once

#include <optional>
#include <string>

#include "bridge/bridge.h"

namespace quorvel::store {
class Store;
}

namespace quorvel::app {

struct LaunchFolder {
  std::optional<std::string> folder;  // the folder to open; none opens nothing
  bool remember = false;              // store it as the remembered folder
  // The folder given or found that cannot be opened, in words for the user.
  std::optional<bridge::FolderRefusal> refusal;
  // The launch error of a --folder that cannot be opened, for the self test's report.
  std::optional<std::string> error;
};

// Main thread. A folder given on the command line is remembered only when none was before.
LaunchFolder chooseLaunchFolder(const std::optional<std::string>& given, const store::Store& store);

}  // namespace quorvel::app
