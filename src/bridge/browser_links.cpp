#include "bridge/browser_links.h"

#include <glib.h>

#include <memory>

#include "platform/handles.h"

namespace quorvel::bridge {

using platform::GFreeDeleter;
using platform::GUriDeleter;

namespace {

bool mayStandInLink(gunichar c) {
  if (c == '\\') return false;
  switch (g_unichar_type(c)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_SPACE_SEPARATOR:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::optional<std::string> browserLink(std::string_view text) {
  const char* end = nullptr;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), &end) || end != text.data() + text.size())
    return std::nullopt;
  for (const char* p = text.data(); p < end; p = g_utf8_next_char(p)) {
    if (!mayStandInLink(g_utf8_get_char(p))) return std::nullopt;
  }
  const std::string link(text);
  // Escapes stay as they were given: decoded, "%2F" would come back as a path separator.
  std::unique_ptr<GUri, GUriDeleter> uri(g_uri_parse(link.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri) return std::nullopt;
  const char* scheme = g_uri_get_scheme(uri.get());  // always lower-case
  const char* host = g_uri_get_host(uri.get());
  if (!scheme || std::string_view(scheme) != "https" || !host || !*host) return std::nullopt;
  std::unique_ptr<char, GFreeDeleter> written(g_uri_to_string(uri.get()));
  if (!written) return std::nullopt;
  return std::string(written.get());
}

}  // namespace quorvel::bridge
