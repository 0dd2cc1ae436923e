/*
 * Holds the menu bar as a table of data and decides which of its items can be used. mainMenu()
 * gives the titles, actions and accelerators, where an item either names an action of the
 * application or carries a command word for the page. validateMenuItem() works from the item and a
 * MenuState alone, so it can be asked again whenever that state changes.
 */
#include "app/main_menu.h"

namespace quorvel::app {

namespace {

MenuItem item(std::string title, MenuAction action, std::vector<std::string> accelerators = {}) {
  return MenuItem{std::move(title), action, std::move(accelerators), std::nullopt};
}

// The action is the same for all page items; the command word tells them apart, here and in
// validateMenuItem().
MenuItem pageItem(std::string title, std::string command, std::vector<std::string> accelerators = {}) {
  return MenuItem{std::move(title), MenuAction::sendToPage, std::move(accelerators), std::move(command)};
}

const MenuItem kSeparator{};

}  // namespace

// Built on the first call and shared from then on, so references into it stay valid until the
// program exits.
const std::vector<Menu>& mainMenu() {
  static const std::vector<Menu> menus = {
      {"Quorvel",
       {
           item("About Quorvel", MenuAction::showAbout),
           kSeparator,
           item("Hide Quorvel", MenuAction::hide, {"<Control>h"}),
           kSeparator,
           item("Quit Quorvel", MenuAction::terminate, {"<Control>q"}),
       }},
      {"File",
       {
           item("Choose Music Folder…", MenuAction::chooseMusicFolder, {"<Control>o"}),
           item("Rescan Folder", MenuAction::rescanFolder, {"<Control>r"}),
           item("Show Current Folder in File Manager", MenuAction::showCurrentFolder),
           kSeparator,
           item("Close Window", MenuAction::performClose, {"<Control>w"}),
           kSeparator,
           pageItem("Export Decisions…", "exportCSV", {"<Control>e"}),
           pageItem("Export Kept Songs as Playlist…", "exportPlaylist"),
           pageItem("Move Cut Songs to Trash…", "trashCut", {"<Control>BackSpace"}),
       }},
      {"Edit",
       {
           pageItem("Undo", "undo", {"<Control>z"}),
           kSeparator,
           item("Cut", MenuAction::cut, {"<Control>x"}),
           item("Copy", MenuAction::copy, {"<Control>c"}),
           item("Paste", MenuAction::paste, {"<Control>v"}),
           item("Select All", MenuAction::selectAll, {"<Control>a"}),
       }},
      {"View",
       {
           pageItem("Feed", "focusFeed", {"<Control>1"}),
           pageItem("Piles", "focusPiles", {"<Control>2"}),
           pageItem("Finish", "focusFinish", {"<Control>3"}),
       }},
      {"Window",
       {
           item("Minimize", MenuAction::performMiniaturize, {"<Control>m"}),
           item("Zoom", MenuAction::performZoom),
       }},
      {"Help",
       {
           pageItem("Keyboard Shortcuts", "help", {"<Control>question", "F1"}),
       }},
  };
  return menus;
}

// These words must match the commands in mainMenu() letter for letter; a page command not listed
// here, such as "undo" or "help", stays usable without a folder.
const std::set<std::string>& pageActionsNeedingFolder() {
  static const std::set<std::string> words = {"exportCSV",  "exportPlaylist", "trashCut",
                                              "focusFeed", "focusPiles",     "focusFinish"};
  return words;
}

bool validateMenuItem(const MenuItem& item, const MenuState& state) {
  // A folder counts as open only while there is a bridge as well.
  const bool noFolder = !state.hasBridge || !state.folderOpen;
  const bool idle = !state.trashing;
  switch (item.action) {
    case MenuAction::none:
      return true;
    case MenuAction::chooseMusicFolder:
      // Needs no open folder, since this is how the first one gets chosen, but waits until a move
      // to the trash is over.
      return state.hasBridge && idle;
    case MenuAction::rescanFolder:
      return idle && !noFolder;
    case MenuAction::showCurrentFolder:
      return !noFolder;
    case MenuAction::sendToPage:
      if (!item.command || !state.hasBridge || !state.pageLoaded) return false;
      // With no folder open, "help" is not in the set and stays enabled, while "trashCut" is in it
      // and is disabled.
      return !noFolder || !pageActionsNeedingFolder().count(*item.command);
    // The remaining actions, such as quitting, hiding and the clipboard ones, do not depend on the
    // state.
    default:
      return true;
  }
}

}  // namespace quorvel::app
