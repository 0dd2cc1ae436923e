// The two commands that change the user's decisions: "answer" sets or clears keep/cut answers,
// "trashCut" moves the cut songs to the Trash and then settles the store, the library and the page.
#include <cassert>
#include <map>

#include "bridge/bridge.h"
#include "bridge/json_text.h"
#include "bridge/page_commands.h"

namespace quorvel::bridge {

using nlohmann::json;
using namespace quorvel::platform;

namespace {

constexpr std::string_view kNothingToChange = "Nothing to Change.";

}  // namespace

bool isOnOtherVolume(std::string_view path) {
  for (std::string_view mountPoints : {"/media/", "/run/media/", "/mnt/"}) {
    if (path.starts_with(mountPoints)) return true;
  }
  return false;
}

json TrashReply::encode() const {
  json failures = json::array();
  for (const auto& failure : failed) {
    json entry = {{"rel", failure.rel}, {"error", failure.error}};
    if (failure.changed) entry["code"] = kChangedCode;
    failures.push_back(std::move(entry));
  }
  json records = json::array();
  for (const auto& record : trashed) records.push_back(record.encode());
  return json{{"moved", moved},
              {"gone", gone},
              {"failed", std::move(failures)},
              {"bytes", bytes},
              {"folder", folder},
              {"movedIds", movedIds},
              {"trashed", std::move(records)}};
}

void Bridge::answer(const json& args, Reply reply) {
  assert(isMainThread());
  std::map<std::string, std::optional<std::string>> changes;
  if (const json* given = member(args, "changes"); given && given->is_object()) {
    for (const auto& [id, value] : given->items()) {
      if (!isSongID(id)) continue;
      if (value.is_null()) changes[id] = std::nullopt;
      else if (value == "Y" || value == "N") changes[id] = value.get<std::string>();
    }
  }
  if (changes.empty()) return reply(JSONText::refusal(kNothingToChange));
  if (!currentFolder_) return reply(JSONText::refusal(kNoFolder));
  // Answers are kept only for songs of the open folder. A song that left it may still have its
  // answer cleared: an undo can cross the song's removal on its way.
  for (auto change = changes.begin(); change != changes.end();) {
    if (library_->contains(change->first)) ++change;
    else if (change->second) return reply(JSONText::refusal(kSongGone));
    else if (store_->answers().count(change->first)) ++change;
    else change = changes.erase(change);  // nothing to clear
  }
  if (changes.empty()) return reply(JSONText::refusal(kNothingToChange));
  const auto lookup = songLookup();
  if (!store_->applyAnswers(changes, &lookup)) return reply(saveFailure(*store_));
  reply(JSONText::serialize({{"ok", true}, {"applied", changes.size()}}));
}

void Bridge::trashCut(const json& args, Reply reply) {
  assert(isMainThread());
  if (!currentFolder_) return reply(JSONText::refusal(kNoFolder));
  const json* folder = member(args, "folder");
  if (!folder || *folder != *currentFolder_) {
    return reply(JSONText::refusal("Your Music Folder Changed. Nothing Was Moved."));
  }

  // Runs on the main thread once the move is over.
  auto settle = [weak = weak_from_this(), folder = *currentFolder_,
                 reply = std::move(reply)](store::TrashResult result) mutable {
    auto bridge = weak.lock();
    if (!bridge) return;
    auto finished = [&bridge] {
      if (bridge->onTrashFinished) bridge->onTrashFinished();
    };
    if (result.unavailable && result.moved.empty()) {
      std::string_view why = kFolderGone;
      if (isUnreadableFolder(folder)) why = kFolderUnreadable;
      else if (isOnOtherVolume(folder)) why = "Your Music Folder Isn't Available. Plug In the Drive and Try Again.";
      reply(JSONText::failure(why));
      return finished();
    }
    // A partial move into a folder that went away cannot tell gone files from an unplugged drive.
    const std::vector<std::string> gone = result.unavailable ? std::vector<std::string>{} : result.gone;

    TrashReply summary{.moved = static_cast<std::int64_t>(result.moved.size()),
                       .gone = static_cast<std::int64_t>(gone.size()),
                       .bytes = result.bytes,
                       .folder = folder,
                       .movedIds = result.moved};
    for (auto& failure : result.failed) {
      summary.failed.push_back({std::move(failure.rel), std::move(failure.error), failure.changed});
    }

    if (bridge->currentFolder_ == folder) {
      summary.trashed = bridge->store_->archiveTrashed(result.movedSongs);
      std::map<std::string, std::optional<std::string>> cleared;
      for (const auto& id : result.moved) cleared[id] = std::nullopt;
      bridge->store_->applyAnswers(cleared, nullptr);
      std::vector<std::string> dropped = result.moved;
      dropped.insert(dropped.end(), gone.begin(), gone.end());
      if (!dropped.empty()) {
        bridge->library_->remove(dropped);
        bridge->pushRemoved(dropped);
      }
    }

    // Encoded behind every event pushed so far, the "removed" above included. The reply is moved
    // along, never copied: what a page's reply holds may be released only on the main thread.
    bridge->pushQueue_->async([summary = std::move(summary), reply = std::move(reply)]() mutable {
      auto text = JSONText::encode(summary.encode(), "TrashReply");
      mainQueue::async([reply = std::move(reply), text = std::move(text)] { reply(text); });
    });
    finished();
  };
  store_->trashCut(songLookup(), currentFolder_, std::move(settle));
}

}  // namespace quorvel::bridge
