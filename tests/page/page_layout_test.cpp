// The page's layout with names of every kind and size of window, its dialogs under the keyboard,
// and what its texts claim, in the real web view on the real bridge. Screenshots of every layout
// checked go to layout-shots/ in this test's build folder.
#include <gdk/gdkkeysyms.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <sstream>

#include "page_fixture.h"
#include "support/web_snapshot.h"

namespace quorvel::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvel::bridge::testing;
using quorvel::testing::makeWithFfmpeg;
using quorvel::testing::shellQuote;
using quorvel::testing::sineWave;
using quorvel::testing::writeWav;

// Installed in the page: the ways a view's layout can fail, as sentences (none when it holds).
constexpr const char* kLayoutCheck = R"JS(
window.layoutProblems = (scope) => {
  const problems = [];
  const $ = (id) => document.getElementById(id);
  const root = document.documentElement;
  const screen = { left: 0, top: 0, right: root.clientWidth, bottom: root.clientHeight };
  const name = (e) => (e.id ? "#" + e.id : "." + String(e.className).split(" ")[0]);
  const round = (r) => [r.left, r.top, r.right, r.bottom].map(Math.round).join(",");
  const shown = (e) => e && e.getClientRects().length > 0;
  const within = (e, outer, what) => {
    const r = e.getBoundingClientRect();
    const o = outer ? outer.getBoundingClientRect() : screen;
    if (r.left < o.left - 1 || r.top < o.top - 1 || r.right > o.right + 1 || r.bottom > o.bottom + 1) {
      problems.push(`${name(e)} [${round(r)}] is not inside ${what} [${round(o)}]`);
    }
  };
  const sideways = (e) => {
    if (e.scrollWidth > e.clientWidth + 1) problems.push(`${name(e)} scrolls sideways (${e.scrollWidth} > ${e.clientWidth})`);
  };
  const tooltip = (e, text = e.textContent) => {
    if (!String(e.title).includes(text)) problems.push(`${name(e)}'s tooltip lacks its text`);
  };
  sideways(root);
  sideways(document.body);
  for (const view of document.querySelectorAll(".view")) if (shown(view)) sideways(view);
  if (scope === "feed") {
    const card = $("feed-card");
    within(card, null, "the window");
    within($("feed-wave"), card, "the card");
    within($("feed-duration"), card, "the card");
    for (const button of card.querySelectorAll(".controls button")) {
      within(button, card, "the card");
      within(button, null, "the window");
    }
    for (const id of ["feed-title", "feed-artist", "feed-path", "fact-genre"]) {
      within($(id), card, "the card");
      if (!$(id).classList.contains("muted")) tooltip($(id));
    }
  } else if (scope === "piles") {
    for (const pile of document.querySelectorAll(".pile")) {
      within(pile, null, "the window");
      for (const row of pile.querySelectorAll(".row")) {
        if (!shown(row)) continue;
        within(row, pile, "its pile");
        for (const button of row.querySelectorAll("button")) within(button, row, "its row");
        for (const text of row.querySelectorAll(".row-title, .row-artist")) {
          within(text, row, "its row");
          tooltip(text);
        }
      }
    }
  } else if (scope === "footer") {
    const button = $("now-playing-button");
    if (!shown(button)) problems.push("nothing playing is shown in the footer");
    within(button, null, "the window");
    within($("now-playing-time"), button, "its button");
    tooltip(button, $("now-playing-title").textContent);
  } else if (scope === "confirm") {
    const sheet = document.querySelector(".confirm-sheet");
    within(sheet, null, "the window");
    for (const button of sheet.querySelectorAll("button")) within(button, sheet, "the sheet");
    sideways(sheet);
  } else if (scope === "finish") {
    // The view scrolls up and down; nothing in it may stand out sideways.
    for (const element of $("view-finish").querySelectorAll("button, .count, .summary")) {
      const r = element.getBoundingClientRect();
      if (r.left < -1 || r.right > screen.right + 1) problems.push(`${name(element)} [${round(r)}] stands out sideways`);
    }
  } else if (scope === "help") {
    const sheet = document.querySelector(".help-sheet");
    within(sheet, null, "the window");
    sideways(sheet);
  } else if (scope === "skipped") {
    const popover = $("skipped-popover");
    within(popover, null, "the window");
    sideways(popover);
    for (const item of popover.querySelectorAll("li")) within(item, popover, "the popover");
  }
  return problems;
};
)JS";

struct WindowSize {
  int width;
  int height;
  double textScale;  // as GDK_DPI_SCALE sets it
  std::string label;
};

const std::vector<WindowSize> kSizes = {
    {1280, 820, 1.0, "1280x820"},
    {900, 600, 1.0, "900x600"},
    {900, 600, 1.6, "900x600-large-text"},
};

struct HostileSong {
  std::string rel;
  std::string title;  // none: an untagged WAV, named after its file
  std::string artist;
  std::string genre;
};

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Long, unbroken, right-to-left, stacked with combining marks, made of emoji, Chinese, Japanese and
// Korean without a space, accented.
std::vector<HostileSong> hostileSongs() {
  const std::string classical =
      "Symphony No. 9 in D minor, Op. 125 \"Choral\": IV. Presto – Allegro assai – Andante maestoso – "
      "Allegro energico, sempre ben marcato (Live)";
  const std::string zalgo = repeated("Z\xCC\xB4\xCC\xA1\xCC\xA2\xCD\x9D" "a\xCC\xB7\xCD\x8E\xCC\x9B" "l\xCC\xB8\xCC\xA8", 30);
  return {
      {"1 classical.mp3", classical, "Wiener Philharmoniker, Chor der Wiener Staatsoper, Leonard Someone-Longname",
       "Classical / Romantic / Choral Symphony / Live Recordings of the Century"},
      {"2 " + repeated("untagged_file_name_without_spaces_", 6) + ".wav", "", "", ""},
      {"3 rtl.mp3", repeated("\xD7\xA9\xD7\x99\xD7\xA8 \xD7\x90\xD7\xA8\xD7\x95\xD7\x9A \xD7\x9E\xD7\x90\xD7\x95\xD7\x93 ", 9),
       repeated("\xD9\x81\xD8\xB1\xD9\x82\xD8\xA9 \xD8\xA7\xD9\x84\xD9\x85\xD9\x88\xD8\xB3\xD9\x8A\xD9\x82\xD9\x89 ", 6),
       "\xD7\x9E\xD7\x95\xD7\xA1\xD7\x99\xD7\xA7\xD7\x94"},
      {"4 marks.mp3", zalgo, zalgo, zalgo},
      {"5 emoji.mp3",
       repeated("\xF0\x9F\x8E\xB5\xF0\x9F\x8E\xB8\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
                20),
       repeated("\xF0\x9F\xA5\x81", 50), repeated("\xF0\x9F\x8E\xBB", 40)},
      {"6 cjk.mp3",
       repeated("\xE5\xA4\x9C\xE3\x81\xAB\xE9\xA7\x86\xE3\x81\x91\xE3\x82\x8B\xE6\x9D\xB1\xE4\xBA\xAC"
                "\xEC\x9D\x8C\xEC\x95\x85\xE4\xBD\x9C\xE5\x93\x81",
                8) +
           " (Caf\xC3\xA9 No\xC3\xABl \xC3\x89" "dition sp\xC3\xA9" "ciale)",
       "Bj\xC3\xB6rk Gu\xC3\xB0mundsd\xC3\xB3ttir & \xC5\xA0t\xC4\x9Bp\xC3\xA1n Ko\xC5\xBEu\xC5\xA1n\xC3\xADk \xE6\xA4\x8E\xE5\x90\x8D\xE6\x9E\x97\xE6\xAA\x8E",
       "\xE6\xAD\x8C\xE8\xAC\xA1\xE6\x9B\xB2 / K-Pop \xEA\xB0\x80\xEC\x9A\x94"},
  };
}

class PageLayoutTest : public PageFlowTest {
 protected:
  void TearDown() override {
    if (dpiChanged) g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", originalDpi, nullptr);
    PageFlowTest::TearDown();
  }

  // An 8-second MP3 with the given tags, or an untagged WAV when it has no title.
  void addHostile(const HostileSong& song) {
    if (song.title.empty()) return addSong(song.rel);
    ASSERT_TRUE(makeWithFfmpeg(music + "/" + song.rel, "-f lavfi -i sine=frequency=440:duration=8 -b:a 128k"
                                                       " -metadata title=" + shellQuote(song.title) +
                                                       " -metadata artist=" + shellQuote(song.artist) +
                                                       " -metadata genre=" + shellQuote(song.genre)));
  }

  // A music folder with a 230-byte name holding every hostile song and a link to nothing under a
  // long name, which the scan counts as an item it couldn't read.
  void openHostileLibrary() {
    music = parts.dir / ("Collection_" + repeated("Sammlung", 25) + "_" + token);
    quorvel::testing::makeDirs(music);
    for (const auto& song : hostileSongs()) addHostile(song);
    ASSERT_EQ(::symlink("nowhere", (music + "/9 " + repeated("\xC3\xBC", 100) + ".mp3").c_str()), 0);
    openFolderAndPage();
    value(kLayoutCheck);
    ASSERT_TRUE(pageWaits("document.getElementById('feed-title').textContent !== ''"));
    value("document.getElementById('autoplay').click();");  // only what a test starts plays
    ASSERT_TRUE(waitFor([&] { return !parts.store->autoplay(); }));
  }

  // The window at a size, with text scaled as the desktop's text scaling does (WebKit follows the
  // Xft resolution with its zoom).
  void setSize(const WindowSize& size) {
    if (!dpiChanged) g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &originalDpi, nullptr);
    dpiChanged = true;
    g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", static_cast<int>(std::lround(96 * 1024 * size.textScale)),
                 nullptr);
    gtk_window_resize(GTK_WINDOW(window), size.width, size.height);
    const std::string css = std::to_string(static_cast<int>(size.width / size.textScale));
    ASSERT_TRUE(pageWaits("Math.abs(window.innerWidth - " + css + ") <= 1")) << value("return window.innerWidth;");
    // A whole frame at the new size: the resize observers have run.
    value("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
  }

  json problems(const std::string& scope) {
    value("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
    return value("return window.layoutProblems(" + json(scope).dump() + ");");
  }

  std::string shotsDir() {
    const std::string dir = std::string(QUORVEL_SHOTS_DIR);
    fs::create_directories(dir);
    return dir;
  }

  // The visible page as a PNG, to be looked at.
  void snapshot(const std::string& name) {
    const std::string path = shotsDir() + "/" + name + ".png";
    EXPECT_TRUE(quorvel::testing::saveWebViewSnapshot(WEBKIT_WEB_VIEW(parts.bridge->webView()), path)) << path;
  }

  // The window becomes the one the keyboard types into, for the rest of the test: WebKit shows focus
  // rings only in an active window, and on a shared display without a window manager the keyboard
  // follows the pointer into whichever test window was mapped last. Out from under the pointer,
  // this window is left alone by the others.
  void holdKeyboardFocus() {
    GdkDisplay* display = gtk_widget_get_display(window);
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), nullptr, &x, &y);
    gtk_window_move(GTK_WINDOW(window), x + 1, y + 1);
    // What the move makes the X server send (the pointer leaving the window, and the keyboard with
    // it) is handled before the window is told it has the keyboard: handled later, it takes it back.
    GdkWindow* own = gtk_widget_get_window(window);
    ASSERT_TRUE(waitFor([&] {
      gint left = 0;
      gint top = 0;
      gdk_window_get_origin(own, &left, &top);
      return left == x + 1 && top == y + 1;
    }, 30)) << "the window did not move";
    gdk_display_sync(display);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    std::unique_ptr<GdkEvent, decltype(&gdk_event_free)> focus(gdk_event_new(GDK_FOCUS_CHANGE), gdk_event_free);
    focus->focus_change.window = GDK_WINDOW(g_object_ref(own));
    focus->focus_change.send_event = TRUE;
    focus->focus_change.in = TRUE;
    gdk_event_set_device(focus.get(), gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(focus.get());
    gtk_widget_grab_focus(parts.bridge->webView());
    ASSERT_TRUE(pageWaits("document.hasFocus()", 10)) << "the page did not get the keyboard";
  }

  // A key press and release as the window system delivers them to the focused widget; returns
  // once the page has seen the release.
  void pressKey(guint keyval, GdkModifierType modifiers = GdkModifierType(0)) {
    const json seen = value(
        "if (window.keysReleased === undefined) { window.keysReleased = 0;"
        " window.addEventListener('keyup', () => { window.keysReleased += 1; }, true); }"
        " return window.keysReleased;");
    GdkWindow* target = gtk_widget_get_window(window);
    GdkDisplay* display = gdk_window_get_display(target);
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
    // The window system reports Shift+Tab as this key value on the Tab key.
    if (keyval == GDK_KEY_Tab && (modifiers & GDK_SHIFT_MASK)) keyval = GDK_KEY_ISO_Left_Tab;
    const guint16 code = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    g_free(keys);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      std::unique_ptr<GdkEvent, decltype(&gdk_event_free)> event(gdk_event_new(type), gdk_event_free);
      event->key.window = GDK_WINDOW(g_object_ref(target));
      event->key.send_event = TRUE;
      event->key.time = GDK_CURRENT_TIME;
      event->key.state = modifiers;
      event->key.keyval = keyval;
      event->key.hardware_keycode = code;
      gdk_event_set_device(event.get(), gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
      gtk_main_do_event(event.get());
    }
    EXPECT_TRUE(pageWaits("window.keysReleased > " + seen.dump(), 10)) << "the page did not get the key " << keyval;
  }

  // A press and release of the first button at a point of the page, given in CSS pixels.
  void clickAt(double x, double y) {
    const json seen = value(
        "if (window.buttonsReleased === undefined) { window.buttonsReleased = 0;"
        " window.addEventListener('mouseup', () => { window.buttonsReleased += 1; }, true); }"
        " return window.buttonsReleased;");
    GtkWidget* view = parts.bridge->webView();
    const double scale = gtk_widget_get_allocated_width(view) / value("return window.innerWidth;").get<double>();
    GdkWindow* target = gtk_widget_get_window(view);
    GdkDisplay* display = gdk_window_get_display(target);
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      std::unique_ptr<GdkEvent, decltype(&gdk_event_free)> event(gdk_event_new(type), gdk_event_free);
      event->button.window = GDK_WINDOW(g_object_ref(target));
      event->button.send_event = TRUE;
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = x * scale;
      event->button.y = y * scale;
      event->button.button = 1;
      if (type == GDK_BUTTON_RELEASE) event->button.state = GDK_BUTTON1_MASK;
      gdk_event_set_device(event.get(), gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
      gtk_main_do_event(event.get());
    }
    // The click follows the release in the same task.
    EXPECT_TRUE(pageWaits("window.buttonsReleased > " + seen.dump())) << "the page did not get the click";
  }

  json rect(const std::string& selector) {
    return value("const r = document.querySelector(" + json(selector).dump() +
                 ").getBoundingClientRect(); return {left: r.left, top: r.top, right: r.right, bottom: r.bottom,"
                 " width: r.width, height: r.height};");
  }

  std::string activeElement() {
    const json id = value("const e = document.activeElement; return e ? (e.id || e.textContent.trim()) : '';");
    return id.is_string() ? id.get<std::string>() : "";
  }

  bool dpiChanged = false;
  int originalDpi = 0;
};

// Every hostile name at every window size: the card keeps its buttons and waveform inside the
// window, cuts its one-line texts short with the whole text in a tooltip, scrolls nowhere sideways,
// and a click at three quarters of the waveform starts the song at three quarters.
TEST_F(PageLayoutTest, TheFeedCardHoldsAnyNameAtEverySize) {
  openHostileLibrary();
  const auto all = songs();
  ASSERT_EQ(all.size(), hostileSongs().size());
  for (const auto& size : kSizes) {
    SCOPED_TRACE(size.label);
    setSize(size);
    for (std::size_t i = 0; i < all.size(); ++i) {
      SCOPED_TRACE(all[i].rel);
      ASSERT_TRUE(showsText("feed-path", all[i].rel));
      EXPECT_EQ(problems("feed"), json::array());
      snapshot("feed-" + size.label + "-" + std::to_string(i + 1));

      const json wave = rect("#feed-wave");
      const std::size_t before = parts.pushed("time").size();
      clickAt(wave["left"].get<double>() + 0.75 * wave["width"].get<double>(),
              wave["top"].get<double>() + wave["height"].get<double>() / 2);
      EXPECT_TRUE(waitFor([&] {
        const auto times = parts.pushed("time");
        for (std::size_t k = before; k < times.size(); ++k) {
          const double t = times[k]["t"].get<double>(), d = times[k]["d"].get<double>();
          if (times[k]["id"] == all[i].id && d > 0 && std::abs(t - 0.75 * d) < 0.4) return true;
        }
        return false;
      })) << "the click did not play the song from three quarters";
      key("ArrowDown");  // pauses it too: nothing plays by itself here
    }
    for (std::size_t i = 1; i < all.size(); ++i) key("ArrowUp");
  }
}

// The piles' rows, the footer's song, the trash confirm, the list of items the scan couldn't read,
// Finish and the key help hold the same names at every size.
TEST_F(PageLayoutTest, PilesFooterSheetsAndFinishHoldAnyNameAtEverySize) {
  openHostileLibrary();
  const auto all = songs();
  for (const char* answer : {"k", "x", "k", "x", "x", "k"}) key(answer);
  ASSERT_TRUE(waitFor([&] { return parts.store->answers().size() == all.size(); }));
  parts.bridge->sendMenu("focusPiles");
  ASSERT_TRUE(shows("view-piles"));
  ASSERT_TRUE(pageWaits("document.querySelectorAll('#pile-cut .row .row-title').length === 3 && "
                        "document.querySelector('#pile-cut .row .row-title').textContent !== ''"));
  // The footer shows the song from here on, playing, paused or ended.
  click("#pile-keep .row [data-action=play]");
  ASSERT_TRUE(waitFor([&] { return parts.bridge->lastTime() && parts.bridge->lastTime()->playing; }));
  for (const auto& size : kSizes) {
    SCOPED_TRACE(size.label);
    setSize(size);

    parts.bridge->sendMenu("focusPiles");
    ASSERT_TRUE(shows("now-playing"));
    EXPECT_EQ(problems("piles"), json::array());
    EXPECT_EQ(problems("footer"), json::array());
    snapshot("piles-" + size.label);

    click("#skipped-button");
    ASSERT_TRUE(shows("skipped-popover"));
    EXPECT_EQ(problems("skipped"), json::array());
    snapshot("skipped-" + size.label);
    key("Escape");

    parts.bridge->sendMenu("trashCut");
    ASSERT_TRUE(shows("confirm"));
    EXPECT_EQ(problems("confirm"), json::array());
    snapshot("confirm-" + size.label);
    key("Escape");
    ASSERT_TRUE(pageWaits("document.getElementById('confirm').hidden"));
    EXPECT_EQ(problems("finish"), json::array());
    snapshot("finish-" + size.label);

    parts.bridge->sendMenu("help");
    ASSERT_TRUE(shows("help"));
    EXPECT_EQ(problems("help"), json::array());
    snapshot("help-" + size.label);
    key("Escape");
    ASSERT_TRUE(pageWaits("document.getElementById('help').hidden"));
  }
  EXPECT_EQ(parts.store->trashed().size(), 0u);
}

// The trash confirm and the key help hold the keyboard: Cancel has the first focus, Tab and
// Shift+Tab go round the sheet's own controls and never reach the page behind it, Enter answers the
// focused button, and the focus goes back where it was when the sheet closes.
TEST_F(PageLayoutTest, DialogsKeepTheFocusInsideAndGiveItBack) {
  addSong("a.wav");
  addSong("b.wav");
  openFolderAndPage();
  value("document.getElementById('autoplay').click();");
  holdKeyboardFocus();
  pressKey(GDK_KEY_x);
  ASSERT_TRUE(waitFor([&] { return parts.store->answers().size() == 1; }));
  parts.bridge->sendMenu("focusFinish");
  ASSERT_TRUE(shows("view-finish"));
  for (int i = 0; i < 30 && activeElement() != "finish-trash"; ++i) pressKey(GDK_KEY_Tab);
  ASSERT_EQ(activeElement(), "finish-trash");

  pressKey(GDK_KEY_Return);
  ASSERT_TRUE(shows("confirm"));
  EXPECT_EQ(activeElement(), "confirm-cancel");
  const std::vector<std::pair<int, std::string>> steps = {
      {0, "confirm-ok"}, {0, "confirm-cancel"}, {0, "confirm-ok"},
      {GDK_SHIFT_MASK, "confirm-cancel"}, {GDK_SHIFT_MASK, "confirm-ok"}, {GDK_SHIFT_MASK, "confirm-cancel"}};
  for (const auto& [shift, expected] : steps) {
    pressKey(GDK_KEY_Tab, GdkModifierType(shift));
    EXPECT_EQ(activeElement(), expected) << (shift ? "Shift+Tab" : "Tab");
  }
  pressKey(GDK_KEY_Return);  // on Cancel
  ASSERT_TRUE(pageWaits("document.getElementById('confirm').hidden"));
  EXPECT_TRUE(shows("view-finish"));
  EXPECT_EQ(activeElement(), "finish-trash");
  EXPECT_TRUE(quorvel::testing::exists(music + "/a.wav")) << "Cancel moved the song";

  // Opened from the menu (its key goes to the menu, not the page) after a click: the focus shows.
  {
    const json tab = rect(".tab[data-view=finish]");
    clickAt(tab["left"].get<double>() + 5, tab["top"].get<double>() + 5);
  }
  parts.bridge->sendMenu("trashCut");
  ASSERT_TRUE(shows("confirm"));
  EXPECT_EQ(activeElement(), "confirm-cancel");
  EXPECT_EQ(value("return document.activeElement.matches(':focus-visible');"), true)
      << "after a click, a sheet opened from the menu hides where the focus is";
  pressKey(GDK_KEY_Escape);
  ASSERT_TRUE(pageWaits("document.getElementById('confirm').hidden"));
  EXPECT_EQ(activeElement(), "finish-trash");

  // The key help has no buttons: Tab stays on its sheet.
  pressKey(GDK_KEY_question, GDK_SHIFT_MASK);
  ASSERT_TRUE(shows("help"));
  for (int i = 0; i < 3; ++i) {
    pressKey(GDK_KEY_Tab);
    EXPECT_EQ(value("return document.getElementById('help').contains(document.activeElement);"), true);
  }
  pressKey(GDK_KEY_Escape);
  ASSERT_TRUE(pageWaits("document.getElementById('help').hidden"));
  EXPECT_EQ(activeElement(), "finish-trash");
}

// Tab reaches every control of every view, and each one shows a focus ring when it has the focus.
TEST_F(PageLayoutTest, EveryControlShowsAFocusRingUnderTheKeyboard) {
  addSong("a.wav");
  addSong("b.wav");
  openFolderAndPage();
  value("document.getElementById('autoplay').click();");
  holdKeyboardFocus();
  pressKey(GDK_KEY_k);
  const json controls = json::array({"feed", "piles", "finish"});
  for (const auto& view : controls) {
    SCOPED_TRACE(view.get<std::string>());
    parts.bridge->sendMenu(view == "feed" ? "focusFeed" : view == "piles" ? "focusPiles" : "focusFinish");
    ASSERT_TRUE(shows("view-" + view.get<std::string>()));
    if (view == "piles") {
      ASSERT_TRUE(pageWaits("document.querySelector('#pile-keep .row [data-action=play]')"));
    }
    click("#settings-button");  // its slider and box take the focus too
    ASSERT_TRUE(shows("settings-popover"));
    value("document.activeElement.blur();");
    std::set<std::string> seen;
    for (int i = 0; i < 30; ++i) {
      pressKey(GDK_KEY_Tab);
      const json focused = value(R"(const e = document.activeElement;
        if (!e || e === document.body) return null;
        const style = getComputedStyle(e);
        return {name: e.id || e.classList[0] || e.tagName, ring: e.matches(':focus-visible') &&
                style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 1};)");
      if (focused.is_null()) continue;
      seen.insert(focused["name"].get<std::string>());
      EXPECT_EQ(focused["ring"], true) << focused["name"] << " has the focus and no ring";
    }
    EXPECT_TRUE(seen.count("start-at") && seen.count("autoplay")) << "the settings were not reached";
    key("Escape");
    const std::string inView = view == "feed" ? "feed-play" : view == "piles" ? "row-play" : "finish-trash";
    EXPECT_TRUE(seen.count(inView)) << "the view's own buttons were not reached";
  }
}

// Finish says what the CSV holds, that the cut songs move to the Trash (nothing is freed before
// it is emptied), and what to do about a song that changed since it was cut; doing it works:
// X on the song again takes the file as it is now, and the next move takes it to the Trash.
TEST_F(PageLayoutTest, FinishTextsAreTrueAndASongThatChangedCanBeCutAgain) {
  addSong("01 Changed " + token + ".wav");
  addSong("02 Other.wav");
  openFolderAndPage();
  value("document.getElementById('autoplay').click();");
  parts.bridge->sendMenu("focusFinish");
  ASSERT_TRUE(shows("view-finish"));

  const std::string csv = parts.store->csv(store::SongLookup{});
  const std::string header = csv.substr(csv.find_first_not_of("\xEF\xBB\xBF"), csv.find_first_of("\r\n") - 3);
  const std::string described =
      value("return document.querySelector('[data-action=exportCSV]').nextElementSibling.textContent.toLowerCase();")
          .get<std::string>();
  std::stringstream columns(header);
  for (std::string column; std::getline(columns, column, ',');) {
    std::transform(column.begin(), column.end(), column.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(described.find(column), std::string::npos) << "the description does not name " << column;
  }
  EXPECT_EQ(described.find("how long"), std::string::npos) << described;

  parts.bridge->sendMenu("focusFeed");
  ASSERT_TRUE(shows("view-feed"));
  key("x");
  const auto changed = songs()[0];
  ASSERT_TRUE(waitFor([&] { return parts.store->answers().count(changed.id) == 1; }));
  // The file changes after it was judged: longer, so its size and time differ.
  writeWav(music + "/" + changed.rel, sineWave(330, 0.5, 9, 44100), 1, 44100);

  parts.bridge->sendMenu("trashCut");
  ASSERT_TRUE(shows("confirm"));
  EXPECT_NE(text("confirm-text").find(" will move to the Trash from "), std::string::npos) << text("confirm-text");
  EXPECT_EQ(text("confirm-text").find("free"), std::string::npos) << text("confirm-text");
  click("#confirm-ok");
  ASSERT_TRUE(shows("trash-summary"));
  EXPECT_TRUE(showsText("summary-title", "No songs were moved to the Trash."));
  EXPECT_NE(text("summary-failures").find("This Song Changed Since You Heard It."), std::string::npos);
  EXPECT_NE(text("summary-failures").find("press X to cut it again"), std::string::npos) << text("summary-failures");

  parts.bridge->sendMenu("focusPiles");
  ASSERT_TRUE(shows("view-piles"));
  click("#pile-cut .row .row-title");
  key("x");
  EXPECT_TRUE(pageWaits("document.getElementById('toast').textContent.startsWith('Cut again')", 5));
  parts.bridge->sendMenu("trashCut");
  ASSERT_TRUE(shows("confirm"));
  click("#confirm-ok");
  ASSERT_TRUE(showsText("summary-title", "Moved 1 song to the Trash."));
  EXPECT_FALSE(quorvel::testing::exists(music + "/" + changed.rel));
  EXPECT_NE(text("summary-line").find("moved to the Trash"), std::string::npos) << text("summary-line");
  EXPECT_EQ(text("summary-line").find("freed"), std::string::npos) << text("summary-line");
}

// Small things that read wrong: the key help, the start point, the settings popover that moved as
// its text changed, the empty pile's note at the bottom, and a quality that the label contradicted.
TEST_F(PageLayoutTest, HelpSettingsEmptyPilesAndFormatsReadRight) {
  ASSERT_TRUE(makeWithFfmpeg(music + "/1 real.flac", "-f lavfi -i sine=frequency=440:duration=8 -sample_fmt s16"));
  ASSERT_TRUE(makeWithFfmpeg(music + "/2 mp3.mp3", "-f lavfi -i sine=frequency=440:duration=8 -b:a 128k"));
  fs::rename(music + "/2 mp3.mp3", music + "/2 mp3 named.flac");
  ASSERT_TRUE(makeWithFfmpeg(music + "/3 plain.mp3", "-f lavfi -i sine=frequency=440:duration=8 -b:a 128k"));
  openFolderAndPage();
  value("document.getElementById('autoplay').click();");

  const std::string help = text("help-columns");
  EXPECT_NE(help.find("Ctrl+Backspace"), std::string::npos) << help;
  EXPECT_EQ(help.find("\xE2\x8C\xAB"), std::string::npos) << help;

  // What the quality says the file is, the label says too.
  struct Format {
    std::string rel;
    std::string starts;
    std::string lacks;
  };
  for (const Format& format : {Format{"1 real.flac", "FLAC · lossless · 16-bit", "Lossy"},
                               Format{"2 mp3 named.flac", "Lossy", "FLAC"}, Format{"3 plain.mp3", "MP3 · ", "lossless"}}) {
    SCOPED_TRACE(format.rel);
    ASSERT_TRUE(showsText("feed-path", format.rel));
    const std::string quality = text("fact-quality");
    EXPECT_EQ(quality.rfind(format.starts, 0), 0u) << quality;
    EXPECT_EQ(quality.find(format.lacks), std::string::npos) << quality;
    key("ArrowDown");
  }

  // The popover keeps its place and width under its button while the value changes, and no
  // tooltip of the button can come up over it.
  click("#settings-button");
  ASSERT_TRUE(shows("settings-popover"));
  EXPECT_EQ(text("start-at-value"), "30%");
  EXPECT_EQ(value("return document.getElementById('settings-button').hasAttribute('title');"), false);
  const json button = rect("#settings-button");
  const json opened = rect("#settings-popover");
  EXPECT_NEAR(opened["right"].get<double>(), button["right"].get<double>(), 1);
  EXPECT_GE(opened["top"].get<double>(), button["bottom"].get<double>());
  for (const char* percent : {"0", "5", "95", "100"}) {
    value(std::string("const range = document.getElementById('start-at'); range.value = '") + percent +
          "'; range.dispatchEvent(new Event('input', {bubbles: true}));");
    EXPECT_EQ(text("start-at-value"), std::string(value("return document.getElementById('start-at').value;")) + "%");
    EXPECT_EQ(rect("#settings-popover"), opened) << "the popover moved at " << percent;
  }
  key("Escape");

  // With nothing kept or cut, each pile's note sits right under its heading.
  parts.bridge->sendMenu("focusPiles");
  ASSERT_TRUE(shows("view-piles"));
  for (const char* pile : {"#pile-keep", "#pile-cut"}) {
    const double head = rect(std::string(pile) + " .pile-head")["bottom"].get<double>();
    const double note = rect(std::string(pile) + " .pile-empty")["top"].get<double>();
    EXPECT_LT(note - head, 8) << pile << "'s note is not at the top";
  }
}

// An emoji in a title shows as the coloured picture it is, not as a box in the text's own grey,
// at every window size: the screenshot of the card's title holds colours no text of the page uses.
TEST_F(PageLayoutTest, EmojiInATitleShowInColour) {
  addSong("1 emoji.mp3", "Sunrise \xF0\x9F\x8C\x85\xF0\x9F\x8E\xB8\xF0\x9F\x94\xA5 Party");
  openFolderAndPage();
  value("document.getElementById('autoplay').click();");
  ASSERT_TRUE(showsText("feed-title", "Sunrise \xF0\x9F\x8C\x85\xF0\x9F\x8E\xB8\xF0\x9F\x94\xA5 Party"));
  for (const auto& size : kSizes) {
    SCOPED_TRACE(size.label);
    setSize(size);
    value("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
    const std::string path = shotsDir() + "/emoji-" + size.label + ".png";
    ASSERT_TRUE(quorvel::testing::saveWebViewSnapshot(WEBKIT_WEB_VIEW(parts.bridge->webView()), path)) << path;
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> shot(
        cairo_image_surface_create_from_png(path.c_str()), cairo_surface_destroy);
    ASSERT_EQ(cairo_surface_status(shot.get()), CAIRO_STATUS_SUCCESS) << path;
    cairo_surface_flush(shot.get());

    // The title's box, from CSS pixels to the screenshot's.
    const json title = rect("#feed-title");
    const double scale = cairo_image_surface_get_width(shot.get()) / value("return window.innerWidth;").get<double>();
    const int width = cairo_image_surface_get_width(shot.get()), height = cairo_image_surface_get_height(shot.get());
    const int left = std::clamp(static_cast<int>(title["left"].get<double>() * scale), 0, width);
    const int right = std::clamp(static_cast<int>(title["right"].get<double>() * scale), 0, width);
    const int top = std::clamp(static_cast<int>(title["top"].get<double>() * scale), 0, height);
    const int bottom = std::clamp(static_cast<int>(title["bottom"].get<double>() * scale), 0, height);
    const int stride = cairo_image_surface_get_stride(shot.get());
    const unsigned char* data = cairo_image_surface_get_data(shot.get());
    int coloured = 0;
    for (int y = top; y < bottom; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      for (int x = left; x < right; ++x) {
        const int r = (row[x] >> 16) & 0xFF, g = (row[x] >> 8) & 0xFF, b = row[x] & 0xFF;
        if (std::max({r, g, b}) - std::min({r, g, b}) > 100) ++coloured;
      }
    }
    // Three emoji at the title's size cover hundreds of pixels; grey text and its smoothing none.
    EXPECT_GT(coloured, 100) << "the emoji show in no colour in " << path;
  }
}

// A music folder that went away and came back: the notice under the song goes as soon as a rescan
// finds the folder again, the missing-folder view tries the same folder again, and a folder that
// is there but may not be read is not described as moved.
TEST_F(PageLayoutTest, AFolderThatComesBackIsUsedAgainAtOnce) {
  addSong("01 One.wav");
  addSong("02 Two.wav");
  openFolderAndPage();
  const auto all = songs();
  ASSERT_TRUE(showsText("feed-title", all[0].title));
  const std::string away = music + " away";

  fs::rename(music, away);
  key("ArrowDown");  // the next song can't play: its folder is gone
  ASSERT_TRUE(shows("view-missing"));
  EXPECT_EQ(text("missing-title"), "Quorvel can't find your music folder.");
  EXPECT_EQ(text("missing-path"), music);
  EXPECT_EQ(value("return document.getElementById('folder-name').hidden;"), true)
      << "a folder that isn't there is offered to the file manager";
  snapshot("missing");
  fs::rename(away, music);
  parts.bridge->rescan();  // Ctrl+R
  ASSERT_TRUE(shows("view-feed"));
  EXPECT_TRUE(shows("folder-name"));
  EXPECT_TRUE(showsText("feed-title", all[1].title));
  EXPECT_TRUE(pageWaits("document.getElementById('feed-error').hidden", 5)) << text("feed-error");

  // Try Again looks at the same folder: not there yet, then back.
  fs::rename(music, away);
  parts.bridge->rescan();
  ASSERT_TRUE(shows("view-missing"));
  click("#missing-retry");
  EXPECT_TRUE(showsText("toast", "The folder still isn't there."));
  EXPECT_TRUE(shows("view-missing"));
  fs::rename(away, music);
  click("#missing-retry");
  ASSERT_TRUE(shows("view-feed"));
  EXPECT_TRUE(showsText("feed-title", all[1].title));

  // There, but not to be read.
  ASSERT_EQ(chmod(parts.dir.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(music.c_str(), 0), 0);
  {
    quorvel::testing::AsNobody nobody;
    parts.bridge->rescan();
    ASSERT_TRUE(shows("view-missing"));
    EXPECT_EQ(text("missing-title"), "Quorvel can't open your music folder.");
    EXPECT_NE(text("missing-text").find("permissions"), std::string::npos) << text("missing-text");
    EXPECT_TRUE(shows("folder-name")) << "a folder that may not be read is not offered to the file manager";
  }
  snapshot("missing-unreadable");  // written as root
  ASSERT_EQ(chmod(music.c_str(), 0755), 0);
  click("#missing-retry");
  ASSERT_TRUE(shows("view-feed"));
}

// Launched with the remembered folder gone: Try Again opens it once it is back.
TEST_F(PageLayoutTest, TryAgainOpensTheRememberedFolderOnceItIsBack) {
  addSong("01 One.wav");
  parts.store->rememberFolder(music);
  // A copy: the folder's own inode would be found by the remembered folder's search.
  const std::string kept = parts.dir / "kept";
  fs::copy(music, kept, fs::copy_options::recursive);
  fs::remove_all(music);
  loadPage();
  ASSERT_TRUE(shows("view-missing"));
  EXPECT_EQ(text("missing-path"), music);
  click("#missing-retry");
  EXPECT_TRUE(showsText("toast", "The folder still isn't there."));

  fs::rename(kept, music);
  click("#missing-retry");
  ASSERT_TRUE(shows("view-feed"));
  ASSERT_TRUE(waitFor([&] { return scanDone(); }, 60));
  EXPECT_TRUE(showsText("feed-title", songs().at(0).title));
  EXPECT_EQ(parts.bridge->currentFolder(), music);
}

}  // namespace
}  // namespace quorvel::bridge
