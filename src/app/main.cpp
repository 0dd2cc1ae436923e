// The program's entry. It catches the ending signals first and only then loads the application:
// the libraries it runs on (GTK, WebKit, GStreamer, FFmpeg, some two hundred in all) take the
// system's loader a tenth of a second and more to map and link, and a signal in that time would
// otherwise end the process as it ends any program. This file therefore needs nothing but the C
// library.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "app/ending_signals.h"
#include "platform/memory.h"

namespace {

// The application library's path, from QUORVEL_APPLICATION_LIBRARY: absolute for the build's
// program (wherever a test copies it), or relative to the folder of the installed program.
bool applicationLibrary(char* path, std::size_t size) {
  const char* given = QUORVEL_APPLICATION_LIBRARY;
  if (given[0] == '/') return std::snprintf(path, size, "%s", given) < static_cast<int>(size);
  char program[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  if (length <= 0) return false;
  program[length] = '\0';
  char* slash = std::strrchr(program, '/');
  if (!slash) return false;
  *slash = '\0';
  return std::snprintf(path, size, "%s/%s", program, given) < static_cast<int>(size);
}

int cannotLoad(const char* why) {
  std::fprintf(stderr, "Quorvel: Could not load the application: %s\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  quorvel::platform::configureAllocator();
  quorvel::app::endingSignals::endTheStartOnThem();

  char path[PATH_MAX];
  if (!applicationLibrary(path, sizeof path)) return cannotLoad("its place is not known");
  void* application = dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
  if (!application) return cannotLoad(dlerror());
  using Run = int (*)(int, char**);
  auto run = reinterpret_cast<Run>(dlsym(application, "quorvelRunApplication"));
  if (!run) return cannotLoad(dlerror());
  return run(argc, argv);
}
