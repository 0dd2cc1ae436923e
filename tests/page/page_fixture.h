// The page from web/ in the real web view, on the real bridge, store, library and player over real
// audio files, driven with keys and clicks as a person would. A script error in the page fails the
// test that caused it.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/gtk_desktop.h"
#include "bridge/message_handler.h"
#include "bridge_testing.h"
#include "library/song_ids.h"
#include "support/audio_fixtures.h"
#include "support/page_evaluation.h"
#include "support/test_files.h"

namespace quorvel::bridge::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvel::testing::makeWithFfmpeg;
using quorvel::testing::sineWave;
using quorvel::testing::writeWav;

class PageFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVEL_NEED_DISPLAY();
    // Unique file names, so the Trash shared by every test shows which files were ours.
    token = fs::path(parts.dir.path()).filename().string();
    music = parts.dir / ("Music " + token);
    quorvel::testing::makeDirs(music);
  }

  void TearDown() override {
    MessageHandler::setObserverForTesting(nullptr);
    if (pageUp) {
      EXPECT_EQ(value("return window.quorvelPageErrors;"), json::array()) << "the page had script errors";
    }
    parts.player->stop();
    if (window) {
      // The bridge still owns its web view: take it out before the window goes.
      gtk_container_remove(GTK_CONTAINER(window), parts.bridge->webView());
      gtk_widget_destroy(window);
    }
  }

  // An 8-second song; mp3 files get their title and artist as tags.
  void addSong(const std::string& rel, const std::string& title = "", double frequency = 440) {
    const std::string path = music + "/" + rel;
    quorvel::testing::makeDirs(fs::path(path).parent_path().string());
    if (rel.ends_with(".mp3")) {
      ASSERT_TRUE(makeWithFfmpeg(path, "-f lavfi -i sine=frequency=" + quorvel::testing::numberText(frequency) +
                                           ":duration=8 -b:a 192k -metadata title=" + quorvel::testing::shellQuote(title) +
                                           " -metadata artist=Tester"));
    } else {
      writeWav(path, sineWave(frequency, 0.5, 8, 44100), 1, 44100);
    }
  }

  bool scanDone() { return parts.scanDone(); }

  // The bridge with its web view in a real window, like the application's. A background run builds
  // the window without showing it.
  void makeBridge(bool shown = true) {
    parts.makeBridge(QUORVEL_WEB_ROOT);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    gtk_container_add(GTK_CONTAINER(window), parts.bridge->webView());
    if (shown) gtk_widget_show_all(window);
    appWindow = std::make_shared<AppWindow>(GTK_WINDOW(window));
    parts.bridge->setWindow(appWindow);
  }

  // Opens the music folder, lets the scan and the analysis finish, then loads the page.
  void openFolderAndPage() {
    if (!parts.bridge) makeBridge();
    parts.bridge->openFolder(music, false);
    ASSERT_TRUE(waitFor([&] { return scanDone(); }, 120)) << "the scan did not finish";
    loadPage();
  }

  void loadPage() {
    if (!parts.bridge) makeBridge();
    parts.bridge->loadUI();
    ASSERT_TRUE(waitFor([&] { return parts.bridge->pageLoaded(); }, 30));
    pageUp = true;
    ASSERT_TRUE(pageWaits("window.quorvelSelfTest && window.quorvelSelfTest().stateDrawn"));
  }

  EvalResult run(const std::string& body, double seconds = 30) {
    return quorvel::testing::evaluateAndWait(*parts.bridge, body, seconds);
  }

  json value(const std::string& body, double seconds = 30) {
    auto result = run(body, seconds);
    if (auto* error = std::get_if<EvalError>(&result)) {
      ADD_FAILURE() << error->message << " in " << body;
      return nullptr;
    }
    return std::get<json>(result);
  }

  // Waits in the page, with the main loop running, until the expression holds.
  bool pageWaits(const std::string& expression, double seconds = 30) {
    const std::string ms = std::to_string(static_cast<int>(seconds * 1000));
    const json held = value("const end = performance.now() + " + ms + "; while (true) { try { if (" + expression +
                                ") return true; } catch (e) {} if (performance.now() > end) return false;"
                                " await new Promise((r) => setTimeout(r, 25)); }",
                            seconds + 10);
    return held == true;
  }

  // Returns once every message the page sent so far has reached the native side and been handled:
  // the page sends one more and waits for its reply. Whatever the page did in answer to something
  // (a key, an event) before this, the native side has now been told.
  void roundTrip() {
    value("await window.webkit.messageHandlers.quorvel.postMessage({cmd: 'roundTrip'}).catch(() => null);");
  }

  // From now on, every command the page sends lands in sentCommands, in order.
  void watchCommands() {
    MessageHandler::setObserverForTesting([this](const std::string& body) {
      const json message = json::parse(body, nullptr, false);
      if (message.is_object()) sentCommands.push_back(message);
    });
  }

  void key(const std::string& name) {
    value("document.dispatchEvent(new KeyboardEvent('keydown', {key: " + json(name).dump() +
          ", bubbles: true, cancelable: true}));");
  }

  // Clicks an element once it is there (lists draw their rows at the next frame).
  void click(const std::string& selector) {
    ASSERT_TRUE(pageWaits("document.querySelector(" + json(selector).dump() + ")")) << selector;
    const json clicked = value("const e = document.querySelector(" + json(selector).dump() +
                               "); if (!e) return false; e.click(); return true;");
    ASSERT_EQ(clicked, true) << selector;
  }

  std::string text(const std::string& id) {
    const json t = value("return document.getElementById(" + json(id).dump() + ").textContent;");
    return t.is_string() ? t.get<std::string>() : "";
  }

  bool shows(const std::string& id) {
    return pageWaits("!document.getElementById(" + json(id).dump() + ").hidden");
  }

  bool showsText(const std::string& id, const std::string& expected) {
    return pageWaits("document.getElementById(" + json(id).dump() + ").textContent === " + json(expected).dump());
  }

  std::vector<library::Song> songs() { return parts.library->snapshot().songs->copies(); }

  std::string decisionsPath() {
    return parts.store->supportDir() + "/" + library::folderKey(music) + "/decisions.json";
  }

  json decisionsOnDisk() {
    parts.store->flush();
    return json::parse(quorvel::testing::readFile(decisionsPath()), nullptr, false);
  }

  InstalledDesktop desktop;
  Components parts;
  std::string token;
  std::string music;
  GtkWidget* window = nullptr;
  std::shared_ptr<AppWindow> appWindow;
  bool pageUp = false;
  std::vector<json> sentCommands;  // once watchCommands() was called
};

}  // namespace quorvel::bridge::testing
