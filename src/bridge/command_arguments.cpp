// How every command reads its loosely typed arguments. A JSON number is never a Boolean, a Boolean
// never a number, and a text of digits is neither.
#include <cmath>

#include "bridge/bridge.h"

namespace quorvel::bridge {

std::vector<std::string> Bridge::strings(const nlohmann::json* value) {
  std::vector<std::string> texts;
  if (!value || !value->is_array()) return texts;
  for (const auto& element : *value) {
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

std::optional<double> Bridge::number(const nlohmann::json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  const double number = value->get<double>();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

bool Bridge::isBool(const nlohmann::json* value) { return value && value->is_boolean(); }

bool Bridge::isSongID(std::string_view text) {
  constexpr std::size_t kMaxBytes = 64;
  if (text.empty() || text.size() > kMaxBytes) return false;
  for (unsigned char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace quorvel::bridge
