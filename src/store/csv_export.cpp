// The decisions as a CSV file for spreadsheet programs.
#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "platform/atomic_file.h"
#include "platform/text.h"
#include "store/store.h"

namespace quorvel::store {

using namespace quorvel::platform;

namespace {

constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";
constexpr const char* kLineEnd = "\r\n";
// Beyond this a rounded value no longer fits a 64-bit integer; such tempos and lengths do not occur.
constexpr double kLargestWhole = 9.2e18;

struct Row {
  std::string decision;
  library::Song song;
  std::string path;
};

// Orders by artist, then title, the way a file manager orders names; 0 when both are equal.
int compareArtistAndTitle(const library::Song& a, const library::Song& b) {
  int order = localizedStandardCompare(a.artist, b.artist);
  return order != 0 ? order : localizedStandardCompare(a.title, b.title);
}

}  // namespace

std::string Store::csvField(std::string_view field, bool freeText) {
  auto quoted = [](std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"') out += '"';
      out += c;
    }
    return out + "\"";
  };
  // A spreadsheet would run a field beginning like this as a formula.
  constexpr std::string_view kFormulaStarts = "=+-@\t\r";
  if (freeText && !field.empty() && kFormulaStarts.find(field.front()) != std::string_view::npos) {
    return quoted("'" + std::string(field));
  }
  if (!field.empty() && (field.front() == ' ' || field.back() == ' ' ||
                         field.find_first_of("\n\r\",") != std::string_view::npos)) {
    return quoted(field);
  }
  return std::string(field);
}

std::string Store::formatBPM(std::optional<double> bpm) {
  if (!bpm || !std::isfinite(*bpm) || !(*bpm > 0)) return "";
  double tenths = roundHalfAway(*bpm * 10);
  if (tenths > kLargestWhole) return "";
  // Whole numbers only: a printf "%f" would write the user's decimal comma.
  auto t = static_cast<std::int64_t>(tenths);
  std::string text = std::to_string(t / 10);
  if (t % 10 != 0) text += "." + std::to_string(t % 10);
  return text;
}

std::string Store::formatLength(double length) {
  if (!std::isfinite(length) || !(length > 0)) return "";
  double whole = roundHalfAway(length);
  if (whole > kLargestWhole) return "";
  auto s = static_cast<std::int64_t>(whole);
  char text[96];
  if (s < 3600) {
    std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64, s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64 ":%02" PRId64, s / 3600, (s % 3600) / 60, s % 60);
  }
  return text;
}

std::string Store::csv(const SongLookup& library) const {
  assert(isMainThread());
  std::vector<Row> rows;
  for (const auto& [id, answer] : answers_) {
    auto song = library.song ? library.song(id) : std::nullopt;
    if (!song) continue;
    auto url = library.url ? library.url(id) : std::nullopt;
    std::string path = url ? *url : song->rel;
    rows.push_back(Row{answer == "N" ? "Cut" : "Keep", std::move(*song), std::move(path)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.decision != b.decision) return a.decision == "Cut";
    return compareArtistAndTitle(a.song, b.song) < 0;
  });

  auto line = [](const std::vector<std::string>& fields, bool isHeader) {
    std::string out;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (k > 0) out += ',';
      bool freeText = !isHeader && (k == 1 || k == 2 || k == 3 || k == 6);
      out += csvField(fields[k], freeText);
    }
    return out + kLineEnd;
  };

  std::string text = kByteOrderMark;
  text += line({"Decision", "Title", "Artist", "Genre", "BPM", "Length", "Path"}, true);
  for (const auto& row : rows) {
    text += line({row.decision, row.song.title, row.song.artist, row.song.genre, formatBPM(row.song.bpm),
                  formatLength(row.song.length), row.path},
                 false);
  }
  return text;
}

void Store::exportCSV(const std::shared_ptr<DesktopWindow>& window, SongLookup library,
                      std::function<void(std::optional<std::string>)> completion) {
  assert(isMainThread());
  SavePanelOptions options{.proposedName = "Quorvel Decisions.csv",
                           .buttonTitle = "Export",
                           .fileExtension = "csv",
                           .contentType = "text/csv"};
  auto sheet = window && window->isVisible() ? window : nullptr;
  // The panel may be answered much later: it keeps what it needs until then.
  currentDesktop()->runSavePanel(
      options, sheet,
      [self = shared_from_this(), window, library = std::move(library),
       completion = std::move(completion)](std::optional<std::string> path) {
        assert(isMainThread());
        if (!path) return completion(std::nullopt);
        // Built now, so answers changed while the panel was open are included.
        std::string text = self->csv(library);
        std::string reason;
        if (writeFileAtomically(*path, text, Durability::Consistent, &reason)) return completion(*path);
        showError("Couldn't Export Decisions", reason, window);
        completion(std::nullopt);
      });
}

}  // namespace quorvel::store
