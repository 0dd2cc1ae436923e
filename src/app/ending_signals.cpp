/*
 * Ends the process on an ending signal with a fixed status, 130 for SIGINT, and leaves an
 * inherited ignore of SIGINT or SIGHUP standing.
 */
#include "app/ending_signals.h"

#include <unistd.h>

namespace quorvel::app::endingSignals {

namespace {

// _exit runs no exit handlers and flushes no streams, neither of which is async-signal-safe.
void endStart(int signal) { _exit(exitStatus(signal)); }

}  // namespace

bool keepsIgnored(int signal) {
  if (signal == SIGTERM) return false;
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

int exitStatus(int signal) { return signal == SIGTERM ? 0 : 128 + signal; }

void endTheStartOnThem() {
  struct sigaction early {};
  early.sa_handler = endStart;
  sigemptyset(&early.sa_mask);
  for (int signal : all) {
    if (!keepsIgnored(signal)) sigaction(signal, &early, nullptr);
  }
}

}  // namespace quorvel::app::endingSignals
