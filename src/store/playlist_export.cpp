// The kept songs as an M3U8 playlist.
#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <cmath>
#include <memory>

#include "platform/atomic_file.h"
#include "platform/text.h"
#include "store/store.h"

namespace quorvel::store {

using namespace quorvel::platform;

namespace {

// Just below 2^63 (about 9.223e18), so a double that passes the check in wholeSeconds fits
// std::int64_t; converting a larger one would be undefined behaviour.
constexpr double kLargestWhole = 9.2e18;

// path holds the finished line from pathLine, so it may be a file URL and is no longer fit for
// file system calls.
struct Entry {
  library::Song song;
  std::string path;
};

// Decodes first, so that isNewline judges whole code points and not the single bytes of a
// multi-byte line break.
bool hasNewline(std::string_view text) {
  auto scalars = decodeUtf8(text);
  return std::any_of(scalars.begin(), scalars.end(), isNewline);
}

// Line breaks become spaces, then spaces and tabs at both ends go.
std::string cleanLabelText(std::string_view text) {
  std::u32string scalars = decodeUtf8(text);
  std::replace_if(scalars.begin(), scalars.end(), isNewline, U' ');
  return trimWhitespace(encodeUtf8(scalars));
}

// An artist that is blank once cleaned leaves the title alone, with no dangling " - ".
std::string label(const library::Song& song) {
  std::string artist = cleanLabelText(song.artist);
  std::string title = cleanLabelText(song.title);
  return artist.empty() ? title : artist + " - " + title;
}

// Gives -1 for a length that is NaN, infinite, zero, negative or too large to convert. A short
// positive length is still a length: 0.4 gives 0, and 215.7 gives 216.
std::int64_t wholeSeconds(double length) {
  if (!std::isfinite(length) || !(length > 0)) return -1;
  double whole = roundHalfAway(length);
  return whole > kLargestWhole ? -1 : static_cast<std::int64_t>(whole);
}

// A path that holds a line break would split the entry: it is written as a file URL instead.
std::string pathLine(const std::string& path) {
  if (!hasNewline(path)) return path;
  // GLib allocates the result, so g_free must release it; a null result, as for a relative path,
  // falls back to the path itself.
  std::unique_ptr<gchar, decltype(&g_free)> uri(g_filename_to_uri(path.c_str(), nullptr, nullptr), &g_free);
  return uri ? std::string(uri.get()) : path;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

// Songs that can't be looked up or whose file is gone are left out, so count is the number of
// entries written and may be lower than the number of "Y" answers.
Store::Playlist Store::m3u8(const SongLookup& library) const {
  assert(isMainThread());
  std::vector<Entry> entries;
  for (const auto& [id, answer] : answers_) {
    if (answer != "Y") continue;
    // Either lookup may be unset, which counts as finding nothing.
    auto song = library.song ? library.song(id) : std::nullopt;
    auto url = library.url ? library.url(id) : std::nullopt;
    // The check needs the plain path, so it comes before pathLine may turn it into a URL.
    if (!song || !url || !fileExists(*url)) continue;
    entries.push_back(Entry{std::move(*song), pathLine(*url)});
  }
  // Orders by artist, then title. Entries equal in both stay in song id order, because answers_ is
  // walked in key order and the sort is stable.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    int order = localizedStandardCompare(a.song.artist, b.song.artist);
    return (order != 0 ? order : localizedStandardCompare(a.song.title, b.song.title)) < 0;
  });

  Playlist playlist{.text = "#EXTM3U\n", .count = static_cast<int>(entries.size())};
  for (const auto& entry : entries) {
    playlist.text += "#EXTINF:" + std::to_string(wholeSeconds(entry.song.length)) + "," + label(entry.song) + "\n";
    playlist.text += entry.path + "\n";
  }
  return playlist;
}

// completion gets the path and the song count after a successful write, or no path and 0 when the
// panel gave no path or the write failed.
void Store::exportPlaylist(const std::shared_ptr<DesktopWindow>& window, SongLookup library,
                           std::function<void(std::optional<std::string>, int)> completion) {
  assert(isMainThread());
  // Holding self keeps the store alive until the panel answers, which may be long after this call
  // has returned.
  auto writeTo = [self = shared_from_this(), window, library = std::move(library),
                  completion = std::move(completion)](std::optional<std::string> path) {
    assert(isMainThread());
    if (!path) return completion(std::nullopt, 0);
    // Built now, so answers changed while a panel was open are included.
    Playlist playlist = self->m3u8(library);
    std::string reason;
    if (writeFileAtomically(*path, playlist.text, Durability::Consistent, &reason)) {
      return completion(*path, playlist.count);
    }
    showError("Couldn't Export the Playlist", reason, window);
    completion(std::nullopt, 0);
  };

  // With an override no panel is shown, and completion runs before this function returns.
  if (auto destination = saveOverride()) return writeTo(*destination);
  SavePanelOptions options{.proposedName = "Quorvel Kept Songs.m3u8",
                           .buttonTitle = "Export",
                           .fileExtension = "m3u8",
                           .contentType = "audio/x-mpegurl"};
  currentDesktop()->runSavePanel(options, window && window->isVisible() ? window : nullptr, std::move(writeTo));
}

}  // namespace quorvel::store
