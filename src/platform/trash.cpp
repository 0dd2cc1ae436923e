#include "platform/trash.h"

#include <fcntl.h>
#include <glib.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "platform/atomic_file.h"
#include "platform/file_moves.h"
#include "platform/handles.h"
#include "platform/paths.h"

namespace quorvel::platform {

namespace {

constexpr std::string_view kInfoSuffix = ".trashinfo";
// Names tried for one item before giving up: "song.mp3", "song.2.mp3", "song.3.mp3", ...
constexpr int kNamesTried = 1000;

struct TrashFolder {
  UniqueFd files;
  UniqueFd info;
  std::optional<std::string> topdir;  // a Trash at the top of a mount records paths below it
};

std::string failedMove(const std::string& name, int failure) {
  return "Couldn't move “" + name + "” to the Trash: " + g_strerror(failure);
}

std::string noTrashFolder(const std::string& name, int failure) {
  return "Couldn't find or make a Trash folder for “" + name + "”: " + g_strerror(failure);
}

bool makeFolder(const std::string& path) { return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

// The files/ and info/ folders of the Trash at trash, made when missing. With ownerOnly the Trash
// must be a real folder of this user, as one at the top of a shared drive must.
std::optional<TrashFolder> openTrash(const std::string& trash, std::optional<std::string> topdir, bool ownerOnly) {
  if (!makeFolder(trash)) return std::nullopt;
  struct stat st {};
  if (ownerOnly) {
    if (lstat(trash.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
      errno = EPERM;
      return std::nullopt;
    }
  }
  const std::string files = joinPath(trash, "files"), info = joinPath(trash, "info");
  if (!makeFolder(files) || !makeFolder(info)) return std::nullopt;
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  TrashFolder folder{UniqueFd(open(files.c_str(), kFlags)), UniqueFd(open(info.c_str(), kFlags)), std::move(topdir)};
  if (!folder.files || !folder.info) return std::nullopt;
  return folder;
}

// The highest folder above path's folder that is still on device: where its filesystem is mounted.
std::string mountTop(const std::string& path, dev_t device) {
  std::string top = parentPath(path);
  while (top != "/") {
    std::string up = parentPath(top);
    struct stat st {};
    if (stat(up.c_str(), &st) != 0 || st.st_dev != device) break;
    top = up;
  }
  return top;
}

std::optional<TrashFolder> trashFor(const std::string& path, dev_t device) {
  const std::string dataHome = g_get_user_data_dir();
  const std::string homeTrash = joinPath(dataHome, "Trash");
  g_mkdir_with_parents(dataHome.c_str(), 0700);
  struct stat st {};
  if (stat(homeTrash.c_str(), &st) != 0 && stat(dataHome.c_str(), &st) != 0) return std::nullopt;
  if (st.st_dev == device) return openTrash(homeTrash, std::nullopt, false);

  // Another drive: the administrator's shared .Trash (sticky, and no link) holds one folder per
  // user; without one, each user has a .Trash-<uid> of their own.
  const std::string top = mountTop(path, device);
  const std::string uid = std::to_string(getuid());
  const std::string shared = joinPath(top, ".Trash");
  if (lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    if (auto folder = openTrash(joinPath(shared, uid), top, true)) return folder;
  }
  return openTrash(joinPath(top, ".Trash-" + uid), top, true);
}

// "song.mp3" → "song.2.mp3", shortened where needed so that its .trashinfo name still fits.
std::string trashName(const std::string& name, int n) {
  std::string stem = name, extension;
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  const std::string counter = n > 1 ? "." + std::to_string(n) : "";
  const std::size_t room = NAME_MAX - kInfoSuffix.size();
  if (extension.size() + counter.size() >= room) extension.clear();
  while (!stem.empty() && stem.size() + counter.size() + extension.size() > room) {
    // Whole characters only: drop continuation bytes, then the byte that leads them.
    while (stem.size() > 1 && (static_cast<unsigned char>(stem.back()) & 0xC0) == 0x80) stem.pop_back();
    stem.pop_back();
  }
  return stem + counter + extension;
}

// Absolute in the home Trash; below the top of the mount in a Trash there, so the drive can be
// mounted anywhere. Escaped as in URLs.
std::string infoText(const std::string& path, const std::optional<std::string>& topdir) {
  std::string recorded = path;
  if (topdir) {
    const std::string prefix = *topdir == "/" ? "/" : *topdir + "/";
    if (path.compare(0, prefix.size(), prefix) == 0) recorded = path.substr(prefix.size());
  }
  std::unique_ptr<char, GFreeDeleter> escaped(g_uri_escape_string(recorded.c_str(), "/", FALSE));
  char date[32] = "";
  std::time_t now = std::time(nullptr);
  std::tm local {};
  if (localtime_r(&now, &local)) std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  return std::string("[Trash Info]\nPath=") + escaped.get() + "\nDeletionDate=" + date + "\n";
}

}  // namespace

std::optional<std::string> moveToTrash(int folderFd, const std::string& name, const std::string& path) {
  struct stat st {};
  if (fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failedMove(name, errno);
  auto trash = trashFor(path, st.st_dev);
  if (!trash) return noTrashFolder(name, errno);
  const std::string text = infoText(path, trash->topdir);

  for (int n = 1; n <= kNamesTried; ++n) {
    const std::string candidate = trashName(name, n);
    const std::string infoName = candidate + std::string(kInfoSuffix);
    // Claiming the .trashinfo name first is what keeps two programs from taking the same name.
    UniqueFd info(openat(trash->info.get(), infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!info) {
      if (errno == EEXIST) continue;
      return failedMove(name, errno);
    }
    int failure = 0;
    if (!writeAll(info.get(), text)) failure = errno;
    info.reset();
    if (!failure) {
      if (moveWithoutReplacing(folderFd, name, trash->files.get(), candidate)) return std::nullopt;
      failure = errno;
    }
    unlinkat(trash->info.get(), infoName.c_str(), 0);
    // An item left in files/ without its .trashinfo still owns its name.
    if (failure != EEXIST) return failedMove(name, failure);
  }
  return failedMove(name, EEXIST);
}

}  // namespace quorvel::platform
