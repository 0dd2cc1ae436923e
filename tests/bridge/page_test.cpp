// The bridge with a real web view: the page's messages, pushed events, navigation, loads and dialogs.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "bridge/browser_links.h"
#include "bridge/json_text.h"
#include "bridge/message_handler.h"
#include "bridge/web_files.h"
#include "bridge_testing.h"
#include "library/library_testing.h"
#include "library/song_ids.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "support/page_evaluation.h"
#include "support/test_files.h"

namespace quorvel::bridge {
namespace {

using nlohmann::json;
using namespace quorvel::bridge::testing;

constexpr const char* kPage = R"(<!doctype html><html><head><title>Test Page</title></head><body>
<script src="test.js"></script></body></html>)";

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVEL_NEED_DISPLAY();
    MessageHandler::setObserverForTesting([this](const std::string& body) { messages.push_back(body); });
  }
  void TearDown() override { MessageHandler::setObserverForTesting(nullptr); }

  // Writes the page's files and loads the page.
  void load(const std::string& html = kPage, const std::string& script = "") {
    quorvel::testing::writeFile(web / "index.html", html);
    quorvel::testing::writeFile(web / "test.js", script);
    parts.makeBridge(web.path());
    parts.bridge->loadUI();
    ASSERT_TRUE(waitFor([&] { return parts.bridge->pageLoaded(); }));
  }

  EvalResult run(const std::string& body) {
    auto result = quorvel::testing::evaluateAndWait(*parts.bridge, body, 60);
    const auto* error = std::get_if<EvalError>(&result);
    EXPECT_FALSE(error && error->message == "timed out") << body;
    return result;
  }

  // The script's value; fails the test on an error.
  json value(const std::string& body) {
    auto result = run(body);
    if (auto* error = std::get_if<EvalError>(&result)) {
      ADD_FAILURE() << error->message << " in " << body;
      return nullptr;
    }
    return std::get<json>(result);
  }

  // Songs of plain ASCII names, "Plain/<i>.mp3", enough of them to make a reply long.
  void putPlainSongs(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string rel = "Plain/" + std::to_string(i) + ".mp3";
      library::LibraryTesting::putSong(*parts.library,
                                       library::Song{.id = library::shortHash(rel), .rel = rel, .title = rel, .ext = "mp3"});
    }
  }

  std::string uri() const { return webkit_web_view_get_uri(WEBKIT_WEB_VIEW(parts.bridge->webView())); }

  // Lets queued navigations and messages run their course.
  static void pause(double seconds = 0.5) {
    waitFor([] { return false; }, seconds);
  }

  InstalledDesktop desktop;
  Components parts;
  quorvel::testing::TempDir web;
  std::vector<std::string> messages;
};

// Many messages sent at once are run one a turn of the main loop, with everything else the loop
// does between them: a page script cannot hold the program up by sending a burst of them.
TEST_F(PageTest, ABurstOfMessagesIsRunOneATurnOfTheMainLoop) {
  load();
  constexpr int kMessages = 100;
  // A source that is never ready, whose prepare() the loop calls each time it comes round.
  struct Watcher {
    GSource source;
    store::Store* store;
    std::set<double>* startAt;
  };
  static GSourceFuncs funcs = {
      [](GSource* source, gint* timeout) -> gboolean {
        auto* watcher = reinterpret_cast<Watcher*>(source);
        watcher->startAt->insert(watcher->store->startAt());
        *timeout = -1;
        return FALSE;
      },
      [](GSource*) -> gboolean { return FALSE; }, [](GSource*, GSourceFunc, gpointer) -> gboolean { return TRUE; },
      nullptr, nullptr, nullptr};
  std::set<double> startAt;
  auto* watcher = reinterpret_cast<Watcher*>(g_source_new(&funcs, sizeof(Watcher)));
  watcher->store = parts.store.get();
  watcher->startAt = &startAt;
  g_source_set_priority(&watcher->source, G_PRIORITY_HIGH);
  g_source_attach(&watcher->source, nullptr);
  value("const post = (i) => window.webkit.messageHandlers.quorvel.postMessage("
        "  {cmd: 'setting', key: 'startAt', value: (i + 1) / 1000});"
        "await Promise.all(Array.from({length: " + std::to_string(kMessages) + "}, (_, i) => post(i))); return 1;");
  g_source_destroy(&watcher->source);
  g_source_unref(&watcher->source);
  EXPECT_EQ(parts.store->startAt(), kMessages / 1000.0);
  EXPECT_GE(startAt.size(), static_cast<std::size_t>(kMessages))
      << "between the messages the loop came round only " << startAt.size() << " times";
}

TEST_F(PageTest, PageMessageReachesTheHandlerAndItsReplyResolvesThePromise) {
  load();
  const json reply = value("return await window.webkit.messageHandlers.quorvel.postMessage({cmd: 'noSuchCommand'});");
  ASSERT_TRUE(reply.is_string()) << reply;
  EXPECT_EQ(json::parse(reply.get<std::string>()), (json{{"ok", false}, {"error", "Unknown command."}, {"code", "refused"}}));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(json::parse(messages[0]), (json{{"cmd", "noSuchCommand"}}));
  EXPECT_EQ(value("return document.documentElement.classList.contains('linux');"), true);
}

// The native side's answer can come while the engine is in the middle of a frame, where the next
// script to run is a resize observer's callback. Should what waits on the answer run there, a page
// whose layout changes as an answer comes has the engine report a resize loop (a script error), and
// the change waits for the next frame. Here one observed element changes size with each message,
// its observer does what the page's waveform does, and each answer changes another observed element.
TEST_F(PageTest, AnAnswerReachesThePageBetweenFramesNotInsideAResizeObserversCallback) {
  load();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_container_add(GTK_CONTAINER(window), parts.bridge->webView());
  gtk_widget_show_all(window);
  const json outcome = value(R"(
    const errors = [];
    window.addEventListener('error', (event) => errors.push(event.message));
    const make = () => document.body.appendChild(document.createElement('div'));
    const moving = make(), grown = make();
    moving.style.height = grown.style.height = '10px';
    const canvas = document.createElement('canvas');
    let calls = 0;
    new ResizeObserver(() => {
      calls += 1;
      canvas.width = calls % 2 ? 800 : 1;
      canvas.height = calls % 2 ? 130 : 1;
      canvas.getContext('2d').fillRect(0, 0, canvas.width, canvas.height);
    }).observe(moving);
    new ResizeObserver(() => {}).observe(grown);
    for (let i = 1; i <= 60; i += 1) {
      const answer = window.webkit.messageHandlers.quorvel.postMessage({cmd: 'noSuchCommand'});
      moving.style.width = (i % 2 ? 100 : 200) + 'px';
      await answer;
      grown.style.height = 10 + i + 'px';
    }
    // The frame after the last answer's change.
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return {errors, calls};)");
  gtk_container_remove(GTK_CONTAINER(window), parts.bridge->webView());
  gtk_widget_destroy(window);
  EXPECT_EQ(outcome["errors"], json::array()) << outcome;
  EXPECT_GT(outcome["calls"].get<int>(), 2) << "the page drew no frames: " << outcome;
}

TEST_F(PageTest, MalformedBodiesGetTheMalformedFailureAndNothingBreaks) {
  load();
  const json replies = value(R"(
    const nest = (n) => { let a = 0; for (let i = 0; i < n; i++) a = [a]; return a; };
    const cycle = {cmd: 'x'}; cycle.self = cycle;
    const bodies = [5, 'state', null, undefined, [], {}, {cmd: 3}, {cmd: null}, {x: 1}, () => 1, cycle,
                    {cmd: 'x', deep: nest(100)}, {cmd: 'x', deeper: nest(200000)},
                    {cmd: 'x', huge: 'x'.repeat(17 * 1024 * 1024)}];
    const out = [];
    for (const body of bodies) out.push(await window.webkit.messageHandlers.quorvel.postMessage(body));
    out.push(await window.webkit.messageHandlers.quorvel.postMessage({cmd: 'stillHere'}));
    return out;)");
  ASSERT_TRUE(replies.is_array()) << replies;
  ASSERT_EQ(replies.size(), 15u);
  const json malformed = json::parse(JSONText::refusal(kMalformedMessage));
  for (std::size_t i = 0; i + 1 < replies.size(); ++i) {
    ASSERT_TRUE(replies[i].is_string()) << i;
    EXPECT_EQ(json::parse(replies[i].get<std::string>()), malformed) << "body " << i;
  }
  EXPECT_EQ(json::parse(replies.back().get<std::string>()), (json{{"ok", false}, {"error", "Unknown command."}, {"code", "refused"}}));
}

// Taken across, a body far past the bound would cost the main thread its conversion to UTF-8 before
// its size could be checked: the relay refuses it in its own world, counting UTF-8 bytes as the
// native side does, with the native side's own answer.
TEST_F(PageTest, ABodyPastTheBoundIsRefusedBeforeItCrosses) {
  load();
  // The padding that makes {"cmd":"x","pad":"..."} exactly as long as a message may be.
  const std::size_t room = kMaxMessageBytes - std::string(R"({"cmd":"x","pad":""})").size();
  struct Case {
    const char* what;
    std::string pad;  // a script expression
    bool crosses;
  };
  const auto repeat = [](const char* unit, std::size_t count) {
    return "'" + std::string(unit) + "'.repeat(" + std::to_string(count) + ")";
  };
  const Case cases[] = {
      {"64 MiB", repeat("x", 64u << 20), false},
      {"at the bound", repeat("x", room), true},
      {"a byte past it", repeat("x", room + 1), false},
      // Fewer characters than the bound, more UTF-8 bytes.
      {"two-byte characters at the bound", repeat("é", room / 2), true},
      {"two-byte characters past it", repeat("é", room / 2) + " + 'x'", false},
      {"three-byte characters past it", repeat("€", room / 3 + 1), false},
      {"four-byte characters at the bound", repeat("😀", room / 4), true},
      {"four-byte characters past it", repeat("😀", room / 4) + " + 'x'", false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    ASSERT_EQ(room % 4, 0u) << "the cases assume a padding of whole characters";
    messages.clear();
    const json reply = value("return await window.webkit.messageHandlers.quorvel.postMessage({cmd: 'x', pad: " +
                             item.pad + "});");
    ASSERT_TRUE(reply.is_string()) << reply;
    if (item.crosses) {
      EXPECT_EQ(json::parse(reply.get<std::string>()), (json{{"ok", false}, {"error", "Unknown command."}, {"code", "refused"}}));
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].size(), kMaxMessageBytes);
    } else {
      EXPECT_EQ(reply, JSONText::refusal(kMalformedMessage));
      EXPECT_TRUE(messages.empty());
    }
  }
}

TEST_F(PageTest, NumbersJSONCannotHoldAreRefusedNotTakenAsAbsent) {
  load();
  // Written as null they would read as "no seconds given", and the entry would be recorded.
  const json replies = value(R"(
    const post = (body) => window.webkit.messageHandlers.quorvel.postMessage(body);
    const out = [];
    for (const s of [NaN, Infinity, -Infinity]) out.push(await post({cmd: 'listen', id: 'abc', v: 'Y', s}));
    return out;)");
  ASSERT_TRUE(replies.is_array()) << replies;
  ASSERT_EQ(replies.size(), 3u);
  for (const auto& reply : replies)
    EXPECT_EQ(json::parse(reply.get<std::string>()),
              (json{{"ok", false}, {"error", "Bad listening entry."}, {"code", "refused"}}));
}

TEST_F(PageTest, AStateReplyReachesThePageWithEverySongAsTheLibraryHasIt) {
  load();
  // Names from several scripts, the two separators a script cannot hold raw, and characters
  // beyond U+FFFF, which the page holds as surrogate pairs.
  const std::vector<std::string> names = {
      "Caf\u00e9 D\u00e9j\u00e0 vu",  "\u6771\u4eac\u306e\u96e8", "Fire \U0001F525 \u2764\uFE0F",
      "\u0635\u0648\u062a \u05e9\u05d9\u05e8", "a\u2028b\u2029c",  "quote \" backslash \\ tab \t \x01",
      "\U0010FFFF\U00010000",        "plain"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string rel = names[i] + "/" + names[(i + 1) % names.size()] + ".mp3";
    library::LibraryTesting::putSong(*parts.library, library::Song{.id = library::shortHash(rel), .rel = rel,
                                                                    .title = names[i], .artist = names[i],
                                                                    .length = 1.5 * static_cast<double>(i),
                                                                    .folder = names[i], .ext = "mp3", .hz = 44100});
  }
  // A short reply crosses as a string; a long one, made so by plain songs, crosses another way.
  for (int plain : {0, 3000}) {
    SCOPED_TRACE(plain);
    putPlainSongs(plain);
    json expected = json::array();
    for (const auto& song : *parts.library->snapshot().songs) expected.push_back(song.encode());
    const json reply = value("const text = await window.webkit.messageHandlers.quorvel.postMessage({cmd: 'state'});"
                             "return [typeof text, text.length, JSON.parse(text).songs];");
    ASSERT_TRUE(reply.is_array() && reply.size() == 3) << reply.dump().substr(0, 300);
    EXPECT_EQ(reply[0], "string");
    EXPECT_EQ(reply[2], expected);
  }
}

TEST_F(PageTest, SubFramesCannotReachTheHandler) {
  quorvel::testing::writeFile(web / "sub.html", "<!doctype html><p>sub</p>");
  load(R"(<!doctype html><html><body>
<iframe src="about:blank"></iframe>
<iframe srcdoc="<p>inline</p>"></iframe>
<iframe src="data:text/html,<p>data</p>"></iframe>
<iframe src="sub.html"></iframe>
<script src="test.js"></script></body></html>)");
  // The document's load is complete once every frame has loaded or been refused.
  ASSERT_TRUE(waitFor([&] { return value("return document.readyState;") == "complete"; }));
  const json seen = value(R"(
    const out = [];
    for (const frame of document.querySelectorAll('iframe')) {
      try {
        const w = frame.contentWindow;
        const entry = {webkit: typeof w.webkit};
        try { await w.webkit.messageHandlers.quorvel.postMessage({cmd: 'fromFrame'}); entry.posted = true; }
        catch (e) { entry.posted = false; }
        w.document.dispatchEvent(new w.CustomEvent('quorvel:request', {detail: '1 {"cmd":"forged"}'}));
        out.push(entry);
      } catch (e) { out.push({crossOrigin: true}); }
    }
    return out;)");
  ASSERT_TRUE(seen.is_array()) << seen;
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& frame : seen)
    if (!frame.contains("crossOrigin")) {
      EXPECT_EQ(frame["webkit"], "undefined") << seen;
      EXPECT_EQ(frame["posted"], false) << seen;
    }
  // The top frame still gets through, and what a frame sent above would have come before it.
  EXPECT_TRUE(value("return await window.webkit.messageHandlers.quorvel.postMessage({cmd: 'top'});").is_string());
  EXPECT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
}

TEST_F(PageTest, NoFrameLoadsSoNoneCanReachTheHandlerThroughItsParent) {
  // A frame of the page's own origin has no handler of its own, but could call the top frame's.
  quorvel::testing::writeFile(web / "child.html", R"(<!doctype html><script src="child.js"></script>)");
  quorvel::testing::writeFile(web / "child.js", R"(
    parent.childRan = true;
    parent.webkit.messageHandlers.quorvel.postMessage({cmd: 'fromParent'});
    top.webkit.messageHandlers.quorvel.postMessage({cmd: 'fromTop'});)");
  load(R"(<!doctype html><html><body>
<iframe src="child.html"></iframe>
<iframe srcdoc="<script>parent.childRan = true; parent.webkit.messageHandlers.quorvel.postMessage({cmd: 'inline'});</script>"></iframe>
<script src="test.js"></script></body></html>)");
  ASSERT_TRUE(waitFor([&] { return value("return document.readyState;") == "complete"; }));
  value(R"(
    const frame = document.createElement('iframe');
    frame.src = 'quorvel://app/child.html';
    const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, {once: true}));
    document.body.appendChild(frame);
    await loaded;)");
  // Anything a frame sent would have reached the native side before this.
  value("await window.webkit.messageHandlers.quorvel.postMessage({cmd: 'last'});");
  EXPECT_EQ(value("return window.childRan === undefined;"), true);
  EXPECT_EQ(messages, std::vector<std::string>{R"({"cmd":"last"})"});
}

TEST_F(PageTest, NoWorkerRuns) {
  quorvel::testing::writeFile(web / "worker.js", "postMessage('ran');");
  load();
  const json outcome = value(R"(
    try {
      const worker = new Worker('worker.js');
      return await new Promise((resolve) => {
        worker.onmessage = (event) => resolve(event.data);
        worker.onerror = () => resolve('failed');
        setTimeout(() => resolve('silent'), 2000);
      });
    } catch (e) {
      return 'refused';
    })");
  EXPECT_NE(outcome, "ran");
}

TEST_F(PageTest, WhatThePageStoresStaysOffTheDisk) {
  // Nothing the web view keeps for a site (local storage, databases, caches, HSTS) may outlive the
  // run: what it would write goes below these folders.
  const std::string program = g_get_prgname();
  const std::vector<std::string> places = {platform::joinPath(g_get_user_data_dir(), program),
                                           platform::joinPath(g_get_user_cache_dir(), program)};
  const auto started = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(1);
  load();
  const json stored = value(R"(
    localStorage.setItem('quorvel-test', 'x'.repeat(4096));
    const opened = indexedDB.open('quorvel-test', 1);
    opened.onupgradeneeded = () => opened.result.createObjectStore('songs');
    const db = await new Promise((resolve, reject) => {
      opened.onsuccess = () => resolve(opened.result);
      opened.onerror = () => reject(opened.error);
    });
    const write = db.transaction('songs', 'readwrite');
    write.objectStore('songs').put('x'.repeat(4096), 'a');
    await new Promise((resolve) => write.oncomplete = resolve);
    return localStorage.getItem('quorvel-test').length;)");
  EXPECT_EQ(stored, 4096);
  auto* view = WEBKIT_WEB_VIEW(parts.bridge->webView());
  EXPECT_TRUE(webkit_web_view_is_ephemeral(view));
  // Local storage would be written a moment later; that the web view writes none it says outright.
  pause(2);
  std::vector<std::string> written;
  for (const auto& place : places) {
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(place, error), end; !error && it != end; it.increment(error)) {
      std::error_code ignored;
      if (it->last_write_time(ignored) >= started) written.push_back(it->path());
    }
  }
  EXPECT_TRUE(written.empty()) << written.front();
}

TEST_F(PageTest, PageFromAnotherSchemeIsNotAllowed) {
  parts.makeBridge(web.path());
  // Only a page outside the policy can come from elsewhere: let WebKit's default policy decide.
  auto* view = WEBKIT_WEB_VIEW(parts.bridge->webView());
  const guint decidePolicy = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  g_signal_handler_block(view, g_signal_handler_find(view, G_SIGNAL_MATCH_ID, decidePolicy, 0, nullptr, nullptr, nullptr));
  webkit_web_view_load_html(view, "<!doctype html><p>elsewhere</p>", "https://example.invalid/");
  ASSERT_TRUE(waitFor([&] {
    auto location = run("return location.href;");
    return std::holds_alternative<json>(location) && std::get<json>(location) == "https://example.invalid/";
  }));
  const json outcome = value(R"(
    try { await window.webkit.messageHandlers.quorvel.postMessage({cmd: 'state'}); return 'resolved'; }
    catch (e) { return e.message; })");
  EXPECT_EQ(outcome, "Not allowed.");
  EXPECT_TRUE(messages.empty());
}

// The page takes whatever comes while its state request is out as part of the reply, so what is
// pushed once the reply has left must reach the page after it, for a short reply as for a long one
// whose parts the relay is still fetching.
TEST_F(PageTest, EventsPushedWhileAStateReplyIsOnItsWayComeAfterIt) {
  load();
  for (int songs : {0, 20'000}) {
    SCOPED_TRACE(songs);
    putPlainSongs(songs);
    value("window.seen = []; window.replied = false;"
          "window.quorvelEvent = (name, payload) => seen.push([payload.n, window.replied]);"
          "window.webkit.messageHandlers.quorvel.postMessage({cmd: 'state'}).then(() => { window.replied = true; });");
    ASSERT_TRUE(waitFor([&] { return BridgeTesting::replyOnItsWay(*parts.bridge); }, 30));
    for (int i = 0; i < 3; ++i) parts.bridge->push("tick", [i] { return JSONText::serialize(json{{"n", i}}); });
    ASSERT_TRUE(waitFor([&] { return value("return seen.length;") == 3; }, 30));
    EXPECT_EQ(value("return seen;"), json::parse("[[0, true], [1, true], [2, true]]"));
    EXPECT_FALSE(BridgeTesting::replyOnItsWay(*parts.bridge));
  }
}

// A script pushed just as the page takes the reply that held others back must not overtake them.
TEST_F(PageTest, ScriptsHeldBehindAReplyLeaveBeforeThosePushedAsItSettles) {
  load();
  value("window.seen = []; window.quorvelEvent = (name, payload) => seen.push(payload.n);");
  const auto tick = [&](int n) { parts.bridge->push("tick", [n] { return JSONText::serialize(json{{"n", n}}); }); };
  const auto token = BridgeTesting::holdBehindReply(*parts.bridge);
  tick(1);
  ASSERT_TRUE(waitFor([&] { return BridgeTesting::heldScripts(*parts.bridge) == 1; }, 10));
  BridgeTesting::delivered(*parts.bridge, token);
  tick(2);
  BridgeTesting::drainPushQueue(*parts.bridge);
  ASSERT_TRUE(waitFor([&] { return value("return seen.length;") == 2; }, 10));
  EXPECT_EQ(value("return seen;"), json::parse("[1, 2]"));
}

// A page whose web process ends while its state reply is being made never fetches that reply: the
// reply must hold back nothing pushed to the page that is loaded instead.
TEST_F(PageTest, AStateReplyForAPageThatWentHoldsNothingBack) {
  load();
  // The reply is made behind a slow push, which gives the page time to go first.
  parts.bridge->push("slow", [] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return std::optional<std::string>("{}");
  });
  value("window.webkit.messageHandlers.quorvel.postMessage({cmd: 'state'}); return true;");
  webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(parts.bridge->webView()));
  ASSERT_TRUE(waitFor([&] { return parts.bridge->pageLoaded(); }, 30));
  // The reply is made behind the slow push and handed over on the main queue.
  BridgeTesting::drainPushQueue(*parts.bridge);
  parts.settlePushes();
  EXPECT_FALSE(BridgeTesting::replyOnItsWay(*parts.bridge));
  value("window.seen = []; window.quorvelEvent = (name, payload) => seen.push(payload.n);");
  parts.bridge->push("tick", [] { return JSONText::serialize(json{{"n", 1}}); });
  EXPECT_TRUE(waitFor([&] { return value("return seen.length;") == 1; }, 30));
}

TEST_F(PageTest, EventsArriveInPushOrderIntactAndOnlyOnceThePageListens) {
  load();
  parts.bridge->push("early", [] { return std::optional<std::string>(R"({"n":-1})"); });
  parts.settlePushes();
  value("window.received = []; window.quorvelEvent = (name, payload) => received.push([name, payload]);");

  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i)
    parts.bridge->push("tick", [i] { return JSONText::serialize(json{{"n", i}}); });
  const std::string separators = "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c";
  parts.bridge->push("text", [separators] { return JSONText::serialize(json{{"text", separators}}); });

  ASSERT_TRUE(waitFor([&] {
    auto length = run("return window.received.length;");
    return std::holds_alternative<json>(length) && std::get<json>(length) == kCount + 1;
  }));
  const json received = value("return window.received;");
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(received[i], (json{"tick", {{"n", i}}})) << i;
  EXPECT_EQ(received[kCount], (json{"text", {{"text", separators}}}));
  // "early" never comes: not even before an event pushed after everything else.
  parts.bridge->push("last", [] { return std::optional<std::string>(R"({"n":-2})"); });
  ASSERT_TRUE(waitFor([&] { return value("return window.received.length;") == kCount + 2; }));
  EXPECT_EQ(value("return window.received.at(-1);"), (json{"last", {{"n", -2}}}));
}

// What the web view asks the bridge about and what it starts to load, seen from emission hooks:
// they run before the bridge's own handlers, which stop the signal.
class NavigationWatch {
 public:
  NavigationWatch()
      : policy_(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW)),
        load_(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW)),
        policyHook_(g_signal_add_emission_hook(policy_, 0, decided, this, nullptr)),
        loadHook_(g_signal_add_emission_hook(load_, 0, loadChanged, this, nullptr)) {}
  ~NavigationWatch() {
    g_signal_remove_emission_hook(policy_, policyHook_);
    g_signal_remove_emission_hook(load_, loadHook_);
  }

  std::vector<std::string> asked;  // the address of each navigation the bridge decided on
  int started = 0;                 // loads started

 private:
  static gboolean decided(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    const auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return TRUE;
    auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
    static_cast<NavigationWatch*>(data)->asked.push_back(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    return TRUE;
  }
  static gboolean loadChanged(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    if (g_value_get_enum(&values[1]) == WEBKIT_LOAD_STARTED) ++static_cast<NavigationWatch*>(data)->started;
    return TRUE;
  }

  guint policy_, load_;
  gulong policyHook_, loadHook_;
};

TEST_F(PageTest, NavigationPolicy) {
  quorvel::testing::writeFile(web / "other.html", "<!doctype html><p>other</p>");
  quorvel::testing::writeFile(web / "picture.svg", R"(<svg xmlns="http://www.w3.org/2000/svg"></svg>)");
  load();
  const std::string page = uri();
  ASSERT_EQ(page, "quorvel://app/index.html");
  NavigationWatch watch;
  const auto link = [](const char* href, const char* target = "") {
    return std::string("const a = document.createElement('a'); a.href = '") + href + "'; a.target = '" + target +
           "'; document.body.appendChild(a); a.click();";
  };
  struct Case {
    std::string script;
    std::vector<std::string> opened;
    std::size_t navigations = 1;
  };
  // Links go to the browser at most once a second: each case that opens one waits for that.
  const std::vector<Case> cases = {
      {link("https://example.com/clicked"), {"https://example.com/clicked"}},
      {link("http://example.com/plain"), {}},
      {"location.href = 'https://example.com/scripted';", {}},
      // Links the command would refuse are refused here too.
      {link("https://user:secret@example.com/window", "_blank"), {}},
      {link("https://127.1/clicked"), {}},
      {"location.href = 'quorvel://app/missing.html';", {}},
      {"location.href = 'quorvel://elsewhere/index.html';", {}},
      {"location.href = 'quorvel://app/.hidden';", {}},
      {"location.href = 'data:text/html,<p>data</p>';", {}},
      // Served, but no page: as the top document its scripts would reach the message relay.
      {"location.href = 'picture.svg';", {}},
      {"location.href = 'test.js';", {}},
      {"{" + link("https://example.com/window", "_blank") + "} {" + link("https://example.com/again", "_blank") + "}",
       {"https://example.com/window"}, 2},
      // Nor does a blank page replace it.
      {"window.marker = 1; location.href = 'about:blank';", {}},
  };
  double lastOpened = -LaunchPace::spacing;
  for (const Case& c : cases) {
    if (!c.opened.empty()) waitFor([&] { return platform::uptime() > lastOpened + LaunchPace::spacing; });
    desktop->openedURLs.clear();
    const std::size_t before = watch.asked.size();
    value(c.script);
    ASSERT_TRUE(waitFor([&] { return watch.asked.size() >= before + c.navigations; })) << c.script;
    EXPECT_EQ(watch.asked.size(), before + c.navigations) << c.script;
    EXPECT_EQ(uri(), page) << c.script;
    EXPECT_EQ(desktop->openedURLs, c.opened) << c.script;
    if (!desktop->openedURLs.empty()) lastOpened = platform::uptime();
  }
  EXPECT_TRUE(parts.bridge->pageLoaded());
  EXPECT_EQ(value("return [location.href, document.title, window.marker];"), (json{page, "Test Page", 1}));

  value("location.href = 'other.html';");
  EXPECT_TRUE(waitFor([&] { return uri() == "quorvel://app/other.html"; }));
  // None of the refused ones had begun to load.
  EXPECT_EQ(watch.started, 1);
}

TEST_F(PageTest, APageCountsAsLoadedOnlyOnceItsModuleScriptsHaveRun) {
  // A chain of modules, the last of which marks the page ready; loaded again and again, since
  // WebKit only sometimes reports the load finished before such scripts have run.
  std::string chain;
  for (int i = 0; i < 12; ++i) {
    const std::string next = i < 11 ? "import './m" + std::to_string(i + 1) + ".js';\n" : "window.ready = true;\n";
    quorvel::testing::writeFile(web / ("m" + std::to_string(i) + ".js"), next);
  }
  load(R"(<!doctype html><html><head><script type="module" src="m0.js"></script></head><body></body></html>)");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    parts.bridge->loadUI();
    ASSERT_TRUE(waitFor([&] { return parts.bridge->pageLoaded(); }));
    EXPECT_EQ(value("return [document.readyState, window.ready === true];"), json::parse(R"(["complete", true])"));
  }
}

TEST_F(PageTest, ServedAnswersReachThePageWithTheirHeaders) {
  quorvel::testing::writeFile(web / "data.JSON", R"({"a":1})");
  quorvel::testing::writeFile(web / "style.css", "p{}");
  load();
  const json answers = value(R"(
    const out = {};
    for (const path of ['index.html', 'data.JSON', 'style.css', 'missing.js']) {
      const r = await fetch(path);
      out[path] = [r.status, r.headers.get('Content-Type'), r.headers.get('Content-Security-Policy'),
                   r.headers.get('Cache-Control'), await r.text()];
    }
    return out;)");
  EXPECT_EQ(answers["index.html"][0], 200);
  EXPECT_EQ(answers["index.html"][1], "text/html; charset=utf-8");
  EXPECT_EQ(answers["index.html"][2], WebFiles::contentSecurityPolicy());
  EXPECT_EQ(answers["index.html"][3], "no-store");
  const std::string policy = WebFiles::contentSecurityPolicy();
  EXPECT_EQ(answers["data.JSON"], (json{200, "application/json; charset=utf-8", policy, "no-store", R"({"a":1})"}));
  EXPECT_EQ(answers["style.css"][2], policy);
  EXPECT_EQ(answers["missing.js"], (json{404, "text/plain; charset=utf-8", policy, "no-store", "Not Found"}));
}

TEST_F(PageTest, WithoutAWebFolderTheBuiltInPageLoads) {
  parts.makeBridge(std::nullopt);  // nothing next to the test program holds a web folder
  parts.bridge->loadUI();
  ASSERT_TRUE(waitFor([&] { return parts.bridge->pageLoaded(); }));
  EXPECT_EQ(value("return document.title;"), "Quorvel");
  EXPECT_EQ(value("return document.body.innerText.split('\\n')[0];"), "Quorvel couldn't find its interface files.");
}

TEST_F(PageTest, FailedLoadsAreRetriedThreeTimesInARowAndCancellationsNotAtAll) {
  load();
  std::vector<std::string> lines;
  platform::setLogObserverForTesting([&](const std::string& line) { lines.push_back(line); });
  auto* view = parts.bridge->webView();
  const auto fail = [&](GQuark domain, int code) {
    GError* error = g_error_new_literal(domain, code, "Simulated failure");
    gboolean handled = FALSE;
    g_signal_emit_by_name(view, "load-failed", WEBKIT_LOAD_STARTED, "quorvel://app/index.html", error, &handled);
    g_error_free(error);
  };
  fail(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
  fail(WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(parts.bridge->pageLoaded());
  for (int i = 0; i < 4; ++i) fail(G_IO_ERROR, G_IO_ERROR_FAILED);
  EXPECT_EQ(lines, std::vector<std::string>(3, "Quorvel: The page didn't load (Simulated failure). Loading it again."));
  EXPECT_FALSE(parts.bridge->pageLoaded());
  // A finished navigation starts the count again.
  ASSERT_TRUE(waitFor([&] { return parts.bridge->pageLoaded(); }));
  fail(G_IO_ERROR, G_IO_ERROR_FAILED);
  platform::setLogObserverForTesting(nullptr);
  EXPECT_EQ(lines.size(), 4u);
}

TEST_F(PageTest, EveryCrashOfTheWebProcessReloadsThePage) {
  load();
  std::vector<std::string> lines;
  platform::setLogObserverForTesting([&](const std::string& line) { lines.push_back(line); });
  for (int crash = 1; crash <= 2; ++crash) {
    webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(parts.bridge->webView()));
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(crash));
    ASSERT_TRUE(waitFor([&] { return parts.bridge->pageLoaded(); }));
    EXPECT_EQ(value("return document.title;"), "Test Page");
  }
  platform::setLogObserverForTesting(nullptr);
  EXPECT_EQ(lines.back(), "Quorvel: The web content process stopped. Reloading.");
}

TEST_F(PageTest, ScriptDialogsGoThroughTheDesktop) {
  load();
  desktop->confirmAnswer = false;
  desktop->promptAnswer = "edited";
  EXPECT_EQ(value("alert('Hello'); return confirm('Sure?');"), false);
  EXPECT_EQ(value("return prompt('Name?', 'given');"), "edited");
  desktop->confirmAnswer = true;
  desktop->promptAnswer.reset();
  EXPECT_EQ(value("return [confirm('Again?'), prompt('Name?')];"), (json{true, nullptr}));
  ASSERT_EQ(desktop->asked.size(), 5u);
  EXPECT_EQ(desktop->asked[0].kind, "alert");
  EXPECT_EQ(desktop->asked[0].message, "Hello");
  EXPECT_FALSE(desktop->asked[0].asSheet);  // no window: modal
  EXPECT_EQ(desktop->asked[2].kind, "prompt");
  EXPECT_EQ(desktop->asked[2].defaultText, "given");
}

TEST_F(PageTest, EvaluateGivesTheValueAsJSON) {
  load();
  EXPECT_EQ(value("return 'text';"), "text");
  EXPECT_EQ(value("return;"), nullptr);
  EXPECT_EQ(value("return await Promise.resolve({a: [1, true, null]});"), (json{{"a", {1, true, nullptr}}}));
  auto failed = run("throw new Error('Broken on purpose');");
  ASSERT_TRUE(std::holds_alternative<EvalError>(failed));
  EXPECT_NE(std::get<EvalError>(failed).message.find("Broken on purpose"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::bridge
