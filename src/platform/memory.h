// How the process allocates memory and hands it back to the system.
#pragma once

namespace quorvel::platform {

// The allocator settings the program runs with; call first thing in main, before any thread.
// Small blocks freed by a thread other than the one that made them otherwise wait in "fast bins",
// which the next large request on the allocating thread sorts out all at once: after a song list
// of 100,000 songs that took the main thread tens of milliseconds in a single allocation.
// Blocks of 1 MiB and more come from the system and go back to it when freed. Left to itself the
// allocator raises that bound each time such a block is freed, and the texts of a large library
// (whole song lists, decoded cache files), made on one thread and freed on another, then fragment
// its arenas: each large folder opened kept some ten megabytes more. A lower bound would map and
// unmap every block of half a megabyte (an event, a reply's part, a decoder's piece), and each of
// those takes the process's memory map for itself: the main thread, whose page faults wait for it,
// stood still for a tenth of a second at a time while a large cache file was decoded.
void configureAllocator();

// Returns the free memory of every allocator arena to the system. Large transient work (a parsed
// cache file, a written song list, a reply of many megabytes) leaves its freed blocks scattered
// over the arenas of the threads that did it, where they would count as the process's own for
// good. Takes a few milliseconds with a large heap: call it off the main thread.
void releaseFreeMemory();

}  // namespace quorvel::platform
