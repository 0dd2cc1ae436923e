// Song ids and folder keys: short hashes of paths.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::library {

// The first 8 bytes of the SHA-256 of the text's UTF-8 bytes, as 16 lower-case hex digits.
std::string shortHash(std::string_view text);

// Names a music folder's sub-folder in the support folder. On a local volume that is not the
// computer's own disk the key follows the volume's UUID and the path below it, so the folder keeps
// its key when the drive is mounted elsewhere; otherwise it is the hash of the standardized path.
std::string folderKey(const std::string& folderPath);

// Moves <supportDir>/<path-form key> to <supportDir>/<folder key> when the two differ and nothing
// exists under the new key yet. A failed move is ignored.
void migrateFolderKey(const std::string& folderPath, const std::string& supportDir);

// True for exactly 16 characters 0-9, a-f or A-F.
bool isShortHashText(std::string_view text);

}  // namespace quorvel::library
