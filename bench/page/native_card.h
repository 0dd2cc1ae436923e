// The first feed card through the real native side: store, library, player and bridge with its web
// view and the real page, over a folder whose library.json and waveforms the library opens through
// its own paths (files are hard links of two files, so no tag is read and nothing is analysed).
#pragma once

#include <string>

#include "bench/page/generated_library.h"

namespace quorvel::bench {

struct NativeCardTimes {
  double cold = -1;  // from opening the folder and loading the page to the first drawn card
  double warm = -1;  // in a loaded page, from its state request to the card drawn anew
};

// Negative times: the card never showed.
NativeCardTimes nativeFirstCard(const GeneratedLibrary& library, const std::string& webRoot, const std::string& folder);

}  // namespace quorvel::bench
