/*
 * Hosts the page in its own WebKit view, feeding it files from a folder and passing its commands
 * to a handler given by the caller. The constructor wires the scheme, the bridge's page scripts
 * and the message relay together before anything loads; start scripts have to be added after that
 * and before load(). WebKit's asynchronous calls are turned into waiting ones by running the main
 * loop until a flag is set or time is up, so page commands and file requests are still answered
 * during a wait.
 */
#include "bench/page/web_harness.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "bridge/message_handler.h"
#include "bridge/page_script.h"
#include "platform/dispatch.h"
#include "tests/support/web_snapshot.h"

namespace quorvel::bench {
namespace fs = std::filesystem;

namespace {

// The policy the native side puts on served HTML, so the page is held to it here too.
constexpr const char* kPolicy =
    "default-src 'self' quorvel: data: blob:; script-src 'self' quorvel:; style-src 'self' quorvel:; "
    "img-src 'self' quorvel: data: blob:; font-src 'self' quorvel: data:; media-src 'self' quorvel: data: blob:; "
    "connect-src 'self' quorvel:; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The extension is matched with its case, and an unknown one is sent as plain bytes. The result
// also decides in serve() whether the page policy is attached.
std::string contentType(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

}  // namespace

WebHarness::WebHarness(std::string webRoot, CommandHandler handler, bool accelerated)
    : webRoot_(std::move(webRoot)), handler_(std::move(handler)) {
  WebKitWebContext* context = webkit_web_context_new();
  // WebKit keeps the bare this pointer for later requests, so the harness must stay at one address
  // while its view lives; the class is not copyable.
  webkit_web_context_register_uri_scheme(context, "quorvel", &WebHarness::serve, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "quorvel");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quorvel");

  // The bridge's own page scripts, relay included, so replies take the way they take in the application.
  content_ = webkit_user_content_manager_new();
  bridge::installPageScripts(content_);
  // Context and content manager can be set only while the view is being constructed, hence
  // g_object_new with properties.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_,
                                       nullptr));
  bridge::MessageHandler::attach(view_, content_, [this](const std::string& cmd, const nlohmann::json& args,
                                                         Reply reply) { handler_(cmd, args, std::move(reply)); });
  // The view holds its own reference to the context. The one to content_ is kept until the
  // destructor, because addStartScript still needs it.
  g_object_unref(context);
  // Only the unaccelerated case sets a policy; otherwise WebKit's default stands.
  if (!accelerated) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  GdkRGBA black = {0, 0, 0, 1};
  webkit_web_view_set_background_color(view_, &black);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 820);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(window_);
}

// Destroying the window takes the view with it, so only the content manager's reference is left to
// drop.
WebHarness::~WebHarness() {
  gtk_widget_destroy(window_);
  g_object_unref(content_);
}

void WebHarness::serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<WebHarness*>(data);
  // The path may be null, which std::string cannot be built from.
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (path.empty() || path == "/") path = "/index.html";
  // The leading slash is cut off because joining an absolute path would replace webRoot_:
  // "/index.html" becomes "index.html" under the root.
  const fs::path file = fs::path(self->webRoot_) / path.substr(1);
  std::ifstream in(file, std::ios::binary);
  // Two dots anywhere in the path, even inside a name such as a..b.js, get the same answer as a
  // file that cannot be opened.
  if (path.find("..") != std::string::npos || !in) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not Found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::stringstream body;
  body << in.rdbuf();
  const std::string bytes = body.str();
  // The stream may be read after this function returns, so it gets its own copy of the bytes and
  // frees it with g_free.
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(bytes.data(), bytes.size()),
                                                             static_cast<gssize>(bytes.size()), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string type = contentType(file);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // Compared as a prefix, since the type goes on with its charset.
  if (type.rfind("text/html", 0) == 0) soup_message_headers_append(headers, "Content-Security-Policy", kPolicy);
  // The response takes ownership of the headers, so they are not released here, unlike the
  // response and the stream.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void WebHarness::addStartScript(const std::string& source) {
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
}

// True means that loading ended, not that it succeeded: WebKit reports the finished state after a
// failed load too. False means the timeout passed first.
bool WebHarness::load(double timeout) {
  bool finished = false;
  const gulong id = g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                                       if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                                     }),
                                     &finished);
  webkit_web_view_load_uri(view_, "quorvel://app/index.html");
  const bool ok = platform::runMainLoopUntil([&] { return finished; }, timeout);
  // The handler writes to a local variable, so it must be disconnected before returning, after a
  // timeout as well.
  g_signal_handler_disconnect(view_, id);
  return ok;
}

void WebHarness::resize(int width, int height) {
  gtk_window_resize(GTK_WINDOW(window_), width, height);
  // The size request makes the view itself ask for the wanted size. The wait then ends when the
  // allocation matches exactly, or after 5 s, and in both cases the method goes on.
  gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
  platform::runMainLoopUntil(
      [&] {
        GtkAllocation box;
        gtk_widget_get_allocation(GTK_WIDGET(view_), &box);
        return box.width == width && box.height == height;
      },
      5);
  // Dropped again, because a request left at 1280x820 would act as a minimum and keep the window
  // from shrinking to 900x600.
  gtk_widget_set_size_request(GTK_WIDGET(view_), -1, -1);
  idle(0.3);
}

// A script that throws, a rejected promise and a timeout all come back as an object with an
// "error" key, so a script should not return such an object as its normal value.
nlohmann::json WebHarness::run(const std::string& body, double timeout) {
  // Shared with the callback, which may come after a timeout gave up on it.
  struct Outcome {
    bool done = false;
    nlohmann::json value;
  };
  auto outcome = std::make_shared<Outcome>();
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes over the heap-allocated pointer passed as user data, so it is freed on both the
        // error and the value path.
        std::unique_ptr<std::shared_ptr<Outcome>> out(static_cast<std::shared_ptr<Outcome>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error) {
          (*out)->value = {{"error", error->message}};
          g_error_free(error);
        } else {
          // A script that returns nothing has no JSON text and yields null. Parsing is told not to
          // throw, as an exception must not pass through WebKit's C code.
          char* text = jsc_value_to_json(value, 0);
          (*out)->value = nlohmann::json::parse(text ? text : "null", nullptr, false);
          g_free(text);
          g_object_unref(value);
        }
        (*out)->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  if (!platform::runMainLoopUntil([&] { return outcome->done; }, timeout)) return {{"error", "timed out"}};
  return outcome->value;
}

// The name is quoted as a JSON string while the payload is pasted in as it stands, so it must be
// valid JSON: "menu" with {"action":"help"} runs window.quorvelEvent("menu",{"action":"help"}).
// Before the page has defined that function, the event is dropped silently.
void WebHarness::push(const std::string& name, const std::string& payloadJSON) {
  const std::string script = "(function(){if(typeof window.quorvelEvent==='function'){window.quorvelEvent(" +
                             nlohmann::json(name).dump() + "," + payloadJSON + ");}})();";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

bool WebHarness::snapshot(const std::string& pngPath) {
  return quorvel::testing::saveWebViewSnapshot(view_, pngPath, 60);
}

// The condition is never true, so the loop runs for the whole time and the page can go on drawing
// and sending commands.
void WebHarness::idle(double seconds) {
  platform::runMainLoopUntil([] { return false; }, seconds);
}

}  // namespace quorvel::bench
