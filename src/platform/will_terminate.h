// Observers the application calls, on the main thread, just before it leaves its main loop.
#pragma once

#include <cstdint>
#include <functional>

namespace quorvel::platform {

using WillTerminateToken = std::uint64_t;

// Adds an observer; the token removes it again.
WillTerminateToken addWillTerminateObserver(std::function<void()> observer);
void removeWillTerminateObserver(WillTerminateToken token);

// Calls every observer, in the order they were added, on the calling thread. An observer may add or
// remove observers; those changes apply from the next call on.
void fireWillTerminate();

}  // namespace quorvel::platform
