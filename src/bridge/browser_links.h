// The links Quorvel hands to the user's default browser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::bridge {

// The link as the browser gets it: an https address with a host, parsed and written out again, so
// the browser opens the address that was checked. None for anything else: text holding white space,
// control or invisible formatting characters (bidi marks among them) or a backslash, which GLib and
// browsers read differently ("https://a.example\@b.example/" names a different host to each); a host
// that reads differently once written out; a user part; port 0; and this computer itself (localhost,
// loopback and unspecified addresses in every form a browser reads).
std::optional<std::string> browserLink(std::string_view text);

}  // namespace quorvel::bridge
