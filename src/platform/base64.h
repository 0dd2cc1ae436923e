#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {

// Standard alphabet with "=" padding, no line breaks.
std::string base64Encode(std::string_view bytes);
// Strict: only the standard alphabet, length a multiple of four, padding only at the end.
// Anything else (whitespace included) gives no value.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace quorvel::platform
