// The store's small desktop operations: showing files and folders, and its error alert.
#include <cassert>

#include "store/store.h"

namespace quorvel::store {

using namespace quorvel::platform;

void Store::reveal(const std::string& path) {
  assert(isMainThread());
  currentDesktop()->revealFile(path);
}

void Store::showFolder(const std::string& path) {
  assert(isMainThread());
  currentDesktop()->openFolder(path);
}

void Store::showError(const std::string& title, const std::string& message,
                      const std::shared_ptr<DesktopWindow>& window) {
  assert(isMainThread());
  currentDesktop()->showWarning(title, message, window && window->isVisible() ? window : nullptr);
}

}  // namespace quorvel::store
