// The front door of the page's commands: accepts a message only from the top frame of a page served
// under the own scheme, reads its command name, and hands it to Bridge::handle.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/page_outbox.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace quorvel::bridge {

class Bridge;

inline constexpr std::string_view kMalformedMessage = "Quorvel Couldn't Read That Request.";
inline constexpr std::string_view kNotAllowed = "Not allowed.";

// A message body within these bounds is read; a larger or deeper one, or one holding more values
// (texts, numbers, Booleans, nulls, arrays and objects each count one), is refused as malformed. The
// page's longest message is the folder's path for a trash move (at most 4,096 bytes, six times that
// were every byte escaped); the one with most values asks for 64 songs to be analysed first (67).
// The relay refuses a longer body in its own world before it crosses; this side checks again.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
inline constexpr std::size_t kMaxMessageValues = 1'000;
inline constexpr int kMaxMessageDepth = 64;

struct PageMessage {
  std::string cmd;
  nlohmann::json args;  // the whole body, "cmd" included
};

// A body given as JSON text: an object with at least one member whose "cmd" is a text. None for
// anything else, and for text past the bounds above.
std::optional<PageMessage> readMessage(std::string_view body);

class MessageHandler {
 public:
  // Runs one page command; the reply may be given later, on the main thread.
  using Commands = std::function<void(const std::string& cmd, const nlohmann::json& args, Reply reply)>;

  // Registers the handler "quorvel" in the relay world of the view's content manager. The handler
  // lives as long as the content manager and refers to the bridge weakly; its replies cross
  // through the outbox, which also serves the relay the parts of long ones.
  static void attach(WebKitWebView* view, WebKitUserContentManager* content, std::weak_ptr<Bridge> bridge,
                     std::shared_ptr<PageOutbox> outbox);
  // The same with another runner of the commands (a benchmark's stand-in for the native side),
  // with an outbox of its own when given none.
  static void attach(WebKitWebView* view, WebKitUserContentManager* content, Commands commands,
                     std::shared_ptr<PageOutbox> outbox = nullptr);

  // Sees the body text of every message that reaches the native side, before any check.
  static void setObserverForTesting(std::function<void(const std::string& body)> observer);
};

}  // namespace quorvel::bridge
