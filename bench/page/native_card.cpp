/*
 * Measures how long the real page takes to draw its first feed card over a generated music folder.
 * A folder of hard links with a matching library cache is built once and reused by later runs,
 * then opened through a new store, library, player and bridge shown in a GTK window. Page scripts
 * stamp the frame that shows the card, and the C++ side polls for that stamp and subtracts a start
 * time on the same epoch clock. The cold time comes first, because the warm one is taken in the
 * page that the cold run loaded.
 */
#include "bench/page/native_card.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>

#include "bridge/bridge.h"
#include "library/library.h"
#include "library/song_ids.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "playback/player.h"
#include "store/store.h"
#include "support/page_evaluation.h"

namespace fs = std::filesystem;

namespace quorvel::bench {

namespace {

constexpr int kLinksPerFile = 50'000;  // ext4 allows 65,000 links to one inode
constexpr std::size_t kFileBytes = 110'000;

// Notes the first animation frame in which the feed card shows a title, from the document's start.
constexpr const char* kCardWatcher = R"JS(
window.__cardAt = 0;
(function watch() {
  const card = document.getElementById("feed-card");
  const title = document.getElementById("feed-title");
  if (card && !card.hidden && card.offsetParent !== null && title && title.textContent) {
    window.__cardAt = performance.timeOrigin + performance.now();
    return;
  }
  requestAnimationFrame(watch);
})();
)JS";

// g_get_real_time counts microseconds since the epoch. Divided by 1000 it has the unit and origin
// of performance.timeOrigin + performance.now(), so the two can be subtracted.
double wallMs() { return static_cast<double>(g_get_real_time()) / 1000.0; }

// The folder, its library.json and waveforms, made once per size and kept.
bool prepare(const GeneratedLibrary& generated, const std::string& folder) {
  const std::string music = folder + "/music", support = folder + "/support", ready = folder + "/.ready";
  // The marker is written last, so a folder left half built has none and is rebuilt from nothing.
  // While it exists the generated songs are not looked at: changed generator output or layout
  // takes effect only once the folder is deleted.
  if (fs::exists(ready)) return true;
  fs::remove_all(folder);
  fs::create_directories(music);
  std::vector<std::string> bases;
  std::vector<library::Song> songs;
  for (std::size_t i = 0; i < generated.songs().size(); ++i) {
    library::Song song = generated.songs()[i];
    // Index 0 makes base-0 and index 50,000 makes base-1, so 100,000 songs use two base files, and
    // bases.back() exists before the first link.
    if (i % kLinksPerFile == 0) {
      bases.push_back(folder + "/base-" + std::to_string(bases.size()));
      std::ofstream(bases.back(), std::ios::binary) << std::string(kFileBytes, '\0');
    }
    const std::string path = music + "/" + song.rel;
    fs::create_directories(fs::path(path).parent_path());
    // Fails when the file system refuses hard links or the name is already there. No marker is
    // written then, and the caller returns both times negative.
    if (link(bases.back().c_str(), path.c_str()) != 0) return false;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    // Read back from the link itself, so the cache entry agrees with the disk. Further links
    // change an inode's ctime but not its mtime, so entries recorded earlier stay true.
    song.size = static_cast<std::int64_t>(st.st_size);
    song.mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    song.dev = static_cast<std::int64_t>(st.st_dev);
    song.ino = static_cast<std::uint64_t>(st.st_ino);
    song.hz = song.hz.value_or(44'100);
    songs.push_back(std::move(song));
  }
  // The key must come from the same standardized path that nativeFirstCard uses, or its symlink
  // would point at a folder that does not exist.
  const std::string cache = platform::joinPath(support, library::folderKey(platform::standardizedPath(music)));
  fs::create_directories(cache + "/waves");
  const std::string wave(library::Library::kWaveBytes, '\x40');
  for (const auto& song : songs) {
    if (song.analyzed) std::ofstream(cache + "/waves/" + song.id + ".bin", std::ios::binary) << wave;
  }
  // Moves the songs away, so the loop that reads them for the waveforms has to come before it.
  library::Library::write(library::SongList::of(std::move(songs)), cache);
  std::ofstream(ready) << "";
  return true;
}

}  // namespace

NativeCardTimes nativeFirstCard(const GeneratedLibrary& generated, const std::string& webRoot,
                                const std::string& folder) {
  NativeCardTimes times;
  if (!prepare(generated, folder)) return times;
  const std::string music = platform::standardizedPath(folder + "/music");
  // A support folder of its own each time, whose cache sub-folder is the one made once.
  const std::string support = folder + "/support-run";
  // remove_all deletes the symlink left by the last run without following it, so the cache it
  // points to survives.
  fs::remove_all(support);
  fs::create_directories(support);
  const std::string key = library::folderKey(music);
  fs::create_directory_symlink(folder + "/support/" + key, support + "/" + key);

  auto store = store::Store::create(support);
  auto library = library::Library::create(support);
  auto player = std::make_shared<playback::Player>();
  auto bridge = bridge::Bridge::create(store, library, player, webRoot);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  gtk_container_add(GTK_CONTAINER(window), bridge->webView());
  gtk_widget_show_all(window);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(bridge->webView()));
  WebKitUserScript* watcher = webkit_user_script_new(kCardWatcher, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // Has to be added before loadUI, since a document-start script runs only in documents loaded
  // after it.
  webkit_user_content_manager_add_script(content, watcher);
  webkit_user_script_unref(watcher);

  // An error and a value that is not a number both become -1, so callers need only test for a
  // result above zero.
  const auto evaluate = [&](const std::string& body, double seconds) {
    auto result = testing::evaluateAndWait(*bridge, body, seconds);
    const auto* value = std::get_if<nlohmann::json>(&result);
    return value && value->is_number() ? value->get<double>() : -1.0;
  };
  // The page gives up after 120 s and returns 0, before the 130 s allowed to evaluate run out.
  // Polling every 5 ms does not blur the result, because the value returned is the stamp taken in
  // the frame.
  const std::string waitForCard =
      "const end = performance.now() + 120000; while (!window.__cardAt && performance.now() < end) "
      "await new Promise((r) => setTimeout(r, 5)); return window.__cardAt;";

  // Taken before the folder opens, so opening and loading both count: a start at 5,000 and a stamp
  // at 5,420 give 420 ms.
  const double opened = wallMs();
  bridge->openFolder(music, false);
  bridge->loadUI();
  if (platform::runMainLoopUntil([&] { return bridge->pageLoaded(); }, 60)) {
    const double card = evaluate(waitForCard, 130);
    if (card > 0) times.cold = card - opened;
    // The page asks for its state again as a "folder" event makes it; the clock starts at that request.
    // Only the card is hidden: the page shows it again with the state, but fills its texts again only
    // for a song it does not hold already.
    const double asked = evaluate(
        "window.__cardAt = 0; document.getElementById('feed-card').hidden = true;"
        "(function watch() { const c = document.getElementById('feed-card'), t = document.getElementById('feed-title');"
        "  if (!c.hidden && t.textContent) { window.__cardAt = performance.timeOrigin + performance.now(); return; }"
        "  requestAnimationFrame(watch); })();"
        "const at = performance.timeOrigin + performance.now();"
        "window.quorvelEvent('folder', {folder: '', folderName: ''}); return at;",
        30);
    const double again = asked > 0 ? evaluate(waitForCard, 130) : -1;
    if (again > 0) times.warm = again - asked;
  }
  // Destroying a GTK window destroys the widgets still inside it, so the bridge's view is taken
  // out first.
  gtk_container_remove(GTK_CONTAINER(window), bridge->webView());
  gtk_widget_destroy(window);
  player->stop();
  return times;
}

}  // namespace quorvel::bench
