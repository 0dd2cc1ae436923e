/*
 * Turns the argument list into LaunchOptions in one pass. Path values go through assign(), which
 * expands a leading tilde and standardizes the path before storing it; arguments it does not
 * recognize are skipped silently.
 */
#include "app/launch_options.h"

#include <pwd.h>

#include <string_view>

#include "platform/paths.h"

namespace quorvel::app {

namespace {

constexpr std::string_view kOptionNames[] = {"--folder", "--support", "--selftest", "--save-to"};

bool isOptionName(std::string_view argument) {
  for (auto name : kOptionNames) {
    if (argument == name) return true;
  }
  return false;
}

// "~" and "~/x" are the home folder; "~name" and "~name/x" another user's, when that user exists.
std::string expandUserTilde(const std::string& text) {
  if (text.empty() || text[0] != '~') return text;
  auto slash = text.find('/');
  // For "~ann/x" the slash is at 4, so this takes 3 characters, "ann"; for "~/x" it takes none.
  std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  if (user.empty()) return platform::expandTilde(text);
  const passwd* entry = getpwnam(user.c_str());
  if (!entry || !entry->pw_dir) return text;
  return slash == std::string::npos ? std::string(entry->pw_dir) : platform::joinPath(entry->pw_dir, text.substr(slash + 1));
}

void assign(LaunchOptions& options, std::string_view name, const std::string& value) {
  // An empty value, as in "--folder=", leaves the option as it was.
  if (value.empty()) return;
  std::string path = platform::standardizedPath(expandUserTilde(value));
  if (name == "--folder") options.folder = path;
  else if (name == "--support") options.support = path;
  else if (name == "--selftest") options.selftest = path;
  else if (name == "--save-to") options.saveTo = path;
}

}  // namespace

LaunchOptions::LaunchOptions(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--background") {
      background = true;
    } else if (auto equals = argument.find('='); equals != std::string::npos && argument.starts_with("--")) {
      // Splits at the first equals sign, so "--folder=a=b" gives the value "a=b".
      assign(*this, std::string_view(argument).substr(0, equals), argument.substr(equals + 1));
    } else if (isOptionName(argument) && i + 1 < arguments.size()) {
      // The following argument is the value whatever it looks like, and skipping it keeps it from
      // being read as an option as well.
      assign(*this, argument, arguments[i + 1]);
      ++i;
    }
  }
  // Comes after the loop so that the order of the arguments does not matter.
  if (selftest) background = true;
}

}  // namespace quorvel::app
