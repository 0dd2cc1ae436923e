/*
 * Records which files under one folder the process opens, and how. The C functions at the end
 * replace the C library's open calls by name; each passes the call on, then hands the resulting
 * descriptor to a shared recorder. An OpenWatch object switches that recorder on for its lifetime
 * and reads the list back. Since the state is one per process, a second watch takes over the first
 * one's folder and list, and the end of either stops the recording.
 */
#include "support/open_watch.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>

#include <cstdarg>
#include <mutex>

namespace quorvel::testing {

namespace {

// The lock guards all the other fields, as opens can come from any thread while a test reads or
// clears the list.
struct Watch {
  std::mutex lock;
  bool active = false;
  std::string prefix;
  std::vector<OpenWatch::Open> opens;
};

// Never destroyed: library threads may open files while the process exits.
Watch& watch() {
  static Watch& shared = *new Watch;
  return shared;
}

// Returns the descriptor unchanged so that a wrapper can end with this call. Failed opens leave at
// once, before anything here could disturb the errno the caller will look at.
int noted(const char* function, const char* path, int fd) {
  if (fd < 0 || !path) return fd;
  Watch& w = watch();
  std::lock_guard guard(w.lock);
  if (!w.active || std::string_view(path).substr(0, w.prefix.size()) != w.prefix) return fd;
  // The flags are read back from the descriptor, not taken from the call, so fopen, which has only
  // a mode string, is judged the same way as open.
  const int status = fcntl(fd, F_GETFL), descriptor = fcntl(fd, F_GETFD);
  w.opens.push_back({path, function, status >= 0 && (status & O_ACCMODE) == O_RDONLY,
                     descriptor >= 0 && (descriptor & FD_CLOEXEC) != 0});
  return fd;
}

// RTLD_NEXT starts the search after the object holding this code; an ordinary lookup could find
// the wrapper itself and recurse without end.
template <class Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using OpenFunction = int (*)(const char*, int, ...);
using OpenAtFunction = int (*)(int, const char*, int, ...);
using FortifiedOpen = int (*)(const char*, int);
using FortifiedOpenAt = int (*)(int, const char*, int);
using FopenFunction = FILE* (*)(const char*, const char*);

// A variadic argument is read as int, and 0 stands in when none of these flag bits is set.
mode_t modeOf(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

OpenWatch::OpenWatch(const std::string& folder) {
  Watch& w = watch();
  std::lock_guard guard(w.lock);
  w.active = true;
  // The closing slash keeps a neighbour out: "/tmp/music/" does not match "/tmp/music2/a.wav". The
  // comparison is on text alone, so a path spelled another way, such as through a link, is not
  // recorded.
  w.prefix = folder.ends_with('/') ? folder : folder + "/";
  w.opens.clear();
}

OpenWatch::~OpenWatch() {
  Watch& w = watch();
  std::lock_guard guard(w.lock);
  w.active = false;
  w.opens.clear();
}

// Gives a copy made under the lock, so the caller can walk it while other threads go on opening
// files.
std::vector<OpenWatch::Open> OpenWatch::opens() const {
  Watch& w = watch();
  std::lock_guard guard(w.lock);
  return w.opens;
}

// Forgets the opens so far but keeps watching the same folder, which lets a test look at one step
// at a time.
void OpenWatch::clear() {
  Watch& w = watch();
  std::lock_guard guard(w.lock);
  w.opens.clear();
}

}  // namespace quorvel::testing

using quorvel::testing::noted;

// The C library's entry points, each passed on to the next definition (the C library's, or a
// sanitizer's in front of it).
extern "C" {

// The name serves both as the symbol to look up and as the function recorded. The lookup happens
// once, at the first call, and the static's initialization is safe between threads.
#define QUORVEL_WATCHED_OPEN(name)                                                      \
  int name(const char* path, int flags, ...) {                                          \
    va_list arguments;                                                                  \
    va_start(arguments, flags);                                                         \
    const mode_t mode = quorvel::testing::modeOf(flags, arguments);                     \
    va_end(arguments);                                                                  \
    static const auto real = quorvel::testing::next<quorvel::testing::OpenFunction>(#name); \
    return noted(#name, path, real(path, flags, mode));                                 \
  }
// The path is recorded as given and is not joined to the folder descriptor, so a path relative to
// that descriptor does not match an absolute prefix.
#define QUORVEL_WATCHED_OPENAT(name)                                                        \
  int name(int folder, const char* path, int flags, ...) {                                  \
    va_list arguments;                                                                      \
    va_start(arguments, flags);                                                             \
    const mode_t mode = quorvel::testing::modeOf(flags, arguments);                         \
    va_end(arguments);                                                                      \
    static const auto real = quorvel::testing::next<quorvel::testing::OpenAtFunction>(#name); \
    return noted(#name, path, real(folder, path, flags, mode));                             \
  }
// Fortified builds with glibc call these variants for opens without a mode, so there is no
// variadic argument to read.
#define QUORVEL_WATCHED_FORTIFIED(name)                                                      \
  int name(const char* path, int flags) {                                                    \
    static const auto real = quorvel::testing::next<quorvel::testing::FortifiedOpen>(#name); \
    return noted(#name, path, real(path, flags));                                            \
  }
#define QUORVEL_WATCHED_FORTIFIED_AT(name)                                                     \
  int name(int folder, const char* path, int flags) {                                          \
    static const auto real = quorvel::testing::next<quorvel::testing::FortifiedOpenAt>(#name); \
    return noted(#name, path, real(folder, path, flags));                                      \
  }
// The stream is checked first because fileno needs a valid one; the caller gets the stream itself
// back.
#define QUORVEL_WATCHED_FOPEN(name)                                                        \
  FILE* name(const char* path, const char* mode) {                                         \
    static const auto real = quorvel::testing::next<quorvel::testing::FopenFunction>(#name); \
    FILE* file = real(path, mode);                                                         \
    if (file) noted(#name, path, fileno(file));                                            \
    return file;                                                                           \
  }

// The 64 names are separate symbols that large-file builds may call, so each needs its own
// wrapper.
QUORVEL_WATCHED_OPEN(open)
QUORVEL_WATCHED_OPEN(open64)
QUORVEL_WATCHED_OPENAT(openat)
QUORVEL_WATCHED_OPENAT(openat64)
QUORVEL_WATCHED_FORTIFIED(__open_2)
QUORVEL_WATCHED_FORTIFIED(__open64_2)
QUORVEL_WATCHED_FORTIFIED_AT(__openat_2)
QUORVEL_WATCHED_FORTIFIED_AT(__openat64_2)
QUORVEL_WATCHED_FOPEN(fopen)
QUORVEL_WATCHED_FOPEN(fopen64)

}  // extern "C"
