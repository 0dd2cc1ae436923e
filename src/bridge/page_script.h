// The scripts injected into the page's top frame at document start.
#pragma once

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace quorvel::bridge {

// The isolated script world that alone can reach the native message handler.
inline constexpr const char* kRelayWorld = "quorvel-relay";

// The page script (class "linux", no context menu outside editable content) and the two halves of
// the message relay: the page's window.webkit.messageHandlers.quorvel.postMessage, and its
// forwarder in the relay world.
void installPageScripts(WebKitUserContentManager* content);

}  // namespace quorvel::bridge
