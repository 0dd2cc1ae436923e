/*
 * Writes JSON values as text and refuses what JSON can't carry. encode and serialize share the
 * same check and writer and differ in that encode logs a failure. failure and refusal build
 * replies on serialize and fall back to fixed text, so they have an answer even for a message that
 * can't be written. jsonSafe cleans a song beforehand, so that one bad measure doesn't cost the
 * whole record.
 */
#include "bridge/json_text.h"

#include <cmath>
#include <string>
#include <vector>

#include "platform/log.h"

namespace quorvel::bridge {

using nlohmann::json;

namespace {

constexpr std::string_view kNotFinite = "A number in it is not finite.";

// Walks without recursion, so a deeply nested value cannot exhaust the stack.
bool allFinite(const json& value) {
  // The library would quietly write NaN or infinity as null, so such numbers are looked for before
  // writing. The pointers lead into value, which must stay unchanged during the walk.
  std::vector<const json*> stack{&value};
  while (!stack.empty()) {
    const json* item = stack.back();
    stack.pop_back();
    if (item->is_number_float() && !std::isfinite(item->get<double>())) return false;
    if (item->is_structured())
      for (const auto& child : *item) stack.push_back(&child);
  }
  return true;
}

// Compact and ASCII only (other characters as \u escapes), so the page's script engine keeps the
// text as a string of bytes; throws for text that is not UTF-8.
std::string dump(const json& value) { return value.dump(-1, ' ', true, json::error_handler_t::strict); }

std::optional<double> finite(const std::optional<double>& value) {
  if (value && std::isfinite(*value)) return value;
  return std::nullopt;
}

}  // namespace

namespace JSONText {

std::optional<std::string> encode(const json& value, std::string_view typeName) {
  std::string error;
  if (allFinite(value)) {
    try {
      return dump(value);
    } catch (const json::exception& e) {
      error = e.what();
    }
  } else {
    error = kNotFinite;
  }
  platform::logLine("Could not encode " + std::string(typeName) + ": " + error);
  return std::nullopt;
}

std::optional<std::string> serialize(const json& value) {
  if (!allFinite(value)) return std::nullopt;
  try {
    return dump(value);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::string failure(std::string_view message) {
  // A message that isn't UTF-8 makes serialize return nothing; the reply then goes out without its
  // error text.
  auto text = serialize(json{{"ok", false}, {"error", message}});
  return text ? *text : R"({"ok":false})";
}

std::string refusal(std::string_view message) {
  auto text = serialize(json{{"ok", false}, {"error", message}, {"code", kRefusedCode}});
  // The fallback keeps the code, so the page still recognises a refusal.
  return text ? *text : R"({"ok":false,"code":"refused"})";
}

std::string scriptSafe(std::string_view text) {
  static constexpr std::string_view lineSeparator = "\xE2\x80\xA8", paragraphSeparator = "\xE2\x80\xA9";
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    // Both separators begin with these two bytes. In "a", E2 80 A8, "b" the match is at 1, "a" and
    // the escape are written, and the search resumes at 4. Other characters with this beginning,
    // such as curly quotes, are copied unchanged.
    const std::size_t at = text.find("\xE2\x80", start);
    // A sequence cut off at the end has no third byte to compare; the append after the loop copies
    // it as it is.
    if (at == std::string_view::npos || at + 2 >= text.size()) break;
    const std::string_view three = text.substr(at, 3);
    out.append(text.substr(start, at - start));
    if (three == lineSeparator) out += "\\u2028";
    else if (three == paragraphSeparator) out += "\\u2029";
    else out.append(three);
    start = at + 3;
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace JSONText

library::Song jsonSafe(const library::Song& song) {
  library::Song safe = song;
  safe.bpm = finite(song.bpm);
  safe.loud = finite(song.loud);
  safe.noise = finite(song.noise);
  safe.beat = finite(song.beat);
  // The length and modification time aren't optional, so they get 0 where the measures above
  // become absent.
  if (!std::isfinite(safe.length)) safe.length = 0;
  if (!std::isfinite(safe.mtime)) safe.mtime = 0;
  return safe;
}

}  // namespace quorvel::bridge
