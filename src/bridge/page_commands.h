// Pieces the page commands share across their files.
#pragma once

#include <nlohmann/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace quorvel::bridge {

inline constexpr std::string_view kBadSeek = "Bad seek position.";
inline constexpr std::string_view kBadListen = "Bad listening entry.";
inline constexpr std::string_view kSongGone = "This Song Isn't in Your Music Folder Anymore.";
inline constexpr std::string_view kFolderGone = "Your Music Folder Moved or Was Removed. Choose It Again.";
inline constexpr std::string_view kFolderUnreadable =
    "Quorvel Isn't Allowed to Read Your Music Folder. Check Its Permissions and Try Again.";
inline constexpr std::string_view kNoFolder = "Choose a Music Folder First.";

// The member of a command's arguments, or nullptr when it is absent.
const nlohmann::json* member(const nlohmann::json& args, std::string_view key);

// The store's error text, or the general one when it has none.
std::string saveFailure(const store::Store& store);

// Something exists at the path (a link to nothing does not count).
bool fileExists(const std::string& path);

// A folder that is there but that this process may not list or enter.
bool isUnreadableFolder(const std::string& path);

// Under a mount point of removable and other drives, which may be unplugged.
bool isOnOtherVolume(std::string_view path);

// The summary of a trash move the page receives.
struct TrashReply {
  // The code of a song that stayed because its file changed since it was cut, which the page
  // offers to cut again.
  static constexpr std::string_view kChangedCode = "changed";
  struct Failure {
    std::string rel;
    std::string error;
    bool changed = false;
  };

  std::int64_t moved = 0;
  std::int64_t gone = 0;
  std::vector<Failure> failed;
  std::int64_t bytes = 0;
  std::string folder;
  std::vector<std::string> movedIds;
  std::vector<store::TrashedSong> trashed;

  nlohmann::json encode() const;
};

}  // namespace quorvel::bridge
