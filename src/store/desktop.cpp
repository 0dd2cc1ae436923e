/*
 * Holds the one desktop shared by the whole process, behind a mutex, and falls back to a headless
 * one that answers at once, inside the call, with none: no path for a panel, no error for the file
 * manager. Callers get a shared pointer, so a desktop in use outlives its replacement.
 */
#include "store/desktop.h"

#include <mutex>

namespace quorvel::store {

namespace {

class HeadlessDesktop final : public Desktop {
 public:
  void runSavePanel(const SavePanelOptions&, const std::shared_ptr<DesktopWindow>&,
                    std::function<void(std::optional<std::string>)> completion) override {
    completion(std::nullopt);
  }
  void showWarning(const std::string&, const std::string&, const std::shared_ptr<DesktopWindow>&) override {}
  void revealFile(const std::string&, std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  void openFolder(const std::string&, std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
};

std::mutex& desktopMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<Desktop>& installed() {
  static std::shared_ptr<Desktop> desktop;
  return desktop;
}

}  // namespace

std::shared_ptr<Desktop> currentDesktop() {
  static auto headless = std::make_shared<HeadlessDesktop>();
  std::lock_guard guard(desktopMutex());
  // An empty pointer, at the start or after installing nullptr, selects the fallback.
  return installed() ? installed() : headless;
}

void installDesktop(std::shared_ptr<Desktop> desktop) {
  std::lock_guard guard(desktopMutex());
  installed() = std::move(desktop);
}

}  // namespace quorvel::store
