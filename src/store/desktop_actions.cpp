// The store's small desktop operations: showing files and folders, and its error alert.
#include <cassert>

#include "store/store.h"

namespace quorvel::store {

using namespace quorvel::platform;

namespace {

// What tells the user that the file manager could not show something. The window is held weakly:
// the answer may come after it closed.
std::function<void(std::optional<std::string>)> sayWhenNotShown(const std::string& title,
                                                                const std::shared_ptr<DesktopWindow>& window) {
  return [title, weak = std::weak_ptr<DesktopWindow>(window)](std::optional<std::string> error) {
    if (error) Store::showError(title, *error, weak.lock());
  };
}

}  // namespace

void Store::reveal(const std::string& path, const std::shared_ptr<DesktopWindow>& window) {
  assert(isMainThread());
  currentDesktop()->revealFile(path, sayWhenNotShown("Couldn't Show the File in the File Manager", window));
}

namespace {
constexpr const char* kFolderNotShown = "Couldn't Show the Folder in the File Manager";
}  // namespace

void Store::showFolder(const std::string& path, const std::shared_ptr<DesktopWindow>& window) {
  assert(isMainThread());
  currentDesktop()->openFolder(path, sayWhenNotShown(kFolderNotShown, window));
}

void Store::sayFolderNotShown(const std::string& why, const std::shared_ptr<DesktopWindow>& window) {
  showError(kFolderNotShown, why, window);
}

void Store::showError(const std::string& title, const std::string& message,
                      const std::shared_ptr<DesktopWindow>& window) {
  assert(isMainThread());
  currentDesktop()->showWarning(title, message, window && window->isVisible() ? window : nullptr);
}

}  // namespace quorvel::store
