// The run, once the program's entry has loaded it: launch options, the duplicate-copy guard, then
// the application on the GTK main loop (the GLib default main context, which is the main queue).
#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "app/launch_options.h"
#include "app/single_copy.h"
#include "bridge/bridge.h"
#include "platform/log.h"
#include "platform/paths.h"

using namespace quorvel::app;

namespace {

LaunchOptions* launchOptions = nullptr;
// Never destroyed: it lives for the whole run, and the process ends without unwinding.
std::shared_ptr<AppDelegate>* appDelegate = nullptr;

}  // namespace

extern "C" __attribute__((visibility("default"))) int quorvelRunApplication(int argc, char** argv) {
  quorvel::bridge::configureWebEngine();  // before any thread
  // Read before the program file can be replaced under the running process.
  quorvel::platform::executablePath();

  launchOptions = new LaunchOptions(std::vector<std::string>(argv, argv + argc));
  // The program name is the application id, so the desktop matches the window to its entry.
  g_set_prgname(std::string(SingleCopy::applicationID).c_str());
  g_set_application_name("Quorvel");

  // Runs with their own support folder or a self test stand apart from the user's instance.
  if (!launchOptions->support && !launchOptions->selftest) {
    if (auto other = SingleCopy::otherCopy()) {
      // No one is there to answer an alert in a background run.
      if (launchOptions->background) quorvel::platform::logLine(std::string(SingleCopy::message) + ": " + *other);
      else SingleCopy::refuse(*other);
      if (const auto& folder = launchOptions->folder) {
        quorvel::platform::logLine(
            SingleCopy::notOpenedMessage(*folder, "this copy gives way to the one at " + *other + ", so open it there."));
      }
      return 0;
    }
    if (SingleCopy::anotherRunning()) {
      if (SingleCopy::activate(launchOptions->folder)) return 0;
      // The running instance ended while this start waited for it: this one runs instead.
    }
  }

  // From here on the ending signals wait for the main loop, where the delegate writes what is
  // pending first.
  AppDelegate::installEndingSignals();

  // gtk_init also calls setlocale(LC_ALL, ""): every number we read or write is parsed and printed
  // without the locale.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "Quorvel: Could not open the display.\n");
    return 1;
  }
  appDelegate = new std::shared_ptr<AppDelegate>(std::make_shared<AppDelegate>(*launchOptions));
  (*appDelegate)->applicationWillFinishLaunching();
  (*appDelegate)->applicationDidFinishLaunching();
  gtk_main();

  std::fflush(nullptr);
  _exit(0);
}
