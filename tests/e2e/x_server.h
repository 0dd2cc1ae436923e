// A private X server for one test (so windows and focus of parallel tests never meet), and the few
// questions the tests ask it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace quorvel::testing {

// A window's place and size on the screen.
struct XFrame {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const XFrame&) const = default;
};

class XServer {
 public:
  XServer();  // fails the test when Xvfb does not start
  // A screen of the given size ("WIDTHxHEIGHTxDEPTH"), its root white instead of Xvfb's pattern.
  XServer(const std::string& screen, bool whiteRoot);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool ok() const { return display_ != nullptr; }
  const std::string& name() const { return name_; }  // for DISPLAY

  // Top-level windows a process made (by _NET_WM_PID).
  std::vector<unsigned long> windowsOf(pid_t pid);
  // Whether any of them is on screen.
  bool showsWindow(pid_t pid);
  // How many of them are on screen (a dialog counts as a window of its own).
  int shownWindows(pid_t pid);
  // The frame of its window on screen, when it shows one.
  std::optional<XFrame> shownFrame(pid_t pid);
  // The frame of its main window on screen, when it shows it: a normal window, not a dialog or an
  // alert of its own.
  std::optional<XFrame> mainWindowFrame(pid_t pid);
  // What a user dragging the window's edges does (there is no window manager in between).
  void moveResize(unsigned long window, const XFrame& frame);
  // Whether the keyboard focus is in one of its windows.
  bool hasFocus(pid_t pid);
  // Gives the focus to no application's window.
  void focusNothing();
  // Gives the focus to a dialog of the process on screen (a window transient for another), or to
  // its window that is no dialog, as a click on it would; false when it shows none.
  bool focusDialog(pid_t pid) { return focusShown(pid, true); }
  bool focusMainWindow(pid_t pid) { return focusShown(pid, false); }
  // What a window manager sends when the user clicks a window's close button.
  void askToClose(unsigned long window);
  // The title of a dialog of the process on screen; empty when it shows none.
  std::string dialogTitle(pid_t pid);
  // The colour of a point of the screen, as 0xRRGGBB.
  unsigned long pixel(int x, int y);
  // The colours of an area of the screen, row by row, in one read; empty when it cannot be read.
  std::vector<unsigned long> pixels(int x, int y, int width, int height);
  // How many different colours a part of the screen shows: 1 where it is plain.
  std::size_t colourCount(const XFrame& area);
  // Moves the pointer as a person's mouse does.
  void movePointer(int x, int y);
  // Presses the keys (X keysym names) in order and lets go of them in reverse, as a person would
  // type a shortcut; they go to the window that has the focus.
  void type(const std::vector<std::string>& keys);

 private:
  bool focusShown(pid_t pid, bool dialog);
  // A window of the process on screen that is a dialog, or not; 0 when there is none.
  unsigned long shownWindow(pid_t pid, bool dialog);

  pid_t server_ = -1;
  std::string name_;
  Display* display_ = nullptr;
};

}  // namespace quorvel::testing
