/*
 * Checks the menu table against the rules that enable its items and against the words its items
 * send to the page. Both tests walk everything mainMenu returns and compare whole collections, so
 * an item added to the menu with a command, or one disabled unexpectedly, fails them until the
 * expected lists are updated.
 */
#include "app/main_menu.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvel::app {
namespace {

// Collects by title, so two items with the same title would count as one here.
std::set<std::string> disabledTitles(const MenuState& state) {
  std::set<std::string> disabled;
  for (const auto& menu : mainMenu()) {
    for (const auto& item : menu.items) {
      if (!validateMenuItem(item, state)) disabled.insert(item.title);
    }
  }
  return disabled;
}

TEST(MenuTest, ItemsAreEnabledByPageFolderAndTrashMove) {
  const std::set<std::string> folderPageItems = {"Export Decisions…", "Export Kept Songs as Playlist…",
                                                 "Move Cut Songs to Trash…", "Feed", "Piles", "Finish"};
  // Takes the set by value, so the shared lists stay unchanged while each case adds its own
  // titles.
  auto with = [](std::set<std::string> a, std::initializer_list<const char*> more) {
    for (auto title : more) a.insert(title);
    return a;
  };
  // These two need only a loaded page, while the items in folderPageItems need an open folder as
  // well.
  const auto allPageItems = with(folderPageItems, {"Undo", "Keyboard Shortcuts"});
  const char* rescan = "Rescan Folder";
  const char* show = "Show Current Folder in File Manager";
  const char* choose = "Choose Music Folder…";

  struct Case {
    bool pageLoaded, folderOpen, trashing;
    std::set<std::string> disabled;
  };
  // With a page loaded but no folder open, the folder page items, rescan and show are disabled,
  // while Undo and Keyboard Shortcuts stay enabled. A running trash move adds choose, and also
  // blocks rescan when a folder is open.
  const Case cases[] = {
      {false, false, false, with(allPageItems, {rescan, show})},
      {false, false, true, with(allPageItems, {rescan, show, choose})},
      {false, true, false, allPageItems},
      {false, true, true, with(allPageItems, {rescan, choose})},
      {true, false, false, with(folderPageItems, {rescan, show})},
      {true, false, true, with(folderPageItems, {rescan, show, choose})},
      {true, true, false, {}},
      {true, true, true, {rescan, choose}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "loaded " << c.pageLoaded << ", folder " << c.folderOpen << ", trashing "
                                    << c.trashing);
    EXPECT_EQ(disabledTitles({.hasBridge = true, .pageLoaded = c.pageLoaded, .folderOpen = c.folderOpen,
                              .trashing = c.trashing}),
              c.disabled);
  }
  // Before the bridge exists nothing that needs it is enabled, whatever the rest says.
  EXPECT_EQ(disabledTitles({.hasBridge = false, .pageLoaded = true, .folderOpen = true}),
            with(allPageItems, {rescan, show, choose}));
}

TEST(MenuTest, PageItemsSendThePageWords) {
  std::map<std::string, std::string> words;
  for (const auto& menu : mainMenu()) {
    for (const auto& item : menu.items) {
      if (item.command) words[item.title] = *item.command;
      // Holds in both directions: an item that sends to the page must have a word, and an item
      // with any other action must not carry one.
      EXPECT_EQ(item.command.has_value(), item.action == MenuAction::sendToPage) << item.title;
    }
  }
  const std::map<std::string, std::string> expected = {
      {"Export Decisions…", "exportCSV"}, {"Export Kept Songs as Playlist…", "exportPlaylist"},
      {"Move Cut Songs to Trash…", "trashCut"}, {"Undo", "undo"}, {"Feed", "focusFeed"},
      {"Piles", "focusPiles"}, {"Finish", "focusFinish"}, {"Keyboard Shortcuts", "help"}};
  EXPECT_EQ(words, expected);
}

}  // namespace
}  // namespace quorvel::app
