#include "platform/atomic_file.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.h"

namespace quorvel::platform {

namespace {

constexpr std::string_view kSuffixAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kSuffixLength = 6;
constexpr int kNameAttempts = 100;

std::string temporaryName(const std::string& path) {
  std::string name = path + ".";
  for (std::size_t i = 0; i < kSuffixLength; ++i) {
    name += kSuffixAlphabet[static_cast<std::size_t>(g_random_int_range(0, static_cast<gint32>(kSuffixAlphabet.size())))];
  }
  return name;
}

std::string describe(const char* action, const std::string& path, int failure) {
  return std::string(action) + " “" + lastComponent(path) + "”: " + g_strerror(failure);
}

// errno is left saying why, whatever the clean-up did to it since.
bool fail(std::string* error, std::string reason, int failure) {
  if (error) *error = std::move(reason);
  errno = failure;
  return false;
}

// Makes the rename itself survive a power cut. A filesystem that cannot sync folders says EINVAL.
bool syncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0 || errno == EINVAL;
  int failure = errno;
  close(fd);
  errno = failure;
  return ok;
}

}  // namespace

bool writeFileAtomically(const std::string& path, std::string_view data, Durability durability,
                         std::string* error) {
  struct stat existing {};
  const bool replacing = stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

  // Created by open with 0666 so that the umask (and a default ACL) apply to a new file as usual.
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    temporary = temporaryName(path);
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int failure = errno;
    return fail(error, describe("Couldn't create", path, failure), failure);
  }

  auto abandon = [&](const char* action) {
    int failure = errno;
    close(fd);
    unlink(temporary.c_str());
    return fail(error, describe(action, path, failure), failure);
  };
  // A private file stays private. Filesystems without Unix permissions refuse; their files have
  // no mode worth keeping.
  if (replacing) (void)fchmod(fd, existing.st_mode & 07777);
  if (!writeAll(fd, data)) return abandon("Couldn't write");
  // Without the sync, a crash soon after the rename can leave an empty file where the old one was.
  const bool sync = durability == Durability::Durable || (replacing && existing.st_size > 0);
  if (sync && fsync(fd) != 0) return abandon("Couldn't write");
  if (close(fd) != 0) {
    int failure = errno;
    unlink(temporary.c_str());
    return fail(error, describe("Couldn't write", path, failure), failure);
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    int failure = errno;
    unlink(temporary.c_str());
    return fail(error, describe("Couldn't replace", path, failure), failure);
  }
  if (durability == Durability::Durable && !syncFolder(parentPath(path))) {
    const int failure = errno;
    return fail(error, describe("Couldn't write", path, failure), failure);
  }
  return true;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool isTemporaryNameOf(std::string_view name, std::string_view targetName) {
  if (name.size() != targetName.size() + 1 + kSuffixLength) return false;
  if (name.substr(0, targetName.size()) != targetName || name[targetName.size()] != '.') return false;
  for (char c : name.substr(targetName.size() + 1)) {
    if (kSuffixAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool readWholeFile(const std::string& path, std::string& contents, std::string* error) {
  gchar* data = nullptr;
  gsize length = 0;
  GError* failure = nullptr;
  if (!g_file_get_contents(path.c_str(), &data, &length, &failure)) {
    if (error) *error = failure ? failure->message : "unknown error";
    g_clear_error(&failure);
    return false;
  }
  contents.assign(data, length);
  g_free(data);
  return true;
}

}  // namespace quorvel::platform
