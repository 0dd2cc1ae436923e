/*
 * Turns a folder path into a 16-digit directory name, and renames a directory still kept under the
 * plain path hash. Both names start from the same standardized path. The rename has to come before
 * anything creates the new directory, otherwise the old one stays where it is.
 */
#include "library/song_ids.h"

#include <stdio.h>
#include <sys/stat.h>

#include "platform/paths.h"
#include "platform/sha256.h"
#include "platform/volume.h"

namespace quorvel::library {

using namespace quorvel::platform;

std::string shortHash(std::string_view text) {
  static const char* kDigits = "0123456789abcdef";
  auto digest = sha256(text);
  std::string out;
  out.reserve(16);
  for (int i = 0; i < 8; ++i) {
    // High nibble first: byte 0x3f gives "3f".
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0xF];
  }
  return out;
}

std::string folderKey(const std::string& folderPath) {
  const std::string path = standardizedPath(folderPath);
  std::string keyText = path;
  auto info = volumeInfoSource()->volumeInfo(path);
  // An unknown isInternal passes, while isLocal has to be known and true.
  if (info && info->isInternal != true && info->isLocal == true && info->uuid && info->volumePath) {
    const std::string& uuid = *info->uuid;
    // Symlinks are resolved on both sides so the prefix test compares like with like.
    std::string p = realPath(path).value_or(path);
    std::string v = realPath(*info->volumePath).value_or(*info->volumePath);
    if (v == p) {
      keyText = "vol:" + uuid + ":";
    } else {
      // With the slash, /Volumes/Music does not match /Volumes/Music2/a, while /Volumes/Music/a
      // gives "vol:UUID:a".
      if (v.empty() || v.back() != '/') v += '/';
      if (p.compare(0, v.size(), v) == 0) keyText = "vol:" + uuid + ":" + p.substr(v.size());
    }
  }
  return shortHash(keyText);
}

void migrateFolderKey(const std::string& folderPath, const std::string& supportDir) {
  const std::string path = standardizedPath(folderPath);
  const std::string oldKey = shortHash(path);
  const std::string newKey = folderKey(path);
  if (oldKey == newKey) return;
  const std::string oldDir = joinPath(supportDir, oldKey);
  const std::string newDir = joinPath(supportDir, newKey);
  struct stat st {};
  if (lstat(newDir.c_str(), &st) == 0) return;  // never overwrite or merge an existing sub-folder
  if (lstat(oldDir.c_str(), &st) != 0) return;
  // Both live in the support folder, so a rename is the whole move.
  (void)rename(oldDir.c_str(), newDir.c_str());
}

bool isShortHashText(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace quorvel::library
