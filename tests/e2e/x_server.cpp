/*
 * Starts a private Xvfb display and lets a test watch and drive the windows of a program running
 * on it. The constructor launches the server and opens one connection, which the methods share;
 * without it the queries give an empty answer. Windows are found by process: windowsOf reads
 * _NET_WM_PID from the root's direct children, and the queries about visibility, frames, focus and
 * titles filter its list. Requests that change something end in XSync, so the server has handled
 * them on return, though the program may not have reacted yet.
 */
#include "e2e/x_server.h"

// Xlib's macros (None, Bool, Status) must come after gtest's headers.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
// clang-format on
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <set>

namespace quorvel::testing {

namespace {

// Windows come and go while the tests look at them: a window gone in between is no error.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

std::optional<long> windowPid(Display* display, Window window) {
  Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
  if (pidAtom == None) return std::nullopt;
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  std::optional<long> pid;
  if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
          Success &&
      data && items == 1 && format == 32) {
    // Xlib hands out format 32 items as longs, which take 8 bytes on 64-bit Linux, so the value
    // must be read as a long and not as a 32-bit integer.
    pid = *reinterpret_cast<long*>(data);
  }
  // Xlib can allocate the buffer even when the type does not match or no item came back, so it is
  // freed outside the check.
  if (data) XFree(data);
  return pid;
}

// Where the window is on the screen, while it is on it.
std::optional<XFrame> viewableFrame(Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
  int x = 0, y = 0;
  Window child;
  // The attributes give a position relative to the parent; translating the window's own origin
  // gives it relative to the screen.
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  return XFrame{x, y, attributes.width, attributes.height};
}

// A normal top-level window: one that is neither a dialog, nor kept above another window.
bool isMainWindow(Display* display, Window window) {
  Window owner = None;
  // The hint alone rules a window out, whatever owner it names.
  if (XGetTransientForHint(display, window, &owner)) return false;
  const Atom typeAtom = XInternAtom(display, "_NET_WM_WINDOW_TYPE", True);
  const Atom normal = XInternAtom(display, "_NET_WM_WINDOW_TYPE_NORMAL", True);
  if (typeAtom == None || normal == None) return false;
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  bool isNormal = false;
  if (XGetWindowProperty(display, window, typeAtom, 0, 1, False, XA_ATOM, &type, &format, &items, &after, &data) ==
          Success &&
      data && items == 1 && format == 32) {
    isNormal = *reinterpret_cast<Atom*>(data) == normal;
  }
  if (data) XFree(data);
  return isNormal;
}

// Climbs from the window towards the root by asking for each parent. A window counts as its own
// ancestor; one that vanishes on the way ends the climb with false.
bool isAncestor(Display* display, Window ancestor, Window window) {
  while (window != None) {
    if (window == ancestor) return true;
    Window root, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return false;
    if (children) XFree(children);
    if (window == root) return false;
    window = parent;
  }
  return false;
}

}  // namespace

XServer::XServer() : XServer("1600x1000x24", false) {}

XServer::XServer(const std::string& screen, bool whiteRoot) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  const std::string fd = std::to_string(pipeFds[1]);
  // With -displayfd the server picks a free display number and writes it to the pipe. Without
  // whiteRoot, the null in place of "-wr" simply ends the list one entry early.
  const char* argv[] = {"Xvfb",  "-displayfd", fd.c_str(), "-screen", "0",      screen.c_str(),
                        "-nolisten", "tcp",     "-noreset", whiteRoot ? "-wr" : nullptr, nullptr};
  server_ = fork();
  if (server_ == 0) {
    close(pipeFds[0]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], const_cast<char**>(argv));
    // Leaves without running the exit handlers or flushing the buffers copied from the test
    // process.
    _exit(127);
  }
  // While this copy of the write end stays open, a server that dies early would never show up as
  // end of file below.
  close(pipeFds[1]);
  std::string number;
  pollfd wait{pipeFds[0], POLLIN, 0};
  // The 20 seconds apply to each byte, not to the whole number. The bytes "9", "9" and a newline
  // give ":99"; end of file or a timeout before any digit leaves the number empty.
  while (poll(&wait, 1, 20000) > 0) {
    char c;
    if (read(pipeFds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(pipeFds[0]);
  if (number.empty()) {
    ADD_FAILURE() << "Xvfb did not start";
    return;
  }
  name_ = ":" + number;
  // The handler holds for the whole process. Xlib's default one would end the test run at the
  // first request for a vanished window.
  XSetErrorHandler(ignoreErrors);
  display_ = XOpenDisplay(name_.c_str());
  if (!display_) ADD_FAILURE() << "cannot open " << name_;
}

XServer::~XServer() {
  if (display_) XCloseDisplay(display_);
  if (server_ > 0) {
    kill(server_, SIGTERM);
    // Reaps the server, so that no zombie is left and it is gone before the next test goes on.
    waitpid(server_, nullptr, 0);
  }
}

unsigned long XServer::pixel(int x, int y) {
  if (!display_) return 0;
  XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return 0;
  // Keeps the low 24 bits: 0xFF336699 becomes 0x336699. A failed read gives 0 as well, the same as
  // black.
  const unsigned long value = XGetPixel(image, 0, 0) & 0xFFFFFF;
  XDestroyImage(image);
  return value;
}

// Row by row from the top left: with a width of 3, column 1 of row 2 is at index 7. An area
// reaching off the screen fails as a whole and gives an empty list.
std::vector<unsigned long> XServer::pixels(int x, int y, int width, int height) {
  std::vector<unsigned long> values;
  if (!display_ || width <= 0 || height <= 0) return values;
  XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) return values;
  values.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int row = 0; row < height; ++row)
    for (int column = 0; column < width; ++column) values.push_back(XGetPixel(image, column, row) & 0xFFFFFF);
  XDestroyImage(image);
  return values;
}

// A blank area counts 1, an unreadable or empty one 0.
std::size_t XServer::colourCount(const XFrame& area) {
  const auto values = pixels(area.x, area.y, area.width, area.height);
  return std::set<unsigned long>(values.begin(), values.end()).size();
}

// Lists windows from the bottom of the stack to the top, shown or not. Windows nested deeper than
// the root's children are not found.
std::vector<unsigned long> XServer::windowsOf(pid_t pid) {
  std::vector<unsigned long> found;
  if (!display_) return found;
  Window root = DefaultRootWindow(display_), parent;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count; ++i) {
    if (windowPid(display_, children[i]) == pid) found.push_back(children[i]);
  }
  if (children) XFree(children);
  return found;
}

bool XServer::showsWindow(pid_t pid) { return shownWindows(pid) > 0; }

int XServer::shownWindows(pid_t pid) {
  int shown = 0;
  for (auto window : windowsOf(pid)) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable) ++shown;
  }
  return shown;
}

std::optional<XFrame> XServer::shownFrame(pid_t pid) {
  for (auto window : windowsOf(pid)) {
    if (auto frame = viewableFrame(display_, window)) return frame;
  }
  return std::nullopt;
}

std::optional<XFrame> XServer::mainWindowFrame(pid_t pid) {
  for (auto window : windowsOf(pid)) {
    if (!isMainWindow(display_, window)) continue;
    if (auto frame = viewableFrame(display_, window)) return frame;
  }
  return std::nullopt;
}

void XServer::moveResize(unsigned long window, const XFrame& frame) {
  XMoveResizeWindow(display_, window, frame.x, frame.y, static_cast<unsigned>(frame.width),
                    static_cast<unsigned>(frame.height));
  XSync(display_, False);
}

bool XServer::hasFocus(pid_t pid) {
  if (!display_) return false;
  Window focus;
  int revert;
  XGetInputFocus(display_, &focus, &revert);
  // Neither value is a real window, so there is no tree to climb.
  if (focus == None || focus == PointerRoot) return false;
  for (auto window : windowsOf(pid)) {
    // The focus may sit on a window nested inside the program's top-level one.
    if (isAncestor(display_, window, focus)) return true;
  }
  return false;
}

// Afterwards keys go to whatever window is under the pointer, and hasFocus is false for every
// process.
void XServer::focusNothing() {
  if (!display_) return;
  XSetInputFocus(display_, PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(display_, False);
}

unsigned long XServer::shownWindow(pid_t pid, bool dialog) {
  for (auto window : windowsOf(pid)) {
    XWindowAttributes attributes;
    Window owner = None;
    // A dialog here is a window with a transient hint naming a real owner; the comparison picks
    // those or the others, as asked.
    if (XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable &&
        (XGetTransientForHint(display_, window, &owner) && owner != None) == dialog) {
      return window;
    }
  }
  return 0;
}

// X refuses the focus to a window that is not viewable, hence the choice among shown ones. True
// means that the request was sent, not that the focus was checked.
bool XServer::focusShown(pid_t pid, bool dialog) {
  const unsigned long window = shownWindow(pid, dialog);
  if (!window) return false;
  XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
  XSync(display_, False);
  return true;
}

std::string XServer::dialogTitle(pid_t pid) {
  const unsigned long window = shownWindow(pid, true);
  char* name = nullptr;
  if (!window || !XFetchName(display_, window, &name) || !name) return "";
  std::string title = name;
  XFree(name);
  return title;
}

// Sends the message a window manager sends for the close button. The program decides what to do
// with it, so the window may still be there on return.
void XServer::askToClose(unsigned long window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window, False, NoEventMask, &event);
  XSync(display_, False);
}

}  // namespace quorvel::testing

namespace quorvel::testing {

void XServer::movePointer(int x, int y) {
  if (!display_) return;
  XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
  XSync(display_, False);
}

// Presses the keys together as a chord and releases them in reverse: "Control_L", "a" gives
// Control down, a down, a up, Control up. Names are X keysym names, such as "comma". Only the key
// itself is pressed, so a capital needs its Shift key in the list.
void XServer::type(const std::vector<std::string>& keys) {
  if (!display_) return;
  std::vector<unsigned int> codes;
  for (const auto& key : keys) codes.push_back(XKeysymToKeycode(display_, XStringToKeysym(key.c_str())));
  for (auto code : codes) XTestFakeKeyEvent(display_, code, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display_, *it, False, CurrentTime);
  XSync(display_, False);
}

}  // namespace quorvel::testing
