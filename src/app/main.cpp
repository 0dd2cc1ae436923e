// The program's entry. It catches the ending signals first and only then loads the application:
// the libraries it runs on (GTK, WebKit, GStreamer, FFmpeg, some two hundred in all) take the
// system's loader a tenth of a second and more to map and link, and a signal in that time would
// otherwise end the process as it ends any program. This file therefore needs nothing but the C
// library.
#include <dlfcn.h>

#include <cstdio>

#include "app/ending_signals.h"
#include "platform/memory.h"

namespace {

// Found through the program's run path: beside the build's program, or in the installed lib folder.
constexpr const char* kApplicationLibrary = "libquorvel.so";

}  // namespace

int main(int argc, char** argv) {
  quorvel::platform::configureAllocator();
  quorvel::app::endingSignals::endTheStartOnThem();

  void* application = dlopen(kApplicationLibrary, RTLD_LAZY | RTLD_GLOBAL);
  if (!application) {
    std::fprintf(stderr, "Quorvel: Could not load the application: %s\n", dlerror());
    return 1;
  }
  using Run = int (*)(int, char**);
  auto run = reinterpret_cast<Run>(dlsym(application, "quorvelRunApplication"));
  if (!run) {
    std::fprintf(stderr, "Quorvel: Could not load the application: %s\n", dlerror());
    return 1;
  }
  return run(argc, argv);
}
