// The GTK side of the desktop services: the application window as panels and alerts see it, and
// the installer of the GTK implementations of store/desktop.h and of the bridge's dialogs.
#pragma once

#include "store/desktop.h"

typedef struct _GtkWindow GtkWindow;

namespace quorvel::bridge {

// The application window as panels, sheets and alerts see it.
class AppWindow final : public store::DesktopWindow {
 public:
  explicit AppWindow(GtkWindow* window);  // not owned
  GtkWindow* gtkWindow() const { return window_; }
  bool isVisible() const override;

 private:
  GtkWindow* window_;
};

// Installs the GTK implementation of store/desktop.h (save panels, warning alerts, reveal through
// org.freedesktop.FileManager1 with the open-the-parent fallback, open folder) and of the bridge's
// own dialogs (folder panel, the page's alert/confirm/prompt). Call once on the main thread after
// gtk_init, before the first panel. In an unattended run a dialog that would run modally (no window
// shown to attach it to) is not shown: alerts are logged and panels answer as cancelled.
void installGtkDesktop(bool unattended = false);

}  // namespace quorvel::bridge
