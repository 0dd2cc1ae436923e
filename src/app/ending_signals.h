// The signals that end a run and what the process then ends with. The program's entry catches them
// before anything else loads; the delegate serves them on the main loop once that runs.
#pragma once

#include <signal.h>

#include <array>

namespace quorvel::app::endingSignals {

// SIGTERM (the session ends), SIGINT (Ctrl+C in the terminal) and SIGHUP (the terminal went
// away) end the run as a quit does, asking nothing.
inline constexpr std::array<int, 3> all{SIGTERM, SIGINT, SIGHUP};

// As a shell has it, a signal ignored when the program started (as nohup leaves SIGHUP) stays
// ignored. SIGTERM is always served: it is how the session asks the program to save and end.
bool keepsIgnored(int signal);

// What the process ends with: 0 for SIGTERM, else 128 + the signal, so that whoever started it
// sees it was interrupted.
int exitStatus(int signal);

// Until the main loop can serve them nothing of the run exists yet: an ending signal just ends the
// process with its status. Async-signal-safe throughout, so it can be in place while the
// application's libraries are still being loaded.
void endTheStartOnThem();

}  // namespace quorvel::app::endingSignals
