// Hands the web view's quorvel: requests to its WebFiles and sends the answers back whole.
#pragma once

#include <memory>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace quorvel::bridge {

class WebFiles;

class SchemeHandler {
 public:
  // The web context every bridge's view uses: ephemeral, with "quorvel" registered on it (also as a
  // secure and CORS-enabled scheme). Main thread.
  static WebKitWebContext* sharedContext();
  // The view's requests are answered from these files for as long as the view lives.
  static void attach(WebKitWebView* view, std::shared_ptr<WebFiles> files);
};

}  // namespace quorvel::bridge
