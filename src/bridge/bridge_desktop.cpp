#include "bridge/bridge_desktop.h"

#include <mutex>

namespace quorvel::bridge {

namespace {

class HeadlessDesktop final : public BridgeDesktop {
 public:
  // The completion runs before this call returns, so a caller sets its own state first, as
  // Bridge::chooseFolder does with choosingFolder_.
  void chooseFolder(const FolderPanelOptions&, const std::shared_ptr<store::DesktopWindow>&,
                    std::function<void(std::optional<std::string>)> completion) override {
    completion(std::nullopt);
  }
  void alert(const std::string&, const std::shared_ptr<store::DesktopWindow>&, std::function<void()> completion) override {
    completion();
  }
  void confirm(const std::string&, const std::shared_ptr<store::DesktopWindow>&,
               std::function<void(bool)> completion) override {
    completion(false);
  }
  void prompt(const std::string&, const std::string&, const std::shared_ptr<store::DesktopWindow>&,
              std::function<void(std::optional<std::string>)> completion) override {
    completion(std::nullopt);
  }
  void openURL(const std::string&) override {}
};

std::mutex& desktopMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<BridgeDesktop>& installed() {
  static std::shared_ptr<BridgeDesktop> desktop;
  return desktop;
}

}  // namespace

std::shared_ptr<BridgeDesktop> currentBridgeDesktop() {
  static auto headless = std::make_shared<HeadlessDesktop>();
  std::lock_guard guard(desktopMutex());
  return installed() ? installed() : headless;
}

void installBridgeDesktop(std::shared_ptr<BridgeDesktop> desktop) {
  std::lock_guard guard(desktopMutex());
  installed() = std::move(desktop);
}

}  // namespace quorvel::bridge
