// File checks and orderings shared by the library's parts.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/song.h"
#include "library/song_list.h"

namespace quorvel::library {

// A folder's cache, in its sub-folder of the support folder: the songs file, and one waveform file
// per song in the waves folder, named after the song's id.
inline constexpr const char* kLibraryFileName = "library.json";
inline constexpr const char* kWavesFolderName = "waves";

// "<id>.bin"
std::string waveFileName(std::string_view id);
// The song id a waveform file is named after; none for any other name.
std::optional<std::string_view> waveFileId(std::string_view name);

// Where a folder that is there lies: its resolved path, and where the filesystem under it is
// mounted (empty when the mount table does not say).
struct FolderPlace {
  std::string real;
  std::string mountPoint;
};

// The folder's place when it resolves, is a directory that can be listed, and does not lie on a
// mount above the one it was found on before (foundOn, empty when not known): when the drive or
// mount under a folder goes, the path shows whatever lay beneath the mount, which is not the music
// folder however readable it is. No value otherwise.
std::optional<FolderPlace> presentFolder(const std::string& path, const std::string& foundOn);

// True when the path is a directory this process may list (read and search permission).
bool isReadableFolder(const std::string& path);

// A folder's library.json, read a piece at a time; the songs of the elements read so far can be
// decoded a range at a time.
class CacheFile {
 public:
  // None when the file cannot be opened. Nothing is read yet.
  static std::optional<CacheFile> open(const std::string& cacheDir);
  // The whole text at once; none when it is not one JSON array.
  static std::optional<CacheFile> fromText(std::string text);

  // Reads the next piece of the file (a small one first); false once the end was read before, or
  // when reading fails or the text is not one JSON array.
  bool readMore();
  // Reads the rest; true when the text is one whole JSON array.
  bool readAll();
  bool ended() const { return ended_; }
  bool whole() const { return ended_ && !failed_; }

  // The number of elements read so far.
  std::size_t size() const { return spans_.size(); }
  // The id an element names, as its text shows it; empty when the text does not show it plainly.
  std::string_view id(std::size_t element) const;
  // The songs of elements [from, to), in file order; none when any of them does not decode.
  std::optional<std::vector<Song>> songs(std::size_t from, std::size_t to) const;

 private:
  struct FdCloser {
    void operator()(int* fd) const;
  };
  struct Span {
    std::size_t begin = 0, end = 0;      // the element's text
    std::size_t idBegin = 0, idEnd = 0;  // its id's
  };
  void locate();
  void finish();

  std::unique_ptr<int, FdCloser> fd_;
  std::string text_;
  std::vector<Span> spans_;
  bool ended_ = false, failed_ = false;
  // Where the search through the text stands.
  std::size_t scanned_ = 0, stringStart_ = 0;
  Span span_;
  int depth_ = 0;
  bool opened_ = false, closed_ = false;
  bool inString_ = false, escaped_ = false, keyNext_ = false, isKey_ = false, idNext_ = false;
};

// Songs sorted by rel in plain text order (NFC, then code points), stable.
SongList sortedByRel(const SongList& songs);

}  // namespace quorvel::library
