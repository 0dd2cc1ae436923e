#include "bridge/browser_links.h"

#include <gio/gio.h>
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "bridge/bridge_desktop.h"
#include "platform/clock.h"
#include "platform/handles.h"

namespace quorvel::bridge {

using platform::GFreeDeleter;
using platform::GObjectDeleter;
using platform::GUriDeleter;

namespace {

using Uri = std::unique_ptr<GUri, GUriDeleter>;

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

Uri parse(const char* text) {
  // Escapes stay as they were given: decoded, "%2F" would come back as a path separator.
  return Uri(g_uri_parse(text, G_URI_FLAGS_ENCODED, nullptr));
}

std::string_view hostOf(const Uri& uri) {
  const char* host = g_uri_get_host(uri.get());
  return host ? host : "";
}

// One part of an IPv4 address as a browser reads it: decimal, 0x hexadecimal or 0 octal. Numbers too
// large for any address stop growing at 2^32.
std::optional<std::uint64_t> ipv4Number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  constexpr std::uint64_t kTooLarge = 1ULL << 32;
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = g_ascii_xdigit_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = std::min(kTooLarge, value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit));
  }
  return value;
}

// A browser takes a host whose last label is a number as an IPv4 address of one to four such
// numbers: "127.1" and "2130706433" are both 127.0.0.1. None for a name. A host that ends in a
// number but is no address gives 0.0.0.0, so that it counts as local.
std::optional<std::uint32_t> ipv4Address(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string_view last = parts.back();
  const bool endsInNumber =
      (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) || ipv4Number(last);
  if (!endsInNumber) return std::nullopt;
  if (parts.size() > 4) return 0;
  std::uint64_t address = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto number = ipv4Number(parts[i]);
    if (i + 1 < parts.size()) {
      if (!number || *number > 255) return 0;
      address |= *number << (8 * (3 - i));
    } else {
      if (!number || *number >= 1ULL << (8 * (5 - parts.size()))) return 0;
      address |= *number;
    }
  }
  return static_cast<std::uint32_t>(address);
}

// 127.0.0.0/8, and 0.0.0.0/8, which reaches this computer too.
bool isLocalIpv4(std::uint32_t address) {
  const std::uint32_t network = address >> 24;
  return network == 127 || network == 0;
}

// This computer under any of its names or addresses (an address that cannot be read counts).
bool isLocalHost(std::string_view host) {
  std::string lower(host);
  for (char& c : lower) c = g_ascii_tolower(c);
  if (lower.ends_with('.')) lower.pop_back();
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  if (lower.find(':') != std::string::npos) {
    std::unique_ptr<GInetAddress, GObjectDeleter> address(g_inet_address_new_from_string(lower.c_str()));
    if (!address) return true;
    if (g_inet_address_get_is_loopback(address.get()) || g_inet_address_get_is_any(address.get())) return true;
    if (g_inet_address_get_family(address.get()) != G_SOCKET_FAMILY_IPV6) return false;
    // An IPv4 address written as IPv6 (::ffff:127.0.0.1, ::127.0.0.1).
    const guint8* bytes = g_inet_address_to_bytes(address.get());
    for (int i = 0; i < 10; ++i) {
      if (bytes[i] != 0) return false;
    }
    if (!((bytes[10] == 0xFF && bytes[11] == 0xFF) || (bytes[10] == 0 && bytes[11] == 0))) return false;
    return isLocalIpv4(static_cast<std::uint32_t>(bytes[12]) << 24 | static_cast<std::uint32_t>(bytes[13]) << 16 |
                       static_cast<std::uint32_t>(bytes[14]) << 8 | bytes[15]);
  }
  const auto address = ipv4Address(lower);
  return address && isLocalIpv4(*address);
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
  const Uri uri = parse(link.c_str());
  if (!uri) return std::nullopt;
  const char* scheme = g_uri_get_scheme(uri.get());  // always lower-case
  if (!scheme || std::string_view(scheme) != "https" || hostOf(uri).empty()) return std::nullopt;
  std::unique_ptr<char, GFreeDeleter> written(g_uri_to_string(uri.get()));
  if (!written) return std::nullopt;
  // GLib writes the host out decoded and as ASCII, and what it decodes to may read differently:
  // "evil.example／good.example" comes out as the host evil.example with a path.
  const Uri reread = parse(written.get());
  if (!reread || hostOf(reread) != hostOf(uri)) return std::nullopt;
  // A user part puts a password in the browser's history, or a trusted name before the real host.
  if (g_uri_get_userinfo(uri.get()) || g_uri_get_userinfo(reread.get())) return std::nullopt;
  if (g_uri_get_port(reread.get()) == 0 || isLocalHost(hostOf(reread))) return std::nullopt;
  return std::string(written.get());
}

bool LaunchPace::admit(double now) {
  if (lastLaunch_ && now - *lastLaunch_ < spacing) return false;
  lastLaunch_ = now;
  return true;
}

LinkOutcome openLink(std::string_view text, LaunchPace& pace) {
  const auto link = browserLink(text);
  if (!link) return LinkOutcome::refused;
  if (!pace.admit(platform::uptime())) return LinkOutcome::tooSoon;
  currentBridgeDesktop()->openURL(*link);
  return LinkOutcome::opened;
}

}  // namespace quorvel::bridge
