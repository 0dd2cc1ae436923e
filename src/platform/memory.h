// Handing memory back to the system.
#pragma once

namespace quorvel::platform {

// Returns the free memory of every allocator arena to the system. Large transient work (a parsed
// cache file, a written song list, a reply of many megabytes) leaves its freed blocks scattered
// over the arenas of the threads that did it, where they would count as the process's own for
// good. Takes a few milliseconds with a large heap: call it off the main thread.
void releaseFreeMemory();

}  // namespace quorvel::platform
