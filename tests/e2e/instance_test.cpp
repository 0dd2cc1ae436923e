// One running instance: a later start brings it forward and ends, however the running one came to
// be hard to reach, and a background instance brought forward opens where the user left it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "e2e/app_run.h"
#include "e2e/app_test.h"
#include "e2e/x_server.h"
#include "support/test_files.h"

namespace quorvel::testing {
namespace {

// Holds the instance lock and listens on the instance socket as a running copy does, but answers
// each request only after a delay, as a copy still starting up on a busy machine would.
class LateInstance {
 public:
  LateInstance(const std::string& folder, double delaySeconds) : delay_(delaySeconds) {
    makeDirs(folder);
    lock_ = open((folder + "/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(flock(lock_, LOCK_EX | LOCK_NB), 0);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = folder + "/instance.sock";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    unlink(path.c_str());
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 16), 0);
    server_ = std::thread([this] { serve(); });
  }
  ~LateInstance() {
    stopping_ = true;
    server_.join();
    close(listener_);
    close(lock_);
  }

  std::vector<std::string> requests() {
    std::lock_guard guard(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd wait{listener_, POLLIN, 0};
      if (poll(&wait, 1, 50) <= 0) continue;
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[256];
      for (ssize_t n; (n = read(client, buffer, sizeof buffer)) > 0;) request.append(buffer, static_cast<std::size_t>(n));
      {
        std::lock_guard guard(mutex_);
        requests_.push_back(request);
      }
      const auto answerAt = std::chrono::steady_clock::now() + std::chrono::duration<double>(delay_);
      while (!stopping_ && std::chrono::steady_clock::now() < answerAt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      const std::string reply = request == "who" ? "/opt/quorvel/bin/quorvel" : "ok";
      send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(client);
    }
  }

  const double delay_;
  int lock_ = -1;
  int listener_ = -1;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread server_;
};

class InstanceTest : public AppTest {
 protected:
  // Waits for the process to end, noting whether it ever showed a window meanwhile.
  std::optional<int> waitNoting(AppProcess& app, double seconds, bool& shown) {
    std::optional<int> status;
    waitUntil(
        [&] {
          shown = shown || x_.showsWindow(app.pid());
          status = app.wait(0);
          return status.has_value();
        },
        seconds, 0.05);
    return status;
  }
};

TEST_F(InstanceTest, SecondStartHandsOverAfterTheRunningProgramFileWasReplacedOrDeleted) {
  ASSERT_TRUE(x_.ok());
  struct Case {
    const char* name;
    bool replaced;  // else deleted
  };
  for (const Case& c : {Case{"replaced, as by an upgrade or a rebuild", true}, Case{"deleted", false}}) {
    SCOPED_TRACE(c.name);
    const std::string root = dir_ / (c.replaced ? "replaced" : "deleted");
    const std::string program = installWithTestPage(root, "");
    AppProcess first(program, {}, env(), root + "/first.log");
    ASSERT_TRUE(waitUntil([&] { return x_.showsWindow(first.pid()); }, 60)) << first.log();

    if (c.replaced) {
      std::filesystem::copy_file(quorvelProgram(), program + ".new");
      ASSERT_EQ(rename((program + ".new").c_str(), program.c_str()), 0);
    } else {
      ASSERT_EQ(unlink(program.c_str()), 0);
    }
    char exe[4096] = "";
    ssize_t size = readlink(("/proc/" + std::to_string(first.pid()) + "/exe").c_str(), exe, sizeof exe - 1);
    ASSERT_GT(size, 0);
    ASSERT_TRUE(std::string(exe, static_cast<std::size_t>(size)).ends_with(" (deleted)"));

    x_.focusNothing();
    AppProcess second(c.replaced ? program : quorvelProgram(), {}, env(), root + "/second.log");
    bool shown = false;
    EXPECT_EQ(waitNoting(second, 40, shown), 0) << second.log();
    EXPECT_FALSE(shown);
    EXPECT_TRUE(waitUntil([&] { return x_.hasFocus(first.pid()); }, 10));
    EXPECT_EQ(first.terminate(), 0) << first.log();
  }
}

TEST_F(InstanceTest, SecondStartWaitsForARunningInstanceThatAnswersLate) {
  ASSERT_TRUE(x_.ok());
  // Later than a start is willing to wait for a single answer.
  LateInstance running(home_.instanceFolder(), 6);
  AppProcess second(quorvelProgram(), {}, env(), dir_ / "second.log");
  bool shown = false;
  EXPECT_EQ(waitNoting(second, 60, shown), 0) << second.log();
  EXPECT_FALSE(shown);
  auto requests = running.requests();
  EXPECT_TRUE(!requests.empty() && requests.back().starts_with("activate\n")) << ::testing::PrintToString(requests);
  // It gave way before anything of its own existed.
  EXPECT_FALSE(exists(home_.data + "/Quorvel"));
}

TEST_F(InstanceTest, SavedFrameComesBackAndIsKeptInEveryMode) {
  ASSERT_TRUE(x_.ok());
  const XFrame saved{120, 90, 1000, 700}, moved{200, 150, 1100, 720};
  const std::string ini = home_.config + "/Quorvel/window.ini";
  auto iniText = [](const XFrame& f) {
    return "[Main]\nx=" + std::to_string(f.x) + "\ny=" + std::to_string(f.y) + "\nwidth=" + std::to_string(f.width) +
           "\nheight=" + std::to_string(f.height) + "\n";
  };
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool bringForward;  // by a second start
  };
  const Case cases[] = {
      {"a plain start", {}, false},
      {"a background start brought forward later", {"--background"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(ini, iniText(saved));
    std::filesystem::remove_all(home_.instanceFolder());  // the socket file an earlier run left
    AppProcess first(quorvelProgram(), c.arguments, env(), dir_ / "first.log");
    if (c.bringForward) {
      // Once the first is the running instance, however far its start has come.
      ASSERT_TRUE(waitUntil([&] { return exists(home_.instanceFolder() + "/instance.sock"); }, 60)) << first.log();
      AppProcess second(quorvelProgram(), {}, env(), dir_ / "second.log");
      EXPECT_EQ(second.wait(), 0) << second.log();
    }
    ASSERT_TRUE(waitUntil([&] { return x_.showsWindow(first.pid()); }, 60)) << first.log();
    EXPECT_EQ(x_.shownFrame(first.pid()), saved);

    auto windows = x_.windowsOf(first.pid());
    ASSERT_FALSE(windows.empty());
    for (auto window : windows) x_.moveResize(window, moved);
    EXPECT_TRUE(waitUntil([&] { return readFile(ini).find(iniText(moved)) != std::string::npos; }, 10))
        << readFile(ini);
    EXPECT_EQ(first.terminate(), 0) << first.log();
  }
}

}  // namespace
}  // namespace quorvel::testing
