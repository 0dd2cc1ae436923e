// The page's commands: one table in the order names are tested, and the short commands in full.
// "state", "play", "answer" and "trashCut" have files of their own.
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <functional>
#include <memory>
#include <utility>

#include "bridge/bridge.h"
#include "bridge/browser_links.h"
#include "bridge/json_text.h"
#include "bridge/page_commands.h"
#include "platform/base64.h"
#include "platform/handles.h"

namespace quorvel::bridge {

using nlohmann::json;
using namespace quorvel::platform;

namespace {

constexpr std::size_t kMaxWaves = 60;
constexpr std::size_t kMaxPriorities = 500;
constexpr double kMaxListenSeconds = 86400;
constexpr std::string_view kSettingValueKey = "value";
constexpr std::string_view kUnknownSetting = "Unknown setting or value.";
constexpr std::string_view kOnlyHttps = "Only https links can be opened.";
constexpr std::string_view kLinkTooSoon = "Only one link can be opened a second. Try again in a moment.";
constexpr std::string_view kFolderChangedNothingExported = "Your Music Folder Changed. Nothing Was Exported.";

std::string textOrEmpty(const json* value) { return value && value->is_string() ? value->get<std::string>() : ""; }

// Gives JSON null when the library has no wave for the id: wave() turns that into a reply without
// text, while waves() keeps it as the id's value. The bytes go as base64 because a JSON string
// can't carry arbitrary binary.
json waveText(library::Library& library, const std::string& id) {
  auto data = library.wave(id);
  if (!data) return nullptr;
  return base64Encode(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

}  // namespace

// The pointer leads into args and is good only as long as args is. A member that is present but
// null gives a pointer to a JSON null, not nullptr, so callers that allow null must test for it.
const json* member(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::string saveFailure(const store::Store& store) {
  json reply{{"ok", false}, {"error", store.saveError().value_or("Quorvel Couldn't Save Your Changes.")}};
  if (auto hint = store.saveHint()) reply["hint"] = *hint;
  // Serializing can come back empty, so a fixed failure text stands in and the page still gets an
  // error to show.
  return JSONText::serialize(reply).value_or(JSONText::failure("Quorvel Couldn't Save Your Changes."));
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // stat also fails when a folder on the way can't be entered, so such a file counts as absent
  // too.
  return stat(path.c_str(), &st) == 0;
}

// The same test of permission the library's folder check makes.
bool isUnreadableFolder(const std::string& path) {
  struct stat st {};
  // A missing path or a plain file gives false, so false alone doesn't mean that the folder can be
  // read.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(path.c_str(), R_OK | X_OK) != 0;
}

struct PageCommands {
  using Handler = void (*)(Bridge&, const json& args, Reply& reply);

  static void state(Bridge& bridge, const json&, Reply& reply) { bridge.sendState(std::move(reply)); }

  static void chooseFolder(Bridge& bridge, const json&, Reply& reply) {
    std::weak_ptr<Bridge> weak = bridge.weak_from_this();
    // The panel may outlast the bridge, so the callback holds it weakly. A cancelled choice and a
    // bridge that is gone both answer without text.
    bridge.chooseFolder(false, [weak, reply = std::move(reply)](std::optional<std::string> folder) {
      auto bridge = weak.lock();
      reply(folder && bridge ? bridge->folderJSON() : std::nullopt);
    });
  }

  static void wave(Bridge& bridge, const json& args, Reply& reply) {
    json text = waveText(*bridge.library_, textOrEmpty(member(args, "id")));
    reply(text.is_null() ? std::nullopt : JSONText::serialize(text));
  }

  static void waves(Bridge& bridge, const json& args, Reply& reply) {
    auto ids = Bridge::strings(member(args, "ids"));
    // A longer list is cut to its first ids, not refused. An id given twice fills the same member
    // of byId, so the reply can hold fewer members than ids were asked for.
    if (ids.size() > kMaxWaves) ids.resize(kMaxWaves);
    json byId = json::object();
    for (const auto& id : ids) byId[id] = waveText(*bridge.library_, id);
    reply(JSONText::serialize(byId));
  }

  static void prioritize(Bridge& bridge, const json& args, Reply& reply) {
    auto ids = Bridge::strings(member(args, "ids"));
    // The cut keeps the front of the list. A message with 600 short ids is within the 1,000 values
    // readMessage allows, and its last 100 ids are dropped here.
    if (ids.size() > kMaxPriorities) ids.resize(kMaxPriorities);
    bridge.library_->prioritize(std::move(ids));
    reply(std::string(JSONText::ok));
  }

  static void play(Bridge& bridge, const json& args, Reply& reply) { bridge.play(args, std::move(reply)); }

  static void pause(Bridge& bridge, const json&, Reply& reply) {
    bridge.player_->pause();
    reply(JSONText::serialize({{"playing", false}}));
  }

  static void resume(Bridge& bridge, const json&, Reply& reply) {
    reply(JSONText::serialize({{"playing", bridge.player_->resume()}}));
  }

  static void seek(Bridge& bridge, const json& args, Reply& reply) {
    auto to = Bridge::number(member(args, "to"));
    // This tests whether there is a number, not its value, so a seek to 0 goes through.
    if (!to) return reply(JSONText::refusal(kBadSeek));
    bridge.player_->seek(*to);
    reply(std::string(JSONText::ok));
  }

  static void answer(Bridge& bridge, const json& args, Reply& reply) { bridge.answer(args, std::move(reply)); }

  static void listen(Bridge& bridge, const json& args, Reply& reply) {
    const json* id = member(args, "id");
    const json* verdict = member(args, "v");
    const json* seconds = member(args, "s");
    std::optional<double> listened;
    // The order of the tests matters: each pointer is checked for null and for its type before its
    // text is read, since get would throw on another type.
    bool valid = id && id->is_string() && Bridge::isSongID(id->get<std::string>()) && verdict &&
                 verdict->is_string() && (*verdict == "N" || *verdict == "Y");
    // The seconds may be left out or null; listened then stays empty and the entry is still valid.
    // Anything else that doesn't give a number spoils the whole entry.
    if (valid && seconds && !seconds->is_null()) {
      listened = Bridge::number(seconds);
      // Both ends are allowed: 0 and 86400 pass, while -1 and 86400.5 are refused.
      valid = listened && *listened >= 0 && *listened <= kMaxListenSeconds;
    }
    if (!valid) return reply(JSONText::refusal(kBadListen));
    // A listen is kept only for a song of the open folder.
    if (!bridge.currentFolder_) return reply(JSONText::refusal(kNoFolder));
    if (!bridge.library_->contains(id->get<std::string>())) return reply(JSONText::refusal(kSongGone));
    // Reached only with a well-formed entry, an open folder and a known song, so a false here is a
    // failure of the store and is answered with the store's own error and hint.
    if (bridge.store_->addListen(id->get<std::string>(), verdict->get<std::string>(), listened)) {
      return reply(std::string(JSONText::ok));
    }
    reply(saveFailure(*bridge.store_));
  }

  static void setting(Bridge& bridge, const json& args, Reply& reply) {
    const std::string key = textOrEmpty(member(args, "key"));
    const json* value = member(args, kSettingValueKey);
    // Each key takes one kind of value, and both are checked together so that a number for
    // autoplay never reaches the store.
    const bool valid = (key == "startAt" && Bridge::number(value)) || (key == "autoplay" && Bridge::isBool(value));
    if (valid && bridge.store_->setSetting(key, *value)) return reply(std::string(JSONText::ok));
    // A bad key or value and a setting the store turns down end here alike, with the same text.
    reply(JSONText::refusal(kUnknownSetting));
  }

  static void trashCut(Bridge& bridge, const json& args, Reply& reply) { bridge.trashCut(args, std::move(reply)); }

  // One panel at a time: while an export or a folder panel is open, an export gets null at once, as
  // a second folder panel does. An export the page asked for in a folder that is no longer open is
  // refused: it would write another folder's decisions. Gives what clears the mark when the export
  // is over, or nothing when refused.
  static std::function<void()> takeExportPanel(Bridge& bridge, const json& args, Reply& reply) {
    const json* folder = member(args, "folder");
    // The check applies only when the page names a folder; without one the export goes on with
    // whatever is open. A folder given as anything but text compares unequal and is refused as
    // well.
    if (folder && (!bridge.currentFolder_ || *folder != *bridge.currentFolder_)) {
      reply(JSONText::refusal(kFolderChangedNothingExported));
      return nullptr;
    }
    if (bridge.exportPanelOpen_ || bridge.choosingFolder_) {
      reply(std::nullopt);
      return nullptr;
    }
    // Both kinds of export share this mark, so an open CSV panel also holds off a playlist. It is
    // set before the store is called, and the function returned below must run for exports to be
    // possible again.
    bridge.exportPanelOpen_ = true;
    return [weak = bridge.weak_from_this()] {
      if (auto owner = weak.lock()) owner->exportPanelOpen_ = false;
    };
  }

  static void exportCSV(Bridge& bridge, const json& args, Reply& reply) {
    // An empty function means that takeExportPanel has already answered the page, so the reply
    // must not be used again.
    auto done = takeExportPanel(bridge, args, reply);
    if (!done) return;
    bridge.store_->exportCSV(bridge.window(), bridge.songLookup(),
                             [done, reply = std::move(reply)](std::optional<std::string> path) {
                               // The mark is cleared before the reply goes out, so an export the
                               // page asks for on receiving it isn't turned away.
                               done();
                               reply(path ? JSONText::serialize({{"path", *path}}) : std::nullopt);
                             });
  }

  static void exportPlaylist(Bridge& bridge, const json& args, Reply& reply) {
    auto done = takeExportPanel(bridge, args, reply);
    if (!done) return;
    bridge.store_->exportPlaylist(bridge.window(), bridge.songLookup(),
                                  [done, reply = std::move(reply)](std::optional<std::string> path, int count) {
                                    done();
                                    reply(path ? JSONText::serialize({{"path", *path}, {"count", count}})
                                               : std::nullopt);
                                  });
  }

  static void reveal(Bridge& bridge, const json& args, Reply& reply) {
    const json* id = member(args, "id");
    // Only a request without a text id falls through to showing the folder. An id that is given
    // but unknown is refused, so the page learns that the song is gone.
    if (id && id->is_string()) {
      auto path = bridge.library_->url(id->get<std::string>());
      // The library may still list a song whose file has since been removed, so the path is
      // checked on disk as well.
      if (!path || !fileExists(*path)) return reply(JSONText::refusal(kSongGone));
      store::Store::reveal(*path, bridge.window());
      return reply(std::string(JSONText::ok));
    }
    showFolder(bridge, args, reply);
  }

  static void showFolder(Bridge& bridge, const json&, Reply& reply) {
    bridge.showFolderInFinder();
    reply(std::string(JSONText::ok));
  }

  static void rescan(Bridge& bridge, const json&, Reply& reply) {
    if (bridge.currentFolder_) bridge.rescan();
    else bridge.openRememberedFolder();
    // Sent whichever way was taken: it says that the request was accepted, not how the scan or the
    // opening went.
    reply(std::string(JSONText::ok));
  }

  static void openURL(Bridge& bridge, const json& args, Reply& reply) {
    // The pace lives in the bridge because it has to last from one command to the next. A new
    // LinkOutcome needs a case here, or the function would end without answering the page.
    switch (openLink(textOrEmpty(member(args, "url")), bridge.linkPace_)) {
      case LinkOutcome::opened:
        return reply(std::string(JSONText::ok));
      case LinkOutcome::refused:
        return reply(JSONText::refusal(kOnlyHttps));
      case LinkOutcome::tooSoon:
        return reply(JSONText::refusal(kLinkTooSoon));
    }
  }

  // The count must match the rows. One row too many doesn't compile, but a count raised without a
  // row leaves an entry with an empty name and a null handler that the search in handle() could
  // find.
  static constexpr std::array<std::pair<std::string_view, Handler>, 19> table{{
      {"state", state},
      {"chooseFolder", chooseFolder},
      {"wave", wave},
      {"waves", waves},
      {"prioritize", prioritize},
      {"play", play},
      {"pause", pause},
      {"resume", resume},
      {"seek", seek},
      {"answer", answer},
      {"listen", listen},
      {"setting", setting},
      {"trashCut", trashCut},
      {"exportCSV", exportCSV},
      {"exportPlaylist", exportPlaylist},
      {"reveal", reveal},
      {"showFolder", showFolder},
      {"rescan", rescan},
      {"openURL", openURL},
  }};
};

// Looks the name up by exact match and runs its handler on the main thread. The args are the whole
// message body, "cmd" included. When called through MessageHandler, a std::exception thrown by a
// handler is caught there and answered as a malformed request.
void Bridge::handle(const std::string& cmd, const json& args, Reply reply) {
  assert(isMainThread());
  const auto& table = PageCommands::table;
  auto command = std::find_if(table.begin(), table.end(), [&](const auto& entry) { return entry.first == cmd; });
  if (command == table.end()) return reply(JSONText::refusal("Unknown command."));
  command->second(*this, args, reply);
}

}  // namespace quorvel::bridge
