// The single main window: the menu bar over the page, black behind it, its frame kept between runs.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "app/window_frame.h"

namespace quorvel::app {

class QuorvelWindow {
 public:
  static constexpr int kMinimumWidth = 900;
  static constexpr int kMinimumHeight = 600;

  // The work area of the primary monitor, when there is one.
  static std::optional<Area> workArea();

  // Main thread, after gtk_init. The window is never destroyed.
  QuorvelWindow(const WindowFrame& size, GtkWidget* menuBar, GtkAccelGroup* accelerators, GtkWidget* content);
  QuorvelWindow(const QuorvelWindow&) = delete;
  QuorvelWindow& operator=(const QuorvelWindow&) = delete;

  GtkWindow* gtkWindow() const { return window_; }

  // Closing the window (its close button, the window manager, Close Window) asks this; the window
  // itself is only hidden.
  std::function<void()> onCloseRequest;
  // The window got the keyboard focus.
  std::function<void()> onBecameKey;

  // Takes the frame saved under the name when there is a usable one, and saves the frame there
  // whenever it changes from now on.
  void restoreFrame(const std::string& name);
  // Writes a frame change that is still waiting.
  void saveFrameNow();

  // Shown and given the focus; startupToken, when not empty, is the launching desktop's.
  void present(const std::string& startupToken = {});
  // Background mode: the window is built but not shown, takes no focus and stays off the taskbar.
  void keepInBackground();
  bool isVisible() const;
  void minimize();
  void toggleZoom();

 private:
  static gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean focusInEvent(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean configureEvent(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean windowStateEvent(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean frameSaveDue(gpointer self);

  void scheduleFrameSave();

  GtkWindow* window_;
  std::optional<std::string> frameName_;
  guint frameSave_ = 0;
  GdkWindowState state_ = GdkWindowState(0);
};

}  // namespace quorvel::app
