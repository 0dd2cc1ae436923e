// The desktop services the bridge itself uses: the folder panel, the page's alert, confirm and
// prompt, and the default browser. The application installs the GTK implementation; tests install
// their own, so nothing needs a display and no browser opens.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "store/desktop.h"

namespace quorvel::bridge {

struct FolderPanelOptions {
  std::optional<std::string> startIn;  // none: the panel's own default
  std::string prompt;                  // the confirming button
  std::string message;
};

// With a sheet window a dialog is attached to it and the call returns at once; without one it runs
// modally and returns when dismissed. Either way the completion runs once, on the main thread.
class BridgeDesktop {
 public:
  virtual ~BridgeDesktop() = default;

  // Gives the chosen folder's path, or none when cancelled.
  virtual void chooseFolder(const FolderPanelOptions& options, const std::shared_ptr<store::DesktopWindow>& sheetWindow,
                            std::function<void(std::optional<std::string>)> completion) = 0;
  virtual void alert(const std::string& message, const std::shared_ptr<store::DesktopWindow>& sheetWindow,
                     std::function<void()> completion) = 0;
  // True for "OK".
  virtual void confirm(const std::string& message, const std::shared_ptr<store::DesktopWindow>& sheetWindow,
                       std::function<void(bool)> completion) = 0;
  // The edited text for "OK", none for "Cancel".
  virtual void prompt(const std::string& message, const std::string& defaultText,
                      const std::shared_ptr<store::DesktopWindow>& sheetWindow,
                      std::function<void(std::optional<std::string>)> completion) = 0;

  // Opens the link in the user's default browser; failures are ignored.
  virtual void openURL(const std::string& url) = 0;
};

// The services in use. Until some are installed, every dialog answers at once as if cancelled and
// no link is opened.
std::shared_ptr<BridgeDesktop> currentBridgeDesktop();
// nullptr restores the headless default.
void installBridgeDesktop(std::shared_ptr<BridgeDesktop> desktop);

}  // namespace quorvel::bridge
