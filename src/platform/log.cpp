/*
 * Writes each message to standard error and the system log, then shows the finished line to an
 * observer if one is set.
 */
#include "platform/log.h"

#include <syslog.h>

#include <cstdio>
#include <mutex>

namespace quorvel::platform {

namespace {
std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void(const std::string&)>& observer() {
  static std::function<void(const std::string&)> fn;
  return fn;
}
}  // namespace

void logLine(std::string_view message) {
  std::string line = "Quorvel: ";
  line.append(message);
  // A message must stay one line in the log.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::function<void(const std::string&)> watcher;
  {
    std::lock_guard guard(logMutex());
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    // Copied under the lock but called after its release: the mutex is not recursive, so an
    // observer that logs or replaces itself would otherwise deadlock.
    watcher = observer();
  }
  syslog(LOG_USER | LOG_NOTICE, "%s", line.c_str());
  if (watcher) watcher(line);
}

void setLogObserverForTesting(std::function<void(const std::string&)> fn) {
  std::lock_guard guard(logMutex());
  observer() = std::move(fn);
}

}  // namespace quorvel::platform
