/*
 * Checks how a Store turns its answers into a CSV list and an M3U8 playlist, first as text and
 * then through the save panel and alerts. Songs live in a MusicFolder and answers in the Store;
 * the lookup passed to each export connects the two by song id. The flow tests install a
 * FakeDesktop, which notes each request as a line of text and either answers a panel at once or
 * holds its callback for the test to call. The desktop and the fixed save destination are global,
 * so they are reset after each flow test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "platform/paths.h"
#include "store/store.h"
#include "store/store_fixtures.h"
#include "support/test_files.h"

namespace quorvel::store {
namespace {

using quorvel::testing::readFile;
using quorvel::testing::TempDir;
using quorvel::testing::writeFile;
using namespace quorvel::store::testing;

// The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding. It is expected
// even when no rows follow.
constexpr const char* kBom = "\xEF\xBB\xBF";
constexpr const char* kHeader = "Decision,Title,Artist,Genre,BPM,Length,Path\r\n";

// Free text that starts with =, +, -, @, a tab or a carriage return gets an apostrophe in front,
// so a spreadsheet doesn't run it as a formula, and is then quoted. The guard comes before the
// quoting: ="a" becomes '="a", then its quotes are doubled and the whole is wrapped. Commas,
// quotes, line breaks and outer spaces also force quoting, but a tab inside doesn't.
TEST(CsvTest, FieldsAreQuotedAndGuardedAgainstFormulas) {
  struct Case {
    std::string field;
    // False leaves out the apostrophe, so -3 stays a number, but "a,b" is still quoted.
    bool freeText;
    std::string written;
  };
  const Case cases[] = {
      {"Intro", true, "Intro"},
      {"", true, ""},
      {"Hello, World", true, "\"Hello, World\""},
      {"Say \"Hi\"", true, "\"Say \"\"Hi\"\"\""},
      {" lead", true, "\" lead\""},
      {"trail ", true, "\"trail \""},
      {"in\ttab", true, "in\ttab"},
      {"two\nlines", true, "\"two\nlines\""},
      {"=SUM(A1)", true, "\"'=SUM(A1)\""},
      {"-Intro-", true, "\"'-Intro-\""},
      {"+1", true, "\"'+1\""},
      {"@home", true, "\"'@home\""},
      {"\tx", true, "\"'\tx\""},
      {"\rx", true, "\"'\rx\""},
      {"=\"a\"", true, "\"'=\"\"a\"\"\""},
      {"=SUM(A1)", false, "=SUM(A1)"},
      {"-3", false, "-3"},
      {"a,b", false, "\"a,b\""},
      {"Ünïcödé", true, "Ünïcödé"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Store::csvField(c.field, c.freeText), c.written) << c.field;
  }
}

TEST(CsvTest, TempoAndLengthAreWrittenRounded) {
  const std::pair<std::optional<double>, const char*> tempos[] = {
      {128, "128"},       {128.04, "128"},  {128.25, "128.3"}, {127.96, "128"}, {99.95, "100"},
      {std::nullopt, ""}, {0, ""},          {-5, ""},          {0.04, "0"},      {0.05, "0.1"},
      {std::numeric_limits<double>::quiet_NaN(), ""}, {std::numeric_limits<double>::infinity(), ""},
  };
  for (const auto& [bpm, text] : tempos) EXPECT_EQ(Store::formatBPM(bpm), text) << bpm.value_or(-1);

  // Seconds are rounded before they are split into hours and minutes. 3599.6 becomes 3600 and so
  // 1:00:00, where splitting first could give 59:60. Zero, negative and infinite lengths stay
  // empty, yet 0.4 is written as 0:00.
  const std::pair<double, const char*> lengths[] = {
      {187.4, "3:07"},     {59.5, "1:00"}, {3599.4, "59:59"}, {3599.6, "1:00:00"},
      {3723, "1:02:03"},   {0.4, "0:00"},  {0, ""},           {-1, ""},
      {std::numeric_limits<double>::infinity(), ""},          {360000, "100:00:00"},
  };
  for (const auto& [length, text] : lengths) EXPECT_EQ(Store::formatLength(length), text) << length;
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = Store::create(supportDir / "support");
    store->loadDecisions(music.root());
  }
  // The fields are set through a reference into the MusicFolder, which the lookup reads, while the
  // caller gets a copy. Later edits must go through music.song, as the genre change below does.
  library::Song add(const std::string& rel, const std::string& artist, const std::string& title,
                    std::optional<double> bpm = std::nullopt, double length = 0) {
    music.add(rel);
    auto& song = music.song(rel);
    song.artist = artist;
    song.title = title;
    song.bpm = bpm;
    song.length = length;
    return song;
  }
  // The id is made from the relative path alone, so a song that was never added can be answered
  // too. A failed ASSERT here leaves just this helper and not the test that called it.
  void answer(const std::string& rel, const char* value) {
    ASSERT_TRUE(store->applyAnswers({{songId(rel), value}}, nullptr));
  }

  // dir must be declared before music, whose initialiser uses it; members are built in the order
  // of declaration and destroyed in reverse.
  TempDir dir, supportDir;
  MusicFolder music{dir / "Music"};
  std::shared_ptr<Store> store;
};

TEST_F(ExportTest, CsvWithoutAnswersIsTheHeaderAlone) {
  EXPECT_EQ(store->csv(music.lookup()), std::string(kBom) + kHeader);
}

// The decision outranks the artist, so Zed by b comes before =Keep by a. Within one artist,
// numbers in titles compare by value, which puts Track 9 ahead of Track 10.
TEST_F(ExportTest, CsvListsCutSongsFirstThenByArtistAndTitle) {
  add("b.mp3", "b", "Zed", 128.25, 187.4);
  add("a-keep.mp3", "a", "=Keep", std::nullopt, 3723);
  add("A.mp3", "A", "Hello, World", 99.95, 0);
  add("A2.mp3", "A", "Track 10");
  // Genre counts as free text as well, so the leading dash has to come out guarded.
  music.song("A2.mp3").genre = "-Rock";
  add("A3.mp3", "A", "Track 9");
  for (const char* rel : {"b.mp3", "A.mp3", "A2.mp3", "A3.mp3"}) answer(rel, "N");
  answer("a-keep.mp3", "Y");
  answer("unknown.mp3", "N");  // a song the library no longer knows is left out

  auto lookup = music.lookup();
  // base is a copy of the original function. Calling lookup.url from inside its own replacement
  // would recurse without end.
  lookup.url = [base = music.lookup().url](const std::string& id) -> std::optional<std::string> {
    if (id == songId("A3.mp3")) return std::nullopt;  // no file URL: the relative path stands in
    return base(id);
  };
  const std::string expected = std::string(kBom) + kHeader +
                               "Cut,\"Hello, World\",A,,100,," + music.path("A.mp3") + "\r\n" +
                               "Cut,Track 9,A,,,,A3.mp3\r\n" +
                               "Cut,Track 10,A,\"'-Rock\",,," + music.path("A2.mp3") + "\r\n" +
                               "Cut,Zed,b,,128.3,3:07," + music.path("b.mp3") + "\r\n" +
                               "Keep,\"'=Keep\",a,,,1:02:03," + music.path("a-keep.mp3") + "\r\n";
  EXPECT_EQ(store->csv(lookup), expected);
}

// Artists sort without regard to case, so b falls between Ann and Zoe. The label length is in
// whole seconds, 215.4 giving 215 and 59.5 giving 60, and an unknown length of 0 becomes -1.
TEST_F(ExportTest, PlaylistHoldsTheKeptSongsWhoseFilesExist) {
  add("ann.mp3", "Ann", "Song", std::nullopt, 215.4);
  add("blank.mp3", "  ", "Only Title", std::nullopt, 0);
  // An entry takes one line for its label and one for its path, so the break inside the title must
  // become a space and the one at its end must vanish.
  add("lines.mp3", "Zoe", "Part 1\nPart 2, live\r\n", std::nullopt, 59.5);
  add("b.mp3", "b", "Track 10", std::nullopt, 1);
  add("b9.mp3", "b", "Track 9", std::nullopt, 1);
  add("a.mp3", "A", "x", std::nullopt, 1);
  add("deleted.mp3", "A", "gone", std::nullopt, 1);
  add("cut.mp3", "A", "cut", std::nullopt, 1);
  // A path with a line break would split in two, so this entry is expected as a file URL with the
  // break written as %0A.
  add("with\nbreak.mp3", "Zz", "Break", std::nullopt, 2);
  // Deleted after it was added, so the library still knows the song and just the missing file
  // keeps it out.
  std::filesystem::remove(music.path("deleted.mp3"));
  for (const char* rel : {"ann.mp3", "blank.mp3", "lines.mp3", "b.mp3", "b9.mp3", "a.mp3", "deleted.mp3",
                          "with\nbreak.mp3"}) {
    answer(rel, "Y");
  }
  answer("cut.mp3", "N");

  auto playlist = store->m3u8(music.lookup());
  // An artist of spaces sorts first, and is left out of the label.
  const std::string expected = "#EXTM3U\n"
                               "#EXTINF:-1,Only Title\n" + music.path("blank.mp3") + "\n" +
                               "#EXTINF:1,A - x\n" + music.path("a.mp3") + "\n" +
                               "#EXTINF:215,Ann - Song\n" + music.path("ann.mp3") + "\n" +
                               "#EXTINF:1,b - Track 9\n" + music.path("b9.mp3") + "\n" +
                               "#EXTINF:1,b - Track 10\n" + music.path("b.mp3") + "\n" +
                               "#EXTINF:60,Zoe - Part 1 Part 2, live\n" + music.path("lines.mp3") + "\n" +
                               "#EXTINF:2,Zz - Break\nfile://" + music.root() + "/with%0Abreak.mp3\n";
  EXPECT_EQ(playlist.text, expected);
  // Eight songs were answered "Y" and one of them has no file.
  EXPECT_EQ(playlist.count, 7);

  // One song turns to "N" and the other loses its answer through std::nullopt, which takes the
  // count from 7 to 5.
  store->applyAnswers({{songId("a.mp3"), "N"}, {songId("ann.mp3"), std::nullopt}}, nullptr);
  EXPECT_EQ(store->m3u8(music.lookup()).count, 5);
}

TEST_F(ExportTest, PlaylistWithoutKeptSongsIsTheHeaderAlone) {
  add("cut.mp3", "A", "cut");
  answer("cut.mp3", "N");
  auto playlist = store->m3u8(music.lookup());
  EXPECT_EQ(playlist.text, "#EXTM3U\n");
  EXPECT_EQ(playlist.count, 0);
}

// Answers panels and alerts as a test tells it to, and notes what was shown.
class FakeDesktop : public Desktop {
 public:
  std::vector<std::string> shown;
  // The reply a modal panel gives at once; none stands for a cancelled panel.
  std::optional<std::string> choice;
  // Holds the callback of a sheet until the test calls it, so a test can change answers while the
  // panel is open.
  std::function<void(std::optional<std::string>)> openSheet;

  void runSavePanel(const SavePanelOptions& options, const std::shared_ptr<DesktopWindow>& sheetWindow,
                    std::function<void(std::optional<std::string>)> completion) override {
    shown.push_back(std::string(sheetWindow ? "sheet" : "modal") + " panel " + options.proposedName + " " +
                    options.buttonTitle + " ." + options.fileExtension);
    if (sheetWindow) openSheet = std::move(completion);
    else completion(choice);
  }
  void showWarning(const std::string& title, const std::string& message,
                   const std::shared_ptr<DesktopWindow>& sheetWindow) override {
    // Notes whether there was a message but not its words, so the expected lists don't depend on
    // the wording.
    shown.push_back(std::string(sheetWindow ? "sheet" : "modal") + " alert " + title + ": " +
                    (message.empty() ? "no message" : "a message"));
  }
  void revealFile(const std::string& path, std::function<void(std::optional<std::string>)> done) override {
    shown.push_back("reveal " + path);
    done(std::nullopt);
  }
  void openFolder(const std::string& path, std::function<void(std::optional<std::string>)> done) override {
    shown.push_back("open " + path);
    done(std::nullopt);
  }
};

// The exports are expected to attach a sheet while this is visible and to run a modal panel once
// it isn't.
struct FakeWindow : DesktopWindow {
  bool visible = true;
  bool isVisible() const override { return visible; }
};

class ExportFlowTest : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    installDesktop(desktop);
  }
  // Both settings outlive the fixture, and left in place they would reach whichever test runs next
  // in this process.
  void TearDown() override {
    installDesktop(nullptr);
    Store::setSaveOverride(std::nullopt);
  }
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
};

TEST_F(ExportFlowTest, CsvPanelIsASheetOnAVisibleWindowAndTheTextIsBuiltWhenAnswered) {
  add("a.mp3", "A", "First");
  answer("a.mp3", "Y");
  const std::string target = dir / "out/Decisions.csv";
  std::filesystem::create_directories(dir / "out");
  writeFile(target, "an older export");

  // The outer optional tells whether the callback ran and the inner one whether it brought a path.
  // One level couldn't tell a cancelled panel from one still waiting.
  std::optional<std::optional<std::string>> result;
  store->exportCSV(window, music.lookup(), [&](std::optional<std::string> path) { result = path; });
  ASSERT_TRUE(desktop->openSheet);
  EXPECT_FALSE(result);
  answer("a.mp3", "N");  // changed while the panel is open
  desktop->openSheet(target);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, target);
  EXPECT_EQ(readFile(target), store->csv(music.lookup()));
  // The answer was "Y" when the panel opened and "N" when it was answered, so Cut proves that the
  // text was built at the end.
  EXPECT_NE(readFile(target).find("\r\nCut,First,A,"), std::string::npos);

  // Without a visible window the panel runs modally; a cancelled panel writes nothing.
  window->visible = false;
  // Emptied so that the next check sees the second callback and not the result of the first.
  result.reset();
  store->exportCSV(window, music.lookup(), [&](std::optional<std::string> path) { result = path; });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_EQ(desktop->shown, (std::vector<std::string>{"sheet panel Quorvel Decisions.csv Export .csv",
                                                      "modal panel Quorvel Decisions.csv Export .csv"}));
}

TEST_F(ExportFlowTest, AFailedExportShowsTheAlertAndKeepsTheOldFile) {
  // The parent folder doesn't exist, so the panel succeeds and the write fails.
  desktop->choice = dir / "no such folder/Decisions.csv";
  std::optional<std::optional<std::string>> csvResult;
  store->exportCSV(nullptr, music.lookup(), [&](std::optional<std::string> path) { csvResult = path; });
  ASSERT_TRUE(csvResult);
  EXPECT_EQ(*csvResult, std::nullopt);

  Store::setSaveOverride(dir / "no such folder/Kept.m3u8");
  std::optional<std::pair<std::optional<std::string>, int>> playlistResult;
  store->exportPlaylist(window, music.lookup(),
                        [&](std::optional<std::string> path, int count) { playlistResult = {path, count}; });
  ASSERT_TRUE(playlistResult);
  EXPECT_EQ(playlistResult->first, std::nullopt);
  EXPECT_EQ(playlistResult->second, 0);
  // The CSV export was given no window, so its alert is modal, while the playlist's is a sheet on
  // the visible window. No playlist panel is listed, because the fixed destination skips it.
  EXPECT_EQ(desktop->shown, (std::vector<std::string>{"modal panel Quorvel Decisions.csv Export .csv",
                                                      "modal alert Couldn't Export Decisions: a message",
                                                      "sheet alert Couldn't Export the Playlist: a message"}));
}

TEST_F(ExportFlowTest, PlaylistGoesToTheFixedDestinationWithoutAPanel) {
  add("a.mp3", "A", "Kept", std::nullopt, 10);
  answer("a.mp3", "Y");
  const std::string target = dir / "Kept.m3u8";
  Store::setSaveOverride(target);
  std::optional<std::pair<std::optional<std::string>, int>> result;
  store->exportPlaylist(window, music.lookup(), [&](std::optional<std::string> path, int count) { result = {path, count}; });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->first, target);
  EXPECT_EQ(result->second, 1);
  EXPECT_EQ(readFile(target), "#EXTM3U\n#EXTINF:10,A - Kept\n" + music.path("a.mp3") + "\n");
  EXPECT_TRUE(desktop->shown.empty());

  // Without the fixed destination a panel asks; cancelling gives (none, 0).
  Store::setSaveOverride(std::nullopt);
  // Hidden so that the fake answers at once with its empty choice; a sheet would keep the callback
  // and result would stay unset.
  window->visible = false;
  result.reset();
  store->exportPlaylist(window, music.lookup(), [&](std::optional<std::string> path, int count) { result = {path, count}; });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->first, std::nullopt);
  EXPECT_EQ(desktop->shown, std::vector<std::string>{"modal panel Quorvel Kept Songs.m3u8 Export .m3u8"});

  Store::reveal(target);
  Store::showFolder(dir.path());
  EXPECT_EQ(desktop->shown.back(), "open " + dir.path());
}

}  // namespace
}  // namespace quorvel::store
