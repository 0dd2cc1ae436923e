// The "state" reply: everything the page needs to draw the open folder from scratch. Values are
// copied on the main thread (the library's progress and songs are read on the push queue), the text
// is built on the push queue with the song list encoded only when the library changed and the
// trashed records only when the store changed them, and a reply that no longer fits the open folder
// is built again.
#include <algorithm>
#include <cassert>
#include <utility>

#include "bridge/bridge.h"
#include "bridge/json_text.h"
#include "bridge/page_commands.h"
#include "bridge/song_json.h"
#include "platform/text.h"

namespace quorvel::bridge {

using nlohmann::json;
using namespace quorvel::platform;

namespace {

constexpr std::string_view kUnreadable = "Couldn't read the library.";

struct MissingFolder {
  std::string path;
  std::string name;
  bool unreadable = false;  // there, but not to be read: not moved, not unplugged
};

// The state apart from the songs and the trashed records, as gathered on the main thread.
struct StateReply {
  std::optional<std::string> folder;
  std::optional<std::string> folderName;
  store::Answers answers;
  store::ListenLog listen;
  library::ScanProgress progress;
  double startAt = 0;
  bool autoplay = true;
  std::optional<MissingFolder> missingFolder;
  std::optional<std::string> saveError;
  std::optional<std::string> saveHint;

  json encode() const {
    auto optionalText = [](const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); };
    json listenArray = json::array();
    for (const auto& entry : listen) listenArray.push_back(entry.encode());
    return json{
        {"folder", optionalText(folder)},
        {"folderName", optionalText(folderName)},
        {"answers", answers},
        {"listen", std::move(listenArray)},
        {"progress", progress.encode()},
        {"settings", {{"startAt", startAt}, {"autoplay", autoplay}}},
        {"missingFolder", missingFolder ? json{{"path", missingFolder->path},
                                               {"name", missingFolder->name},
                                               {"unreadable", missingFolder->unreadable}}
                                        : json(nullptr)},
        {"saveError", optionalText(saveError)},
        {"saveHint", optionalText(saveHint)},
    };
  }
};

// Oldest first; records moved at the same moment by song id.
std::vector<store::TrashedSong> trashedInOrder(const store::TrashedRecords& byId) {
  std::vector<store::TrashedSong> records;
  records.reserve(byId.size());
  for (const auto& [id, record] : byId) records.push_back(record);
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.trashedAt < b.trashedAt; });
  return records;
}

// A list through the fast writer; what it cannot write goes through the general encoder, which
// logs why it fails.
template <class Items, class Fast>
std::optional<std::string> listText(const Items& items, Fast fast, std::string_view typeName) {
  if (auto text = fast(items)) return text;
  json array = json::array();
  for (const auto& item : items) array.push_back(item.encode());
  return JSONText::encode(array, typeName);
}

// Where the list's text may be cut into pieces of whole songs, each at most `bytes` long: the
// opening braces of songs. Songs are flat objects, and a quote inside a text is escaped, so "},{\""
// stands only between two songs.
std::vector<std::size_t> songPieces(std::string_view list, std::size_t bytes) {
  std::vector<std::size_t> starts;
  for (std::size_t start = 1; list.size() - start > bytes;) {
    const auto boundary = list.rfind("},{\"", start + bytes - 2);
    if (boundary == std::string_view::npos || boundary + 2 <= start) break;  // a song longer than a piece
    start = boundary + 2;
    starts.push_back(start);
  }
  return starts;
}

}  // namespace

void Bridge::sendState(Reply reply) {
  assert(isMainThread());
  const std::optional<std::string> folder = currentFolder_;
  // A folder's path is shown, never taken apart again; one that is not UTF-8 must not cost the page
  // its whole state.
  auto missingFolder = [](const std::string& path) {
    return MissingFolder{shownAsUtf8(path), shownAsUtf8(displayName(path))};
  };
  StateReply state;
  if (folder) state.folder = shownAsUtf8(*folder);
  if (!folder) {
    if (auto missing = store_->missingFolder()) state.missingFolder = missingFolder(*missing);
  } else if (library_->folderMissing()) {
    state.missingFolder = missingFolder(*folder);
    state.missingFolder->unreadable = isUnreadableFolder(*folder);
  }
  state.answers = store_->answers();
  state.listen = store_->listen();
  state.startAt = store_->startAt();
  state.autoplay = store_->autoplay();
  state.saveError = store_->saveError();
  state.saveHint = store_->saveHint();
  if (folder) state.folderName = shownAsUtf8(displayName(*folder));

  std::weak_ptr<Bridge> weak = weak_from_this();
  pushQueue_->async([this, weak, folder, state = std::move(state), trashed = store_->trashedRecords(),
                     trashedRevision = store_->trashedRevision(), reply = std::move(reply)]() mutable {
    // A bridge that is going waits for its push queue, so once it was there at the start it stays
    // for the whole item; holding it here could end its life on its own queue.
    if (weak.expired()) {
      // The reply holds the page's WebKit objects: they are let go on the main thread, unanswered.
      mainQueue::async([reply = std::move(reply)] {});
      return;
    }
    // Read here, beside the songs: counting the analysed songs of a large library that changed
    // walks all of them, which the main thread would pay for.
    state.progress = library_->progress();
    std::string text = JSONText::failure(kUnreadable);
    ReplyPieces pieces;
    auto stateText = JSONText::encode(state.encode(), "StateReply");
    if (!trashedCache_ || trashedCache_->revision != trashedRevision) {
      if (auto records = listText(trashedInOrder(*trashed), trashedListJSON, "[TrashedSong]")) {
        trashedCache_ = TrashedCache{trashedRevision, std::move(*records)};
      }
    }
    const bool trashedEncoded = trashedCache_ && trashedCache_->revision == trashedRevision;
    if (stateText && stateText->starts_with('{') && trashedEncoded) {
      const auto snapshot = library_->snapshot();
      auto& cache = songsCache_;
      if (!cache || cache->version != snapshot.version) {
        const auto fast = [](const library::SongList& list) { return songListJSON(list); };
        if (auto songs = listText(*snapshot.songs, fast, "[Song]")) {
          auto starts = songPieces(*songs, PageOutbox::kPartBytes);
          cache = SongsCache{snapshot.version, std::move(*songs), std::move(starts)};
        }
      }
      if (cache && cache->version == snapshot.version) {
        text.clear();
        text.reserve(cache->json.size() + trashedCache_->json.size() + stateText->size() + 32);
        text += R"({"songs":)";
        // The page may read the reply as pieces: the opening, pieces of whole songs, and from the
        // list's closing bracket the rest.
        const std::size_t list = text.size();
        pieces.starts.push_back(list + 1);
        for (const std::size_t start : cache->pieces) pieces.starts.push_back(list + start);
        if (cache->json.size() > 2) pieces.starts.push_back(list + cache->json.size() - 1);
        pieces.list = snapshot.version;
        text += cache->json;
        // Which list of the library this is: a page that holds it already need not read it again.
        text += R"(,"songsVersion":)";
        text += std::to_string(snapshot.version);
        text += R"(,"trashed":)";
        text += trashedCache_->json;
        text += ',';
        text.append(*stateText, 1);
      }
    }
    mainQueue::async([weak, folder, reply = std::move(reply), text = std::move(text),
                      pieces = std::move(pieces)]() mutable {
      auto bridge = weak.lock();
      // The page takes the state as holding every event pushed before it.
      if (!bridge || bridge->currentFolder_ == folder) return reply.holdingLaterEvents(std::move(text), std::move(pieces));
      bridge->sendState(std::move(reply));
    });
  });
}

}  // namespace quorvel::bridge
