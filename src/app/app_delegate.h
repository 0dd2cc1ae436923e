// The application: owns the store, library, player, bridge and the window, wires them together at
// launch in a fixed order, opens the first folder, runs the self test when asked, and makes quitting
// safe (a quit waits for a running trash move and asks before dropping changes it could not save;
// an ending signal stops a move after the file in hand and settles it, then writes pending
// decisions and the library cache).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/launch_folder.h"
#include "app/launch_options.h"
#include "app/main_menu.h"

namespace quorvel::store {
class Store;
}
namespace quorvel::library {
class Library;
}
namespace quorvel::playback {
class Player;
}
namespace quorvel::bridge {
class Bridge;
class AppWindow;
}  // namespace quorvel::bridge

namespace quorvel::app {

class QuorvelWindow;
class SelfTest;

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
 public:
  explicit AppDelegate(LaunchOptions options);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Main thread, after gtk_init, in this order, then the main loop runs.
  void applicationWillFinishLaunching();
  void applicationDidFinishLaunching();

  // Asks to quit: at once, or once a running trash move has ended. The process then ends, even
  // from inside a dialog's own loop.
  void terminate();

  // The ending signals on the main loop, from the start of the process on: the delegate of the run,
  // once there is one, writes what is pending first; before that the process just ends.
  static void installEndingSignals();

  MenuState menuState() const;
  void perform(const MenuItem& item);

 private:
  enum class TerminateReply { now, later };
  TerminateReply applicationShouldTerminate();
  void applicationWillTerminate();
  // Ends the run. From the window, changes that could not be saved are first offered another try,
  // unless the user already chose to quit anyway.
  void finishTerminating(bool askAboutUnsaved = true);
  void askAboutUnsavedChanges();
  // What the last flush could not write, in the log.
  void logUnsavedChanges() const;
  // Nobody is there to answer: a background run whose window was never brought forward.
  bool unattended() const;
  void windowDidBecomeKey();
  LaunchFolder openLaunchFolder();
  void presentAtLaunch(const std::optional<bridge::FolderRefusal>& folderRefusal);
  void activate(const std::string& startupToken);
  // A later start's --folder: brought forward, the folder opened as one chosen; why it was not.
  std::optional<std::string> openFromLaterStart(const std::string& startupToken, const std::string& folder);
  void terminateBySignal(int signal);
  [[noreturn]] void endBySignal();
  void trashFinished();

  const LaunchOptions options_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<library::Library> library_;
  std::shared_ptr<playback::Player> player_;
  std::shared_ptr<bridge::Bridge> bridge_;
  std::unique_ptr<QuorvelWindow> window_;
  std::shared_ptr<bridge::AppWindow> appWindow_;  // the bridge holds it weakly
  std::shared_ptr<SelfTest> selfTest_;
  bool quitAfterTrash_ = false;
  std::optional<int> endingSignal_;  // the first that came; while a move runs it ends once the move settles
  bool terminating_ = false;
  bool broughtForward_ = false;     // by a later start
  bool askingAboutUnsaved_ = false;
  bool triedAgain_ = false;  // the alert about unsaved changes is shown again after a Try Again
};

}  // namespace quorvel::app
