#include "bridge/message_handler.h"

#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <variant>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/json_text.h"
#include "bridge/page_outbox.h"
#include "bridge/page_script.h"
#include "platform/handles.h"

namespace quorvel::bridge {

using platform::GFreeDeleter;
using platform::GObjectDeleter;

namespace {

// Builds the body's value as nlohmann's own parser would, and stops the parse as soon as the body
// goes deeper or holds more values than a message may: within the byte bound, "[{},{},...]" would
// otherwise still be twenty thousand values to build on the main thread.
class BoundedBuilder {
 public:
  using json = nlohmann::json;

  explicit BoundedBuilder(json& result) : dom_(result, false) {}

  bool null() { return counted() && dom_.null(); }
  bool boolean(bool value) { return counted() && dom_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return counted() && dom_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return counted() && dom_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return counted() && dom_.number_float(value, text);
  }
  bool string(json::string_t& value) { return counted() && dom_.string(value); }
  bool binary(json::binary_t& value) { return counted() && dom_.binary(value); }
  bool start_object(std::size_t size) { return entered() && dom_.start_object(size); }
  bool key(json::string_t& value) { return dom_.key(value); }
  bool end_object() { return left() && dom_.end_object(); }
  bool start_array(std::size_t size) { return entered() && dom_.start_array(size); }
  bool end_array() { return left() && dom_.end_array(); }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) {
    return dom_.parse_error(position, token, error);
  }

 private:
  bool counted() { return ++values_ <= kMaxMessageValues; }
  bool entered() { return counted() && ++depth_ <= kMaxMessageDepth; }
  bool left() {
    --depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t values_ = 0;
  int depth_ = 0;
};

struct ReplyDeleter {
  void operator()(WebKitScriptMessageReply* reply) const { webkit_script_message_reply_unref(reply); }
};

// A JS string of UTF-8 text; from bytes of known length it is made several times faster than from
// a C string.
JSCValue* stringValue(JSCContext* context, std::string_view text) {
  std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes(g_bytes_new(text.data(), text.size()), g_bytes_unref);
  return jsc_value_new_string_from_bytes(context, bytes.get());
}

// What a Reply needs to answer the page once, whenever it comes.
struct PendingReply {
  std::unique_ptr<WebKitScriptMessageReply, ReplyDeleter> reply;
  std::unique_ptr<JSCContext, GObjectDeleter> context;
  std::weak_ptr<PageOutbox> outbox;
  std::uint64_t page = 0;  // PageOutbox::page() when the message came

  // A reply in parts goes to the relay world as [token, number of parts], which it then fetches, or
  // [token, number of parts, list, first part of the list, part after it] for a list the page may hold.
  static JSCValue* partsValue(JSCContext* context, const PageOutbox::Parts& parts) {
    if (!parts.list) return jsc_value_new_array(context, G_TYPE_INT, parts.token, G_TYPE_INT, parts.count, G_TYPE_NONE);
    return jsc_value_new_array(context, G_TYPE_INT, parts.token, G_TYPE_INT, parts.count, G_TYPE_DOUBLE,
                               static_cast<double>(*parts.list), G_TYPE_INT, parts.listFrom, G_TYPE_INT, parts.listTo,
                               G_TYPE_NONE);
  }

  void send(std::optional<std::string> text, bool holdsLaterEvents, const ReplyPieces& pieces = {}) {
    if (!reply) return;
    PageOutbox::Crossing crossing = nullptr;
    if (auto strong = outbox.lock()) crossing = strong->reply(page, std::move(text), holdsLaterEvents, pieces);
    JSCValue* made = nullptr;
    if (const auto* parts = std::get_if<PageOutbox::Parts>(&crossing)) made = partsValue(context.get(), *parts);
    else if (const auto* whole = std::get_if<std::string>(&crossing)) made = stringValue(context.get(), *whole);
    else made = jsc_value_new_null(context.get());
    std::unique_ptr<JSCValue, GObjectDeleter> value(made);
    webkit_script_message_reply_return_value(reply.get(), value.get());
    reply.reset();
  }
};

struct Handler {
  WebKitWebView* view;  // the handler lives inside the view's content manager
  MessageHandler::Commands commands;
  std::shared_ptr<PageOutbox> outbox;
};

std::function<void(const std::string&)>& observer() {
  static std::function<void(const std::string&)> seen;
  return seen;
}

bool servedUnderOwnScheme(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && std::string_view(uri).starts_with("quorvel:");
}

// [token, index] from the relay world, which alone sends anything but text: one part of a long
// reply, or with index -1 word that the page has the whole reply.
void answerPart(Handler& handler, JSCValue* request, WebKitScriptMessageReply* reply) {
  const auto number = [&](guint index) -> std::optional<std::int32_t> {
    std::unique_ptr<JSCValue, GObjectDeleter> item(jsc_value_object_get_property_at_index(request, index));
    if (!jsc_value_is_number(item.get())) return std::nullopt;
    return jsc_value_to_int32(item.get());
  };
  const auto token = number(0).value_or(0), index = number(1).value_or(-2);
  JSCContext* context = jsc_value_get_context(request);
  if (index == -1) {
    handler.outbox->delivered(token);
    std::unique_ptr<JSCValue, GObjectDeleter> none(jsc_value_new_null(context));
    webkit_script_message_reply_return_value(reply, none.get());
    return;
  }
  const auto part = handler.outbox->part(token, index);
  std::unique_ptr<JSCValue, GObjectDeleter> value(part ? stringValue(context, *part) : jsc_value_new_null(context));
  webkit_script_message_reply_return_value(reply, value.get());
}

// The web view hands over every message that has come in one go: each is read and run in a turn of
// the main loop of its own, in the order they came, so that a burst of them does not hold up input
// and drawing. A command may run a loop of its own (a panel shown modally), within which the
// messages after it go on, as do the main queue's tasks: the turns are not the main queue's.
std::deque<std::function<void()>>& messagesWaiting() {
  static auto* waiting = new std::deque<std::function<void()>>;
  return *waiting;
}
GSource* messageTurns = nullptr;  // the source that gives them their turns while any wait

gboolean runWaitingMessage(gpointer) {
  auto& waiting = messagesWaiting();
  if (!waiting.empty()) {
    auto message = std::move(waiting.front());
    waiting.pop_front();
    message();
  }
  if (!waiting.empty()) return G_SOURCE_CONTINUE;
  // A loop within the message may have run the rest, and a new source taken over since.
  if (messageTurns == g_main_current_source()) messageTurns = nullptr;
  return G_SOURCE_REMOVE;
}

void inTurnOfItsOwn(std::function<void()> message) {
  messagesWaiting().push_back(std::move(message));
  if (messageTurns) return;
  messageTurns = g_idle_source_new();
  g_source_set_priority(messageTurns, G_PRIORITY_DEFAULT);
  g_source_set_can_recurse(messageTurns, TRUE);
  g_source_set_callback(messageTurns, runWaitingMessage, nullptr, nullptr);
  g_source_attach(messageTurns, nullptr);
  g_source_unref(messageTurns);  // the main context holds it while it waits
}

void run(const MessageHandler::Commands& commands, JSCValue* body, const std::shared_ptr<PendingReply>& pending) {
  std::optional<PageMessage> message;
  if (jsc_value_is_string(body)) {
    std::unique_ptr<char, GFreeDeleter> text(jsc_value_to_string(body));
    if (text) message = readMessage(text.get());
  }
  if (!message) {
    pending->send(JSONText::refusal(kMalformedMessage), false);
    return;
  }
  try {
    Reply reply(Reply::PieceSink(
        [pending](std::optional<std::string> text, bool holdsLaterEvents, ReplyPieces pieces) {
          pending->send(std::move(text), holdsLaterEvents, pieces);
        }));
    commands(message->cmd, message->args, std::move(reply));
  } catch (const std::exception&) {
    // A command that trips over its arguments must not take the process down.
    pending->send(JSONText::refusal(kMalformedMessage), false);
  }
}

gboolean scriptMessageReceived(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
  auto* handler = static_cast<Handler*>(data);
  if (jsc_value_is_array(value) && servedUnderOwnScheme(handler->view)) {
    answerPart(*handler, value, reply);
    return TRUE;
  }
  if (observer()) {
    std::unique_ptr<char, GFreeDeleter> text(jsc_value_to_string(value));
    observer()(text ? text.get() : "");
  }
  if (!servedUnderOwnScheme(handler->view)) {
    webkit_script_message_reply_return_error_message(reply, std::string(kNotAllowed).c_str());
    return TRUE;
  }
  auto pending = std::make_shared<PendingReply>();
  pending->reply.reset(webkit_script_message_reply_ref(reply));
  pending->context.reset(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
  pending->outbox = handler->outbox;
  pending->page = handler->outbox->page();
  std::shared_ptr<JSCValue> body(JSC_VALUE(g_object_ref(value)), GObjectDeleter());
  inTurnOfItsOwn([commands = handler->commands, body = std::move(body), pending] { run(commands, body.get(), pending); });
  return TRUE;
}

}  // namespace

std::optional<PageMessage> readMessage(std::string_view body) {
  if (body.size() > kMaxMessageBytes) return std::nullopt;
  nlohmann::json parsed;
  BoundedBuilder builder(parsed);
  if (!nlohmann::json::sax_parse(body, &builder)) return std::nullopt;
  if (!parsed.is_object() || parsed.empty()) return std::nullopt;
  const auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string()) return std::nullopt;
  PageMessage message{.cmd = cmd->get<std::string>()};
  message.args = std::move(parsed);
  return message;
}

void MessageHandler::setObserverForTesting(std::function<void(const std::string&)> seen) {
  observer() = std::move(seen);
}

void MessageHandler::attach(WebKitWebView* view, WebKitUserContentManager* content, std::weak_ptr<Bridge> bridge,
                            std::shared_ptr<PageOutbox> outbox) {
  const auto commands = [bridge = std::move(bridge)](const std::string& cmd, const nlohmann::json& args, Reply reply) {
    if (auto strong = bridge.lock()) strong->handle(cmd, args, std::move(reply));
    else reply(JSONText::refusal(kMalformedMessage));
  };
  attach(view, content, commands, std::move(outbox));
}

void MessageHandler::attach(WebKitWebView* view, WebKitUserContentManager* content, Commands commands,
                            std::shared_ptr<PageOutbox> outbox) {
  if (!outbox) outbox = std::make_shared<PageOutbox>([](const std::string&) {});
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvel", kRelayWorld);
  auto* handler = new Handler{view, std::move(commands), std::move(outbox)};
  g_signal_connect_data(content, "script-message-with-reply-received::quorvel", G_CALLBACK(scriptMessageReceived),
                        handler, [](gpointer data, GClosure*) { delete static_cast<Handler*>(data); },
                        GConnectFlags(0));
}

}  // namespace quorvel::bridge
