// The main menu as data, and the rule that enables its items. The GTK menu bar is built from this
// table (menu_bar.cpp); the rule is asked before every activation.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::app {

enum class MenuAction {
  none,  // a separator
  showAbout,
  hide,
  terminate,
  chooseMusicFolder,
  rescanFolder,
  showCurrentFolder,
  performClose,
  sendToPage,
  cut,
  copy,
  paste,
  selectAll,
  performMiniaturize,
  performZoom,
};

struct MenuItem {
  std::string title;
  MenuAction action = MenuAction::none;
  std::vector<std::string> accelerators;  // GTK accelerator syntax; the first is the one shown
  std::optional<std::string> command;     // the word a page item sends in the "menu" event

  bool isSeparator() const { return action == MenuAction::none; }
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

// The menu bar, left to right.
const std::vector<Menu>& mainMenu();

// The page commands that make no sense without an open folder.
const std::set<std::string>& pageActionsNeedingFolder();

// What validation looks at. Components that do not exist yet count as no folder open and no trash
// move running.
struct MenuState {
  bool hasBridge = false;
  bool pageLoaded = false;
  bool folderOpen = false;
  bool trashing = false;
};

bool validateMenuItem(const MenuItem& item, const MenuState& state);

}  // namespace quorvel::app
