// The GTK dialogs behind the page's alert, confirm and prompt, answered the way a person would.
#include "bridge/gtk_desktop.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "bridge/bridge_desktop.h"
#include "bridge_testing.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "store/desktop.h"
#include "support/test_files.h"

namespace quorvel::bridge {
namespace {

using namespace quorvel::bridge::testing;

GtkDialog* shownDialog() { return GTK_DIALOG(shownMessageDialog()); }

// Types into the dialog's text field, if it has one, and presses a button once the dialog shows.
void answerSoon(int response, const char* typed = nullptr) {
  struct Answer {
    int response;
    const char* typed;
  };
  g_timeout_add_full(G_PRIORITY_DEFAULT, 20, [](gpointer data) -> gboolean {
    auto* answer = static_cast<Answer*>(data);
    GtkDialog* dialog = shownDialog();
    if (!dialog) return G_SOURCE_CONTINUE;
    if (answer->typed) {
      GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
      GList* children = gtk_container_get_children(GTK_CONTAINER(area));
      for (GList* child = children; child; child = child->next)
        if (GTK_IS_ENTRY(child->data)) gtk_entry_set_text(GTK_ENTRY(child->data), answer->typed);
      g_list_free(children);
    }
    gtk_dialog_response(dialog, answer->response);
    return G_SOURCE_REMOVE;
  }, new Answer{response, typed}, [](gpointer data) { delete static_cast<Answer*>(data); });
}

class GtkDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVEL_NEED_DISPLAY();
    installGtkDesktop();
  }
  void TearDown() override {
    installBridgeDesktop(nullptr);
    store::installDesktop(nullptr);
  }
};

TEST_F(GtkDesktopTest, ModalDialogsReturnTheAnswerWhenDismissed) {
  auto desktop = currentBridgeDesktop();
  std::optional<bool> confirmed;
  answerSoon(GTK_RESPONSE_CANCEL);
  desktop->confirm("Sure?", nullptr, [&](bool ok) { confirmed = ok; });
  EXPECT_EQ(confirmed, false);  // answered before the call returned

  std::vector<std::optional<std::string>> prompted;
  answerSoon(GTK_RESPONSE_OK, "edited");
  desktop->prompt("Name?", "given", nullptr, [&](std::optional<std::string> text) { prompted.push_back(text); });
  answerSoon(GTK_RESPONSE_CANCEL, "ignored");
  desktop->prompt("Name?", "given", nullptr, [&](std::optional<std::string> text) { prompted.push_back(text); });
  EXPECT_EQ(prompted, (std::vector<std::optional<std::string>>{"edited", std::nullopt}));
}

TEST_F(GtkDesktopTest, SheetsAnswerLaterOnTheirWindow) {
  GtkWidget* gtkWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(gtkWindow);
  auto window = std::make_shared<AppWindow>(GTK_WINDOW(gtkWindow));
  std::optional<std::string> prompted;
  bool answered = false;
  currentBridgeDesktop()->prompt("Name?", "given", window, [&](std::optional<std::string> text) {
    prompted = text;
    answered = true;
  });
  EXPECT_FALSE(answered);  // a sheet returns at once
  GtkDialog* dialog = shownDialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(gtkWindow));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  gtk_dialog_response(dialog, GTK_RESPONSE_OK);
  EXPECT_TRUE(answered);
  EXPECT_EQ(prompted, "given");
  gtk_widget_destroy(gtkWindow);
}

// The file chooser on screen now, or null.
GtkFileChooser* shownFileChooser() {
  GtkWindow* found = shownToplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
  return found ? GTK_FILE_CHOOSER(found) : nullptr;
}

std::string currentFolder(GtkFileChooser* chooser) {
  std::unique_ptr<char, platform::GFreeDeleter> folder(gtk_file_chooser_get_current_folder(chooser));
  return folder ? folder.get() : "";
}

// The Home and Desktop buttons' icons in a panel's path bar: how many, and how many are still on
// their way.
struct PathBarIcons {
  int shown = 0;
  int pending = 0;
  bool inPathBar = false;  // while walking the path bar's widgets
};

void countPathBarIcons(GtkWidget* widget, PathBarIcons& icons) {
  const bool entered = !icons.inPathBar && g_str_equal(G_OBJECT_TYPE_NAME(widget), "GtkPathBar");
  if (entered) icons.inPathBar = true;
  // Only those buttons pair an icon with a name in a box; the root button's icon comes at once.
  if (icons.inPathBar && GTK_IS_IMAGE(widget) && GTK_IS_BOX(gtk_widget_get_parent(widget))) {
    ++icons.shown;
    if (gtk_image_get_storage_type(GTK_IMAGE(widget)) == GTK_IMAGE_EMPTY) ++icons.pending;
  }
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(GTK_CONTAINER(widget), [](GtkWidget* child, gpointer data) {
      countPathBarIcons(child, *static_cast<PathBarIcons*>(data));
    }, &icons);
  }
  if (entered) icons.inPathBar = false;
}

// Whether the path bar shows the panel's folder, Home button and all, with every icon it fetches
// arrived. GTK builds the bar a folder at a time and, when the panel moves elsewhere first, frees the
// half-built buttons without cancelling their icon fetches: the late answer then aborts the process.
// A person's first click never comes that fast; a test's can.
bool pathBarSettled(GtkFileChooser* chooser) {
  PathBarIcons icons;
  countPathBarIcons(GTK_WIDGET(chooser), icons);
  return icons.shown > 0 && icons.pending == 0;
}

// The file manager asked to show a folder that is gone: what comes back is said in plain words,
// not in GLib's ("Error when getting information for file …").
TEST_F(GtkDesktopTest, AFolderThatCannotBeShownIsExplainedInPlainWords) {
  quorvel::testing::TempDir dir;
  std::optional<std::optional<std::string>> said;
  store::currentDesktop()->openFolder(dir / "Música", [&](std::optional<std::string> error) { said = error; });
  ASSERT_TRUE(waitFor([&] { return said.has_value(); }, 30));
  EXPECT_EQ(*said, "\u201CMúsica\u201D isn't there anymore. It may have been moved or renamed, or be on a drive that "
                   "isn't plugged in.");
}

TEST_F(GtkDesktopTest, SavePanelsStartAtHomeThenWhereTheLastExportWent) {
  GtkWidget* gtkWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(gtkWindow);
  auto window = std::make_shared<AppWindow>(GTK_WINDOW(gtkWindow));
  quorvel::testing::TempDir exports;
  const std::string expectedFirst = [] {
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    return documents && g_file_test(documents, G_FILE_TEST_IS_DIR) ? std::string(documents)
                                                                   : platform::homeDirectory();
  }();
  const store::SavePanelOptions options{.proposedName = "List.m3u8", .buttonTitle = "Export"};

  std::optional<std::string> saved;
  store::currentDesktop()->runSavePanel(options, window, [&](std::optional<std::string> path) { saved = path; });
  GtkFileChooser* chooser = nullptr;
  ASSERT_TRUE(waitFor([&] { return (chooser = shownFileChooser()) != nullptr; }, 10));
  ASSERT_TRUE(waitFor([&] { return !currentFolder(chooser).empty(); }, 10));
  EXPECT_EQ(currentFolder(chooser), expectedFirst);
  ASSERT_TRUE(waitFor([&] { return pathBarSettled(chooser); }, 10));
  gtk_file_chooser_set_current_folder(chooser, exports.path().c_str());
  ASSERT_TRUE(waitFor([&] { return currentFolder(chooser) == exports.path(); }, 10));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(waitFor([&] { return saved.has_value(); }, 10));
  EXPECT_EQ(*saved, exports / "List.m3u8");

  store::currentDesktop()->runSavePanel(options, window, [&](std::optional<std::string>) {});
  ASSERT_TRUE(waitFor([&] { return (chooser = shownFileChooser()) != nullptr; }, 10));
  EXPECT_TRUE(waitFor([&] { return currentFolder(chooser) == exports.path(); }, 10)) << currentFolder(chooser);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  gtk_widget_destroy(gtkWindow);
}

}  // namespace
}  // namespace quorvel::bridge
