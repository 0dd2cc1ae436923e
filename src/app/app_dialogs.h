// The application's own dialogs: the About panel, the alerts shown at launch and the one a quit
// shows when changes could not be saved.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::app {

// Non-modal; one at a time, raised when asked again.
void showAboutPanel(GtkWindow* parent);

// A copy run from its build folder has its icon in <program folder>/icons, not in the icon theme;
// the About panel and the window find it there.
void findIconBesideProgram(const std::string& programFolder);

// A sheet: modal for the window, answered with "OK", never blocking the caller.
void showLaunchSheet(GtkWindow* parent, const std::string& message, const std::string& information);

// One file whose latest changes could not be written.
struct UnsavedChange {
  std::optional<std::string> folderName;  // the music folder of the answers; none for the settings
  std::string reason;                     // why, as part of a sentence
  std::string remedy;                     // what the user can do, as the start of a sentence
};
// The alert's title and text; after a Try Again that failed they say that it was tried.
std::string unsavedChangesTitle(bool triedAgain);
std::string unsavedChangesText(const std::vector<UnsavedChange>& changes, bool triedAgain);
enum class UnsavedChoice { tryAgain, quitAnyway, stay };
// A sheet saying what could not be saved, offering to try again or to quit anyway; closing it
// stays. Never blocks the caller; answered runs once.
void showUnsavedChangesAlert(GtkWindow* parent, const std::vector<UnsavedChange>& changes, bool triedAgain,
                             std::function<void(UnsavedChoice)> answered);

}  // namespace quorvel::app
