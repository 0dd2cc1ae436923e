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

// At most one link a second goes to the browser, so a page cannot fill the desktop with launches.
class LaunchPace {
 public:
  static constexpr double spacing = 1.0;  // seconds

  // Whether a launch may go ahead at `now` (uptime seconds); one that may counts as made.
  bool admit(double now);

 private:
  std::optional<double> lastLaunch_;
};

enum class LinkOutcome { opened, refused, tooSoon };

// Hands the link to the default browser when browserLink allows it and the pace does. A refused
// link does not count as a launch.
LinkOutcome openLink(std::string_view text, LaunchPace& pace);

}  // namespace quorvel::bridge
