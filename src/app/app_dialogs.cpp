/*
 * Builds the GTK dialogs and the wording of the unsaved-changes alert. Each dialog is shown
 * without a nested loop, so the caller goes on at once and the user's response arrives later
 * through a signal handler, which destroys the dialog. The unsaved-changes alert also carries a
 * callback that receives the choice made. The About panel is the one dialog remembered between
 * calls, in a static pointer that is cleared when the panel is destroyed.
 */
#include "app/app_dialogs.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "app/single_copy.h"
#include "platform/handles.h"

namespace quorvel::app {

namespace {

void closeOnResponse(GtkDialog* dialog, int, gpointer) { gtk_widget_destroy(GTK_WIDGET(dialog)); }

// Positive, because GTK's predefined responses, such as the one for closing the window, are
// negative and must stay distinguishable.
enum UnsavedResponse { kQuitAnyway = 1, kTryAgain = 2 };

}  // namespace

std::string unsavedChangesTitle(bool triedAgain) {
  return triedAgain ? "Some Changes Still Aren't Saved" : "Some Changes Aren't Saved";
}

// Groups the changes by reason first, then writes a sentence per group and a line per remedy.
// Groups and remedies keep the order in which they first appear, found by linear search.
std::string unsavedChangesText(const std::vector<UnsavedChange>& changes, bool triedAgain) {
  // One sentence per reason, naming everything it holds back, then what to do about each.
  std::vector<std::pair<std::string, std::vector<std::string>>> byReason;
  std::vector<std::string> remedies;
  for (const auto& change : changes) {
    auto group = std::find_if(byReason.begin(), byReason.end(), [&](const auto& g) { return g.first == change.reason; });
    // The insertion may move the vector's storage, so group is taken anew from its result.
    if (group == byReason.end()) group = byReason.insert(byReason.end(), {change.reason, {}});
    group->second.push_back(change.folderName ? "your latest answers in \u201C" + *change.folderName + "\u201D"
                                              : std::string("Quorvel's settings"));
    // Two files held back by the same problem give their remedy once.
    if (std::find(remedies.begin(), remedies.end(), change.remedy) == remedies.end()) remedies.push_back(change.remedy);
  }
  std::string text = triedAgain ? "Quorvel tried again just now, and they still couldn't be saved.\n\n" : "";
  for (const auto& [reason, what] : byReason) {
    std::string sentence;
    for (std::size_t i = 0; i < what.size(); ++i) {
      // Three names join as "a, b and c": a comma before the second, "and" before the last.
      if (i > 0) sentence += i + 1 == what.size() ? " and " : ", ";
      sentence += what[i];
    }
    // A group is created together with its first name, so the sentence is never empty here. The
    // cast matters because toupper is undefined for negative char values.
    sentence.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence.front())));
    text += sentence + " aren't saved: " + reason + ".\n";
  }
  text += "\n";
  for (const auto& remedy : remedies) text += remedy + ", then choose Try Again.\n";
  return text + "If you quit now, these changes are lost.";
}

void showAboutPanel(GtkWindow* parent) {
  // Main thread only, like all GTK calls. While the panel exists, further calls skip the building
  // and just raise it.
  static GtkWidget* about = nullptr;
  if (!about) {
    about = gtk_about_dialog_new();
    GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(about);
    gtk_about_dialog_set_program_name(dialog, "Quorvel by MIVO");
    gtk_about_dialog_set_version(dialog, "");
    gtk_about_dialog_set_logo_icon_name(dialog, std::string(SingleCopy::applicationID).c_str());
    gtk_window_set_transient_for(GTK_WINDOW(about), parent);
    g_signal_connect(about, "response", G_CALLBACK(closeOnResponse), nullptr);
    // Without this reset, the next call would present a destroyed widget.
    g_signal_connect(about, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { about = nullptr; }), nullptr);
  }
  gtk_window_present(GTK_WINDOW(about));
}

void findIconBesideProgram(const std::string& programFolder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  const std::string name(SingleCopy::applicationID);
  // The lookup returns a reference the caller owns, which the smart pointer releases.
  std::unique_ptr<GtkIconInfo, platform::GObjectDeleter> installed(
      gtk_icon_theme_lookup_icon(theme, name.c_str(), 48, GtkIconLookupFlags(0)));
  // An icon the theme already finds wins, and the search path stays as it is.
  if (installed) return;
  const std::string icons = programFolder + "/icons";
  if (g_file_test(icons.c_str(), G_FILE_TEST_IS_DIR)) gtk_icon_theme_append_search_path(theme, icons.c_str());
}

void showLaunchSheet(GtkWindow* parent, const std::string& message, const std::string& information) {
  // Texts go through "%s" because they may contain percent signs, which GTK would otherwise read
  // as format directives.
  GtkWidget* alert = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", information.c_str());
  g_signal_connect(alert, "response", G_CALLBACK(closeOnResponse), nullptr);
  gtk_widget_show(alert);
}

void showUnsavedChangesAlert(GtkWindow* parent, const std::vector<UnsavedChange>& changes, bool triedAgain,
                             std::function<void(UnsavedChoice)> answered) {
  GtkWidget* alert = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                            unsavedChangesTitle(triedAgain).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s",
                                           unsavedChangesText(changes, triedAgain).c_str());
  // Also where the window list and the title bar show it.
  gtk_window_set_title(GTK_WINDOW(alert), unsavedChangesTitle(triedAgain).c_str());
  gtk_dialog_add_button(GTK_DIALOG(alert), "_Quit Anyway", kQuitAnyway);
  gtk_dialog_add_button(GTK_DIALOG(alert), "_Try Again", kTryAgain);
  // Enter tries again, so losing the changes takes a deliberate choice.
  gtk_dialog_set_default_response(GTK_DIALOG(alert), kTryAgain);
  // The handler outlives this call, so the callback moves to the heap. The signal connection owns
  // it and deletes it when the handler is disconnected, which destroying the dialog brings about.
  auto* callback = new std::function<void(UnsavedChoice)>(std::move(answered));
  g_signal_connect_data(
      alert, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer data) {
        // A copy: destroying the dialog lets go of the handler's own.
        const auto answered = *static_cast<std::function<void(UnsavedChoice)>*>(data);
        // Escape and the window's close button arrive as GTK's own negative response and so fall
        // through to stay.
        const UnsavedChoice choice = response == kTryAgain     ? UnsavedChoice::tryAgain
                                     : response == kQuitAnyway ? UnsavedChoice::quitAnyway
                                                               : UnsavedChoice::stay;
        // Gone before the answer is acted on, which may show the alert again.
        gtk_widget_destroy(GTK_WIDGET(dialog));
        // Uses the local copy, as the heap one may already be deleted by now.
        answered(choice);
      }),
      callback, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(UnsavedChoice)>*>(data); },
      GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(alert));
}

}  // namespace quorvel::app
