/*
 * Takes a Store through loading, changing and saving the decisions file of a music folder, with
 * files that are valid, partly valid or unreadable. The path comes from decisionsPath, which needs
 * both the support folder and the music folder, so a test can plant a file there before
 * loadDecisions runs. A file with content the store rejects is moved whole to a ".damaged-" name,
 * its valid entries stay in memory, and the next flush writes a new file at the old path. When the
 * move fails, changes wait in memory and applyAnswers returns false. A Store without the support
 * folder's lock reads but doesn't move anything.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <ctime>

#include "platform/paths.h"
#include "store/store.h"
#include "store/store_fixtures.h"
#include "support/test_files.h"

namespace quorvel::store {
namespace {

using nlohmann::json;
using quorvel::testing::readFile;
using quorvel::testing::TempDir;
using quorvel::testing::writeFile;
using namespace quorvel::store::testing;

// The answer is a json value and not a string, so that a case can pass a wrong type such as the
// number 1. Passing std::nullopt leaves the key out, which the table expects to load as "N", while
// a record without trashedAt is expected to be dropped.
json trashedRecord(const std::string& id, std::optional<json> answer, bool withTime = true) {
  json record = library::Song{.id = id, .rel = id + ".mp3", .title = id, .size = 3, .mtime = 1, .ext = "mp3"}.encode();
  if (answer) record["answer"] = *answer;
  if (withTime) record["trashedAt"] = 1700000000.5;
  return record;
}

// The rows fill these fields by position and leave the rest at their defaults, so a new field
// belongs at the end; one put in the middle would shift the values of existing rows.
struct DecisionsCase {
  const char* name;
  std::optional<std::string> text;  // none: no file at all
  std::map<std::string, std::string> answers;
  std::vector<ListenEntry> listen;
  std::map<std::string, std::string> trashedAnswers;  // id → answer of each record loaded
  // The file must be moved to a copy, which is also expected when just one entry in it was
  // rejected.
  bool setAside = false;
  // Expected value of the store's own flag, true just for text that isn't a JSON object in UTF-8.
  // A file with one bad answer has setAside true and this false.
  bool setAsideDamaged = false;
};

// In the listen rows a later entry for the same id wins unless it lacks a time and the earlier one
// has one: 30 seconds then none keeps the first, 30 then 0 keeps the 0. The winner stands where it
// was itself read, so a, b, a gives b, a. Not every oddity sets the file aside: a negative time or
// a numeric verdict is just blanked, but a "t" that isn't a number drops the entry and moves the
// file.
std::vector<DecisionsCase> decisionsCases() {
  // 200,000 arrays inside each other could exhaust the stack of a reader that recurses once per
  // level. The row that uses this expects the answer beside it to survive.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  return {
      {"no file", std::nullopt},
      {"empty object", "{}"},
      {"only an unknown key", R"({"other":1})", {}, {}, {}, true},
      {"unknown key beside empty answers", R"({"answers":{},"other":1})"},
      {"version 2", R"({"version":2,"answers":{"a":"Y"}})", {{"a", "Y"}}, {}, {}, true},
      {"version as text", R"({"version":"1"})", {}, {}, {}, true},
      {"version as true", R"({"version":true})", {}, {}, {}, true},
      {"version 1.0", R"({"version":1.0,"answers":{"a":"N"}})", {{"a", "N"}}},
      {"answers not an object", R"({"answers":["a"]})", {}, {}, {}, true},
      {"answers null", R"({"answers":null})", {}, {}, {}, true},
      {"an answer other than Y or N", R"({"answers":{"a":"Y","b":"maybe","c":true}})", {{"a", "Y"}}, {}, {}, true},
      {"listen with time then without", R"({"listen":[{"id":"a","v":"Y","s":30,"t":1},{"id":"a","v":"N","t":2}]})",
       {}, {{"a", "Y", 30.0, 1}}},
      {"listen without time then with", R"({"listen":[{"id":"a","v":"Y","t":1},{"id":"a","v":"N","s":5,"t":2}]})",
       {}, {{"a", "N", 5.0, 2}}},
      {"listen zero replaces thirty", R"({"listen":[{"id":"a","v":"Y","s":30,"t":1},{"id":"a","v":"Y","s":0,"t":2}]})",
       {}, {{"a", "Y", 0.0, 2}}},
      {"a replacing entry takes its own place",
       R"({"listen":[{"id":"a","v":"Y","t":1},{"id":"b","v":"Y","s":10,"t":2},{"id":"a","v":"N","s":5,"t":3}]})",
       {}, {{"b", "Y", 10.0, 2}, {"a", "N", 5.0, 3}}},
      {"negative time is no valid time", R"({"listen":[{"id":"a","v":"Y","s":-1,"t":1},{"id":"a","v":"Y","t":2}]})",
       {}, {{"a", "Y", std::nullopt, 2}}},
      {"verdict a number, time a string", R"({"listen":[{"id":"a","v":7,"s":"x","t":1}]})", {}, {{"a", "", std::nullopt, 1}}},
      {"listen t as text or true", R"({"listen":[{"id":"a","v":"Y","t":"1"},{"id":"b","v":"Y","t":true},{"id":"c","t":4}]})",
       {}, {{"c", "", std::nullopt, 4}}, {}, true},
      {"listen element not an object or without id", R"({"listen":[3,{"t":1},{"id":5,"t":1}]})", {}, {}, {}, true},
      {"listen not an array", R"({"listen":{}})", {}, {}, {}, true},
      {"trashed records", json{{"trashed", {{"a", trashedRecord("a", json("N"))}, {"b", trashedRecord("b", std::nullopt)}}}}.dump(),
       {}, {}, {{"a", "N"}, {"b", "N"}}},
      {"trashed under another key, without time, bad answer",
       json{{"trashed",
             {{"a", trashedRecord("a", json("N"))},
              {"x", trashedRecord("b", json("N"))},
              {"c", trashedRecord("c", json("N"), false)},
              {"d", trashedRecord("d", json(1))}}}}
           .dump(),
       {}, {}, {{"a", "N"}}, true},
      {"trashed not an object", R"({"trashed":[]})", {}, {}, {}, true},
      {"trashed deeply nested", R"({"answers":{"a":"Y"},"trashed":{"a":)" + deep + "}}", {{"a", "Y"}}, {}, {}, true},
      {"a JSON array", "[1,2]", {}, {}, {}, true, true},
      {"not JSON", "{\"answers\":", {}, {}, {}, true, true},
      {"not UTF-8", "{\"answers\":{\"\xff\":\"Y\"}}", {}, {}, {}, true, true},
      {"empty file", "", {}, {}, {}, true, true},
  };
}

TEST(DecisionsFileTest, LoadsWhatIsValidAndSetsAsideWhatIsNot) {
  for (const auto& c : decisionsCases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string music = dir / "Music";
    quorvel::testing::makeDirs(music);
    const std::string file = decisionsPath(dir / "support", music);
    if (c.text) writeFile(file, *c.text);

    auto store = Store::create(dir / "support");
    store->loadDecisions(music);

    EXPECT_EQ(store->answers(), c.answers);
    EXPECT_EQ(store->listen(), ListenLog(c.listen));
    std::map<std::string, std::string> trashedAnswers;
    for (const auto& [id, record] : store->trashed()) trashedAnswers[id] = record.answer;
    EXPECT_EQ(trashedAnswers, c.trashedAnswers);
    EXPECT_EQ(store->setAsideDamaged(), c.setAsideDamaged);
    // Damage alone is no save error: once the file has been moved, nothing stands in the way of
    // the next save.
    EXPECT_EQ(store->saveError(), std::nullopt);

    auto copies = damagedCopies(file);
    // An ASSERT, because copies[0] is read below and would be out of bounds in an empty list.
    ASSERT_EQ(copies.size(), c.setAside ? 1u : 0u);
    if (c.setAside) {
      EXPECT_EQ(readFile(copies[0]), *c.text);  // set aside whole, never rewritten
      EXPECT_FALSE(quorvel::testing::exists(file));
    } else if (c.text) {
      // Loading by itself must not rewrite a file that was accepted, not even one with an unknown
      // key or replaced listen entries.
      EXPECT_EQ(readFile(file), *c.text);
    }

    // The next save writes a clean file from exactly what was loaded.
    EXPECT_TRUE(store->applyAnswers({}, nullptr));
    store->flush();
    json written = json::parse(readFile(file));
    // The size must be checked before the lookups below, since operator[] on a non-const json
    // object adds a missing key as null. Four keys also means that an unknown key such as "other"
    // isn't carried over into the new file.
    EXPECT_EQ(written.size(), 4u);
    EXPECT_EQ(written["version"], 1);
    EXPECT_EQ(written["answers"], json(c.answers));
    EXPECT_EQ(written["listen"].size(), c.listen.size());
    EXPECT_EQ(written["trashed"].size(), c.trashedAnswers.size());
  }
}

// Looks at the raw text, because parsing it would hide both the spacing and the order of the keys.
TEST(DecisionsFileTest, IsWrittenCompactWithSortedKeysAndReadsBackTheSame) {
  TempDir dir;
  MusicFolder music(dir / "Music");
  auto song = music.add("b.mp3");
  auto store = Store::create(dir / "support");
  store->loadDecisions(music.root());
  store->applyAnswers({{"zz", "N"}, {"aa", "Y"}}, nullptr);
  store->addListen("zz", "N", 12.5);
  store->archiveTrashed({song});
  store->flush();

  std::string text = readFile(decisionsPath(dir / "support", music.root()));
  // This covers the values as well as the layout, so the ids, file name and title used here must
  // not contain spaces.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text has this prefix. It stops before the value of "t", which the test doesn't set and can't
  // predict.
  EXPECT_EQ(text.rfind(R"({"answers":{"aa":"Y","zz":"N"},"listen":[{"id":"zz","s":12.5,"t":)", 0), 0u) << text;
  // The song was archived without ever being answered, and its record still says "N", the same
  // value the table expects when the key is absent.
  EXPECT_NE(text.find(R"(,"v":"N"}],"trashed":{")" + song.id + R"(":{"analyzed":false,"answer":"N",)"),
            std::string::npos)
      << text;
  // The tail is 14 characters long: the brace closing "trashed", a comma, the quoted key, a colon,
  // the 1 and the last brace. A change to the text needs a new count.
  EXPECT_EQ(text.substr(text.size() - 14), R"(},"version":1})");

  const ListenLog again = store->listen();
  auto trashed = store->trashed();
  // The first store has to go before the next is created, because a second Store on the same
  // support folder doesn't get the lock while the first lives.
  store.reset();
  auto reopened = Store::create(dir / "support");
  reopened->loadDecisions(music.root());
  EXPECT_EQ(reopened->answers(), (std::map<std::string, std::string>{{"aa", "Y"}, {"zz", "N"}}));
  EXPECT_EQ(reopened->listen(), again);
  EXPECT_EQ(reopened->trashed(), trashed);
  EXPECT_TRUE(damagedCopies(decisionsPath(dir / "support", music.root())).empty());
}

TEST(DecisionsFileTest, ASecondDamagedCopyInOneSecondGetsANumber) {
  TempDir dir;
  const std::string music = dir / "Music";
  quorvel::testing::makeDirs(music);
  const std::string file = decisionsPath(dir / "support", music);
  // Valid JSON but not an object, so the whole file counts as damaged.
  writeFile(file, "[]");
  // Earlier copies for this second and the next, in case the clock turns meanwhile.
  long long now = static_cast<long long>(time(nullptr));
  // If now is 1700000000, the names ending in 1700000000 and 1700000001 are both taken, and the
  // copy made by the load has to end in 1700000000-2 or 1700000001-2.
  for (long long s : {now, now + 1}) writeFile(file + ".damaged-" + std::to_string(s), "earlier");

  auto store = Store::create(dir / "support");
  store->loadDecisions(music);
  auto copies = damagedCopies(file);
  ASSERT_EQ(copies.size(), 3u);
  int numbered = 0;
  for (const auto& copy : copies) {
    // The size test keeps size() - 2 from wrapping around on a short name. A plain copy ends in
    // the digits of its second with no dash before the last one, so "-2" at the end marks just the
    // numbered copy.
    if (copy.size() > 2 && copy.substr(copy.size() - 2) == "-2") {
      ++numbered;
      EXPECT_EQ(readFile(copy), "[]");
    } else {
      EXPECT_EQ(readFile(copy), "earlier");
    }
  }
  EXPECT_EQ(numbered, 1);
}

// Its answers wait in memory, also while another folder is open, and are written, over the valid
// entries the file had, once the damaged file can be set aside.
TEST(DecisionsFileTest, ADamagedFileThatCannotBeSetAsideBlocksSavingAndIsNeverOverwritten) {
  TempDir dir;
  const std::string music = dir / "Music";
  const std::string other = dir / "Other";
  quorvel::testing::makeDirs(music);
  quorvel::testing::makeDirs(other);
  const std::string file = decisionsPath(dir / "support", music);
  // "a" is valid and "b" is not, so the load has something to keep and also a reason to move the
  // file.
  const std::string damaged = R"({"answers":{"a":"Y","b":"?"}})";
  writeFile(file, damaged);
  // With the names for a copy used up, the move fails and the damaged file stays where it is.
  takeEverySetAsideName(file);

  auto store = Store::create(dir / "support");
  std::vector<std::optional<std::string>> told;
  store->onSaveError = [&](const std::optional<std::string>& e) { told.push_back(e); };
  store->loadDecisions(music);
  EXPECT_EQ(store->answers(), (std::map<std::string, std::string>{{"a", "Y"}}));
  EXPECT_EQ(store->saveError(), kSetAsideError);
  EXPECT_EQ(store->saveHint(),
            "Your changes are kept here and will be saved as soon as the damaged file can be set aside.");
  // False means not saved yet, not refused: "c" stays in memory and shows up in the file at the
  // end of the test.
  EXPECT_FALSE(store->applyAnswers({{"c", "N"}}, nullptr));
  EXPECT_FALSE(store->addListen("c", "N", 3.0));
  store->flush();
  EXPECT_EQ(readFile(file), damaged);
  // Asserted first because the next line takes element 0.
  ASSERT_EQ(store->unsavedAfterFlush().size(), 1u);
  EXPECT_EQ(store->unsavedAfterFlush()[0].failure.cause, SaveCause::damagedInTheWay);

  // Another folder without a file loads clean and saves; the first folder's answers still wait.
  store->loadDecisions(other);
  EXPECT_FALSE(store->setAsideDamaged());
  EXPECT_TRUE(store->applyAnswers({{"d", "N"}}, nullptr));
  store->flush();
  EXPECT_EQ(json::parse(readFile(decisionsPath(dir / "support", other)))["answers"], json({{"d", "N"}}));
  EXPECT_EQ(readFile(file), damaged);
  ASSERT_TRUE(store->saveError());
  // The open folder saves without trouble, so the error has to name the folder that is still
  // waiting.
  EXPECT_NE(store->saveError()->find("\u201C" + music + "\u201D aren't saved yet"), std::string::npos)
      << *store->saveError();

  // Removing the copies frees their names, and the flush that follows tries the move again.
  for (const auto& name : damagedCopies(file)) std::filesystem::remove(name);
  store->flush();
  // Runs what is waiting on the main queue, so that told is complete before its entries are
  // counted.
  drainMainQueue();
  // "a" comes from the damaged file and "c" from memory, while the rejected "b" survives just in
  // the copy.
  EXPECT_EQ(json::parse(readFile(file))["answers"], json({{"a", "Y"}, {"c", "N"}}));
  const auto copies = damagedCopies(file);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(readFile(copies[0]), damaged);
  EXPECT_EQ(store->saveError(), std::nullopt);
  // The set-aside error comes first and the all-clear last; what the one between them says isn't
  // checked.
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0], kSetAsideError);
  EXPECT_EQ(told[2], std::nullopt);
}

TEST(DecisionsFileTest, AnUnreadableFileThatStaysInPlaceBlocksSaving) {
  TempDir dir;
  const std::string music = dir / "Music";
  quorvel::testing::makeDirs(music);
  const std::string file = decisionsPath(dir / "support", music);
  writeFile(file, "not json");
  takeEverySetAsideName(file);
  auto store = Store::create(dir / "support");
  store->loadDecisions(music);
  // The flag tells that the content was unreadable, even though the file couldn't be moved;
  // saveError reports the failed move.
  EXPECT_TRUE(store->setAsideDamaged());
  EXPECT_TRUE(store->answers().empty());
  EXPECT_EQ(store->saveError(), kSetAsideError);
  EXPECT_FALSE(store->applyAnswers({{"a", "Y"}}, nullptr));
  store->flush();
  EXPECT_EQ(readFile(file), "not json");
}

// A named pipe would hold the reader until some writer came, which may be never.
TEST(DecisionsFileTest, ANamedPipeIsNeverOpenedAndCountsAsUnreadable) {
  for (bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "cannot be set aside" : "set aside");
    TempDir dir;
    const std::string music = dir / "Music";
    quorvel::testing::makeDirs(music);
    const std::string file = decisionsPath(dir / "support", music);
    // The pipe is made before any store exists, so the folder that holds it has to be created by
    // hand.
    quorvel::testing::makeDirs(platform::parentPath(file));
    if (stuck) takeEverySetAsideName(file);
    PipeWatch pipe(file);

    auto store = Store::create(dir / "support");
    store->loadDecisions(music);
    EXPECT_FALSE(pipe.stop());
    EXPECT_TRUE(store->setAsideDamaged());
    EXPECT_TRUE(store->answers().empty());
    EXPECT_EQ(store->saveError(), stuck ? std::optional<std::string>(kSetAsideError) : std::nullopt);

    EXPECT_EQ(store->applyAnswers({{"a", "Y"}}, nullptr), !stuck);
    store->flush();
    if (stuck) {
      // Checks the kind of file and not its text, since reading a pipe that has no writer would
      // hang the test itself.
      EXPECT_TRUE(isNamedPipe(file));
    } else {
      auto copies = damagedCopies(file);
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_TRUE(isNamedPipe(copies[0]));
      EXPECT_EQ(json::parse(readFile(file))["answers"], json({{"a", "Y"}}));
    }
  }
}

TEST(DecisionsFileTest, ACopyWithoutTheLockLoadsButNeverMovesOrBlocks) {
  TempDir dir;
  const std::string music = dir / "Music";
  quorvel::testing::makeDirs(music);
  const std::string file = decisionsPath(dir / "support", music);
  const std::string damaged = R"({"answers":{"a":"Y","b":"?"}})";
  writeFile(file, damaged);

  // The order decides who gets the lock: the first Store owns the support folder, and it must stay
  // alive for the second to be refused.
  auto owner = Store::create(dir / "support");
  auto second = Store::create(dir / "support");
  ASSERT_TRUE(owner->ownsSupportFolder());
  ASSERT_FALSE(second->ownsSupportFolder());
  second->loadDecisions(music);
  EXPECT_EQ(second->answers(), (std::map<std::string, std::string>{{"a", "Y"}}));
  EXPECT_EQ(second->saveError(), std::string(Store::otherCopyMessage));
  EXPECT_FALSE(second->setAsideDamaged());
  EXPECT_EQ(readFile(file), damaged);
  EXPECT_TRUE(damagedCopies(file).empty());

  writeFile(file, "[]");
  second->loadDecisions(music);
  // An owner would report true for "[]", as the table's array case does. Without the lock the flag
  // stays false and the file stays put.
  EXPECT_FALSE(second->setAsideDamaged());
  EXPECT_EQ(readFile(file), "[]");
}

TEST(DecisionsFileTest, AnUnwritableFolderSaysQuorvelIsNotAllowedToWriteThere) {
  // Root writes anywhere, so the load runs in a helper process as nobody.
  TempDir dir;
  const std::string music = dir / "Music";
  quorvel::testing::makeDirs(music);
  const std::string support = dir / "support";
  quorvel::testing::makeDirs(support);
  // The helper may run as another user, who needs to pass through these folders whatever mode they
  // were created with.
  chmod(dir.path().c_str(), 0755);
  chmod(music.c_str(), 0755);
  // Under root the helper gives up its rights and is no longer the owner, so 0755 already denies
  // it writing. Otherwise it runs as the owner, and the write bit itself has to go.
  chmod(support.c_str(), geteuid() == 0 ? 0755 : 0555);

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    // The groups go first, because a process that has given up root may no longer change them.
    // Exit code 3 means this step failed and 4 that the helper didn't start; _exit skips the exit
    // handlers and buffers copied from the test process.
    if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) _exit(3);
    execl(QUORVEL_STORE_HELPER, QUORVEL_STORE_HELPER, "load", support.c_str(), music.c_str(), nullptr);
    _exit(4);
  }
  // While the parent holds a write end open, read never reports the end of the output and the loop
  // below would not finish.
  close(out[1]);
  std::string output;
  char buffer[4096];
  // The output is drained before waitpid, since a helper that filled the pipe would block while
  // the parent waited for it to exit.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("owns 1\n"), std::string::npos) << output;  // no lock file, yet no other copy
  EXPECT_NE(output.find("error Quorvel Couldn't Save Your Changes: Quorvel isn't allowed to write in \u201C" + support +
                        "\u201D.\n"),
            std::string::npos)
      << output;
}

}  // namespace
}  // namespace quorvel::store
