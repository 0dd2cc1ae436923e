// Deleters for std::unique_ptr over GLib and POSIX handles, one per kind, and the owner of a file
// descriptor.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <glib-object.h>
#include <glib.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace quorvel::platform {

struct GFreeDeleter {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct GObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GVariantDeleter {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct GBytesDeleter {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
struct GUriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
struct DirDeleter {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Owns one file descriptor (-1 when none) and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor to a new owner.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Opens a file only to read it, closed on exec: every song file is opened this way, whatever the
// library that reads it would do by itself (open it for writing when it may, or let a child process
// started meanwhile, such as the web view's, inherit it). -1 with errno set when it cannot be opened.
inline UniqueFd openForReading(const std::string& path, int extraFlags = 0) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | extraFlags));
}

}  // namespace quorvel::platform
