#include "app/app_dialogs.h"

#include <memory>

#include "app/single_copy.h"
#include "platform/handles.h"

namespace quorvel::app {

namespace {

void closeOnResponse(GtkDialog* dialog, int, gpointer) { gtk_widget_destroy(GTK_WIDGET(dialog)); }

}  // namespace

void showAboutPanel(GtkWindow* parent) {
  static GtkWidget* about = nullptr;
  if (!about) {
    about = gtk_about_dialog_new();
    GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(about);
    gtk_about_dialog_set_program_name(dialog, "Quorvel by MIVO");
    gtk_about_dialog_set_version(dialog, "");
    gtk_about_dialog_set_logo_icon_name(dialog, std::string(SingleCopy::applicationID).c_str());
    gtk_window_set_transient_for(GTK_WINDOW(about), parent);
    g_signal_connect(about, "response", G_CALLBACK(closeOnResponse), nullptr);
    g_signal_connect(about, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { about = nullptr; }), nullptr);
  }
  gtk_window_present(GTK_WINDOW(about));
}

void findIconBesideProgram(const std::string& programFolder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  const std::string name(SingleCopy::applicationID);
  std::unique_ptr<GtkIconInfo, platform::GObjectDeleter> installed(
      gtk_icon_theme_lookup_icon(theme, name.c_str(), 48, GtkIconLookupFlags(0)));
  if (installed) return;
  const std::string icons = programFolder + "/icons";
  if (g_file_test(icons.c_str(), G_FILE_TEST_IS_DIR)) gtk_icon_theme_append_search_path(theme, icons.c_str());
}

void showLaunchSheet(GtkWindow* parent, const std::string& message, const std::string& information) {
  GtkWidget* alert = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", information.c_str());
  g_signal_connect(alert, "response", G_CALLBACK(closeOnResponse), nullptr);
  gtk_widget_show(alert);
}

}  // namespace quorvel::app
