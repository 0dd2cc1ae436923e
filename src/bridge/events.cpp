// Events pushed into the page: payloads are built on the push queue, scripts handed to the page's
// outbox on the main thread, all three in one order, so the page sees events in the order pushed.
#include <cassert>

#include <webkit2/webkit2.h>

#include <utility>

#include "bridge/bridge.h"
#include "bridge/json_text.h"

namespace quorvel::bridge {

using namespace quorvel::platform;

namespace {

// Queues work that hands the page a script of this many bytes.
void onMainFor(std::size_t scriptBytes, Task work) {
  if (scriptBytes >= PageOutbox::kOwnTurnScriptBytes) mainQueue::asyncOwnTurn(std::move(work));
  else mainQueue::async(std::move(work));
}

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
    // Every payload is ASCII-only JSON text (other characters as \u escapes): it stands in the
    // script as it is, without a copy of a payload that may hold a whole library.
    script += *text;
    script += tail;
    const std::size_t bytes = script.size();
    onMainFor(bytes, [weak, script = std::move(script)]() mutable {
      if (auto bridge = weak.lock()) bridge->outbox_->send(std::move(script));
    });
  });
}

void Bridge::handOver(const std::string& script) {
  if (scriptObserver_) scriptObserver_(script);
  if (!webView_) return;
  webkit_web_view_evaluate_javascript(webView_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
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
