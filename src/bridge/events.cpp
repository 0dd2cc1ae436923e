// Events pushed into the page: payloads are built on the push queue, scripts evaluated on the main
// thread, both serial, so the page sees events in the order they were pushed.
#include <cassert>

#include "bridge/bridge.h"
#include "bridge/json_text.h"

namespace quorvel::bridge {

using namespace quorvel::platform;

namespace {

// A script this long takes the main thread about a millisecond to hand over: such scripts get a
// main-loop turn each, however many the push queue has ready.
constexpr std::size_t kOwnTurnScriptBytes = 256 * 1024;

}  // namespace

void Bridge::push(const std::string& name, std::function<std::optional<std::string>()> payload) {
  std::weak_ptr<Bridge> weak = weak_from_this();
  pushQueue_->async([weak, name, payload = std::move(payload)] {
    const auto text = payload();
    if (!text) return;
    const auto nameText = JSONText::serialize(name);
    if (!nameText) return;
    static constexpr std::string_view head =
        "(function(){if(typeof window.quorvelEvent==='function'){window.quorvelEvent(";
    static constexpr std::string_view tail = ");}})();";
    std::string script;
    script.reserve(head.size() + nameText->size() + 1 + text->size() + tail.size());
    script += head;
    script += *nameText;
    script += ',';
    // Text without the two separators (all JSON text made here, which is ASCII) goes in as it is,
    // without a copy of a payload that may hold a whole library.
    if (text->find("\xE2\x80") == std::string::npos) script += *text;
    else script += JSONText::scriptSafe(*text);
    script += tail;
    const bool large = script.size() >= kOwnTurnScriptBytes;
    auto evaluate = [weak, script = std::move(script)] {
      if (auto bridge = weak.lock()) bridge->evaluateScript(script);
    };
    if (large) mainQueue::asyncOwnTurn(std::move(evaluate));
    else mainQueue::async(std::move(evaluate));
  });
}

void Bridge::pushRemoved(const std::vector<std::string>& ids) {
  assert(isMainThread());
  std::vector<std::string> fresh;
  for (const auto& id : ids)
    if (removedIDs_.insert(id).second) fresh.push_back(id);
  if (fresh.empty()) return;
  push("removed", [fresh = std::move(fresh)] { return JSONText::serialize({{"ids", fresh}}); });
}

void Bridge::sendMenu(const std::string& action) {
  push("menu", [action] { return JSONText::serialize({{"action", action}}); });
}

}  // namespace quorvel::bridge
