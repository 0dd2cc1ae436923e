#include "app/app_dialogs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/single_copy.h"
#include "bridge_testing.h"

namespace quorvel::app {
namespace {

// The icon image the About panel shows, found among its widgets.
const char* aboutLogoIconName() {
  std::unique_ptr<GList, decltype(&g_list_free)> windows(gtk_window_list_toplevels(), g_list_free);
  for (GList* item = windows.get(); item; item = item->next) {
    if (GTK_IS_ABOUT_DIALOG(item->data)) return gtk_about_dialog_get_logo_icon_name(GTK_ABOUT_DIALOG(item->data));
  }
  return nullptr;
}

// build/quorvel has no installed icon: the icon beside it in build/icons is the one the theme finds,
// so the About panel shows it.
TEST(AboutPanelTest, ShowsTheIconBesideAProgramRunFromItsBuildFolder) {
  QUORVEL_NEED_DISPLAY();
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  const std::string name(SingleCopy::applicationID);
  auto logo = [&] {
    return std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)>(
        gtk_icon_theme_load_icon(theme, name.c_str(), 128, GtkIconLookupFlags(0), nullptr), g_object_unref);
  };
  if (logo()) GTEST_SKIP() << "the icon is installed here";

  findIconBesideProgram(QUORVEL_BUILD_DIR);
  EXPECT_NE(logo(), nullptr) << "the icon beside the program is not found";

  showAboutPanel(nullptr);
  EXPECT_EQ(std::string(aboutLogoIconName() ? aboutLogoIconName() : ""), name);
}

// Each reason is said once, with everything it holds back; each remedy once; and an alert shown
// again after a Try Again says that it tried.
TEST(UnsavedChangesAlertTest, SaysEachReasonOnceAndThatItTriedAgain) {
  const std::vector<UnsavedChange> changes = {
      {std::nullopt, "another copy has it open", "Quit the other copy"},
      {"Música", "another copy has it open", "Quit the other copy"},
      {"Rock", "the disk is full", "Free some space"},
      {"Jazz", "another copy has it open", "Quit the other copy"},
  };
  const std::string said =
      "Quorvel's settings, your latest answers in \u201CMúsica\u201D and your latest answers in \u201CJazz\u201D "
      "aren't saved: another copy has it open.\n"
      "Your latest answers in \u201CRock\u201D aren't saved: the disk is full.\n\n"
      "Quit the other copy, then choose Try Again.\n"
      "Free some space, then choose Try Again.\n"
      "If you quit now, these changes are lost.";
  EXPECT_EQ(unsavedChangesText(changes, false), said);
  EXPECT_EQ(unsavedChangesText(changes, true),
            "Quorvel tried again just now, and they still couldn't be saved.\n\n" + said);
  EXPECT_NE(unsavedChangesTitle(true), unsavedChangesTitle(false));
}

}  // namespace
}  // namespace quorvel::app
