// The JSON text the native side hands the page: records and loosely typed values written as compact
// JSON, the ok and failure replies, and the escaping that lets JSON stand inside a script.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "library/song.h"

namespace quorvel::bridge {

namespace JSONText {

inline constexpr std::string_view ok = R"({"ok":true})";

// A record's JSON form as text. A non-finite number or text that is not UTF-8 fails: one log line
// naming the type, and no text.
std::optional<std::string> encode(const nlohmann::json& value, std::string_view typeName);
template <class T>
std::optional<std::string> encode(const T& value, std::string_view typeName) {
  return encode(nlohmann::json(value), typeName);
}

// A loosely typed value (a bare text or number included) as text; none for a non-finite number or
// text that is not UTF-8. Logs nothing.
std::optional<std::string> serialize(const nlohmann::json& value);

// {"ok":false,"error":message}, or {"ok":false} when the message cannot be written.
std::string failure(std::string_view message);

// A request a check refused before anything ran, so nothing changed; every command's refusals are
// made here, so the page can tell them from a save failure (where the answer is kept in memory, not
// yet written) and from work that failed (a song that cannot be played):
// {"ok":false,"error":message,"code":"refused"}.
inline constexpr std::string_view kRefusedCode = "refused";
std::string refusal(std::string_view message);

// U+2028 and U+2029 written as escapes, so the text can stand in a script.
std::string scriptSafe(std::string_view json);

}  // namespace JSONText

// A copy fit for the page: measures that are not finite become absent, a non-finite length or
// modification time 0.
library::Song jsonSafe(const library::Song& song);

}  // namespace quorvel::bridge
