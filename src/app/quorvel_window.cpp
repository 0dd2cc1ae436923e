/*
 * Builds the top-level window around a given menu bar and page widget, and carries its position
 * and size from one run to the next. GTK events arrive in static handlers that get the object back
 * from their data pointer. Moves and resizes start a short timer that ends in saveFrameNow, while
 * closing saves at once and then hides the window. Nothing is saved until restoreFrame has
 * supplied a name.
 */
#include "app/quorvel_window.h"

#include "app/single_copy.h"

namespace quorvel::app {

namespace {

constexpr guint kFrameSaveDelayMs = 500;
constexpr const char* kBackgroundCSS = "window { background-color: #000000; }";

// True when the frame overlaps a monitor by at least one pixel. With a monitor spanning x 0 to
// 1920, a frame at x 1900 still overlaps by 20 pixels, while one at x 1920 merely touches and
// doesn't count. Without a display the loop is skipped and the answer is false.
bool onSomeMonitor(const WindowFrame& frame) {
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle geometry;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &geometry);
    GdkRectangle window{frame.x, frame.y, frame.width, frame.height};
    if (gdk_rectangle_intersect(&geometry, &window, nullptr)) return true;
  }
  return false;
}

}  // namespace

std::optional<Area> QuorvelWindow::workArea() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // GDK may report no primary monitor, as on Wayland; the first one then stands in.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return Area{area.x, area.y, area.width, area.height};
}

QuorvelWindow::QuorvelWindow(const WindowFrame& size, GtkWidget* menuBar, GtkAccelGroup* accelerators,
                             GtkWidget* content)
    : window_(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL))) {
  gtk_window_set_title(window_, "Quorvel");
  gtk_window_set_icon_name(window_, std::string(SingleCopy::applicationID).c_str());

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kBackgroundCSS, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference, so the one from creation is dropped.
  g_object_unref(css);

  GdkGeometry minimum{};
  minimum.min_width = kMinimumWidth;
  minimum.min_height = kMinimumHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(window_, size.width, size.height);
  // The centre is only the starting place; restoreFrame may move the window later.
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), menuBar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), content, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  gtk_window_add_accel_group(window_, accelerators);
  // Shows the contents but not the window, which stays hidden until present().
  gtk_widget_show_all(box);

  // The handlers keep a raw pointer to this object, so it has to stay at its address while the
  // window can emit signals.
  g_signal_connect(window_, "delete-event", G_CALLBACK(deleteEvent), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(focusInEvent), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(configureEvent), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(windowStateEvent), this);
}

gboolean QuorvelWindow::deleteEvent(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<QuorvelWindow*>(data);
  // Must come before hiding, because saveFrameNow ignores a window that isn't visible.
  self->saveFrameNow();
  gtk_widget_hide(widget);
  if (self->onCloseRequest) self->onCloseRequest();
  // TRUE stops GTK's default handling, which would destroy the window.
  return TRUE;
}

gboolean QuorvelWindow::focusInEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<QuorvelWindow*>(data);
  if (self->onBecameKey) self->onBecameKey();
  return FALSE;
}

gboolean QuorvelWindow::configureEvent(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<QuorvelWindow*>(data)->scheduleFrameSave();
  return FALSE;
}

gboolean QuorvelWindow::windowStateEvent(GtkWidget*, GdkEvent* event, gpointer data) {
  static_cast<QuorvelWindow*>(data)->state_ = reinterpret_cast<GdkEventWindowState*>(event)->new_window_state;
  return FALSE;
}

void QuorvelWindow::restoreFrame(const std::string& name) {
  // Set even when nothing is saved yet, so that later changes have a name to be stored under.
  frameName_ = name;
  auto saved = loadWindowFrame(name);
  if (!saved) return;
  gtk_window_resize(window_, saved->width, saved->height);
  // A frame left on a monitor that is gone would open out of sight: it then keeps the centre.
  if (onSomeMonitor(*saved)) gtk_window_move(window_, saved->x, saved->y);
}

void QuorvelWindow::scheduleFrameSave() {
  // A pending timer is left running, not restarted: during a long drag the frame is saved about
  // every 500 ms instead of only after the last move.
  if (!frameName_ || frameSave_) return;
  frameSave_ = g_timeout_add(kFrameSaveDelayMs, frameSaveDue, this);
}

gboolean QuorvelWindow::frameSaveDue(gpointer data) {
  auto* self = static_cast<QuorvelWindow*>(data);
  // Cleared first, so saveFrameNow doesn't remove the source that is running now; returning
  // G_SOURCE_REMOVE ends it.
  self->frameSave_ = 0;
  self->saveFrameNow();
  return G_SOURCE_REMOVE;
}

void QuorvelWindow::saveFrameNow() {
  if (frameSave_) {
    g_source_remove(frameSave_);
    frameSave_ = 0;
  }
  // A maximised, full-screen or minimised window keeps the frame it had before.
  const auto special = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED;
  // A minimised window still counts as visible to GTK, so the state mask has to exclude it
  // separately.
  if (!frameName_ || !isVisible() || (state_ & special)) return;
  WindowFrame frame;
  gtk_window_get_position(window_, &frame.x, &frame.y);
  gtk_window_get_size(window_, &frame.width, &frame.height);
  // Writes only a real change; having no saved frame also counts as different, so the first save
  // goes through.
  if (loadWindowFrame(*frameName_) != frame) saveWindowFrame(*frameName_, frame);
}

void QuorvelWindow::present(const std::string& startupToken) {
  // Undoes keepInBackground before the window is shown, so that it maps with the normal hints.
  gtk_window_set_skip_taskbar_hint(window_, FALSE);
  gtk_window_set_skip_pager_hint(window_, FALSE);
  gtk_window_set_focus_on_map(window_, TRUE);
  if (!startupToken.empty()) gtk_window_set_startup_id(window_, startupToken.c_str());
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

void QuorvelWindow::keepInBackground() {
  gtk_window_set_skip_taskbar_hint(window_, TRUE);
  gtk_window_set_skip_pager_hint(window_, TRUE);
  gtk_window_set_focus_on_map(window_, FALSE);
}

bool QuorvelWindow::isVisible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

void QuorvelWindow::minimize() { gtk_window_iconify(window_); }

void QuorvelWindow::toggleZoom() {
  if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
  else gtk_window_maximize(window_);
}

}  // namespace quorvel::app
