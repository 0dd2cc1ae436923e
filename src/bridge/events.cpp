// Events pushed into the page: payloads are built on the push queue, scripts handed to the page's
// outbox on the main thread, all three in one order, so the page sees events in the order pushed.
#include <cassert>

#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "bridge/bridge.h"
#include "bridge/json_text.h"
#include "platform/handles.h"

namespace quorvel::bridge {

using namespace quorvel::platform;

namespace {

// The script that hands the page function an event. The payload stands in it as a string for
// JSON.parse: the page's engine takes a JSON text in several times faster than the same value
// written as a script literal, which it would first have to compile.
std::string eventScript(std::string_view nameText, std::string_view payload) {
  static constexpr std::string_view head =
      "(function(){if(typeof window.quorvelEvent==='function'){window.quorvelEvent(";
  static constexpr std::string_view parse = ",JSON.parse('";
  static constexpr std::string_view tail = "'));}})();";
  // Payloads are ASCII-only compact JSON (other characters as \u escapes): mostly backslashes and
  // single quotes need escaping; a line break, which a literal cannot hold, would be JSON space.
  const auto special = [](char c) { return c == '\\' || c == '\'' || c == '\n' || c == '\r'; };
  const auto escapes = static_cast<std::size_t>(std::count_if(payload.begin(), payload.end(), special));
  std::string script;
  script.reserve(head.size() + nameText.size() + parse.size() + payload.size() + escapes + tail.size());
  script += head;
  script += nameText;
  script += parse;
  for (auto plain = payload.begin();;) {
    const auto at = std::find_if(plain, payload.end(), special);
    script.append(plain, at);
    if (at == payload.end()) break;
    script += '\\';
    script += *at == '\n' ? 'n' : *at == '\r' ? 'r' : *at;
    plain = at + 1;
  }
  script += tail;
  return script;
}

// The events whose effect a state reply holds: the page takes the state in their place.
bool heldInState(std::string_view name) {
  return name == "songs" || name == "removed" || name == "progress" || name == "saveError";
}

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
    std::string script = eventScript(*nameText, *text);
    const std::size_t bytes = script.size();
    onMainFor(bytes, [weak, script = std::move(script), held = heldInState(name)]() mutable {
      if (auto bridge = weak.lock()) bridge->outbox_->send(std::move(script), held);
    });
  });
}

void Bridge::handOver(const std::string& script, std::function<void()> ran) {
  if (scriptObserver_) scriptObserver_(script);
  if (!webView_) return ran();
  using Ran = std::function<void()>;
  webkit_web_view_evaluate_javascript(
      webView_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Ran> ran(static_cast<Ran*>(data));
        // The script's value and any error are of no interest; taking them frees them.
        GError* error = nullptr;
        std::unique_ptr<JSCValue, GObjectDeleter> value(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error));
        std::unique_ptr<GError, GErrorDeleter> failed(error);
        (*ran)();
      },
      new Ran(std::move(ran)));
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
