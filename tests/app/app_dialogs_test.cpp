#include "app/app_dialogs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/single_copy.h"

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
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs a display";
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

}  // namespace
}  // namespace quorvel::app
