// Events pushed into the page: payloads are built on the push queue, the events handed to the page's
// outbox on the main thread, all three in one order, so the page sees events in the order pushed.
#include <cassert>

#include <webkit2/webkit2.h>

#include <memory>
#include <utility>

#include "bridge/bridge.h"
#include "bridge/json_text.h"
#include "platform/handles.h"

namespace quorvel::bridge {

using namespace quorvel::platform;

namespace {

// An event as the page takes it in: one JSON text, [name, payload]. It goes to the page as the
// argument of a function that never changes, which the page's engine compiles once; parsing it is
// all the page does per event, where a script holding the payload would have to be read as a script
// first, and kept as one until its memory is collected.
std::string eventText(std::string_view nameText, std::string_view payload) {
  std::string text;
  text.reserve(nameText.size() + payload.size() + 3);
  text += '[';
  text += nameText;
  text += ',';
  text += payload;
  text += ']';
  return text;
}

constexpr const char* kEventFunction =
    "const event = JSON.parse(text);"
    "if (typeof window.quorvelEvent === 'function') window.quorvelEvent(event[0], event[1]);";

// The events whose effect a state reply holds: the page takes the state in their place.
bool heldInState(std::string_view name) {
  return name == "songs" || name == "removed" || name == "progress" || name == "saveError";
}

// Queues work that hands the page an event of this many bytes.
void onMainFor(std::size_t eventBytes, Task work) {
  if (eventBytes >= PageOutbox::kOwnTurnEventBytes) mainQueue::asyncOwnTurn(std::move(work));
  else mainQueue::async(std::move(work));
}

}  // namespace

void Bridge::push(const std::string& name, std::function<std::optional<std::string>()> payload) {
  std::weak_ptr<Bridge> weak = weak_from_this();
  pushQueue_->async([weak, name, payload = std::move(payload)] {
    const auto text = payload();
    // The page takes the event as a text, which must be UTF-8.
    if (!text || !g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) return;
    const auto nameText = JSONText::serialize(name);
    if (!nameText) return;
    std::string event = eventText(*nameText, *text);
    const std::size_t bytes = event.size();
    onMainFor(bytes, [weak, event = std::move(event), held = heldInState(name)]() mutable {
      if (auto bridge = weak.lock()) bridge->outbox_->send(std::move(event), held);
    });
  });
}

void Bridge::handOver(const std::string& event, std::function<void()> ran) {
  if (eventObserver_) eventObserver_(event);
  if (!webView_) return ran();
  using Ran = std::function<void()>;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "text", g_variant_new_take_string(g_strndup(event.data(), event.size())));
  // WebKit takes a reference of its own: a floating one left to it would keep every event's text.
  std::unique_ptr<GVariant, GVariantDeleter> arguments(g_variant_ref_sink(g_variant_builder_end(&builder)));
  webkit_web_view_call_async_javascript_function(
      webView_, kEventFunction, -1, arguments.get(), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Ran> ran(static_cast<Ran*>(data));
        // The function's value and any error are of no interest; taking them frees them.
        GError* error = nullptr;
        std::unique_ptr<JSCValue, GObjectDeleter> value(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error));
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
