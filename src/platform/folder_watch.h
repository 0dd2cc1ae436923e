// Tells when a folder may have come or gone: deleted, renamed or moved away or back, made again,
// unmounted, also by way of any folder above it; and when entries directly inside it change. Built
// on GIO's file monitors and its mount table monitor: a file monitor hears nothing when the
// filesystem under it is unmounted.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quorvel::platform {

class FolderWatch {
 public:
  // Main thread. changed runs on the main loop, once for a burst of changes, and only says that
  // the folder may have changed: the caller looks for itself. The folder need not exist.
  // entriesChanged, when given, runs on the main loop as entries directly inside the folder are
  // made, changed, moved or deleted (not deeper: a file monitor covers one folder).
  FolderWatch(std::string path, std::function<void()> changed, std::function<void()> entriesChanged = {});
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  const std::string& path() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::platform
