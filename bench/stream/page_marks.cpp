/*
 * Carries the state of the page to the benchmark through the screen itself. A script added to the
 * page paints a strip of coloured cells in its bottom-right corner and repaints on each animation
 * frame the cells whose value changed; a cell's 24-bit colour is one number. The reader finds the
 * strip by the colour of its first cell, keeps that place for later reads, and turns one row of
 * pixels back into numbers. Script and reader share the cell order, the bit layout and the
 * calibration colour, so a change to one needs the same change in the other.
 */
#include "bench/stream/page_marks.h"

#include <array>
#include <vector>

#include "e2e/x_server.h"

namespace quorvel::bench {

namespace {

// Both sizes reach the script through marksWatcher(), so the strip is drawn as 60 by 6 pixels and
// read with the same measures.
constexpr int kCell = 6;  // pixels a side
constexpr int kCells = 10;
// The script paints this value as a literal of its own, which must stay equal to this one or the
// strip is never found.
constexpr unsigned long kCalibration = 0x123456;  // cell 0: the strip is there and its colours exact

// Cell by cell: 0 calibration; 1 flags (card 1, hovered 2, piles 4, footer final 8) and, above
// them, the songs the card has shown; 2 the footer's number; 3 the Feed tab's; 4 the Piles tab's;
// 5 and 6 the counts of the kept and the cut pile; 7 the states drawn; 8 the Settings button's
// centre and 9 the page's size, as x << 12 | y.
constexpr const char* kWatcher = R"JS(
  const $ = (id) => document.getElementById(id);
  const strip = document.createElement("div");
  Object.assign(strip.style, {
    position: "fixed", right: "0", bottom: "0", width: `${cellCount * cell}px`, height: `${cell}px`,
    display: "flex", zIndex: "2147483647", pointerEvents: "none", margin: "0", padding: "0",
  });
  const cells = [];
  for (let i = 0; i < cellCount; i += 1) {
    const c = document.createElement("div");
    Object.assign(c.style, { width: `${cell}px`, height: `${cell}px`, flex: "none", background: "rgb(0, 0, 0)" });
    strip.appendChild(c);
    cells.push(c);
  }
  document.body.appendChild(strip);
  const drawn = new Array(cellCount).fill(-1);
  const put = (i, value) => {
    const v = Math.max(0, Math.min(0xffffff, Math.round(value)));
    if (drawn[i] === v) return;
    drawn[i] = v;
    cells[i].style.background = `rgb(${v >> 16}, ${(v >> 8) & 255}, ${v & 255})`;
  };
  const number = (element) => Number((element?.textContent ?? "").replace(/\D/g, "")) || 0;
  const shown = (element) => Boolean(element) && !element.hidden && element.offsetParent !== null;
  let states = 0;
  new MutationObserver(() => { states += 1; }).observe($("folder-name"), { childList: true, characterData: true, subtree: true });
  let title = null, cards = 0;
  const frame = () => {
    const card = shown($("feed-card")) && $("feed-title").textContent !== "";
    if (card && $("feed-title").textContent !== title) {
      title = $("feed-title").textContent;
      cards += 1;
    }
    const settings = $("settings-button");
    const footer = $("status-text").textContent;
    const flags = (card ? 1 : 0) | (settings.matches(":hover") ? 2 : 0) | (shown($("view-piles")) ? 4 : 0) |
      (/^[\d.,\s\u00a0\u202f]+ songs?$/.test(footer) ? 8 : 0);
    put(0, 0x123456);
    put(1, flags | ((cards & 0xffff) << 8));
    put(2, number($("status-text")));
    put(3, number($("tab-feed-count")));
    put(4, number($("tab-piles-count")));
    put(5, number(document.querySelector("#pile-keep .pile-count")));
    put(6, number(document.querySelector("#pile-cut .pile-count")));
    put(7, states);
    const box = settings.getBoundingClientRect();
    put(8, (Math.round(box.left + box.width / 2) << 12) | Math.round(box.top + box.height / 2));
    put(9, (window.innerWidth << 12) | window.innerHeight);
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  window.addEventListener("keydown", (event) => {
    if (event.key === "F8") window.quorvelEvent("folder", {});
  }, true);
)JS";

}  // namespace

// The function around the script keeps its names out of the page's globals. It looks up the page's
// elements as soon as it runs, so it has to come after them.
std::string marksWatcher() {
  return "(() => {\n  const cellCount = " + std::to_string(kCells) + ", cell = " + std::to_string(kCell) + ";" +
         kWatcher + "})();\n";
}

// The strip's top-left corner: the top-left pixel of a cell of the calibration colour, looked for
// along the bottom of the screen.
std::optional<MarksReader::Place> MarksReader::locate() {
  // The strip is found only when all six of its rows lie in this band, so the page may end at most
  // 42 pixels above the screen's bottom.
  constexpr int kBand = 48;
  const int width = width_, height = height_;
  const int top = height - kBand;
  const auto band = screen_.pixels(0, top, width, kBand);
  if (band.size() != static_cast<std::size_t>(width * kBand)) return std::nullopt;
  const auto at = [&](int x, int y) { return band[static_cast<std::size_t>(y * width + x)]; };
  for (int y = 0; y + kCell <= kBand; ++y) {
    for (int x = 0; x + kCell <= width; ++x) {
      // A match has no calibration colour to its left or above and has it again five pixels right
      // and down, which leaves only the corner of a whole cell.
      if (at(x, y) != kCalibration || (x > 0 && at(x - 1, y) == kCalibration) ||
          (y > 0 && at(x, y - 1) == kCalibration) || at(x + kCell - 1, y + kCell - 1) != kCalibration) {
        continue;
      }
      return Place{x, top + y};
    }
  }
  return std::nullopt;
}

std::optional<PageMarks> MarksReader::read() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!strip_) strip_ = locate();
    if (!strip_) return std::nullopt;
    // The row runs through the middle of the cells, and the samples at 3, 9, up to 57 stay clear
    // of their edges.
    const auto row = screen_.pixels(strip_->x, strip_->y + kCell / 2, kCells * kCell, 1);
    if (row.size() != static_cast<std::size_t>(kCells * kCell) || row[kCell / 2] != kCalibration) {
      // The strip is no longer at the kept place, so it is looked for once more before the read
      // gives none.
      strip_.reset();
      continue;
    }
    std::array<long, kCells> value{};
    for (int i = 0; i < kCells; ++i) value[static_cast<std::size_t>(i)] = static_cast<long>(row[static_cast<std::size_t>(i * kCell + kCell / 2)]);
    PageMarks marks;
    const long flags = value[1] & 0xFF;
    marks.card = flags & 1;
    marks.hovered = flags & 2;
    marks.piles = flags & 4;
    marks.footerFinal = flags & 8;
    // The low byte holds the flags, the 16 bits above it the cards: 0x000305 is a card shown, the
    // piles view open and 3 cards. The script counts a card when the title changes, and the count
    // wraps at 65,536.
    marks.cards = static_cast<int>(value[1] >> 8);
    marks.footer = value[2];
    marks.feedCount = value[3];
    marks.pilesCount = value[4];
    marks.kept = value[5];
    marks.cut = value[6];
    marks.states = value[7];
    // Twelve bits each: 1280 by 820 arrives as 0x500334, and 0x500 is 1280, 0x334 is 820.
    marks.pageWidth = static_cast<int>(value[9] >> 12);
    marks.pageHeight = static_cast<int>(value[9] & 0xFFF);
    // The strip ends where the page ends, at its bottom-right corner.
    marks.pageX = strip_->x + kCells * kCell - marks.pageWidth;
    marks.pageY = strip_->y + kCell - marks.pageHeight;
    // The script gives the button's centre relative to the page; adding the page's corner makes it
    // a screen position for the pointer.
    marks.settingsX = marks.pageX + static_cast<int>(value[8] >> 12);
    marks.settingsY = marks.pageY + static_cast<int>(value[8] & 0xFFF);
    return marks;
  }
  return std::nullopt;
}

}  // namespace quorvel::bench
