/*
 * Puts dialogs and file choosers on screen and turns their responses into one callback.
 * sheetParent picks the window to attach to, and that decides the path. With a parent, the present
 * functions connect to "response" and return at once; without one they block in a nested main
 * loop, or answer as cancelled when the unattended flag is set. Both present functions take over
 * the dialog they are given and release it after the answer.
 */
#include "bridge/gtk_dialogs.h"

#include <gtk/gtk.h>

#include "bridge/gtk_desktop.h"
#include "platform/handles.h"
#include "platform/log.h"

namespace quorvel::bridge {

using platform::GFreeDeleter;

namespace {

// Moves the callable to the heap and passes it to the handler as data. GLib deletes it together
// with the closure, at the latest when the instance goes away, so handlers must not delete it.
template <class Done>
void connectOnce(gpointer instance, const char* signal, GCallback callback, Done done) {
  g_signal_connect_data(instance, signal, callback, new Done(std::move(done)),
                        [](gpointer data, GClosure*) { delete static_cast<Done*>(data); }, GConnectFlags(0));
}

bool unattendedDialogs = false;

// "Title: secondary text" of a message dialog.
std::string dialogText(GtkDialog* dialog) {
  gchar* text = nullptr;
  gchar* secondary = nullptr;
  // g_object_get hands out copies that have to be freed. A dialog of another kind leaves both null
  // and gives an empty line.
  if (GTK_IS_MESSAGE_DIALOG(dialog)) g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
  std::unique_ptr<gchar, GFreeDeleter> ownedText(text), ownedSecondary(secondary);
  std::string line = text ? text : "";
  // "Export failed" with "Disk full" gives "Export failed: Disk full"; a missing main text drops
  // the colon.
  if (secondary && *secondary) line += (line.empty() ? "" : ": ") + std::string(secondary);
  return line;
}

std::optional<std::string> chosenPath(GtkFileChooserNative* chooser, int response) {
  if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
  std::unique_ptr<char, GFreeDeleter> path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser)));
  // A choice without a local path counts as no choice.
  if (!path) return std::nullopt;
  return std::string(path.get());
}

}  // namespace

void setUnattendedDialogs(bool unattended) { unattendedDialogs = unattended; }

GtkWindow* sheetParent(const std::shared_ptr<store::DesktopWindow>& sheetWindow) {
  // A null pointer, another kind of DesktopWindow and a hidden window all lead to null.
  auto* window = dynamic_cast<AppWindow*>(sheetWindow.get());
  return window && window->isVisible() ? window->gtkWindow() : nullptr;
}

void presentDialog(GtkDialog* dialog, GtkWindow* parent, std::function<void(int)> done) {
  if (!parent) {
    // Nobody is there to answer in an unattended run: the dialog is logged and counts as cancelled.
    if (unattendedDialogs) platform::logLine(dialogText(dialog));
    const int response = unattendedDialogs ? GTK_RESPONSE_CANCEL : gtk_dialog_run(dialog);
    done(response);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    return;
  }
  gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  using Done = std::function<void(int)>;
  connectOnce(dialog, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
                // Moved to the stack first, because destroying the dialog also deletes the heap
                // copy, possibly while the answer is still running.
                Done answer = std::move(*static_cast<Done*>(data));
                if (answer) answer(response);
                gtk_widget_destroy(GTK_WIDGET(self));
              }),
              std::move(done));
  gtk_widget_show_all(GTK_WIDGET(dialog));
}

void presentFileChooser(GtkFileChooserNative* chooser, GtkWindow* parent,
                        std::function<void(std::optional<std::string>)> done) {
  if (!parent) {
    if (unattendedDialogs) {
      const char* title = gtk_native_dialog_get_title(GTK_NATIVE_DIALOG(chooser));
      platform::logLine(std::string("The panel “") + (title ? title : "") +
                        "” isn't shown in a background run; it counts as cancelled.");
    }
    const int response =
        unattendedDialogs ? GTK_RESPONSE_CANCEL : gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
    // The path is read before the unref, which may free the chooser.
    auto path = chosenPath(chooser, response);
    g_object_unref(chooser);
    done(path);
    return;
  }
  gtk_native_dialog_set_transient_for(GTK_NATIVE_DIALOG(chooser), parent);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  using Done = std::function<void(std::optional<std::string>)>;
  connectOnce(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* self, int response, gpointer data) {
                Done answer = std::move(*static_cast<Done*>(data));
                auto path = chosenPath(GTK_FILE_CHOOSER_NATIVE(self), response);
                // Drops the reference held since the chooser was created; until the response
                // nothing else here keeps it alive.
                g_object_unref(self);
                if (answer) answer(path);
              }),
              std::move(done));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace quorvel::bridge
