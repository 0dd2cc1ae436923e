/*
 * Sends chooseLaunchFolder through a table of starts, each with its own --folder path and
 * remembered folder, and checks which folder opens, whether it is to be remembered, and what
 * refusal or error comes back instead. The fixture plays the earlier run: it leaves a remembered
 * folder in a store on disk, which the store of the case under test then reads. The order inside
 * the loop matters: clear the support folder, arrange, and only then create that store.
 */
#include "app/launch_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "store/store.h"
#include "support/test_files.h"

namespace quorvel::app {
namespace {

using quorvel::testing::makeDirs;
using quorvel::testing::TempDir;
using quorvel::testing::writeFile;

constexpr const char* kUnreadableName = "This Folder's Name Can't Be Read";
constexpr const char* kNoFolder = "There's No Folder There";

class LaunchFolderTest : public ::testing::Test {
 protected:
  // A store of an earlier run that remembered the folder.
  void remember(const std::string& folder) {
    auto earlier = store::Store::create(support);
    earlier->rememberFolder(folder);
    // Without the flush the folder might not be on disk when the case opens its own store on the
    // same support folder.
    earlier->flush();
  }
  // A folder remembered by an earlier run and renamed since.
  void rememberThenRename(const std::string& folder, const std::string& renamed) {
    // The folder has to exist first, so that it can be remembered under its old name and then
    // moved.
    makeDirs(folder);
    remember(folder);
    std::filesystem::rename(folder, renamed);
  }

  // support is built from dir, so dir has to stay declared before it.
  TempDir dir;
  const std::string support = dir / "support";
};

TEST_F(LaunchFolderTest, OpensWhatCanBeOpenedAndNamesWhatCannot) {
  struct Case {
    const char* what;
    // Runs inside the loop, after support is cleared, so it may also leave a remembered folder
    // behind; nullopt stands for a start without --folder.
    std::function<std::optional<std::string>()> arrange;  // gives the --folder path
    std::optional<std::string> opened;
    // Cases that leave out the fields from here on expect nothing to remember, no refusal and no
    // error.
    bool remember = false;
    std::optional<std::string> refusalTitle;
    std::string shownPath;  // the path the refusal names
    std::optional<std::string> error;
  };
  const std::string music = dir / "Music";
  const std::string other = dir / "Other";
  // The byte 0xFF never occurs in UTF-8; the text shown to the user has U+FFFD in its place.
  const std::string notUtf8 = dir / "Music \xFF";
  const std::string notUtf8Shown = dir / "Music \uFFFD";
  const std::string missing = dir / "Nowhere";
  const std::string file = dir / "song.txt";
  makeDirs(music);
  makeDirs(other);
  makeDirs(notUtf8);
  writeFile(file, "not a folder");

  const Case cases[] = {
      {"--folder, nothing remembered", [&] { return music; }, music, true},
      {"--folder while another folder is remembered",
       [&] {
         remember(other);
         return music;
       },
       music, false},
      {"--folder that does not exist", [&] { return missing; }, std::nullopt, false, kNoFolder, missing,
       "The --folder path isn't a folder: " + missing},
      {"--folder naming a file", [&] { return file; }, std::nullopt, false, kNoFolder, file,
       "The --folder path isn't a folder: " + file},
      {"--folder whose path is not UTF-8", [&] { return notUtf8; }, std::nullopt, false, kUnreadableName,
       notUtf8Shown, "The --folder path isn't UTF-8 text: " + notUtf8Shown},
      {"nothing given or remembered", [] { return std::nullopt; }, std::nullopt},
      {"the remembered folder",
       [&] {
         remember(music);
         return std::nullopt;
       },
       music, true},
      {"the remembered folder, deleted",
       [&] {
         makeDirs(dir / "Deleted");
         remember(dir / "Deleted");
         std::filesystem::remove(dir / "Deleted");
         return std::nullopt;
       },
       std::nullopt},
      {"the remembered folder, renamed",
       [&] {
         rememberThenRename(dir / "Old", dir / "New");
         return std::nullopt;
       },
       dir / "New", true},
      {"the remembered folder, renamed to a path that is not UTF-8",
       [&] {
         rememberThenRename(dir / "Before", dir / "After \xFF");
         return std::nullopt;
       },
       std::nullopt, false, kUnreadableName, dir / "After \uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share this folder: without the clearing, "Other" from the second case would still
    // be remembered in the case where nothing is.
    std::filesystem::remove_all(support);
    const auto given = c.arrange();
    auto store = store::Store::create(support);
    const LaunchFolder launch = chooseLaunchFolder(given, *store);
    EXPECT_EQ(launch.folder, c.opened);
    EXPECT_EQ(launch.remember, c.remember);
    EXPECT_EQ(launch.error, c.error);
    EXPECT_EQ(launch.refusal.has_value(), c.refusalTitle.has_value());
    // The line above has already failed if just one of the two is present; this keeps the checks
    // below from reading an empty optional.
    if (!launch.refusal || !c.refusalTitle) continue;
    EXPECT_EQ(launch.refusal->title, *c.refusalTitle);
    EXPECT_NE(launch.refusal->message.find("\u201C" + c.shownPath + "\u201D"), std::string::npos)
        << launch.refusal->message;
  }
}

}  // namespace
}  // namespace quorvel::app
