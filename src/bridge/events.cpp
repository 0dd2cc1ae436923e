// Events pushed into the page: payloads are built on the push queue, scripts evaluated on the main
// thread, both serial, so the page sees events in the order they were pushed.
#include <cassert>

#include <webkit2/webkit2.h>

#include <utility>

#include "bridge/bridge.h"
#include "bridge/json_text.h"
#include "bridge/long_replies.h"

namespace quorvel::bridge {

using namespace quorvel::platform;

namespace {

// A script this long takes the main thread about a millisecond to hand over: such scripts get a
// main-loop turn each, however many are ready.
constexpr std::size_t kOwnTurnScriptBytes = 256 * 1024;

// Queues work that hands the page a script of this many bytes.
void onMainFor(std::size_t scriptBytes, Task work) {
  if (scriptBytes >= kOwnTurnScriptBytes) mainQueue::asyncOwnTurn(std::move(work));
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
    // Text without the two separators (all JSON text made here, which is ASCII) goes in as it is,
    // without a copy of a payload that may hold a whole library.
    if (text->find("\xE2\x80") == std::string::npos) script += *text;
    else script += JSONText::scriptSafe(*text);
    script += tail;
    const std::size_t bytes = script.size();
    onMainFor(bytes, [weak, script = std::move(script)] {
      if (auto bridge = weak.lock()) bridge->evaluateScript(script);
    });
  });
}

void Bridge::evaluateScript(const std::string& script) {
  if (longReplies_ && (longReplies_->fetching() || !heldScripts_.empty())) {
    heldScripts_.push_back(script);
    checkHeldScripts();
    return;
  }
  handOver(script);
}

void Bridge::handOver(const std::string& script) {
  if (scriptObserver_) scriptObserver_(script);
  if (!webView_) return;
  webkit_web_view_evaluate_javascript(webView_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Queued as they would have come; scripts pushed meanwhile queue behind them.
void Bridge::releaseHeldScripts() {
  if (longReplies_ && longReplies_->fetching()) return;
  std::weak_ptr<Bridge> weak = weak_from_this();
  for (auto& script : std::exchange(heldScripts_, {})) {
    const std::size_t bytes = script.size();
    onMainFor(bytes, [weak, script = std::move(script)] {
      if (auto bridge = weak.lock()) bridge->handOver(script);
    });
  }
}

// A reply whose parts stop being fetched (a relay that gave up) must not hold the events for good.
void Bridge::checkHeldScripts() {
  constexpr double kIdleFetch = 5;
  if (heldCheckScheduled_) return;
  heldCheckScheduled_ = true;
  std::weak_ptr<Bridge> weak = weak_from_this();
  mainQueue::after(1, [weak] {
    auto bridge = weak.lock();
    if (!bridge) return;
    bridge->heldCheckScheduled_ = false;
    if (bridge->heldScripts_.empty()) return;
    bridge->longReplies_->forgetIdle(kIdleFetch);
    bridge->checkHeldScripts();
  });
}

// A new document fetches nothing the old one was given, and takes nothing pushed to the old one.
void Bridge::forgetLongReplies() {
  heldScripts_.clear();
  if (longReplies_) longReplies_->forget();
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
