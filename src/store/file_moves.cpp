#include "store/file_moves.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace quorvel::store {

bool moveWithoutReplacing(const std::string& from, const std::string& to, std::string* reason) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int failure = errno;
  // Filesystems without the flag: check, then rename (a race here only matters between programs).
  if (failure == EINVAL || failure == ENOSYS) {
    struct stat st {};
    if (lstat(to.c_str(), &st) == 0) {
      failure = EEXIST;
    } else if (rename(from.c_str(), to.c_str()) == 0) {
      return true;
    } else {
      failure = errno;
    }
  }
  if (reason) *reason = std::strerror(failure);
  return false;
}

}  // namespace quorvel::store
