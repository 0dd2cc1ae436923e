// How the process allocates memory and hands it back to the system.
#pragma once

namespace quorvel::platform {

// The allocator settings the program runs with; call first thing in main, before any thread.
// Small blocks freed by a thread other than the one that made them otherwise wait in "fast bins",
// which the next large request on the allocating thread sorts out all at once: after a song list
// of 100,000 songs that took the main thread tens of milliseconds in a single allocation.
// Blocks of 128 KiB and more come from the system and go back to it when freed. Left to itself the
// allocator raises that bound each time such a block is freed, and the texts of a large library
// (page scripts and reply parts of half a megabyte, whole song lists), made on one thread and freed
// on another, then fragment its arenas: each large folder opened kept some ten megabytes more.
void configureAllocator();

// Returns the free memory of every allocator arena to the system. Large transient work (a parsed
// cache file, a written song list, a reply of many megabytes) leaves its freed blocks scattered
// over the arenas of the threads that did it, where they would count as the process's own for
// good. Takes a few milliseconds with a large heap: call it off the main thread.
void releaseFreeMemory();

}  // namespace quorvel::platform
