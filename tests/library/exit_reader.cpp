// Reads what a scan thread reads (the audio extensions, the track-number and genre patterns) once
// the process's static objects have been destroyed, as a scan still walking while the process exits
// does. Exits 0 when everything was still whole.
#include <unistd.h>

#include <cstdlib>

#include "library/library.h"

using quorvel::library::Library;

namespace {

bool readsWhole() {
  return Library::extensions().count("flac") == 1 && Library::stripTrackNumber("01. Song") == "Song" &&
         Library::cleanGenre("(17)") == "Rock";
}

void readAtExit() { _exit(readsWhole() ? 0 : 3); }

// This file's objects are made before the library's, so this runs after the library's are destroyed.
struct ReadAtExit {
  ReadAtExit() { std::atexit(readAtExit); }
} readAtExitRegistered;

}  // namespace

int main() { return readsWhole() ? 0 : 4; }
