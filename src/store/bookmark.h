// Folder bookmarks: enough about a folder to find it again after it was renamed or moved, without
// mounting anything. The bytes are our own format (kept as Base64 in settings.json).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::store {

// The folder's path, device, inode and birth time, and its volume's UUID with the path below the
// volume. No value when the folder cannot be examined.
std::optional<std::string> makeBookmark(const std::string& folder);

// Where the folder is now: the saved path while it is still the same directory; else the same path
// below the same volume mounted elsewhere; else a directory with the same device and inode found
// near the old place (the old parent and a few of its ancestors, searched a few levels deep).
// No value when the bytes are not a bookmark or the folder is found nowhere.
std::optional<std::string> resolveBookmark(std::string_view bookmark);

}  // namespace quorvel::store
