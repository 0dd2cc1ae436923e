/*
 * Runs the move to the Trash on real files and compares the reported result with what is left on
 * disk and what the Trash holds. A test fills a MusicFolder, creates a store in a separate support
 * folder, loads the decisions, answers "N" for the songs to cut and calls trashCut; unless the
 * move ends at once, the main loop must then run until the callback brings the TrashResult. The
 * order matters, because applyAnswers with a lookup takes the stamps that the move compares with
 * the files later. Snapshots taken before and after show whether anything else was touched.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "library/library.h"
#include "platform/paths.h"
#include "store/store.h"
#include "store/store_fixtures.h"
#include "support/test_files.h"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvel::testing::exists;
using quorvel::testing::makeDirs;
using quorvel::testing::readFile;
using quorvel::testing::TempDir;
using quorvel::testing::writeFile;
using namespace quorvel::store::testing;

// Failures are compared as strings, so both texts must match the store's to the letter. This one
// goes with a file that no longer fits its stamp or record, the other with a place or kind of file
// the move refuses.
constexpr const char* kChanged = "This Song Changed Since You Heard It.";
constexpr const char* kUnsafe = "Quorvel only moves music files inside your music folder.";

using Failures = std::vector<std::pair<std::string, std::string>>;

// Everything below a folder, links not followed: file contents, link targets and folders.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> items;
  std::error_code ec;
  // increment(ec) is used instead of ++ so that an error ends the walk rather than throwing. A
  // root that does not exist gives an empty map.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string path = it->path().string();
    // Links have to be tested first: is_directory() follows them, so a link to a folder would
    // otherwise be noted as a folder.
    if (it->is_symlink()) items[path] = "link to " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) items[path] = "folder";
    else items[path] = readFile(path);
  }
  return items;
}

// The path the trash move hands to the Trash: the real parent folder plus the item's own name.
std::string movedPath(const std::string& path) {
  // Resolving the whole path would turn a link into its target, and the link itself is what moves.
  // The parent must still exist, since the result of realPath is dereferenced unchecked.
  return platform::joinPath(*platform::realPath(platform::parentPath(path)), platform::lastComponent(path));
}

// Shifts a file's modification time by a number of nanoseconds.
void shiftModificationTime(const std::string& path, long nanoseconds) {
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Carries full seconds over: 999,800,000 ns shifted by 500,000 makes 1,000,300,000, which
  // becomes one second more and 300,000 ns. The total must not fall below zero, as utimensat
  // refuses negative nanoseconds.
  long total = times[1].tv_nsec + nanoseconds;
  times[1].tv_sec += total / 1'000'000'000;
  times[1].tv_nsec = total % 1'000'000'000;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A file with the same size and time at the same path, but a new inode.
void replaceKeepingSizeAndTime(const std::string& path, const std::string& contents) {
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The new file is made beside the old one, so both exist until the rename and cannot have the
  // same inode. The size is only kept if the caller passes contents of the same length.
  writeFile(path + ".new", contents);
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// What one case works on. dir is declared before music because the music folder lies inside it:
// members are built in this order and destroyed in reverse.
struct Scene {
  TempDir dir;
  // Kept apart from dir so that the store's own files do not show up in snapshots of dir.
  TempDir supportDir;
  MusicFolder music{dir / "Music"};
  std::vector<std::string> cut;         // answered "N" now, with stamps
  std::vector<std::string> cutEarlier;  // answered "N" in an earlier run: no stamps
};

// One arrangement and the result expected from it. The lists hold relative paths and are compared
// in order, so they must be written in the order the store reports.
struct TrashCase {
  const char* name;
  // Runs before the store exists. It makes the files and fills cut and cutEarlier.
  std::function<void(Scene&)> arrange;
  // Runs once the stamps are taken and before the move starts; null when nothing changes in
  // between.
  std::function<void(Scene&)> afterCut;
  std::vector<std::string> moved;
  std::vector<std::string> gone;
  Failures failed;
  // True when the music folder itself cannot be reached, in which case the songs appear in no
  // list.
  bool unavailable = false;
};

// A file of every kind the scan takes as a song, all cut: the Trash takes each of them.
TrashCase everyKindTheScanTakes() {
  std::vector<std::string> names;
  for (const auto& extension : library::Library::extensions()) names.push_back("Song." + extension);
  // The list also serves as the expected order of the moved songs, so it has to be sorted.
  std::sort(names.begin(), names.end());
  return {"every kind of file the scan takes as a song",
          [names](Scene& s) {
            // Each file contains its own name, so a mix-up between two of them would show in the
            // Trash.
            for (const auto& name : names) s.music.add(name, name);
            s.cut = names;
          },
          nullptr, names};
}

std::vector<TrashCase> trashCases() {
  return {
      everyKindTheScanTakes(),
      {"plain files, in the file manager's order",
       [](Scene& s) {
         s.music.add("Track 10.mp3", "ten");
         s.music.add("Track 2.mp3", "two");
         s.music.add("Live/SONG.MP3", "upper case");
         s.music.add("Kept.mp3", "kept");
         // The cut order plays no part, since the answers go into a map by id. Numbers in names
         // count by value: 2 comes before 10, although plain text order would put "Track 10"
         // first.
         s.cut = {"Track 10.mp3", "Track 2.mp3", "Live/SONG.MP3"};
       },
       nullptr,
       {"Live/SONG.MP3", "Track 2.mp3", "Track 10.mp3"}},
      {"a link inside goes, its target stays",
       [](Scene& s) {
         auto song = s.music.add("real.mp3", "the real file");
         fs::create_symlink("real.mp3", s.music.path("link.mp3"));
         // Only id and rel change. Size, time and inode stay those of real.mp3, which is also what
         // stat reports through the link, so the link matches its record.
         song.id = songId("link.mp3");
         song.rel = "link.mp3";
         s.music.record(song);
         s.cut = {"link.mp3"};
       },
       nullptr,
       {"link.mp3"}},
      {"a sub-folder link to outside is refused",
       [](Scene& s) {
         writeFile(s.dir / "Outside/x.mp3", "outside");
         fs::create_symlink(s.dir / "Outside", s.music.path("sub"));
         // add() writes through the link, so the record fits the outside file exactly and only its
         // place can be the reason for the refusal.
         s.music.add("sub/x.mp3", "outside");
         s.cut = {"sub/x.mp3"};
       },
       nullptr,
       {},
       {},
       {{"sub/x.mp3", kUnsafe}}},
      {"a folder beside the music folder with a longer name is outside",
       [](Scene& s) {
         // As plain text the path of "Music2" begins with that of "Music", so comparing beginnings
         // without the separator would wrongly take this file as inside.
         writeFile(s.dir / "Music2/x.mp3", "next door");
         fs::create_symlink(s.dir / "Music2", s.music.path("sub"));
         s.music.add("sub/x.mp3", "next door");
         s.cut = {"sub/x.mp3"};
       },
       nullptr,
       {},
       {},
       {{"sub/x.mp3", kUnsafe}}},
      {"a link to a file outside is refused",
       [](Scene& s) {
         writeFile(s.dir / "Outside/y.mp3", "outside");
         fs::create_symlink(s.dir / "Outside/y.mp3", s.music.path("out.mp3"));
         // Recorded by hand, because add() would write through the link. The size 7 is the length
         // of "outside".
         s.music.record(library::Song{.id = songId("out.mp3"), .rel = "out.mp3", .size = 7});
         s.cut = {"out.mp3"};
       },
       nullptr,
       {},
       {},
       {{"out.mp3", kUnsafe}}},
      {"only music files",
       [](Scene& s) {
         s.music.add("notes.txt", "text");
         s.music.add("noext", "none");
         // A folder with a music extension must be refused as well: the name alone does not make a
         // music file.
         makeDirs(s.music.path("folder.mp3"));
         s.music.record(library::Song{.id = songId("folder.mp3"), .rel = "folder.mp3"});
         s.cut = {"notes.txt", "noext", "folder.mp3"};
       },
       nullptr,
       {},
       {},
       {{"folder.mp3", kUnsafe}, {"noext", kUnsafe}, {"notes.txt", kUnsafe}}},
      {"a file replaced after cutting",
       [](Scene& s) {
         // "first take" and "other take" are both 10 bytes long and the time is put back, so only
         // the inode gives the replacement away.
         s.music.add("a.mp3", "first take");
         s.cut = {"a.mp3"};
       },
       [](Scene& s) { replaceKeepingSizeAndTime(s.music.path("a.mp3"), "other take"); },
       {},
       {},
       {{"a.mp3", kChanged}}},
      {"a modification time within a millisecond still matches",
       [](Scene& s) {
         s.music.add("close.mp3", "close");
         s.music.add("far.mp3", "far");
         s.cut = {"close.mp3", "far.mp3"};
       },
       [](Scene& s) {
         // 500,000 ns is half a millisecond and still matches; the 2,000,000 ns below are two
         // milliseconds and do not.
         shiftModificationTime(s.music.path("close.mp3"), 500'000);
         shiftModificationTime(s.music.path("far.mp3"), 2'000'000);
       },
       {"close.mp3"},
       {},
       {{"far.mp3", kChanged}}},
      {"a file that grew",
       [](Scene& s) {
         // Grows from the 5 bytes of "short" to the 10 of "longer now".
         s.music.add("a.mp3", "short");
         s.cut = {"a.mp3"};
       },
       [](Scene& s) { writeFile(s.music.path("a.mp3"), "longer now"); },
       {},
       {},
       {{"a.mp3", kChanged}}},
      {"cut in an earlier run: the song record stands in",
       [](Scene& s) {
         s.music.add("same.mp3", "same");
         s.music.add("other size.mp3", "size");
         // Without a stamp the file is compared with its record, so changing one field of the
         // record stands for a file that changed since the scan.
         s.music.song("other size.mp3").size += 1;
         s.music.add("other inode.mp3", "inode");
         s.music.song("other inode.mp3").ino = *s.music.song("other inode.mp3").ino + 1;
         s.music.add("no inode.mp3", "no inode");
         // A record without a device gets no inode check; size and time are enough, and the song
         // moves.
         s.music.song("no inode.mp3").dev.reset();
         s.cutEarlier = {"same.mp3", "other size.mp3", "other inode.mp3", "no inode.mp3"};
       },
       nullptr,
       {"no inode.mp3", "same.mp3"},
       {},
       {{"other inode.mp3", kChanged}, {"other size.mp3", kChanged}}},
      {"a deleted file is gone, a deleted sub-folder is in no list",
       [](Scene& s) {
         s.music.add("deleted.mp3", "x");
         s.music.add("Album/deleted with folder.mp3", "y");
         s.music.add("Album/also.mp3", "z");
         s.cut = {"deleted.mp3", "Album/deleted with folder.mp3", "Album/also.mp3"};
       },
       [](Scene& s) {
         fs::remove(s.music.path("deleted.mp3"));
         // Here the parent folder goes too, so its songs are neither gone nor failed. deleted.mp3
         // is reported as gone because its folder is still there.
         fs::remove_all(s.music.path("Album"));
       },
       {},
       {"deleted.mp3"}},
      {"the music folder gone",
       [](Scene& s) {
         s.music.add("a.mp3", "x");
         s.music.add("b.mp3", "y");
         s.cut = {"a.mp3", "b.mp3"};
       },
       [](Scene& s) { fs::rename(s.music.root(), s.dir / "Elsewhere"); },
       {},
       {},
       {},
       true},
      {"songs the library does not know are left out",
       [](Scene& s) {
         s.music.add("known.mp3", "x");
         s.cut = {"known.mp3"};
         // Never added to the music folder, so the lookup has no record for this answer. It must
         // not turn up as failed or gone either.
         s.cutEarlier = {"unknown.mp3"};
       },
       nullptr,
       {"known.mp3"}},
  };
}

TEST(TrashMoveTest, ChecksEveryCutSongAndMovesOnlyTheSafeUnchangedOnes) {
  for (const auto& c : trashCases()) {
    SCOPED_TRACE(c.name);
    Scene s;
    c.arrange(s);
    const std::string support = s.supportDir / "support";
    std::map<std::string, std::string> earlier;
    for (const auto& rel : s.cutEarlier) earlier[songId(rel)] = "N";
    // Earlier answers are put straight into the decisions file before the store is created, which
    // is why they carry no stamps.
    writeFile(decisionsPath(support, s.music.root()), json{{"answers", earlier}}.dump());

    auto store = Store::create(support);
    auto lookup = s.music.lookup();
    store->loadDecisions(s.music.root());
    std::map<std::string, std::optional<std::string>> now;
    for (const auto& rel : s.cut) now[songId(rel)] = "N";
    store->applyAnswers(now, &lookup);
    if (c.afterCut) c.afterCut(s);

    // Taken after afterCut, so that changes made on purpose are not held against the move.
    auto before = snapshot(s.dir.path());
    std::int64_t expectedBytes = 0;
    std::map<std::string, std::string> movedFrom;  // rel → path the Trash should list
    for (const auto& rel : c.moved) {
      // stat follows links, so link.mp3 is expected to count the 13 bytes of its target. This and
      // the real path must be found now, while the files are still in place.
      struct stat st {};
      ASSERT_EQ(stat(s.music.path(rel).c_str(), &st), 0);
      expectedBytes += st.st_size;
      movedFrom[rel] = movedPath(s.music.path(rel));
    }

    std::optional<TrashResult> result;
    store->trashCut(lookup, s.music.root(), [&](TrashResult r) { result = std::move(r); });
    // Holds for the cases with nothing to move as well: with a folder given and the lock held, the
    // result comes only once the main loop runs.
    EXPECT_TRUE(store->isTrashing());
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
    EXPECT_FALSE(store->isTrashing());

    auto rels = [&](const std::vector<std::string>& ids) {
      std::vector<std::string> out;
      // The dereference relies on the store reporting only ids that the lookup knows. A record
      // stays in the map after its file has moved.
      for (const auto& id : ids) out.push_back(lookup.song(id)->rel);
      return out;
    };
    EXPECT_EQ(rels(result->moved), c.moved);
    EXPECT_EQ(result->movedSongs.size(), c.moved.size());
    for (std::size_t i = 0; i < result->movedSongs.size(); ++i) EXPECT_EQ(result->movedSongs[i].id, result->moved[i]);
    EXPECT_EQ(rels(result->gone), c.gone);
    Failures failed;
    for (const auto& f : result->failed) {
      failed.emplace_back(f.rel, f.error);
      // The flag and the text must agree: a refused file must not carry the flag.
      EXPECT_EQ(f.changed, f.error == kChanged) << f.rel << ": only a changed file can be cut again";
    }
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(result->unavailable, c.unavailable);
    EXPECT_EQ(result->bytes, expectedBytes);

    // Everything else is still there, byte for byte; what moved is in the Trash, as it was.
    auto after = snapshot(s.dir.path());
    for (const auto& [rel, path] : movedFrom) {
      std::string original = s.music.path(rel);
      EXPECT_EQ(after.count(original), 0u) << original;
      auto trashed = trashedCopyOf(path);
      ASSERT_TRUE(trashed) << path;
      // An item that was a link must arrive as a link, not as a copy of its target.
      EXPECT_EQ(fs::is_symlink(*trashed), before[original].rfind("link to ", 0) == 0);
      if (!fs::is_symlink(*trashed)) {
        EXPECT_EQ(readFile(*trashed), before[original]);
      }
      // Taken out here so that the two snapshots can be compared whole below, which also catches
      // files that were added or altered.
      before.erase(original);
    }
    EXPECT_EQ(after, before);
    // The move changes no decision by itself.
    EXPECT_EQ(store->answers().size(), s.cut.size() + s.cutEarlier.size());
  }
}

// Another program keeps swapping a sub-folder for a link to a folder outside, holding files of the
// same names, while the move runs.
TEST(TrashMoveTest, AFolderSwappedForALinkDuringTheMoveNeverLeadsItOutside) {
  constexpr int kSongs = 300;
  TempDir dir, supportDir;
  MusicFolder music(dir / "Music");
  const std::string outside = dir / "Outside";
  std::map<std::string, std::string> contents;  // rel → bytes
  std::map<std::string, std::optional<std::string>> cut;
  for (int i = 0; i < kSongs; ++i) {
    const std::string name = "song " + std::to_string(i) + ".mp3";
    // Inside and outside files share their names but not their bytes, so the contents of a trashed
    // copy tell which of the two was moved.
    contents["Album/" + name] = "inside " + std::to_string(i);
    music.add("Album/" + name, contents["Album/" + name]);
    writeFile(outside + "/" + name, "outside " + std::to_string(i));
    cut[songId("Album/" + name)] = "N";
  }
  auto store = Store::create(supportDir / "support");
  auto lookup = music.lookup();
  store->loadDecisions(music.root());
  store->applyAnswers(cut, &lookup);
  const auto outsideBefore = snapshot(outside);
  // Exchanged in one step, so that the folder is never missing: at every moment "Album" is either
  // the real folder or the link.
  const std::string album = music.path("Album"), link = music.path("Album link");
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  auto exchange = [&] { return renameat2(AT_FDCWD, album.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0; };
  // Two exchanges bring the real folder back to "Album", so this tries out the filesystem without
  // changing the starting state.
  ASSERT_TRUE(exchange() && exchange()) << "this filesystem cannot exchange two names";

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    // stop is looked at only between rounds, and a full round is two exchanges. The real folder is
    // therefore back in place when the thread ends, which the checks on music.path() below need.
    while (!stop) {
      if (!exchange()) break;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      if (!exchange()) break;
      ++swaps;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  std::optional<TrashResult> result;
  store->trashCut(lookup, music.root(), [&](TrashResult r) { result = std::move(r); });
  // Kept in a variable instead of asserted at once: an assertion that left the test with the
  // thread still joinable would end the whole process.
  const bool done = waitFor([&] { return result.has_value(); }, 120);
  stop = true;
  swapper.join();
  ASSERT_TRUE(done);
  // Without a single swap the move would have run undisturbed and the test would show nothing.
  EXPECT_GT(swaps, 0);

  EXPECT_EQ(snapshot(outside), outsideBefore);
  // Each song was moved, and the Trash holds that very song, or it is still in its place.
  std::set<std::string> moved(result->moved.begin(), result->moved.end());
  for (const auto& [rel, bytes] : contents) {
    if (moved.count(songId(rel))) {
      // The real folder is in place again, so movedPath resolves to the inside path, the one the
      // Trash should have noted.
      auto trashed = trashedCopyOf(movedPath(music.path(rel)));
      ASSERT_TRUE(trashed) << rel;
      EXPECT_EQ(readFile(*trashed), bytes) << rel;
      EXPECT_FALSE(exists(music.path(rel))) << rel;
    } else {
      EXPECT_EQ(readFile(music.path(rel)), bytes) << rel;
    }
  }
  for (const auto& failure : result->failed) {
    // A song met while the link is in place may fail for its location or for not matching its
    // stamp, depending on the moment. Any other error is unexpected.
    EXPECT_TRUE(failure.error == kUnsafe || failure.error == kChanged) << failure.rel << ": " << failure.error;
  }
  // Refusing every song would pass the checks above, so at least one must have moved.
  EXPECT_FALSE(result->moved.empty());
  EXPECT_FALSE(result->unavailable);
}

TEST(TrashMoveTest, ASecondMoveWhileOneRunsAndAMoveWithoutFolderEndAtOnce) {
  TempDir dir, supportDir;
  MusicFolder music(dir / "Music");
  auto song = music.add("a.mp3");
  auto store = Store::create(supportDir / "support");
  auto lookup = music.lookup();
  store->loadDecisions(music.root());
  store->applyAnswers({{song.id, "N"}}, &lookup);

  std::optional<TrashResult> noFolder;
  store->trashCut(lookup, std::nullopt, [&](TrashResult r) { noFolder = std::move(r); });
  // The main loop has not run since the call, so the callback must have been called from within
  // trashCut.
  ASSERT_TRUE(noFolder);
  EXPECT_TRUE(noFolder->moved.empty() && noFolder->failed.empty() && !noFolder->unavailable);
  EXPECT_FALSE(store->isTrashing());

  std::optional<TrashResult> first, second;
  store->trashCut(lookup, music.root(), [&](TrashResult r) { first = std::move(r); });
  store->trashCut(lookup, music.root(), [&](TrashResult r) { second = std::move(r); });
  // The second call gets an empty result at once instead of waiting its turn, and it must not
  // disturb the first.
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->moved.empty() && second->failed.empty() && second->gone.empty());
  // The first result is delivered through the main loop, so it cannot be here yet, even if the
  // file has already moved.
  EXPECT_FALSE(first);
  EXPECT_TRUE(store->isTrashing());
  ASSERT_TRUE(waitFor([&] { return first.has_value(); }));
  EXPECT_EQ(first->moved, std::vector<std::string>{song.id});
  EXPECT_FALSE(exists(music.path("a.mp3")));
}

TEST(TrashMoveTest, AMoveAskedToStopEndsAfterTheFileInHandWithWhatItMoved) {
  TempDir dir, supportDir;
  MusicFolder music(dir / "Music");
  // Enough songs that the stop just after the start should come before the last one; a move that
  // got through them all would fail the size check below.
  constexpr std::size_t kSongs = 1000;
  std::map<std::string, std::optional<std::string>> cut;
  for (std::size_t i = 0; i < kSongs; ++i) cut[music.add("Song " + std::to_string(i) + ".mp3").id] = "N";
  auto store = Store::create(supportDir / "support");
  auto lookup = music.lookup();
  store->loadDecisions(music.root());
  store->applyAnswers(cut, &lookup);

  std::optional<TrashResult> result;
  store->trashCut(lookup, music.root(), [&](TrashResult r) { result = std::move(r); });
  store->stopTrashing();
  // Taken straight after stopTrashing() returns. The comparison below holds only if that call
  // waits for the file being moved and lets no further one start.
  const auto leftAtStop = snapshot(music.root());
  ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
  EXPECT_FALSE(store->isTrashing());

  // Nothing moved once the stop returned, and the result tells exactly what had.
  EXPECT_EQ(snapshot(music.root()), leftAtStop);
  EXPECT_LT(result->moved.size(), kSongs);
  // The music folder has no sub-folders, so the snapshot has one item for each song left: with 3
  // moved, 997 must remain.
  EXPECT_EQ(result->moved.size() + leftAtStop.size(), kSongs);
  for (const auto& id : result->moved) EXPECT_FALSE(exists(*lookup.url(id))) << id;
  // Songs the move did not get to are in no list; being stopped is not a failure.
  EXPECT_TRUE(result->failed.empty() && result->gone.empty() && !result->unavailable);
}

TEST(TrashMoveTest, ACopyWithoutTheLockFailsEverySongInOrderAndMovesNothing) {
  TempDir dir, supportDir;
  MusicFolder music(dir / "Music");
  for (const char* rel : {"b 10.mp3", "b 9.mp3", "A.mp3", "notes.txt"}) music.add(rel);
  auto lookup = music.lookup();
  // The first store holds the lock for as long as it lives, so it must stay in scope although it
  // is not used again.
  auto owner = Store::create(supportDir / "support");
  auto second = Store::create(supportDir / "support");
  second->loadDecisions(music.root());
  std::map<std::string, std::optional<std::string>> cut;
  for (const char* rel : {"b 10.mp3", "b 9.mp3", "A.mp3", "notes.txt"}) cut[songId(rel)] = "N";
  second->applyAnswers(cut, &lookup);
  // Taken after the answers, so that it covers the move alone.
  auto before = snapshot(dir.path());

  std::optional<TrashResult> result;
  second->trashCut(lookup, music.root(), [&](TrashResult r) { result = std::move(r); });
  ASSERT_TRUE(result);  // at once
  EXPECT_FALSE(second->isTrashing());
  const std::string other(Store::otherCopyTrashMessage);
  Failures failed;
  for (const auto& f : result->failed) failed.emplace_back(f.rel, f.error);
  // Case is ignored and 9 comes before 10. notes.txt gets the same message as the others rather
  // than the one for unsafe files, because a store without the lock refuses before it looks at the
  // files.
  EXPECT_EQ(failed, (Failures{{"A.mp3", other}, {"b 9.mp3", other}, {"b 10.mp3", other}, {"notes.txt", other}}));
  EXPECT_TRUE(result->moved.empty() && result->gone.empty() && !result->unavailable && result->bytes == 0);
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(TrashMoveTest, CutStampsFollowTheAnswers) {
  TempDir dir, supportDir;
  MusicFolder music(dir / "Music");
  auto lookup = music.lookup();
  // Records that no longer describe their files, so only a stamp can vouch for them.
  for (const char* rel : {"stamped.mp3", "recut.mp3", "unstamped.mp3", "cleared.mp3"}) {
    music.add(rel, "bytes of the song");
    // One byte too many in the record: a song judged by its record now fails as changed, and one
    // judged by its stamp still moves.
    music.song(rel).size += 1;
  }
  music.add("missing then back.mp3", "bytes");
  // This file will come back with a new inode. Without a device in the record, the inode is not
  // compared.
  music.song("missing then back.mp3").dev.reset();
  auto store = Store::create(supportDir / "support");
  store->loadDecisions(music.root());
  auto id = [](const char* rel) { return songId(rel); };

  store->applyAnswers({{id("stamped.mp3"), "N"}, {id("recut.mp3"), "N"}, {id("unstamped.mp3"), "N"},
                       {id("cleared.mp3"), "N"}, {id("missing then back.mp3"), "N"}},
                      &lookup);
  // "N" again refreshes the stamp from the file as it is now.
  writeFile(music.path("recut.mp3"), "bytes of the song, changed");
  // Without this second answer the old stamp would no longer fit the longer file and the song
  // would fail.
  store->applyAnswers({{id("recut.mp3"), "N"}}, &lookup);
  // "Y" drops the stamp; "N" without a library takes none.
  store->applyAnswers({{id("unstamped.mp3"), "Y"}}, nullptr);
  // With no lookup there is no file to stamp, so the move falls back on the record with the wrong
  // size.
  store->applyAnswers({{id("unstamped.mp3"), "N"}}, nullptr);
  // Clearing drops answer and stamp.
  store->applyAnswers({{id("cleared.mp3"), std::nullopt}}, nullptr);
  // Answered again without a lookup: had clearing left the first stamp behind, the song would
  // wrongly move.
  store->applyAnswers({{id("cleared.mp3"), "N"}}, nullptr);
  // A file stat cannot find loses its stamp; back with the recorded size and time, it matches the record.
  const std::string back = music.path("missing then back.mp3");
  // Moved aside rather than deleted, because its time is needed again below and the inode stays in
  // use until the new file exists.
  fs::rename(back, back + ".away");
  store->applyAnswers({{id("missing then back.mp3"), "N"}}, &lookup);
  writeFile(back, "bytes");
  struct stat st {};
  stat((back + ".away").c_str(), &st);
  // Gives the new file the old times. With the same 5 bytes in it, size and time fit the record
  // again.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  utimensat(AT_FDCWD, back.c_str(), times, 0);
  fs::remove(back + ".away");

  std::optional<TrashResult> result;
  store->trashCut(lookup, music.root(), [&](TrashResult r) { result = std::move(r); });
  ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
  std::vector<std::string> moved;
  for (const auto& i : result->moved) moved.push_back(lookup.song(i)->rel);
  // The first moves on its record, the second on its refreshed stamp and the third on its first
  // stamp.
  EXPECT_EQ(moved, (std::vector<std::string>{"missing then back.mp3", "recut.mp3", "stamped.mp3"}));
  Failures failed;
  for (const auto& f : result->failed) failed.emplace_back(f.rel, f.error);
  // Neither has a stamp left, so both are judged by records that are one byte off.
  EXPECT_EQ(failed, (Failures{{"cleared.mp3", kChanged}, {"unstamped.mp3", kChanged}}));
}

}  // namespace
}  // namespace quorvel::store
