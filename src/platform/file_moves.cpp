/*
 * Renames through the kernel's own no-replace flag where the filesystem knows it, and by a look
 * followed by a plain rename elsewhere; the overload for paths turns the errno left behind into
 * text.
 */
#include "platform/file_moves.h"

#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

namespace quorvel::platform {

bool moveWithoutReplacing(int fromDir, const std::string& fromName, int toDir, const std::string& toName) {
  if (renameat2(fromDir, fromName.c_str(), toDir, toName.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // Filesystems without the flag: check, then rename (a race here only matters between programs).
  struct stat st {};
  // The link itself is looked at, not its target, so even a dangling symbolic link counts as
  // something already there.
  if (fstatat(toDir, toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return renameat(fromDir, fromName.c_str(), toDir, toName.c_str()) == 0;
}

bool moveWithoutReplacing(const std::string& from, const std::string& to, std::string* reason) {
  if (moveWithoutReplacing(AT_FDCWD, from, AT_FDCWD, to)) return true;
  if (reason) *reason = g_strerror(errno);
  return false;
}

}  // namespace quorvel::platform
