// The GTK implementations of the store's desktop and of the bridge's own desktop services.
#include "bridge/gtk_desktop.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "bridge/bridge.h"
#include "bridge/bridge_desktop.h"
#include "bridge/gtk_dialogs.h"
#include "platform/handles.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace quorvel::bridge {

using platform::GErrorDeleter;
using platform::GFreeDeleter;
using platform::GObjectDeleter;

namespace {

// Bounds the wait for a reply to ShowItems, in milliseconds. When the five seconds run out the
// call finishes with an error, and revealFile falls back to opening the parent folder.
constexpr int kRevealTimeoutMs = 5000;

using Shown = std::function<void(std::optional<std::string> error)>;

// What a program the desktop starts for us is started with.
std::unique_ptr<GAppLaunchContext, GObjectDeleter> launchContext() {
  // The callers' temporary drops this reference at the end of their statement, while the launch
  // may still be under way; the launch holds a reference of its own.
  std::unique_ptr<GAppLaunchContext, GObjectDeleter> context(g_app_launch_context_new());
  leaveOutWebEngineSettings(context.get());
  return context;
}

// Opens the address with the desktop's default program.
void launchDefault(const std::string& uri) {
  // No callback is passed, so an address that can't be opened is neither logged nor reported to
  // the caller.
  g_app_info_launch_default_for_uri_async(uri.c_str(), launchContext().get(), nullptr, nullptr, nullptr);
}

std::string fileURI(const std::string& path) {
  std::unique_ptr<char, GFreeDeleter> uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  return uri ? uri.get() : "";
}

// What the user reads when a folder could not be shown. GLib's own text speaks of its internals
// ("Error when getting information for file …"), so it goes to the log only.
std::string notShownText(const std::string& path, const GError* error) {
  platform::logLine("The file manager couldn't show " + path + ": " + (error ? error->message : "no reason given"));
  // File names are bytes that need not be UTF-8, so the name is converted before it goes into text
  // for the user. Only the last component is shown: "/music/Live" reads “Live”.
  const std::string name = "\u201C" + platform::shownAsUtf8(platform::lastComponent(path)) + "\u201D";
  // A match needs both the error domain and the code. Everything else, a null error included,
  // falls through to the general sentence at the end.
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) {
    return name + " isn't there anymore. It may have been moved or renamed, or be on a drive that isn't plugged in.";
  }
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED)) {
    return "Quorvel isn't allowed to look into " + name + ".";
  }
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)) {
    return "No file manager is set up on this computer to open " + name + ".";
  }
  return "The file manager didn't open " + name + ".";
}

// Opens the folder in the file manager; done hears whether that worked, in words for the user.
void openFolderWithDefault(const std::string& path, Shown done) {
  // Carries the path and the callback across the asynchronous launch. It is handed over as a raw
  // pointer, and the callback's unique_ptr takes it back, so it is freed on success and failure
  // alike.
  struct Request {
    std::string path;
    Shown done;
  };
  g_app_info_launch_default_for_uri_async(
      fileURI(path).c_str(), launchContext().get(), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Request> request(static_cast<Request*>(data));
        GError* error = nullptr;
        // An absent error text is what tells the caller the folder was opened.
        if (g_app_info_launch_default_for_uri_finish(result, &error)) return request->done(std::nullopt);
        // Frees the GError at the end of the callback, after notShownText has read it.
        std::unique_ptr<GError, GErrorDeleter> owned(error);
        request->done(notShownText(request->path, error));
      },
      new Request{path, std::move(done)});
}

GtkDialog* messageDialog(GtkMessageType type, GtkButtonsType buttons, const std::string& text) {
  // The text goes through "%s" so that a percent sign in it isn't taken for a format directive.
  // The parent stays null here because presentDialog attaches the dialog later, and presentDialog
  // also destroys it.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons, "%s", text.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  return GTK_DIALOG(dialog);
}

class GtkDesktop final : public store::Desktop {
 public:
  void runSavePanel(const store::SavePanelOptions& options, const std::shared_ptr<store::DesktopWindow>& sheetWindow,
                    std::function<void(std::optional<std::string>)> completion) override {
    // The button title doubles as the panel's title; the null cancel label leaves GTK its default
    // wording.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        options.buttonTitle.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, options.buttonTitle.c_str(), nullptr);
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    gtk_file_chooser_set_create_folders(files, options.canCreateDirectories);
    gtk_file_chooser_set_current_name(files, options.proposedName.c_str());
    if (!options.fileExtension.empty()) {
      // The two rules are alternatives: with the extension "csv", a file is listed if it has the
      // given MIME type or matches "*.csv". The filter doesn't change the name the user types. The
      // chooser takes over the filter's floating reference, so it isn't released here.
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, ("*." + options.fileExtension).c_str());
      if (!options.contentType.empty()) gtk_file_filter_add_mime_type(filter, options.contentType.c_str());
      gtk_file_filter_add_pattern(filter, ("*." + options.fileExtension).c_str());
      gtk_file_chooser_add_filter(files, filter);
    }
    // Exports start where the last one went, the first one in the Documents folder: the working
    // folder GTK would offer says nothing to someone who started Quorvel from a launcher.
    gtk_file_chooser_set_current_folder(files, saveFolder_.c_str());
    // The name is used as typed: adding an extension afterwards could replace a file unasked.
    presentFileChooser(chooser, sheetParent(sheetWindow),
                       [this, completion = std::move(completion)](std::optional<std::string> path) {
                         // The callback holds a bare this, so the desktop object has to outlive an
                         // open panel. The folder is stored before completion runs and moves the
                         // path away: after saving "/home/me/Lists/a.csv" the next panel starts in
                         // "/home/me/Lists". A cancelled panel leaves the folder as it was.
                         if (path) saveFolder_ = platform::parentPath(*path);
                         completion(std::move(path));
                       });
  }

  void showWarning(const std::string& title, const std::string& message,
                   const std::shared_ptr<store::DesktopWindow>& sheetWindow) override {
    // The title becomes the dialog's main text and the message the smaller text below it. The
    // response is ignored, as there is only one button and no caller waits for it.
    GtkDialog* dialog = messageDialog(GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, title);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    presentDialog(dialog, sheetParent(sheetWindow), [](int) {});
  }

  // The file manager's own interface selects the file; without one the folder holding it opens.
  void revealFile(const std::string& path, Shown done) override {
    // One Request passes through two asynchronous steps, getting the session bus and then calling
    // the file manager. One callback owns it at a time, and each way out calls done once, directly
    // or through openFolderWithDefault.
    struct Request {
      std::string path;
      Shown done;
    };
    g_bus_get(G_BUS_TYPE_SESSION, nullptr,
              [](GObject*, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Request> request(static_cast<Request*>(data));
                // The reason for a missing bus is dropped, because the user hears the result of
                // the fallback instead.
                std::unique_ptr<GDBusConnection, GObjectDeleter> bus(g_bus_get_finish(result, nullptr));
                if (!bus) return openFolderWithDefault(platform::parentPath(request->path), std::move(request->done));
                // The "^as" format reads a null-terminated array of C strings, hence the second
                // null. The strings are copied into the variant, so uri only has to live until
                // g_variant_new returns.
                const char* uris[] = {nullptr, nullptr};
                const std::string uri = fileURI(request->path);
                uris[0] = uri.c_str();
                // The call takes over the floating variant and keeps the connection alive while it
                // is pending, so bus may let go when this callback returns.
                g_dbus_connection_call(
                    bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                    "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                    G_DBUS_CALL_FLAGS_NONE, kRevealTimeoutMs, nullptr,
                    [](GObject* source, GAsyncResult* reply, gpointer data) {
                      std::unique_ptr<Request> request(static_cast<Request*>(data));
                      GError* error = nullptr;
                      GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), reply, &error);
                      // Getting a reply at all counts as success; its contents aren't looked at.
                      if (answer) {
                        g_variant_unref(answer);
                        return request->done(std::nullopt);
                      }
                      // A desktop without this service, a refusal and a timeout all end here. The
                      // error is only freed, and what done hears comes from opening the parent
                      // folder.
                      std::unique_ptr<GError, GErrorDeleter> owned(error);
                      openFolderWithDefault(platform::parentPath(request->path), std::move(request->done));
                    },
                    request.release());
              },
              new Request{path, std::move(done)});
  }

  void openFolder(const std::string& path, Shown done) override { openFolderWithDefault(path, std::move(done)); }

 private:
  static std::string documentsFolder() {
    // GLib owns this string and returns null when no such folder is configured. The configured
    // folder may also have been deleted, so it is checked before use and the home folder stands
    // in.
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    if (documents && g_file_test(documents, G_FILE_TEST_IS_DIR)) return documents;
    return platform::homeDirectory();
  }

  // Kept in memory only, so a new run starts again from the Documents folder.
  std::string saveFolder_ = documentsFolder();
};

// Keeps no state of its own. Each dialog is built here and handed to presentDialog or
// presentFileChooser, which own it from then on, and the completions are called for a cancelled
// dialog too.
class GtkBridgeDesktop final : public BridgeDesktop {
 public:
  void chooseFolder(const FolderPanelOptions& options, const std::shared_ptr<store::DesktopWindow>& sheetWindow,
                    std::function<void(std::optional<std::string>)> completion) override {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(options.message.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                    options.prompt.c_str(), nullptr);
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(files, FALSE);
    gtk_file_chooser_set_create_folders(files, FALSE);
    // The result is a file system path, so places without one, such as remote locations, are kept
    // out of the panel.
    gtk_file_chooser_set_local_only(files, TRUE);
    if (options.startIn) gtk_file_chooser_set_current_folder(files, options.startIn->c_str());
    presentFileChooser(chooser, sheetParent(sheetWindow), std::move(completion));
  }

  void alert(const std::string& message, const std::shared_ptr<store::DesktopWindow>& sheetWindow,
             std::function<void()> completion) override {
    // Any response completes, including closing the dialog without pressing OK.
    presentDialog(messageDialog(GTK_MESSAGE_OTHER, GTK_BUTTONS_OK, message), sheetParent(sheetWindow),
                  [completion](int) { completion(); });
  }

  void confirm(const std::string& message, const std::shared_ptr<store::DesktopWindow>& sheetWindow,
               std::function<void(bool)> completion) override {
    // Only OK counts as yes. Cancel, closing the window and the unattended answer all give false.
    presentDialog(messageDialog(GTK_MESSAGE_OTHER, GTK_BUTTONS_OK_CANCEL, message), sheetParent(sheetWindow),
                  [completion](int response) { completion(response == GTK_RESPONSE_OK); });
  }

  void prompt(const std::string& message, const std::string& defaultText,
              const std::shared_ptr<store::DesktopWindow>& sheetWindow,
              std::function<void(std::optional<std::string>)> completion) override {
    GtkDialog* dialog = messageDialog(GTK_MESSAGE_OTHER, GTK_BUTTONS_OK_CANCEL, message);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), defaultText.c_str());
    // Enter in the entry answers OK, since messageDialog made that the default response.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_widget_set_size_request(entry, 260, 24);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry);
    // Answered before the dialog and its entry are destroyed.
    presentDialog(dialog, sheetParent(sheetWindow), [entry, completion](int response) {
      // The entry belongs to the dialog, so its text is copied out while both exist. OK on an
      // empty entry gives an empty string, which the caller can tell from the absent value of a
      // cancelled prompt.
      if (response == GTK_RESPONSE_OK) completion(std::string(gtk_entry_get_text(GTK_ENTRY(entry))));
      else completion(std::nullopt);
    });
  }

  void openURL(const std::string& url) override { launchDefault(url); }
};

}  // namespace

AppWindow::AppWindow(GtkWindow* window) : window_(window) {}

// A null window counts as hidden, which makes sheetParent return null. The pointer isn't cleared
// when GTK destroys the window, so this object must not be asked afterwards.
bool AppWindow::isVisible() const { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }

void installGtkDesktop(bool unattended) {
  // Set before the desktops are installed, so that the first dialog already follows it.
  setUnattendedDialogs(unattended);
  store::installDesktop(std::make_shared<GtkDesktop>());
  installBridgeDesktop(std::make_shared<GtkBridgeDesktop>());
}

}  // namespace quorvel::bridge
