// The real store, library, player and bridge on a support folder, with the page in a 1280×820
// window on the benchmark's display, as the program puts them together; and the processor time
// they cost, this process and the processes it started (the web view's) together.
#pragma once

#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "bench/common/processes.h"
#include "bench/common/report.h"
#include "bridge/bridge.h"
#include "bridge/gtk_desktop.h"
#include "e2e/x_server.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "support/page_evaluation.h"

namespace quorvel::bench {

// In percent of one core.
struct Usage {
  double program = 0;  // this process
  double others = 0;   // the web view's processes
  double total() const { return program + others; }
};

// Runs the main loop for the given time, sleeping until something is due as the program's does: the
// waiting helper the tests use wakes every half millisecond, which would count as work.
inline void runMainLoopFor(double seconds) {
  std::unique_ptr<GMainLoop, void (*)(GMainLoop*)> loop(g_main_loop_new(nullptr, FALSE), g_main_loop_unref);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(seconds * 1000),
      [](gpointer data) {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop.get(), nullptr);
  g_main_loop_run(loop.get());
}

// The processor time used while work() runs, from /proc/<pid>/stat (utime + stime); the X server
// is not ours.
inline Usage processorUse(const std::function<void()>& work) {
  auto ticks = [] {
    const auto processes = allProcesses();
    std::pair<long long, long long> counted{0, 0};
    for (const auto& [pid, process] : processes) {
      if (process.name == "Xvfb" || !descendsFrom(processes, pid, getpid())) continue;
      (pid == getpid() ? counted.first : counted.second) += process.ticks;
    }
    return counted;
  };
  const auto before = ticks();
  const double start = platform::uptime();
  work();
  const double elapsed = platform::uptime() - start;
  const auto after = ticks();
  const double perTick = 100.0 / static_cast<double>(sysconf(_SC_CLK_TCK)) / elapsed;
  return {static_cast<double>(after.first - before.first) * perTick,
          static_cast<double>(after.second - before.second) * perTick};
}

// Starts GTK on the benchmark's private X server, as the program runs in a test: no accessibility
// bus, songs played into a silent sink. False, with a FAILED line, when the server did not start.
inline bool startGtkOn(const testing::XServer& x, int* argc, char*** argv) {
  if (!x.ok()) {
    failed("Xvfb did not start");
    return false;
  }
  setenv("DISPLAY", x.name().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("QUORVEL_AUDIO_SINK", "fakesink sync=true", 0);
  gtk_init(argc, argv);
  return true;
}

class PageWindow {
 public:
  PageWindow(const std::string& support, const std::string& webRoot) {
    store_ = store::Store::create(support);
    library_ = library::Library::create(support);
    player_ = std::make_shared<playback::Player>();
    bridge_ = bridge::Bridge::create(store_, library_, player_, webRoot);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 820);
    gtk_container_add(GTK_CONTAINER(window_), bridge_->webView());
    gtk_widget_show_all(window_);
    appWindow_ = std::make_shared<bridge::AppWindow>(GTK_WINDOW(window_));
    bridge_->setWindow(appWindow_);
  }

  ~PageWindow() {
    player_->stop();
    gtk_container_remove(GTK_CONTAINER(window_), bridge_->webView());
    gtk_widget_destroy(window_);
  }

  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;

  bridge::Bridge& bridge() { return *bridge_; }
  library::Library& library() { return *library_; }

  // Loads the page and waits until it has drawn the state.
  bool loadPage() {
    bridge_->loadUI();
    return platform::runMainLoopUntil([&] { return bridge_->pageLoaded(); }, 60) &&
           holds("window.quorvelSelfTest && window.quorvelSelfTest().stateDrawn");
  }

  // Runs the text as the body of an async function in the page; its value, or null.
  nlohmann::json evaluate(const std::string& body, double seconds = 40) {
    const auto result = testing::evaluateAndWait(*bridge_, body, seconds);
    const auto* json = std::get_if<nlohmann::json>(&result);
    return json ? *json : nullptr;
  }

  // Waits in the page until the expression holds.
  bool holds(const std::string& expression, double seconds = 30) {
    return evaluate("const end = performance.now() + " + std::to_string(static_cast<int>(seconds * 1000)) +
                        "; while (performance.now() < end) { try { if (" + expression +
                        ") return true; } catch (e) {} await new Promise((r) => setTimeout(r, 25)); } return false;",
                    seconds + 10) == true;
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<library::Library> library_;
  std::shared_ptr<playback::Player> player_;
  std::shared_ptr<bridge::Bridge> bridge_;
  GtkWidget* window_ = nullptr;
  std::shared_ptr<bridge::AppWindow> appWindow_;
};

}  // namespace quorvel::bench
