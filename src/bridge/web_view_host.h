// The bridge's side of the web view's signals: navigation policy, finished and failed loads,
// crashes of the web process, new-window requests and the page's script dialogs.
#pragma once

#include <glib.h>

#include <memory>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace quorvel::bridge {

class Bridge;

class WebViewHost {
 public:
  // Connects every signal; they do nothing once the bridge is gone. Disconnects when destroyed.
  WebViewHost(std::weak_ptr<Bridge> bridge, WebKitWebView* view);
  ~WebViewHost();
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

 private:
  std::weak_ptr<Bridge> bridge_;
  WebKitWebView* view_;
  std::vector<gulong> handlers_;
  bool loadFailed_ = false;  // the load under way has failed; its "finished" is no success
  unsigned loads_ = 0;       // loads started; a check made for an earlier load is stale

  struct Signals;
};

}  // namespace quorvel::bridge
