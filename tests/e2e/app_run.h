// Running the real application for a test: its own home and XDG folders, its own X server, the
// process itself, and a copy of the program beside a page of the test's own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

// HOME and the XDG folders of one run, all below root, with no desktop entries anywhere.
struct AppHome {
  explicit AppHome(std::string root);
  std::vector<std::string> environment(const std::string& display) const;

  std::string root, home, data, config, cache, runtime, dataDirs;
  std::string trashFiles() const { return data + "/Trash/files"; }
  std::string instanceFolder() const { return runtime + "/quorvel"; }
};

// How long a test waits for a program to end once it was asked to, before it gives up: a safety
// net only. On a busy machine an ended program can take seconds to go (its threads finishing a
// disk write, the kernel freeing its memory).
constexpr double kEndingSeconds = 120;

// The program started as a terminal's shell starts a job: in a process group of its own (with the
// processes it starts), with the signals a terminal sends at their default, whatever the test
// runner ignored (a script's background job ignores SIGINT).
class AppProcess {
 public:
  AppProcess(const std::string& program, const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment, const std::string& logPath);
  ~AppProcess();  // a process still running is killed
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status, 128 + the signal when a signal ended it, or none while it still runs.
  std::optional<int> wait(double seconds = kEndingSeconds);
  bool running();
  // Whether a signal ended it, rather than its own exit (once wait() gave a status).
  bool killedBySignal() const { return killedBySignal_; }
  void signal(int signal);
  // To its whole process group, as a terminal sends Ctrl+C or its hang-up.
  void signalJob(int signal);
  // SIGTERM, then wait(seconds).
  std::optional<int> terminate(double seconds = kEndingSeconds);
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool killedBySignal_ = false;
  std::string logPath_;
};

// The program under test.
std::string quorvelProgram();

// A copy of the program (a hard link when it can be) at root/bin/quorvel, which finds its page in
// root/share/quorvel/web: index.html loading the given script. Returns the program's path.
std::string installWithTestPage(const std::string& root, const std::string& script);

// As installWithTestPage, with the application's own page, which then also runs the given script
// (after its own, so that it can watch the page as a test does).
std::string installWithThePage(const std::string& root, const std::string& watcher);

// Polls until done() or the timeout; returns done().
bool waitUntil(const std::function<bool()>& done, double seconds, double pollSeconds = 0.02);

// A JSON file's value; an empty object when it is missing or does not parse.
nlohmann::json readJSON(const std::string& path);

// The number of entries in a folder (0 when it is missing).
int countEntries(const std::string& folder);

}  // namespace quorvel::testing
