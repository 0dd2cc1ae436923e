// The links Quorvel hands to the user's default browser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::bridge {

// The link as the browser gets it: an https address with a host, parsed and written out again, so
// the browser opens the address that was checked. None for anything else, and for text holding white
// space, control or invisible formatting characters (bidi marks among them) or a backslash, which
// GLib and browsers read differently ("https://a.example\@b.example/" names a different host to each).
std::optional<std::string> browserLink(std::string_view text);

}  // namespace quorvel::bridge
