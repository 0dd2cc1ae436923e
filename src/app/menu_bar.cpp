/*
 * Turns the menu table into GTK widgets and routes activations back through the target's two
 * callbacks. The build loop gives each non-separator row a widget and a handle, and the item
 * handlers use that handle to reach both the row and the shared target. The handlers ask the
 * target for its current state when they run, so nothing about enabling is stored beyond the
 * widget's own sensitivity.
 */
#include "app/menu_bar.h"

#include <memory>
#include <vector>

namespace quorvel::app {

namespace {

// What every handler reaches: the target, and each item widget with its row of the table.
struct MenuBarData {
  MenuTarget target;
  std::vector<std::pair<GtkWidget*, const MenuItem*>> items;
};

// Owned by its item widget; it only borrows the bar's data and the table row.
struct ItemHandle {
  MenuBarData* bar;
  const MenuItem* item;
};

bool enabled(const ItemHandle& handle) { return validateMenuItem(*handle.item, handle.bar->target.state()); }

void submenuShow(GtkWidget*, gpointer data) {
  auto* bar = static_cast<MenuBarData*>(data);
  // One snapshot serves the whole pass, so all items are judged against the same state.
  MenuState state = bar->target.state();
  for (auto& [widget, item] : bar->items) gtk_widget_set_sensitive(widget, validateMenuItem(*item, state));
}

// Answering this ourselves lets an accelerator act on the state of the moment, whatever the
// sensitivity the item had when its menu was last open.
gboolean canActivateAccel(GtkWidget* widget, guint, gpointer data) {
  bool ok = enabled(*static_cast<ItemHandle*>(data));
  gtk_widget_set_sensitive(widget, ok);
  return ok;
}

void activate(GtkMenuItem*, gpointer data) {
  auto* handle = static_cast<ItemHandle*>(data);
  // Checked again because sensitivity can be stale: an item enabled when its menu opened may have
  // become invalid by the click.
  if (enabled(*handle)) handle->bar->target.perform(*handle->item);
}

}  // namespace

GtkWidget* buildMenuBar(GtkAccelGroup* accelerators, MenuTarget target) {
  GtkWidget* bar = gtk_menu_bar_new();
  auto* data = new MenuBarData{std::move(target), {}};
  // The bar owns the data from here on: GObject runs the deleter when the bar is finalized.
  g_object_set_data_full(G_OBJECT(bar), "quorvel-menu", data, [](gpointer p) { delete static_cast<MenuBarData*>(p); });

  for (const auto& menu : mainMenu()) {
    GtkWidget* submenu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(submenu), accelerators);
    // Taken by reference because the handles keep this address; a loop copy would dangle after its
    // iteration.
    for (const auto& item : menu.items) {
      if (item.isSeparator()) {
        gtk_menu_shell_append(GTK_MENU_SHELL(submenu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* widget = gtk_menu_item_new_with_label(item.title.c_str());
      for (const auto& accelerator : item.accelerators) {
        guint key = 0;
        GdkModifierType modifiers{};
        gtk_accelerator_parse(accelerator.c_str(), &key, &modifiers);
        gtk_widget_add_accelerator(widget, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
      }
      auto* handle = new ItemHandle{data, &item};
      g_object_set_data_full(G_OBJECT(widget), "quorvel-item", handle, [](gpointer p) { delete static_cast<ItemHandle*>(p); });
      g_signal_connect(widget, "activate", G_CALLBACK(activate), handle);
      g_signal_connect(widget, "can-activate-accel", G_CALLBACK(canActivateAccel), handle);
      data->items.emplace_back(widget, &item);
      gtk_menu_shell_append(GTK_MENU_SHELL(submenu), widget);
    }
    g_signal_connect(submenu, "show", G_CALLBACK(submenuShow), data);
    GtkWidget* top = gtk_menu_item_new_with_label(menu.title.c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), submenu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

}  // namespace quorvel::app
