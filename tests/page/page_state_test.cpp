// The page's state on a slow or broken way: it arrives whole however long the page takes to fetch
// it, and one lost on its way is asked for again before the page shows its error view.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "bridge/message_handler.h"
#include "page_fixture.h"

namespace quorvel::bridge {
namespace {

using namespace quorvel::bridge::testing;

// The web processes WebKit started for this process: its descendants of that name (a sandbox
// puts a process of its own between).
std::vector<pid_t> webProcesses() {
  std::map<pid_t, std::pair<pid_t, std::string>> processes;  // pid -> parent, name
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...", where the name may hold spaces and parentheses.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    processes[std::stoi(name)] = {parent, line.substr(open + 1, close - open - 1)};
  }
  const auto descends = [&](pid_t pid) {
    for (int depth = 0; depth < 8 && processes.contains(pid); ++depth) {
      pid = processes[pid].first;
      if (pid == getpid()) return true;
    }
    return false;
  };
  std::vector<pid_t> found;
  for (const auto& [pid, process] : processes)
    if (process.second.starts_with("WebKitWebProces") && descends(pid)) found.push_back(pid);
  return found;
}

class PageStateTest : public PageFlowTest {
 protected:
  void TearDown() override {
    MessageHandler::setObserverForTesting(nullptr);
    for (pid_t pid : stopped) kill(pid, SIGCONT);
    PageFlowTest::TearDown();
  }

  void openFolder() {
    makeBridge();
    parts.bridge->openFolder(music, false);
    ASSERT_TRUE(waitFor([&] { return scanDone(); }, 120)) << "the scan did not finish";
  }

  std::vector<pid_t> stopped;
};

// The web process stopped for 6 s while the page's state is on its way, as a busy machine may hold
// it, while the folder's scan finds another song: the page still gets the state and every song.
TEST_F(PageStateTest, AStateHeldUpSixSecondsStillBringsEverySong) {
  addSong("Band/one.wav");
  addSong("Band/two.wav");
  openFolder();
  bool resumed = false;
  int asked = 0;
  MessageHandler::setObserverForTesting([&](const std::string& body) {
    const auto message = readMessage(body);
    if (!message || message->cmd != "state" || ++asked > 1) return;
    stopped = webProcesses();
    for (pid_t pid : stopped) kill(pid, SIGSTOP);
    platform::mainQueue::after(1, [&] {
      addSong("Band/three.wav");
      parts.bridge->rescan();
    });
    platform::mainQueue::after(6, [&] {
      for (pid_t pid : stopped) kill(pid, SIGCONT);
      resumed = true;
    });
  });
  loadPage();
  ASSERT_FALSE(stopped.empty()) << "no web process was found to stop";
  EXPECT_TRUE(resumed) << "the page had its state before the web process went on";
  ASSERT_TRUE(waitFor([&] { return scanDone() && songs().size() == 3; }, 60));
  EXPECT_TRUE(pageWaits("window.quorvelSelfTest().songs === 3"));
  EXPECT_EQ(value("return window.quorvelSelfTest().mode;"), "folder");
  EXPECT_EQ(asked, 1) << "the state was lost on its way, not only slow";
}

// A state lost on its way is asked for again, a few times; only when it never comes does the page
// show its error view.
TEST_F(PageStateTest, AStateLostOnItsWayIsAskedForAgainBeforeTheErrorView) {
  addSong("Band/one.wav");
  openFolder();
  int asked = 0;
  MessageHandler::setObserverForTesting([&](const std::string& body) {
    const auto message = readMessage(body);
    if (message && message->cmd == "state") ++asked;
  });
  struct Case {
    int lost;
    int asked;
    const char* mode;
  };
  for (const auto& c : {Case{2, 3, "folder"}, Case{9, 4, "error"}}) {
    SCOPED_TRACE(c.lost);
    asked = 0;
    BridgeTesting::loseStateReplies(*parts.bridge, c.lost);
    parts.bridge->loadUI();
    ASSERT_TRUE(waitFor([&] { return parts.bridge->pageLoaded(); }, 30));
    pageUp = true;
    EXPECT_TRUE(pageWaits("window.quorvelSelfTest().mode === " + json(c.mode).dump()));
    roundTrip();  // no further request was on its way
    EXPECT_EQ(asked, c.asked);
  }
}

}  // namespace
}  // namespace quorvel::bridge
