// Path helpers over plain POSIX paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {

// Absolute (against the working folder), "." and ".." removed lexically, no trailing slash
// (except for "/" itself). Symbolic links are not followed.
std::string standardizedPath(std::string_view path);

// realpath(3); no value when it fails.
std::optional<std::string> realPath(const std::string& path);

// a + "/" + b, without doubling the slash.
std::string joinPath(std::string_view a, std::string_view b);

// The last component and the folder part of a path.
std::string lastComponent(std::string_view path);
std::string parentPath(std::string_view path);

// Expands a leading "~" or "~/" to the home folder.
std::string expandTilde(std::string_view path);

// The home folder ($HOME, else the password database).
std::string homeDirectory();

// The program this process runs, as it was at the first call: once the program file is replaced or
// deleted, /proc/self/exe names it "… (deleted)", so the place is read early and kept.
std::string executablePath();

}  // namespace quorvel::platform
