/*
 * One callback serves every view on the shared context, so the files to answer from travel with
 * the view: attach() hangs them on it under kFilesKey, and startRequest() looks them up again for
 * each request. A view therefore has to be created on sharedContext() and attached before it loads
 * its first quorvel: address; without files its request ends in an error.
 */
#include "bridge/scheme_handler.h"

#include <webkit2/webkit2.h>

#include "bridge/web_files.h"
#include "platform/handles.h"

namespace quorvel::bridge {

using platform::GBytesDeleter;
using platform::GObjectDeleter;

namespace {

constexpr const char* kScheme = "quorvel";
constexpr const char* kFilesKey = "quorvel-web-files";

using SharedFiles = std::shared_ptr<WebFiles>;

void startRequest(WebKitURISchemeRequest* request, gpointer) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // The data is a pointer to a heap-held shared_ptr, so this cast must name the very type attach()
  // stored. A view never attached gives null.
  auto* files = view ? static_cast<SharedFiles*>(g_object_get_data(G_OBJECT(view), kFilesKey)) : nullptr;
  if (!files) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not Found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const WebFiles::Response answer = (*files)->answer(webkit_uri_scheme_request_get_uri(request));

  // g_bytes_new copies the body, because WebKit may read the stream after `answer` has gone.
  // Stream and response hold references of their own, so these handles drop only ours.
  std::unique_ptr<GBytes, GBytesDeleter> body(g_bytes_new(answer.body.data(), answer.body.size()));
  std::unique_ptr<GInputStream, GObjectDeleter> stream(g_memory_input_stream_new_from_bytes(body.get()));
  std::unique_ptr<WebKitURISchemeResponse, GObjectDeleter> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), answer.status, answer.status == 200 ? "OK" : "Not Found");
  // Once headers are set WebKit takes the content type from them alone.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  if (const std::string* type = answer.header("Content-Type"))
    webkit_uri_scheme_response_set_content_type(response.get(), type->c_str());
  // The response takes over the headers, so they are not unreferenced here.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

WebKitWebContext* SchemeHandler::sharedContext() {
  // Built on the first call and never released, so the scheme is registered just once.
  static WebKitWebContext* context = [] {
    // The page keeps nothing between runs; an ephemeral context writes no local storage, caches
    // or HSTS data to disk, where every run (tests and --support runs too) would share it.
    WebKitWebContext* shared = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(shared, kScheme, startRequest, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(shared);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    return shared;
  }();
  return context;
}

void SchemeHandler::attach(WebKitWebView* view, std::shared_ptr<WebFiles> files) {
  // GLib runs the deleter when the view is finalized, or when a second attach replaces the entry.
  g_object_set_data_full(G_OBJECT(view), kFilesKey, new SharedFiles(std::move(files)),
                         [](gpointer data) { delete static_cast<SharedFiles*>(data); });
}

}  // namespace quorvel::bridge
