// The application's own dialogs: the About panel and the alerts shown at launch.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace quorvel::app {

// Non-modal; one at a time, raised when asked again.
void showAboutPanel(GtkWindow* parent);

// A copy run from its build folder has its icon in <program folder>/icons, not in the icon theme;
// the About panel and the window find it there.
void findIconBesideProgram(const std::string& programFolder);

// A sheet: modal for the window, answered with "OK", never blocking the caller.
void showLaunchSheet(GtkWindow* parent, const std::string& message, const std::string& information);

}  // namespace quorvel::app
