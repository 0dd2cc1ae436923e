// The "play" command: finds the song's file, works out the start point and hands the request to the
// player, whose outcome is the reply. A failed check leaves the player alone.
#include <cassert>
#include <variant>

#include "bridge/bridge.h"
#include "bridge/json_text.h"
#include "bridge/page_commands.h"

namespace quorvel::bridge {

using nlohmann::json;
using playback::Player;

namespace {

std::optional<std::string> playReply(const Player::PlayResult& result) {
  if (std::holds_alternative<Player::Ok>(result)) return std::string(JSONText::ok);
  if (std::holds_alternative<Player::Superseded>(result)) {
    return JSONText::serialize({{"ok", true}, {"superseded", true}});
  }
  return JSONText::failure(std::get<Player::Failed>(result).message);
}

}  // namespace

void Bridge::play(const json& args, Reply reply) {
  assert(platform::isMainThread());
  const json* given = member(args, "id");
  const std::string id = given && given->is_string() ? given->get<std::string>() : "";
  const auto path = given && given->is_string() ? library_->url(id) : std::nullopt;
  if (!path || !fileExists(*path)) {
    const bool folderGone = currentFolder_ && !library_->folderReachable();
    if (!folderGone) return reply(JSONText::refusal(kSongGone));
    return reply(JSONText::refusal(isUnreadableFolder(*currentFolder_) ? kFolderUnreadable : kFolderGone));
  }

  double at = store_->startAt();
  if (const json* start = member(args, "at"); start && !start->is_null()) {
    auto fraction = number(start);
    if (!fraction) return reply(JSONText::refusal("Bad start point."));
    at = *fraction;
  }
  const auto song = library_->song(id);
  player_->play(id, *path, at, song ? song->length : 0,
                [reply = std::move(reply)](Player::PlayResult result) { reply(playReply(result)); });
}

}  // namespace quorvel::bridge
