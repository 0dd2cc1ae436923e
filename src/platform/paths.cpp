/*
 * Builds and takes apart slash-separated paths as text, and asks the system only for the working
 * folder, resolved links, the home folder and the running program. executablePath relies on both
 * ways of cleaning a path: realPath while the program file exists, standardizedPath on the link's
 * text once it is gone.
 */
#include "platform/paths.h"

#include <glib.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

namespace quorvel::platform {

std::string standardizedPath(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  if (p.empty()) p = ".";
  if (p.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) p = cwd / p;
  }
  // "/a/./b/../c/" becomes "/a/c/" here, and the loop below leaves "/a/c".
  std::string normal = p.lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal.empty() ? "/" : normal;
}

std::optional<std::string> realPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::string joinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (out.empty() || out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out.append(b);
  return out;
}

std::string lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  // "/usr/lib/" gives "lib"; "/" gives an empty string, since nothing follows its slash.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string parentPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string homeDirectory() { return g_get_home_dir(); }

std::string executablePath() {
  static const std::string path = [] {
    if (auto resolved = realPath("/proc/self/exe")) return *resolved;
    // Already gone: the link's text still says where it was.
    char text[PATH_MAX];
    // readlink adds no terminator, so the returned size marks where the text ends.
    ssize_t size = readlink("/proc/self/exe", text, sizeof text - 1);
    if (size <= 0) return std::string("/proc/self/exe");
    std::string link(text, static_cast<std::size_t>(size));
    constexpr std::string_view kDeleted = " (deleted)";
    if (link.ends_with(kDeleted)) link.resize(link.size() - kDeleted.size());
    return standardizedPath(link);
  }();
  return path;
}

std::string expandTilde(std::string_view path) {
  if (path == "~") return homeDirectory();
  if (path.size() >= 2 && path[0] == '~' && path[1] == '/') return joinPath(homeDirectory(), path.substr(2));
  // Forms such as "~name/x" come back unchanged.
  return std::string(path);
}

}  // namespace quorvel::platform
