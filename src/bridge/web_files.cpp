/*
 * Maps a request address to a file under one root folder and builds the whole response for it. The
 * address is split and decoded by parse(), then file() checks its path piece by piece, resolves
 * links and confirms that the result still lies under the root. Both canServe() and answer() build
 * on file(); without a root it gives none, and they turn to the built-in page for the page paths.
 * Only the resolved root is kept between calls, so files are looked up on disk for each request.
 */
#include "bridge/web_files.h"

#include <glib.h>
#include <sys/stat.h>

#include <array>
#include <memory>

#include "platform/handles.h"
#include "platform/paths.h"

namespace quorvel::bridge {

using platform::GBytesDeleter;
using platform::GFreeDeleter;

namespace {

// Also the value canServe() compares against, so the html row of the type table has to use this
// same constant.
constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kNotFound = "Not Found";

// A quorvel: address taken apart: scheme and host lower-cased, the path with its escapes decoded.
struct Address {
  std::string scheme;
  std::string host;
  std::string path;
};

// Changes ASCII letters only, whatever the locale. The text must not be null; parse() checks that
// before calling.
std::string lowered(const char* text) {
  std::unique_ptr<char, GFreeDeleter> down(g_ascii_strdown(text, -1));
  return down.get();
}

// None when the text is no URL, or its path holds an escape that does not decode.
std::optional<Address> parse(std::string_view url) {
  // GLib needs a terminated string, which a string_view does not promise.
  const std::string text(url);
  char *scheme = nullptr, *host = nullptr, *path = nullptr;
  if (!g_uri_split(text.c_str(), G_URI_FLAGS_ENCODED, &scheme, nullptr, &host, nullptr, &path, nullptr, nullptr,
                   nullptr))
    return std::nullopt;
  std::unique_ptr<char, GFreeDeleter> ownScheme(scheme), ownHost(host), ownPath(path);
  Address address;
  if (scheme) address.scheme = lowered(scheme);
  if (host) address.host = lowered(host);
  if (path && *path) {
    // Decoding comes before file() splits the path, so %2e%2e is seen there as ".." and %2F
    // separates pieces like a plain slash. The result carries its length, so a decoded zero byte
    // does not cut the path short and file() can refuse it.
    std::unique_ptr<GBytes, GBytesDeleter> bytes(g_uri_unescape_bytes(path, -1, nullptr, nullptr));
    if (!bytes) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    address.path.assign(data ? data : "", size);
  }
  return address;
}

// Plain comparison is enough because parse() has lower-cased both parts.
bool isAppAddress(const Address& address) { return address.scheme == "quorvel" && address.host == "app"; }

bool isPagePath(std::string_view path) { return path.empty() || path == "/" || path == "/index.html"; }

std::string extensionOf(std::string_view path) {
  const std::string name = platform::lastComponent(path);
  const auto dot = name.rfind('.');
  // A name that only starts with a dot has no extension; a.tar.gz gives gz, from the last dot.
  if (dot == std::string::npos || dot == 0) return "";
  std::unique_ptr<char, GFreeDeleter> down(g_ascii_strdown(name.c_str() + dot + 1, -1));
  return down.get();
}

}  // namespace

const std::string_view WebFiles::builtInPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quorvel</title></head>\n"
    "<body style=\"margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:#000;color:#ECECEA;font:15px -apple-system,BlinkMacSystemFont,sans-serif;text-align:center\">\n"
    "<p>Quorvel couldn't find its interface files.<br><span style=\"color:#8A8A86\">Please download Quorvel "
    "again.</span></p>\n"
    "</body></html>";

// The built-in page is styled through style attributes, which need 'unsafe-inline'; it loads
// nothing, so the default can be 'none'.
const std::string_view WebFiles::builtInPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Joined once, on the first call; the reference stays valid for the rest of the program.
const std::string& WebFiles::contentSecurityPolicy() {
  static const std::string policy = [] {
    // The size must match the number of directives: a larger one would leave empty entries, each
    // adding a stray separator.
    constexpr std::array<std::string_view, 14> directives = {
        "default-src 'self' quorvel: data: blob:",
        "script-src 'self' quorvel:",
        "style-src 'self' quorvel:",
        "img-src 'self' quorvel: data: blob:",
        "font-src 'self' quorvel: data:",
        "media-src 'self' quorvel: data: blob:",
        "connect-src 'self' quorvel:",
        "object-src 'none'",
        "base-uri 'none'",
        "form-action 'none'",
        "frame-ancestors 'none'",
        // A same-origin frame could reach the top frame's message relay through parent or top, and
        // the page runs no workers.
        "child-src 'none'",
        "frame-src 'none'",
        "worker-src 'none'",
    };
    std::string joined;
    for (auto directive : directives) {
      if (!joined.empty()) joined += "; ";
      joined += directive;
    }
    return joined;
  }();
  return policy;
}

// Takes the extension without its dot, in either case; unknown ones count as plain binary data.
std::string WebFiles::mimeType(std::string_view extension) {
  struct Entry {
    // An unused second slot is the empty string.
    std::string_view extensions[2];
    std::string_view type;
  };
  static constexpr Entry table[] = {
      {{"html", "htm"}, kHTML},
      {{"css", ""}, "text/css; charset=utf-8"},
      {{"js", "mjs"}, "text/javascript; charset=utf-8"},
      {{"json", "map"}, "application/json; charset=utf-8"},
      {{"svg", ""}, "image/svg+xml"},
      {{"png", ""}, "image/png"},
      {{"jpg", "jpeg"}, "image/jpeg"},
      {{"gif", ""}, "image/gif"},
      {{"webp", ""}, "image/webp"},
      {{"ico", ""}, "image/x-icon"},
      {{"woff2", ""}, "font/woff2"},
      {{"woff", ""}, "font/woff"},
      {{"ttf", ""}, "font/ttf"},
      {{"txt", ""}, "text/plain; charset=utf-8"},
      {{"wasm", ""}, "application/wasm"},
  };
  const std::string lower = [&] {
    std::string text(extension);
    for (char& c : text) c = g_ascii_tolower(c);
    return text;
  }();
  // Without this test an empty extension would match the unused slot of the css row and be sent as
  // a stylesheet.
  if (!lower.empty())
    for (const auto& entry : table)
      if (entry.extensions[0] == lower || entry.extensions[1] == lower) return std::string(entry.type);
  return "application/octet-stream";
}

WebFiles::WebFiles(std::optional<std::string> root) {
  if (!root) return;
  // Links are resolved here because file() compares resolved paths: an unresolved root that is
  // itself a link would never be a prefix of them.
  root_ = platform::realPath(*root).value_or(platform::standardizedPath(*root));
}

std::optional<std::string> WebFiles::file(std::string_view url) const {
  if (!root_) return std::nullopt;
  const auto address = parse(url);
  if (!address || !isAppAddress(*address)) return std::nullopt;

  std::string relative;
  std::string_view rest = address->path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Doubled, leading and trailing slashes vanish: /a//b.js gives a/b.js.
    if (piece.empty()) continue;
    // The leading dot test covers ".", ".." and hidden names; front() is allowed because empty
    // pieces were skipped above. A zero byte would end the path early in C file calls.
    if (piece == ".." || piece.front() == '.' || piece.find('\\') != std::string_view::npos ||
        piece.find('\0') != std::string_view::npos)
      return std::nullopt;
    if (!relative.empty()) relative += '/';
    relative += piece;
  }
  if (relative.empty()) relative = "index.html";

  // The checks on the pieces cannot see symbolic links, so the resolved path is what gets compared
  // with the root.
  const auto candidate = platform::realPath(platform::joinPath(*root_, relative));
  // The closing slash keeps a root /srv/ui from matching /srv/ui-old/x. A root of "/" already has
  // it.
  const std::string prefix = *root_ == "/" ? "/" : *root_ + "/";
  if (!candidate || !candidate->starts_with(prefix)) return std::nullopt;
  // Only regular files: reading a pipe or a device on the main thread could block it for good.
  struct stat info;
  if (stat(candidate->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return candidate;
}

// Only pages: any other document (an SVG, a script) loaded as the page would run without the page's
// own markup around it.
bool WebFiles::canServe(std::string_view url) const {
  if (auto path = file(url)) return mimeType(extensionOf(*path)) == kHTML;
  // With a folder set there is no built-in page, so a missing file refuses the navigation.
  if (root_) return false;
  const auto address = parse(url);
  return address && isAppAddress(*address) && isPagePath(address->path);
}

// Starts out as a 404 and is overwritten on success, so a file that is found but cannot be read
// also ends as a 404.
WebFiles::Response WebFiles::answer(std::string_view url) const {
  Response response{.status = 404, .body = std::string(kNotFound)};
  std::string contentType = "text/plain; charset=utf-8";
  std::string policy = contentSecurityPolicy();

  bool found = false;
  if (auto path = file(url)) {
    gchar* contents = nullptr;
    gsize length = 0;
    if (g_file_get_contents(path->c_str(), &contents, &length, nullptr)) {
      std::unique_ptr<char, GFreeDeleter> owned(contents);
      response.status = 200;
      // Assigned by length, since images and fonts may contain zero bytes.
      response.body.assign(contents, length);
      contentType = mimeType(extensionOf(*path));
      found = true;
    }
  }
  if (!found && !root_) {
    const auto address = parse(url);
    if (address && isPagePath(address->path)) {
      response.status = 200;
      response.body = builtInPage;
      contentType = kHTML;
      policy = builtInPolicy;
    }
  }

  // Built last, because the length is taken from the final body.
  response.headers = {
      {"Content-Type", contentType},
      {"Content-Length", std::to_string(response.body.size())},
      {"Cache-Control", "no-store"},
      {"Access-Control-Allow-Origin", "*"},
  };
  // Every answer: an SVG or a worker script runs scripts of its own, under the policy it came with.
  response.headers.emplace_back("Content-Security-Policy", policy);
  return response;
}

const std::string* WebFiles::Response::header(std::string_view name) const {
  // Names are compared exactly, case included. The pointer leads into this response and holds only
  // while its headers are unchanged.
  for (const auto& [key, value] : headers)
    if (key == name) return &value;
  return nullptr;
}

}  // namespace quorvel::bridge
