/*
 * Runs the real program for end-to-end tests and watches it from outside. A test makes an AppHome,
 * may install the program beside a page, and passes the resulting path and environment to
 * AppProcess, which forks and executes it. wait() collects the exit status once and keeps it; the
 * signalling methods and the destructor look at that status before they act. The helpers at the
 * end poll for and read what the program leaves on disk.
 */
#include "e2e/app_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "support/test_files.h"

extern char** environ;

namespace quorvel::testing {

// The parameter is moved from first, so the other folders are built from the member root. That
// works because root is declared before them in the class.
AppHome::AppHome(std::string root_)
    : root(std::move(root_)),
      home(root + "/home"),
      data(root + "/data"),
      config(root + "/config"),
      cache(root + "/cache"),
      runtime(root + "/runtime"),
      dataDirs(root + "/system-data") {
  for (const auto& dir : {home, data, config, cache, dataDirs}) makeDirs(dir);
  makeDirs(runtime);
  chmod(runtime.c_str(), 0700);
}

std::vector<std::string> AppHome::environment(const std::string& display) const {
  std::map<std::string, std::string> values;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    auto equals = text.find('=');
    if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Left in place, these would tie the run to the desktop session of whoever started the tests:
  // its Wayland display, its message bus, its launch tokens.
  for (const char* gone : {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
    values.erase(gone);
  }
  values["DISPLAY"] = display;
  values["HOME"] = home;
  values["XDG_DATA_HOME"] = data;
  values["XDG_CONFIG_HOME"] = config;
  values["XDG_CACHE_HOME"] = cache;
  values["XDG_RUNTIME_DIR"] = runtime;
  values["XDG_DATA_DIRS"] = dataDirs;
  values["NO_AT_BRIDGE"] = "1";
  // A sink set by the caller wins. GStreamer's fakesink discards the sound, and sync=true makes it
  // keep to the clock, so a song still takes its real time.
  if (!values.count("QUORVEL_AUDIO_SINK")) values["QUORVEL_AUDIO_SINK"] = "fakesink sync=true";
  std::vector<std::string> out;
  for (const auto& [key, value] : values) out.push_back(key + "=" + value);
  return out;
}

AppProcess::AppProcess(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment, const std::string& logPath)
    : logPath_(logPath) {
  // Both arrays are built before fork(), because a child of a process with threads may not safely
  // allocate memory before exec. They only point into the caller's strings, and exec needs the
  // closing null.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    // A disposition set to ignore survives exec, and a shell cannot undo one it started with.
    for (int ending : {SIGINT, SIGHUP, SIGTERM, SIGQUIT}) ::signal(ending, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed. _exit skips the exit handlers and buffered output copied
    // from the test runner; wait() then reports 127, as a shell does for a command it cannot find.
    _exit(127);
  }
  if (log >= 0) close(log);
  if (pid_ < 0) ADD_FAILURE() << "fork failed";
  // Also here, so that a signal sent at once finds the group.
  else setpgid(pid_, pid_);
}

AppProcess::~AppProcess() {
  if (pid_ > 0 && !status_) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> AppProcess::wait(double seconds) {
  // A child can be reaped only once, so later calls return the kept status.
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      killedBySignal_ = WIFSIGNALED(status);
      // An exit with 3 gives 3, and an end by SIGTERM (15) gives 143. A program could also exit
      // with 143 itself, which is why killedBySignal_ is kept apart.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool AppProcess::running() { return !wait(0); }

void AppProcess::signal(int signal) {
  // After a failed fork pid_ is -1, which kill() takes as every process it may signal. Once the
  // child is reaped, its number may belong to another process.
  if (pid_ > 0 && !status_) kill(pid_, signal);
}

void AppProcess::signalJob(int signal) {
  if (pid_ > 0 && !status_) kill(-pid_, signal);
}

std::optional<int> AppProcess::terminate(double seconds) {
  signal(SIGTERM);
  return wait(seconds);
}

std::string AppProcess::log() const { return readFile(logPath_); }

std::string quorvelProgram() { return QUORVEL_EXECUTABLE; }

namespace {

// A copy of the program at root/bin/quorvel; returns its path.
std::string installProgram(const std::string& root) {
  const std::string program = root + "/bin/quorvel";
  makeDirs(root + "/bin");
  // link() refuses a name that exists. Removing the name also leaves the built program alone,
  // where writing over a hard link would change it.
  std::filesystem::remove(program);  // a test may install its page again
  if (link(quorvelProgram().c_str(), program.c_str()) != 0) {
    std::filesystem::copy_file(quorvelProgram(), program);
    chmod(program.c_str(), 0755);
  }
  return program;
}

}  // namespace

std::string installWithThePage(const std::string& root, const std::string& watcher) {
  const std::string program = installProgram(root);
  const std::string web = root + "/share/quorvel/web";
  std::filesystem::remove_all(web);
  makeDirs(web);
  std::filesystem::copy(QUORVEL_WEB_DIR, web, std::filesystem::copy_options::recursive);
  const std::string mainScript = "<script type=\"module\" src=\"js/main.js\"></script>\n";
  std::string index = readFile(web + "/index.html");
  const auto at = index.find(mainScript);
  EXPECT_NE(at, std::string::npos) << "the page no longer loads its script as the test expects";
  // Module and defer scripts run in document order once the page is parsed, so this place puts the
  // watcher after main.js. Without the check, npos plus the length would wrap round to a wrong
  // offset.
  if (at != std::string::npos) index.insert(at + mainScript.size(), "<script defer src=\"watcher.js\"></script>\n");
  writeFile(web + "/index.html", index);
  writeFile(web + "/watcher.js", watcher);
  return program;
}

std::string installWithTestPage(const std::string& root, const std::string& script) {
  const std::string program = installProgram(root);
  const std::string web = root + "/share/quorvel/web";
  writeFile(web + "/index.html",
            "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Test</title>"
            "<script src=\"test.js\"></script></head><body></body></html>\n");
  writeFile(web + "/test.js", script);
  return program;
}

bool waitUntil(const std::function<bool()>& done, double seconds, double pollSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    // One last look, so that a condition met during the final sleep still counts.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::duration<double>(pollSeconds));
  }
  return true;
}

nlohmann::json readJSON(const std::string& path) {
  // With false as the last argument a parse error gives a discarded value instead of throwing, so
  // a test can poll a file that is only half written.
  auto value = nlohmann::json::parse(readFile(path), nullptr, false);
  return value.is_discarded() ? nlohmann::json::object() : value;
}

int countEntries(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return 0;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..") ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace quorvel::testing
