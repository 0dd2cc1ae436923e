// The GTK dialogs behind the page's alert, confirm and prompt, answered the way a person would.
#include "bridge/gtk_desktop.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "bridge/bridge_desktop.h"
#include "bridge_testing.h"

namespace quorvel::bridge {
namespace {

using namespace quorvel::bridge::testing;

// The message dialog on screen now, or null.
GtkDialog* shownDialog() {
  GtkDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next)
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
      found = GTK_DIALOG(item->data);
  g_list_free(windows);
  return found;
}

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
    if (!displayAvailable()) GTEST_SKIP() << "needs a display";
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

}  // namespace
}  // namespace quorvel::bridge
