// The alert a copy shows when another copy should run instead, with a link to where that copy lies.
#include <gtk/gtk.h>

#include <memory>

#include "app/single_copy.h"
#include "bridge/bridge.h"
#include "bridge/gtk_desktop.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "store/store.h"

namespace quorvel::app {

namespace {

enum Response { kOpenExisting = 1, kQuit = 2 };

constexpr int kRevealWidth = 220;

// The "Find the existing copy in …" text; a click shows the copy in the file manager and leaves the
// alert open.
class Reveal {
 public:
  explicit Reveal(std::string target) : target_(std::move(target)) {
    std::string folder = platform::parentPath(target_);
    std::unique_ptr<char, platform::GFreeDeleter> uri(g_filename_to_uri(folder.c_str(), nullptr, nullptr));
    std::unique_ptr<char, platform::GFreeDeleter> markup(
        g_markup_printf_escaped("Find the existing copy in <a href=\"%s\">%s</a>", uri ? uri.get() : "",
                                bridge::Bridge::displayName(folder).c_str()));
    view_ = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(view_), markup.get());
    gtk_label_set_line_wrap(GTK_LABEL(view_), TRUE);
    gtk_label_set_xalign(GTK_LABEL(view_), 0);
    gtk_widget_set_size_request(view_, kRevealWidth, -1);
    g_signal_connect(view_, "activate-link", G_CALLBACK(activateLink), this);
  }
  GtkWidget* view() const { return view_; }

 private:
  static gboolean activateLink(GtkLabel*, const char*, gpointer data) {
    store::Store::reveal(static_cast<Reveal*>(data)->target_);
    return TRUE;
  }

  std::string target_;
  GtkWidget* view_;
};

}  // namespace

void SingleCopy::refuse(const std::string& url) {
  // Without a display there is no one to tell; the caller ends the process all the same.
  if (!gtk_init_check(nullptr, nullptr)) return;
  bridge::installGtkDesktop();

  GtkWidget* alert = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                            std::string(message).c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(alert), "Open Existing Copy", kOpenExisting, "Quit", kQuit, nullptr);
  gtk_window_set_title(GTK_WINDOW(alert), "Quorvel");
  gtk_window_set_position(GTK_WINDOW(alert), GTK_WIN_POS_CENTER);
  Reveal reveal(url);
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(alert));
  gtk_box_pack_start(GTK_BOX(area), reveal.view(), FALSE, FALSE, 0);
  gtk_widget_show_all(area);

  gtk_window_present(GTK_WINDOW(alert));
  int response = gtk_dialog_run(GTK_DIALOG(alert));
  gtk_widget_destroy(alert);
  if (response == kOpenExisting) {
    const char* argv[] = {url.c_str(), nullptr};
    g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace quorvel::app
