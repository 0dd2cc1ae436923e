/*
 * Checks which copy of the program should run, and how a later start reaches the instance already
 * running. The first tests cover the choice: ranks are compared, candidates that are missing or in
 * the Trash are left out, and otherCopy combines this with the running instance. The rest cover
 * InstanceChannel: one channel claims a folder and serves from the main loop, while another on the
 * same folder asks, activates or hands over. The asking side blocks, so where the holder has to
 * answer, it runs on its own thread while the test thread runs the main loop.
 */
#include "app/single_copy.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "support/test_files.h"

namespace quorvel::app {
namespace {

using quorvel::testing::makeDirs;
using quorvel::testing::TempDir;
using quorvel::testing::writeFile;
using Rank = SingleCopy::Rank;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    // Only the first set of a name saves the old value; a second one would otherwise save the
    // test's own value and restore that.
    if (!saved_.count(name)) {
      const char* old = getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name, value.c_str(), 1);
  }
  // Variables that were unset before are removed again rather than left as empty strings.
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Makes an executable file at the path and returns the path, so that calls can stand inside other
// expressions.
std::string program(const std::string& path) {
  writeFile(path, "#!/bin/sh\n");
  chmod(path.c_str(), 0755);
  return path;
}

TEST(SingleCopyTest, RanksCompareByPlaceThenBirthThenPath) {
  struct Case {
    const char* name;
    Rank a, b;
    // Both directions are checked, because a tie or an incomparable pair must give false twice,
    // not merely a false one way.
    bool aBetter, bBetter;
  };
  // Any ordering comparison with NaN is false, so neither copy may come out as better.
  const double nan = std::nan("");
  const Case cases[] = {
      {"installed place wins over an older copy", {0, 200, "/z"}, {1, 100, "/a"}, true, false},
      {"earlier birth wins", {1, 100, "/z"}, {1, 200, "/a"}, true, false},
      {"path order on equal times", {1, 100, "/a/q"}, {1, 100, "/b/q"}, true, false},
      {"a complete tie", {0, 100, "/usr/bin/q"}, {0, 100, "/usr/bin/q"}, false, false},
      {"no number, no winner", {1, nan, "/a"}, {1, 100, "/b"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SingleCopy::better(c.a, c.b), c.aBetter);
    EXPECT_EQ(SingleCopy::better(c.b, c.a), c.bBetter);
  }
}

TEST(SingleCopyTest, PlaceClassAndBirthTime) {
  const std::string home = platform::homeDirectory();
  for (const std::string& path : std::vector<std::string>{"/usr/bin/quorvel", "/opt/Quorvel/quorvel", home + "/.local/bin/quorvel"}) {
    EXPECT_EQ(SingleCopy::rank(path).placeClass, 0) << path;
  }
  // /usrlocal shows that the match has to end at a folder boundary, and /usr that the folder
  // itself is not a place inside it.
  for (const std::string& path : std::vector<std::string>{"/usr", "/usrlocal/quorvel", home + "/Downloads/quorvel", "/tmp/q"}) {
    EXPECT_EQ(SingleCopy::rank(path).placeClass, 1) << path;
  }
  // A program that can't be read gets the latest possible birth, so it can't win by age.
  EXPECT_EQ(SingleCopy::rank("/no/such/program").created, SingleCopy::kDistantFuture);
  TempDir dir;
  auto rank = SingleCopy::rank(program(dir / "q"));
  EXPECT_LE(rank.created, SingleCopy::kDistantFuture);
  EXPECT_EQ(rank.path, dir / "q");
}

TEST(SingleCopyTest, CopiesInTheTrashOrMissingDoNotCount) {
  TempDir dir;
  // Declared after dir, so it is destroyed first and the old values are back before the temporary
  // folder goes.
  ScopedEnv env;
  env.set("XDG_DATA_HOME", dir / "data");
  EXPECT_TRUE(SingleCopy::counts(program(dir / "Downloads/quorvel")));
  EXPECT_FALSE(SingleCopy::counts(dir / "Downloads/missing"));
  EXPECT_FALSE(SingleCopy::counts(program(dir / "data/Trash/files/quorvel")));
  // On other drives the Trash is a top folder named with the user's number, either .Trash-1000 or
  // .Trash/1000. The .Trash-x folder below has no number, so a copy in it still counts.
  EXPECT_FALSE(SingleCopy::counts(program(dir / "usb/.Trash-1000/files/quorvel")));
  EXPECT_FALSE(SingleCopy::counts(program(dir / "usb/.Trash/1000/files/quorvel")));
  EXPECT_TRUE(SingleCopy::counts(program(dir / "usb/.Trash-x/quorvel")));
}

TEST(SingleCopyTest, ChoosesTheCopyThatShouldRunInstead) {
  TempDir dir;
  ScopedEnv env;
  env.set("XDG_DATA_HOME", dir / "data");
  // Place class 0 is read off the home folder; give the installed copy a place there.
  const std::string home = platform::homeDirectory();
  // The process number in the name keeps test runs going on at the same time out of each other's
  // way.
  const std::string installed = program(home + "/.local/opt-test-" + std::to_string(getpid()) + "/quorvel");
  const std::string downloads = program(dir / "Downloads/quorvel");
  const std::string trashed = program(dir / "data/Trash/files/quorvel");
  const std::string elsewhere = program(dir / "Elsewhere/quorvel");
  const std::string link = dir / "link-to-downloads";
  ASSERT_EQ(symlink(downloads.c_str(), link.c_str()), 0);

  struct Case {
    const char* name;
    std::string mine;
    // The program path of the instance already running, if there is one.
    std::optional<std::string> running;
    std::vector<std::string> candidates;
    std::optional<std::string> expected;
  };
  // A running instance is looked at before rank: elsewhere wins even over the installed copy. When
  // running is a link to this very copy, it is passed over and the candidates decide, so downloads
  // with place class 1 gives way to installed with class 0.
  const Case cases[] = {
      {"nothing installed", downloads, {}, {}, {}},
      {"a download gives way to the installed copy", downloads, {}, {installed}, installed},
      {"the installed copy keeps running", installed, {}, {downloads}, {}},
      {"a copy in the Trash never gives way", trashed, {}, {installed}, {}},
      {"a missing candidate is never preferred", downloads, {}, {dir / "gone/quorvel"}, {}},
      {"a candidate in the Trash is never preferred", downloads, {}, {trashed}, {}},
      {"a link to this copy is this copy", downloads, {}, {link}, {}},
      {"a running instance elsewhere always wins", installed, elsewhere, {}, elsewhere},
      {"even from the Trash", downloads, trashed, {}, trashed},
      {"a running instance of this very copy decides nothing", downloads, link, {installed}, installed},
      {"nor does one whose program file is gone", downloads, dir / "gone/quorvel", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SingleCopy::otherCopy(c.mine, c.running, c.candidates), c.expected);
  }
  // This copy lies under the real home folder, outside dir, so it has to be removed by hand.
  std::filesystem::remove_all(platform::parentPath(installed));
}

TEST(SingleCopyTest, InstalledCopiesComeFromDesktopEntries) {
  TempDir dir;
  ScopedEnv env;
  env.set("XDG_DATA_HOME", dir / "home-data");
  // The relative folder must be skipped, and the last folder holds no entry at all.
  env.set("XDG_DATA_DIRS", dir / "system-data" + ":relative/ignored:" + dir / "hidden-data" + ":" + dir / "empty");
  // The first entry names its program without a folder, so it can be found only through this PATH.
  env.set("PATH", dir / "bin");
  const std::string entry = "applications/com.mivo.quorvel.desktop";
  program(dir / "bin/quorvel-from-path");
  writeFile(dir / ("home-data/" + entry), "[Desktop Entry]\nType=Application\nExec=quorvel-from-path %U\n");
  // The quotes keep the space inside the path, and the arguments after it must be dropped. The
  // program is never created: installedCopies lists what the entries name, and otherCopy is what
  // passes over missing files.
  writeFile(dir / ("system-data/" + entry),
            "[Desktop Entry]\nType=Application\nExec=\"" + dir / "opt/Quor vel/quorvel" + "\" --folder x\n");
  writeFile(dir / ("hidden-data/" + entry), "[Desktop Entry]\nHidden=true\nExec=/usr/bin/hidden\n");
  // The user's own data folder comes before the system ones, and the entry marked hidden is left
  // out.
  EXPECT_EQ(SingleCopy::installedCopies(),
            (std::vector<std::string>{dir / "bin/quorvel-from-path", dir / "opt/Quor vel/quorvel"}));
}

// ---- The instance channel

TEST(InstanceChannelTest, OneHolderAnswersAndIsActivated) {
  TempDir dir;
  InstanceChannel first(dir.path()), second(dir.path(), 2);
  EXPECT_EQ(second.ask(), std::nullopt);  // no socket yet
  ASSERT_TRUE(first.claim());
  // Claiming again is harmless for the holder, while another channel is turned away even within
  // the same process.
  EXPECT_TRUE(first.claim());
  EXPECT_FALSE(second.claim());

  struct stat st {};
  ASSERT_EQ(stat(first.socketPath().c_str(), &st), 0);
  // The mask drops the file type bits; what remains is read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<std::string> tokens;
  first.serve([&](const std::string& token) { tokens.push_back(token); });

  // The other side blocks while it waits, so it runs on its own thread and this one serves.
  auto fromAnotherThread = [](auto body) {
    std::atomic<bool> done = false;
    // Written by the client thread and read here only after the join, so it needs no lock of its
    // own.
    decltype(body()) result{};
    std::thread client([&] {
      result = body();
      done = true;
    });
    // The holder answers from this loop, so joining the client straight away would leave it
    // waiting for a reply that can't come.
    platform::runMainLoopUntil([&] { return done.load(); }, 10);
    client.join();
    return result;
  };
  // The same process asking itself gets no answer: a launch never hands over to itself.
  EXPECT_EQ(fromAnotherThread([&] { return second.ask(); }), std::nullopt);
  EXPECT_TRUE(fromAnotherThread([&] { return second.activate("_TIME1234"); }));
  EXPECT_TRUE(fromAnotherThread([&] { return second.activate(""); }));
  // The ask adds no token, and an empty token still reaches the holder as an activation.
  EXPECT_EQ(tokens, (std::vector<std::string>{"_TIME1234", ""}));
}

TEST(InstanceChannelTest, NothingLeftBehindBlocksTheNextStart) {
  TempDir dir;
  {
    // Claims without serving, then goes out of scope at the end of the block, as an instance that
    // has ended would.
    InstanceChannel gone(dir.path());
    ASSERT_TRUE(gone.claim());
  }
  // Lock file and socket file are still there, with no one behind them: nothing waits for a reply
  // (the time it would wait is long enough that a busy machine cannot be mistaken for it).
  constexpr double kReplyWait = 60;
  InstanceChannel next(dir.path(), kReplyWait);
  auto started = platform::uptime();
  EXPECT_EQ(next.ask(), std::nullopt);
  EXPECT_FALSE(next.activate(""));
  // An attempt that waited for a reply would take the full 60 seconds, so staying below 30 shows
  // that neither call did.
  EXPECT_LT(platform::uptime() - started, kReplyWait / 2);
  EXPECT_TRUE(next.claim());
}

TEST(InstanceChannelTest, APeerThatNeverAnswersIsGivenUpOn) {
  TempDir dir;
  InstanceChannel silent(dir.path());
  ASSERT_TRUE(silent.claim());  // listening, never served
  InstanceChannel asking(dir.path(), 0.5);
  auto started = platform::uptime();
  EXPECT_FALSE(asking.activate(""));
  // The channel gives up after 0.5 seconds; the wider limit leaves room for a slow machine.
  EXPECT_LT(platform::uptime() - started, 3.0);
}

TEST(InstanceChannelTest, HandOverWaitsForALiveHolderAndTakesOverFromOneThatEnds) {
  using HandOver = InstanceChannel::HandOver;
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<InstanceChannel>&, std::vector<std::string>&)> meanwhile;
    HandOver expected;
  };
  // The delays are set against an ask of 0.2 s and a hand-over of 2.5 s. Serving from 0.8 s on
  // misses the first ask but falls well inside the whole time, so it succeeds only if the
  // hand-over keeps asking.
  const Case cases[] = {
      {"a holder that serves only after longer than one ask",
       [](std::unique_ptr<InstanceChannel>& holder, std::vector<std::string>& tokens) {
         std::this_thread::sleep_for(std::chrono::milliseconds(800));
         holder->serve([&tokens](const std::string& token) { tokens.push_back(token); });
       },
       HandOver::activated},
      {"a holder that ends meanwhile",
       [](std::unique_ptr<InstanceChannel>& holder, std::vector<std::string>&) {
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         // Destroying the holder gives up its claim, so the waiting start can become the instance
         // itself.
         holder.reset();
       },
       HandOver::becameInstance},
      {"a holder that never answers", [](std::unique_ptr<InstanceChannel>&, std::vector<std::string>&) {},
       HandOver::noAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto holder = std::make_unique<InstanceChannel>(dir.path());
    ASSERT_TRUE(holder->claim());
    InstanceChannel later(dir.path(), 0.2);  // one ask gives up after 0.2 s
    std::vector<std::string> tokens;
    std::atomic<bool> done = false;
    HandOver result{};
    std::thread start([&] {
      result = later.handOver("_TIME42", 2.5);
      done = true;
    });
    c.meanwhile(holder, tokens);
    platform::runMainLoopUntil([&] { return done.load(); }, 10);
    start.join();
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(later.claimed(), c.expected == HandOver::becameInstance);
    // Several asks may have gone out before the holder served, yet its handler must run exactly
    // once.
    EXPECT_EQ(tokens, c.expected == HandOver::activated ? std::vector<std::string>{"_TIME42"} : std::vector<std::string>{});
  }
}

// A later start's folder reaches the holder whole, and the holder's word on why it did not open it
// comes back; a holder that takes no folders is still brought forward, and that is said too.
TEST(InstanceChannelTest, AFolderHandedOverIsOpenedOrTheStartIsToldWhyNot) {
  using HandOver = InstanceChannel::HandOver;
  const std::string folder = "/music/Línea\nnueva";  // a line break of its own, as Linux allows
  struct Case {
    const char* name;
    bool takesFolders;
    std::optional<std::string> refusal;  // what the holder answers
    std::string notOpened;              // what the later start is told
  };
  const Case cases[] = {
      {"opened", true, std::nullopt, ""},
      {"refused", true, "A trash move is running.", "A trash move is running."},
      {"a holder from before folders were handed over", false, std::nullopt,
       "The running Quorvel can't open a folder for another start: choose it there."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    InstanceChannel holder(dir.path()), later(dir.path(), 2);
    ASSERT_TRUE(holder.claim());
    std::vector<std::string> activations, opened;
    auto activate = [&](const std::string& token) { activations.push_back(token); };
    if (c.takesFolders) {
      // The return value is the holder's answer: nullopt when it opened the folder, otherwise the
      // reason that the later start is told.
      holder.serve(activate, [&](const std::string& token, const std::string& given) {
        opened.push_back(token + "|" + given);
        return c.refusal;
      });
    } else {
      holder.serve(activate);
    }
    std::atomic<bool> done = false;
    HandOver result{};
    std::string notOpened;
    std::thread start([&] {
      // The token's trailing line break must be gone on arrival, while the one inside the folder's
      // name must survive.
      result = later.handOver("_TIME7\n", 5, folder, &notOpened);
      done = true;
    });
    platform::runMainLoopUntil([&] { return done.load(); }, 10);
    start.join();
    // A refused folder still counts as activated; only notOpened tells the two apart.
    EXPECT_EQ(result, HandOver::activated);
    EXPECT_EQ(notOpened, c.notOpened);
    // A holder that takes folders gets the token along with the folder, so its plain activation
    // handler must not run as well.
    EXPECT_EQ(opened, c.takesFolders ? std::vector<std::string>{"_TIME7|" + folder} : std::vector<std::string>{});
    EXPECT_EQ(activations, c.takesFolders ? std::vector<std::string>{} : std::vector<std::string>{"_TIME7"});
  }
}

TEST(InstanceChannelTest, DefaultFolderIsPrivateToTheUser) {
  TempDir dir;
  ScopedEnv env;
  mkdir((dir / "runtime").c_str(), 0700);
  env.set("XDG_RUNTIME_DIR", dir / "runtime");
  EXPECT_EQ(InstanceChannel::defaultFolder(), dir / "runtime/quorvel");
  struct stat st {};
  ASSERT_EQ(lstat((dir / "runtime/quorvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link planted in its place is not followed.
  std::filesystem::remove(dir / "runtime/quorvel");
  makeDirs(dir / "elsewhere");
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "runtime/quorvel").c_str()), 0);
  auto folder = InstanceChannel::defaultFolder();
  // Only the linked path is ruled out; which other folder is used instead is left open.
  EXPECT_NE(folder, dir / "runtime/quorvel");
}

}  // namespace
}  // namespace quorvel::app
