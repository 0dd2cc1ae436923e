// What the page shows, read back from the screen. A watcher script in the page draws a strip of
// small cells in its bottom-right corner, each an exact colour that spells a number (0xRRGGBB),
// redrawn in the same frames as the page itself: so a cell changes on screen when the page has
// painted what it stands for, and reading the screen tells what the user sees and when.
#pragma once

#include <optional>
#include <string>

namespace quorvel::testing {
class XServer;
}

namespace quorvel::bench {

// The watcher, run by the page after its own scripts. F8 makes the page ask for its whole state
// again, as it does when its folder changes.
std::string marksWatcher();

struct PageMarks {
  bool card = false;      // the Feed card shows a song
  bool hovered = false;   // the pointer is over the Settings button
  bool piles = false;     // the Piles view shows
  bool footerFinal = false;  // the footer shows "N songs", the scan and analysis done
  int cards = 0;          // how many different songs the card has shown
  long footer = 0;        // the number in the footer
  long feedCount = 0;     // the Feed tab's count (songs without an answer)
  long pilesCount = 0;    // the Piles tab's count (answered songs)
  long kept = 0, cut = 0;  // the counts above the two piles, once the Piles view has shown
  long states = 0;        // how many times the page has drawn a state it asked for
  int settingsX = 0, settingsY = 0;  // the Settings button's centre on the screen
  int pageX = 0, pageY = 0, pageWidth = 0, pageHeight = 0;  // the page on the screen

  bool allIn(long songs) const { return footerFinal && footer == songs; }
};

class MarksReader {
 public:
  // The screen, of the given size.
  MarksReader(testing::XServer& screen, int width, int height) : screen_(screen), width_(width), height_(height) {}
  // What the page shows now; none until the strip is on the screen.
  std::optional<PageMarks> read();
  // Forget where the strip was (a new window).
  void reset() { strip_.reset(); }

 private:
  struct Place {
    int x = 0, y = 0;
  };
  std::optional<Place> locate();

  testing::XServer& screen_;
  int width_, height_;
  std::optional<Place> strip_;
};

}  // namespace quorvel::bench
