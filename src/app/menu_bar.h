// The GTK menu bar built from the main menu table. Every item is validated before it can act: a
// submenu's items when it opens, an item's accelerator each time it is pressed.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "app/main_menu.h"

namespace quorvel::app {

struct MenuTarget {
  std::function<MenuState()> state;
  std::function<void(const MenuItem&)> perform;
};

// The menu bar (floating reference) with the accelerators added to the group.
GtkWidget* buildMenuBar(GtkAccelGroup* accelerators, MenuTarget target);

}  // namespace quorvel::app
