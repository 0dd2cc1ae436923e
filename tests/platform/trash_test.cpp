/*
 * Checks moveToTrash against real Trash folders: the item goes to files/, and a .trashinfo of the
 * same name in info/ records its old path and the time. moveEntry does the move, and entriesFor
 * then searches by recorded path, since the name in the Trash can differ from the item's own. The
 * home Trash outlives each test, so items come from temporary folders whose paths tell them apart.
 * The drive test runs a helper program instead, because mounts in a private namespace are not
 * visible to this process.
 */
#include "platform/trash.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "platform/handles.h"
#include "platform/paths.h"
#include "support/test_files.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::exists;
using quorvel::testing::makeDirs;
using quorvel::testing::readFile;
using quorvel::testing::runCommand;
using quorvel::testing::shellQuote;
using quorvel::testing::TempDir;
using quorvel::testing::writeFile;

// GLib takes this from XDG_DATA_HOME, or .local/share in the home folder, and keeps the first
// answer for the life of the process.
std::string homeTrash() { return joinPath(g_get_user_data_dir(), "Trash"); }

// O_PATH gets a descriptor for the folder without needing read permission on it. An empty result
// means the item was moved; otherwise it holds the reason.
std::optional<std::string> moveEntry(const std::string& path) {
  UniqueFd folder(open(parentPath(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(folder) << path;
  return moveToTrash(folder.get(), lastComponent(path), path);
}

// The leading newline in the search makes a key count only at the start of a line. The value
// begins key.size() + 2 after the match, past the newline and the equals sign, which is 6 for
// Path. A missing key gives an empty text.
std::string infoValue(const std::string& info, const std::string& key) {
  auto at = info.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  at += key.size() + 2;
  return info.substr(at, info.find('\n', at) - at);
}

// GLib returns null for a malformed escape; that becomes an empty text, which equals no path
// looked for here.
std::string unescape(const std::string& text) {
  std::unique_ptr<char, GFreeDeleter> plain(g_uri_unescape_string(text.c_str(), nullptr));
  return plain ? plain.get() : "";
}

// The names of the entries of the Trash at trash whose recorded path is path.
std::vector<std::string> entriesFor(const std::string& trash, const std::string& path) {
  std::vector<std::string> names;
  // With ec a missing info folder gives an empty range, so a Trash not made yet has no entries and
  // nothing is thrown.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(joinPath(trash, "info"), ec)) {
    std::string name = entry.path().filename().string();
    if (unescape(infoValue(readFile(entry.path().string()), "Path")) == path) {
      names.push_back(name.substr(0, name.size() - std::string(".trashinfo").size()));
    }
  }
  return names;
}

TEST(TrashTest, AnEntryRecordsWhereTheItemWasAndWhenSoAFileManagerCanPutItBack) {
  TempDir dir;
  const std::string folder = dir / "Müsic/A b";
  // The percent sign has to be recorded as %25: left as it is, "%.m" is no valid escape and the
  // path could not be read back.
  const std::string file = folder + "/Ünï cøde #1 100%.mp3";
  const std::string link = folder + "/link?.mp3";
  writeFile(file, "the song");
  ASSERT_EQ(symlink("Ünï cøde #1 100%.mp3", link.c_str()), 0);

  // The link goes first, while its target is still there, so a move that followed links would take
  // the song and leave the link for lstat to find.
  for (const auto& path : {link, file}) {
    SCOPED_TRACE(path);
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(moveEntry(path), std::nullopt);
    const std::time_t after = std::time(nullptr);
    struct stat st {};
    EXPECT_NE(lstat(path.c_str(), &st), 0);

    auto names = entriesFor(homeTrash(), path);
    ASSERT_EQ(names.size(), 1u);
    const std::string info = readFile(homeTrash() + "/info/" + names[0] + ".trashinfo");
    const std::string recorded = infoValue(info, "Path");
    const std::string date = infoValue(info, "DeletionDate");
    // Rebuilding the whole text from the two values shows that the file holds nothing else and
    // keeps this order.
    EXPECT_EQ(info, "[Trash Info]\nPath=" + recorded + "\nDeletionDate=" + date + "\n");
    EXPECT_EQ(recorded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/%"),
              std::string::npos)
        << recorded;
    std::tm local{};
    ASSERT_NE(strptime(date.c_str(), "%Y-%m-%dT%H:%M:%S", &local), nullptr) << date;
    // The date is local time without a zone; -1 lets mktime find out whether summer time applies,
    // where 0 would put a summer date an hour off.
    local.tm_isdst = -1;
    // strptime accepts text left over after its format, so the length, 10 + 1 + 8, rules out a
    // zone or fraction at the end.
    EXPECT_EQ(date.size(), 19u);
    EXPECT_GE(std::mktime(&local), before - 1);
    EXPECT_LE(std::mktime(&local), after + 1);

    // Putting it back as a file manager does: the item named by the .trashinfo, to its Path.
    ASSERT_EQ(rename((homeTrash() + "/files/" + names[0]).c_str(), unescape(recorded).c_str()), 0);
    ASSERT_EQ(unlink((homeTrash() + "/info/" + names[0] + ".trashinfo").c_str()), 0);
  }
  // Reading through the relative link works only with both the link and the song back under their
  // old names.
  EXPECT_EQ(readFile(link), "the song");
  EXPECT_EQ(fs::read_symlink(link), "Ünï cøde #1 100%.mp3");
}

// A name is taken by an entry (its .trashinfo) or by an item left in files/ without one.
TEST(TrashTest, ANameTakenInTheTrashGetsTheNextFreeOneThatFits) {
  TempDir dir;
  // The expected numbers hold only if nothing else in the home Trash has these names, so each
  // carries six characters of the temporary folder's name.
  const std::string tag = lastComponent(dir.path()).substr(lastComponent(dir.path()).size() - 6);
  std::string accents;
  // The long name has 6 + 117 * 2 + 4 = 244 bytes, 254 with .trashinfo. Adding ".2" makes 256, one
  // too many, but cutting one byte would split an é, so two go and it is 254 again.
  for (int i = 0; i < 117; ++i) accents += "é";
  struct Case {
    std::string name;
    std::vector<std::string> entries;     // .trashinfo and item
    std::vector<std::string> itemsOnly;  // in files/ alone
    std::string expected;
  };
  // In the first case the entry holds the plain name and the lone item holds .2, so the move has
  // to pass both and take .3. The number goes before the extension.
  const std::vector<Case> cases = {
      {"song-" + tag + ".mp3", {"song-" + tag + ".mp3"}, {"song-" + tag + ".2.mp3"}, "song-" + tag + ".3.mp3"},
      {"noext-" + tag, {"noext-" + tag}, {}, "noext-" + tag + ".2"},
      // 244 bytes: with ".2" its .trashinfo name would pass 255, so one whole character goes.
      {tag + accents + ".mp3", {tag + accents + ".mp3"}, {}, tag + accents.substr(0, accents.size() - 2) + ".2.mp3"},
  };
  const std::string trash = homeTrash();
  makeDirs(trash + "/files");
  makeDirs(trash + "/info");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : c.entries) {
      // The planted Path is /elsewhere, so entriesFor does not count this entry as the moved file.
      writeFile(trash + "/info/" + name + ".trashinfo", "[Trash Info]\nPath=/elsewhere\nDeletionDate=2020-01-01T00:00:00\n");
      writeFile(trash + "/files/" + name, "older");
    }
    for (const auto& name : c.itemsOnly) writeFile(trash + "/files/" + name, "left without its info");
    const std::string path = dir / c.name;
    writeFile(path, "ours");

    ASSERT_EQ(moveEntry(path), std::nullopt);
    EXPECT_EQ(entriesFor(trash, path), std::vector<std::string>{c.expected});
    EXPECT_EQ(readFile(trash + "/files/" + c.expected), "ours");
    for (const auto& name : c.entries) EXPECT_EQ(readFile(trash + "/files/" + name), "older");
    for (const auto& name : c.itemsOnly) {
      EXPECT_EQ(readFile(trash + "/files/" + name), "left without its info");
      // The lone item must not gain a record: a .trashinfo made while trying its name has to be
      // gone again.
      EXPECT_FALSE(exists(trash + "/info/" + name + ".trashinfo"));
    }
  }
}

TEST(TrashTest, AFailedMoveSaysWhyAndLeavesNoEntry) {
  TempDir dir;
  // The folder exists and the file does not, so moveEntry can open the parent and the failure
  // comes from the move itself.
  makeDirs(dir / "Music");
  const std::string path = dir / "Music/gone.mp3";
  auto error = moveEntry(path);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, std::string("Couldn't move “gone.mp3” to the Trash: ") + g_strerror(ENOENT));
  EXPECT_TRUE(entriesFor(homeTrash(), path).empty());
}

// A drive of its own: a tmpfs mounted in a private mount namespace, where the process is root
// (uid 0) whether or not it was outside.
TEST(TrashTest, AnItemOnAnotherDriveGoesToTheTrashAtTheTopOfThatDrive) {
  // Root can mount in a new mount namespace directly; another user first needs a user namespace
  // that maps it to uid 0. Private propagation keeps the mounts from reaching the rest of the
  // system.
  const std::string unshare = geteuid() == 0 ? "unshare --mount --propagation private "
                                             : "unshare --user --map-root-user --mount --propagation private ";
  if (runCommand(unshare + "sh -c 'mount -t tmpfs quorvel /mnt'") != 0) {
    GTEST_SKIP() << "no private mount namespace here (needs root or user namespaces)";
  }
  struct Case {
    const char* name;
    const char* arrange;  // run at the top of the drive
    std::string trash;    // relative to the top of the drive
  };
  // The uid inside the namespace is 0, hence .Trash-0 and .Trash/0. A shared .Trash is used only
  // if it is a real folder with the sticky bit.
  const Case cases[] = {
      {"no shared Trash", "true", ".Trash-0"},
      {"a shared, sticky .Trash", "mkdir .Trash && chmod 1777 .Trash", ".Trash/0"},
      {"a .Trash that is not sticky", "mkdir .Trash && chmod 0777 .Trash", ".Trash-0"},
      {"a .Trash that is a link", "mkdir real && chmod 1777 real && ln -s real .Trash", ".Trash-0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string top = dir / "drive";
    makeDirs(top);
    // set -e stops at the first failing command, but the helper exits with 0 even when it prints a
    // reason, so the output has to be compared too.
    const std::string script = "set -e; mount -t tmpfs -o size=4m quorvel " + shellQuote(top) + "; cd " +
                               shellQuote(top) + "; mkdir Music; printf song > 'Music/a b.mp3'; " + c.arrange +
                               "; " + shellQuote(QUORVEL_TRASH_HELPER) + " " + shellQuote(top + "/Music/a b.mp3") +
                               "; stat -c '%a' " + c.trash + "; cat " + c.trash + "/files/'a b.mp3'; echo; cat " +
                               c.trash + "/info/'a b.mp3.trashinfo'; ls -A Music";
    std::string output;
    ASSERT_EQ(runCommand(unshare + "sh -c " + shellQuote(script), &output), 0) << output;
    // 700 is the mode of the user's Trash folder. Path is relative to the top of the drive, so it
    // stays right wherever the drive is mounted.
    const std::string expectedStart = "moved\n700\nsong\n[Trash Info]\nPath=Music/a%20b.mp3\nDeletionDate=";
    EXPECT_EQ(output.substr(0, expectedStart.size()), expectedStart) << output;
    EXPECT_EQ(output.substr(output.size() - 1), "\n") << output;  // and nothing left in Music
    // One line each for moved, 700, song, the header, Path and DeletionDate; a file left in Music
    // would add a seventh.
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 6) << output;
  }
}

}  // namespace
}  // namespace quorvel::platform
