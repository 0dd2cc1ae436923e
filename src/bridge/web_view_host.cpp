/*
 * Handles the signals of one WebKitWebView for a Bridge: which navigations go ahead, when the page
 * counts as loaded, what follows a failed load or a stopped web process, and how script dialogs
 * are shown. The constructor connects the handlers with the host as their user data, and the
 * destructor disconnects them. Handlers reach the bridge through a weak pointer, locked for as
 * long as they run. The load handlers share a load counter and a failure flag, which tell a
 * finished load from a failed or outdated one.
 */
#include "bridge/web_view_host.h"

#include <webkit2/webkit2.h>

#include <string>

#include "bridge/bridge.h"
#include "bridge/bridge_desktop.h"
#include "bridge/browser_links.h"
#include "bridge/web_files.h"
#include "platform/handles.h"
#include "platform/log.h"

namespace quorvel::bridge {

using platform::GFreeDeleter;

namespace {

// A missing or malformed scheme gives an empty string, which decidePolicy() matches with nothing
// and so refuses.
std::string lowerScheme(const char* uri) {
  const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;  // already lower-cased
  return scheme ? scheme : "";
}

// Gives null for a hidden window as well as for none; scriptDialog() hands that on to the
// desktop's dialogs.
std::shared_ptr<store::DesktopWindow> sheetWindow(const Bridge& bridge) {
  std::shared_ptr<store::DesktopWindow> window = bridge.window();
  return window && window->isVisible() ? window : nullptr;
}

// The listener is added only while the document is still loading: a load event already past would
// not come again, and the wait would never end.
constexpr const char* kAwaitLoadEvent =
    "if (document.readyState !== 'complete') await new Promise((loaded) => "
    "window.addEventListener('load', loaded, {once: true}));";

// Loads that were called off, by another load or by a policy decision, rather than ones that went
// wrong; loadFailed() starts no recovery for them.
bool isCancellation(const GError* error) {
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
}

// A script dialog the page waits on. Answered inside the signal handler, WebKit takes the answer
// when the handler returns; answered later, the dialog must be closed to hand it over.
struct PendingDialog {
  // Takes a reference of its own, so the dialog outlives the signal handler while a callback still
  // holds this object.
  explicit PendingDialog(WebKitScriptDialog* shown) : dialog(webkit_script_dialog_ref(shown)) {}
  ~PendingDialog() {
    // Reached when every callback was dropped without an answer: closing the dialog keeps the page
    // from waiting forever.
    if (!answered && !inHandler) webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  }
  // Call it after the answer has been set on the dialog, since closing hands over whatever is
  // there at that moment.
  void finish() {
    answered = true;
    if (!inHandler) webkit_script_dialog_close(dialog);
  }

  WebKitScriptDialog* dialog;
  bool inHandler = true;
  bool answered = false;
};

}  // namespace

// Static functions, as GLib's C callbacks need; the data argument is the WebViewHost given when
// connecting.
struct WebViewHost::Signals {
  static void openInBrowser(Bridge& bridge, const char* uri) {
    if (uri) openLink(uri, bridge.linkPace_);
  }

  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer data) {
    auto bridge = static_cast<WebViewHost*>(data)->bridge_.lock();
    // FALSE leaves the decision to WebKit. Response decisions must go out here because they are
    // not navigation decisions, and the cast below would not fit them.
    if (!bridge || type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string scheme = lowerScheme(uri);

    // No second window is opened; the address is passed to openLink() instead.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      openInBrowser(*bridge, uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // The page has no frames, and WebKitGTK does not say which frame a navigation is for: about:
    // pages are refused like every other address outside the page's own files.
    bool allow = false;
    if (scheme == "quorvel") {
      allow = bridge->webFiles_->canServe(uri);
    } else if (scheme == "https" &&
               webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
      // Only a clicked link gets this far; an https navigation started by a script or a redirect
      // is refused without opening anything. Since allow stays false, the page itself remains in
      // place.
      openInBrowser(*bridge, uri);
    }
    if (allow) webkit_policy_decision_use(decision);
    else webkit_policy_decision_ignore(decision);
    // Tells WebKit that the decision has been made here, whichever way it went.
    return TRUE;
  }

  static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* host = static_cast<WebViewHost*>(data);
    auto bridge = host->bridge_.lock();
    if (!bridge) return;
    if (event == WEBKIT_LOAD_STARTED) {
      // Numbers the loads, so that the late callback below can tell whether its page is still the
      // current one.
      ++host->loads_;
      bridge->outbox_->newPage();
      host->loadFailed_ = false;
    } else if (event == WEBKIT_LOAD_FINISHED) {
      // WebKit also finishes a load that failed.
      if (host->loadFailed_) return;
      bridge->failedLoads_ = 0;
      // WebKit can report the load finished while the page's module scripts are still to run (its
      // document still "interactive"): the page counts as loaded once its own load event has come.
      const auto load = host->loads_;
      std::weak_ptr<Bridge> weak = bridge;
      bridge->evaluate(kAwaitLoadEvent, [host, load, weak](const EvalResult& result) {
        auto bridge = weak.lock();
        // The host is a bare pointer, read only after the bridge is found alive. If load 3 was
        // captured and loads_ is now 4, the result belongs to an earlier page and must not mark
        // the new one as loaded.
        if (!bridge || host->loads_ != load || std::holds_alternative<EvalError>(result)) return;
        bridge->pageLoaded_ = true;
      });
    }
  }

  static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* host = static_cast<WebViewHost*>(data);
    // Set for cancelled loads too, so that the finish event that follows neither resets the
    // failure count nor marks the page as loaded.
    host->loadFailed_ = true;
    auto bridge = host->bridge_.lock();
    if (bridge && !isCancellation(error)) bridge->recoverFromFailedLoad(error->message);
    return TRUE;  // no error page: the page stays as it was
  }

  static void webProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto bridge = static_cast<WebViewHost*>(data)->bridge_.lock();
    if (!bridge) return;
    platform::logLine("The web content process stopped. Reloading.");
    bridge->loadUI();
  }

  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    if (auto bridge = static_cast<WebViewHost*>(data)->bridge_.lock()) {
      openInBrowser(*bridge, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    }
    // Null tells WebKit that no new view was made for the request.
    return nullptr;
  }

  static gboolean scriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto bridge = static_cast<WebViewHost*>(data)->bridge_.lock();
    const auto kind = webkit_script_dialog_get_dialog_type(dialog);
    // The question asked before leaving a page is left to WebKit's own handling.
    if (!bridge || kind == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
    // Shared between this handler and the callback, which may run now or long after the handler
    // has returned.
    auto pending = std::make_shared<PendingDialog>(dialog);
    const std::string message = webkit_script_dialog_get_message(dialog);
    const auto sheet = sheetWindow(*bridge);
    auto desktop = currentBridgeDesktop();
    switch (kind) {
      case WEBKIT_SCRIPT_DIALOG_ALERT:
        desktop->alert(message, sheet, [pending] { pending->finish(); });
        break;
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        desktop->confirm(message, sheet, [pending](bool ok) {
          // The answer goes in before finish(), which may close the dialog.
          webkit_script_dialog_confirm_set_confirmed(pending->dialog, ok);
          pending->finish();
        });
        break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT: {
        const char* defaultText = webkit_script_dialog_prompt_get_default_text(dialog);
        desktop->prompt(message, defaultText ? defaultText : "", sheet, [pending](std::optional<std::string> text) {
          // Left unset, the page's prompt answers null.
          if (text) webkit_script_dialog_prompt_set_text(pending->dialog, text->c_str());
          pending->finish();
        });
        break;
      }
      default:
        break;
    }
    // From here on an answer has to close the dialog. If the callback was already dropped
    // unanswered, this function holds the last reference, and the destructor closes the dialog on
    // return.
    pending->inHandler = false;
    return TRUE;
  }
};

WebViewHost::WebViewHost(std::weak_ptr<Bridge> bridge, WebKitWebView* view) : bridge_(std::move(bridge)), view_(view) {
  // The ids are kept for the destructor. The host's own address is handed to GLib, so the object
  // must stay where it is while connected.
  handlers_ = {
      g_signal_connect(view, "decide-policy", G_CALLBACK(Signals::decidePolicy), this),
      g_signal_connect(view, "load-changed", G_CALLBACK(Signals::loadChanged), this),
      g_signal_connect(view, "load-failed", G_CALLBACK(Signals::loadFailed), this),
      g_signal_connect(view, "web-process-terminated", G_CALLBACK(Signals::webProcessTerminated), this),
      g_signal_connect(view, "create", G_CALLBACK(Signals::create), this),
      g_signal_connect(view, "script-dialog", G_CALLBACK(Signals::scriptDialog), this),
  };
}

// Without this, a view that outlives the host would call handlers with a dangling pointer. The
// view must still exist at this point.
WebViewHost::~WebViewHost() {
  for (gulong handler : handlers_) g_signal_handler_disconnect(view_, handler);
}

}  // namespace quorvel::bridge
