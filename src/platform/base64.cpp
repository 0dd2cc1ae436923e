/*
 * Converts bytes to Base64 and back through GLib, with a strict check of the text before decoding.
 */
#include "platform/base64.h"

#include <glib.h>

namespace quorvel::platform {

std::string base64Encode(std::string_view bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string result(text);
  g_free(text);
  return result;
}

std::optional<std::string> base64Decode(std::string_view text) {
  // GLib's decoder skips invalid characters, so validate first.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      ++padding;
      continue;
    }
    // After the first "=" only more "=" may follow, so "QQ==" passes and "QQ=Q" is refused.
    if (!alphabet || padding > 0) return std::nullopt;
  }
  // Three "=" would leave a single character, 6 bits, too few for a byte.
  if (padding > 2) return std::nullopt;
  if (text.empty()) return std::string();
  // The copy supplies the terminating NUL that a string_view need not have.
  std::string copy(text);
  gsize length = 0;
  guchar* bytes = g_base64_decode(copy.c_str(), &length);
  std::string result(reinterpret_cast<const char*>(bytes), length);
  g_free(bytes);
  return result;
}

}  // namespace quorvel::platform
