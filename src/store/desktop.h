// The desktop services the store's exports and folder commands use: save panels, warning alerts and
// the file manager. The application installs the GTK implementation; tests install their own, so an
// export can run without a display.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::store {

// A window a panel or an alert can be attached to.
class DesktopWindow {
 public:
  virtual ~DesktopWindow() = default;
  virtual bool isVisible() const = 0;
};

struct SavePanelOptions {
  std::string proposedName;
  std::string buttonTitle;
  std::string fileExtension;  // without the dot
  std::string contentType;    // MIME type of the files offered
  bool canCreateDirectories = true;
  bool showsExtension = true;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Asks where to save. With a sheet window the panel is attached to it and the call returns at
  // once; without one the panel runs modally. The completion gets the chosen path, or none when the
  // panel was cancelled or gave no path.
  virtual void runSavePanel(const SavePanelOptions& options, const std::shared_ptr<DesktopWindow>& sheetWindow,
                            std::function<void(std::optional<std::string>)> completion) = 0;

  // A warning alert with one "OK" button. As a sheet it returns at once; modally it returns when
  // dismissed.
  virtual void showWarning(const std::string& title, const std::string& message,
                           const std::shared_ptr<DesktopWindow>& sheetWindow) = 0;

  // Shows the file selected in a file manager window. done runs once on the main thread, with none
  // or with why nothing could be shown.
  virtual void revealFile(const std::string& path, std::function<void(std::optional<std::string> error)> done) = 0;
  // Opens the folder in the file manager; done as for revealFile.
  virtual void openFolder(const std::string& path, std::function<void(std::optional<std::string> error)> done) = 0;
};

// The desktop in use. Until one is installed, panels answer as if cancelled and nothing is shown.
std::shared_ptr<Desktop> currentDesktop();
// nullptr restores the headless default.
void installDesktop(std::shared_ptr<Desktop> desktop);

}  // namespace quorvel::store
