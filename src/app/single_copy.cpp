#include "app/single_copy.h"

#include <fcntl.h>
#include <glib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <memory>

#include "platform/handles.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace quorvel::app {

using namespace quorvel::platform;

namespace {

// XDG data folders read from the environment at each call (GLib keeps the first answer for good).
std::string dataHome() {
  const char* value = getenv("XDG_DATA_HOME");
  if (value && value[0] == '/') return value;
  return joinPath(homeDirectory(), ".local/share");
}

std::vector<std::string> dataDirs() {
  std::vector<std::string> dirs{dataHome()};
  const char* value = getenv("XDG_DATA_DIRS");
  std::string list = value && *value ? value : "/usr/local/share/:/usr/share/";
  std::size_t start = 0;
  while (start <= list.size()) {
    auto colon = list.find(':', start);
    std::string dir = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && dir[0] == '/') dirs.push_back(dir);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return dirs;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The home Trash, or a volume's .Trash/<uid> or .Trash-<uid>.
bool inTrash(const std::string& path) {
  if (startsWith(path, joinPath(dataHome(), "Trash") + "/")) return true;
  if (path.find("/.Trash/") != std::string::npos) return true;
  for (auto at = path.find("/.Trash-"); at != std::string::npos; at = path.find("/.Trash-", at + 1)) {
    std::size_t i = at + 8, digits = 0;
    while (i < path.size() && g_ascii_isdigit(path[i])) ++i, ++digits;
    if (digits > 0 && i < path.size() && path[i] == '/') return true;
  }
  return false;
}

std::optional<std::string> desktopEntryProgram(const std::string& file) {
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> keys(g_key_file_new(), &g_key_file_free);
  if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
  if (g_key_file_get_boolean(keys.get(), "Desktop Entry", "Hidden", nullptr)) return std::nullopt;
  std::unique_ptr<char, GFreeDeleter> exec(g_key_file_get_string(keys.get(), "Desktop Entry", "Exec", nullptr));
  if (!exec) return std::nullopt;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(exec.get(), nullptr, &argv, nullptr)) return std::nullopt;
  std::unique_ptr<gchar*, decltype(&g_strfreev)> words(argv, &g_strfreev);
  std::string program = argv[0];
  if (program.find('/') != std::string::npos) return standardizedPath(program);
  std::unique_ptr<char, GFreeDeleter> found(g_find_program_in_path(program.c_str()));
  if (!found) return std::nullopt;
  return standardizedPath(found.get());
}

}  // namespace

bool SingleCopy::same(const std::string& a, const std::string& b) {
  auto resolved = [](const std::string& path) { return standardizedPath(realPath(path).value_or(path)); };
  return resolved(a) == resolved(b);
}

bool SingleCopy::counts(const std::string& path) {
  const std::string standard = standardizedPath(path);
  struct stat st {};
  if (stat(standard.c_str(), &st) != 0) return false;
  if (inTrash(standard)) return false;
  struct statvfs volume {};
  if (statvfs(standard.c_str(), &volume) != 0) return true;
  return (volume.f_flag & ST_RDONLY) == 0;
}

SingleCopy::Rank SingleCopy::rank(const std::string& path) {
  Rank rank;
  rank.path = standardizedPath(path);
  const std::string localPrefix = joinPath(homeDirectory(), ".local") + "/";
  if (startsWith(rank.path, "/usr/") || startsWith(rank.path, "/opt/") || startsWith(rank.path, localPrefix)) {
    rank.placeClass = 0;
  }
  rank.created = kDistantFuture;
  struct statx info {};
  if (statx(AT_FDCWD, rank.path.c_str(), 0, STATX_BTIME, &info) == 0 && (info.stx_mask & STATX_BTIME)) {
    rank.created = static_cast<double>(info.stx_btime.tv_sec) + info.stx_btime.tv_nsec / 1e9;
  }
  return rank;
}

bool SingleCopy::better(const Rank& a, const Rank& b) {
  if (a.placeClass != b.placeClass) return a.placeClass < b.placeClass;
  if (std::isnan(a.created) || std::isnan(b.created)) return false;
  if (a.created != b.created) return a.created < b.created;
  return plainTextLess(a.path, b.path);
}

std::vector<std::string> SingleCopy::installedCopies() {
  std::vector<std::string> programs;
  const std::string entryName = "applications/" + std::string(applicationID) + ".desktop";
  for (const auto& dir : dataDirs()) {
    if (auto program = desktopEntryProgram(joinPath(dir, entryName))) programs.push_back(*program);
  }
  return programs;
}

std::optional<std::string> SingleCopy::otherCopy(const std::string& mine, const std::optional<std::string>& running,
                                                 const std::vector<std::string>& installed) {
  // A running instance elsewhere always wins; one at this very place decides nothing here, nor does
  // one whose program file is gone (there is no copy to point to; it is brought forward instead).
  struct stat st {};
  if (running && !running->empty() && !same(*running, mine) && stat(running->c_str(), &st) == 0) return *running;
  if (!counts(mine)) return std::nullopt;

  const std::string myPath = standardizedPath(realPath(mine).value_or(mine));
  Rank best = rank(mine);
  std::optional<std::string> bestPath;
  for (const auto& candidate : installed) {
    if (standardizedPath(realPath(candidate).value_or(candidate)) == myPath || !counts(candidate)) continue;
    // This copy is first in line, so it keeps its place on every tie.
    Rank candidateRank = rank(candidate);
    if (better(candidateRank, best)) {
      best = std::move(candidateRank);
      bestPath = candidate;
    }
  }
  if (!bestPath || same(*bestPath, mine)) return std::nullopt;
  return bestPath;
}

namespace {

// The running instance's answer, kept for the launch: a peer slow to answer costs its timeout once.
std::optional<RunningApplication> askRunningInstance() {
  static const std::optional<RunningApplication> answer = []() -> std::optional<RunningApplication> {
    auto* channel = InstanceChannel::shared();
    return channel ? channel->ask() : std::nullopt;
  }();
  return answer;
}

}  // namespace

std::string SingleCopy::notOpenedMessage(const std::string& folder, const std::string& reason) {
  return "Quorvel didn't open \u201C" + shownAsUtf8(folder) + "\u201D: " + reason;
}

std::optional<std::string> SingleCopy::otherCopy() {
  // Only asks: a copy that gives way never becomes the running instance.
  auto running = askRunningInstance();
  return otherCopy(platform::executablePath(), running ? std::optional(running->executable) : std::nullopt, installedCopies());
}

bool SingleCopy::anotherRunning() {
  // Only a live process holds the lock, whether or not it has answered yet (a cold start may take
  // longer than an ask).
  auto* channel = InstanceChannel::shared();
  return channel && !channel->claim();
}

bool SingleCopy::activate(const std::optional<std::string>& folder) {
  auto* channel = InstanceChannel::shared();
  if (!channel) return true;
  // The launching desktop's token lets the running window take the focus this launch was given.
  const char* token = getenv("XDG_ACTIVATION_TOKEN");
  if (!token || !*token) token = getenv("DESKTOP_STARTUP_ID");
  std::string notOpened;
  switch (channel->handOver(token ? token : "", kHandOverSeconds, folder, &notOpened)) {
    case InstanceChannel::HandOver::activated:
      // The running instance words it whole.
      if (folder && !notOpened.empty()) logLine(notOpened);
      return true;
    case InstanceChannel::HandOver::noAnswer:
      logLine("Quorvel is already running but didn't answer; this start ends.");
      if (folder) logLine(notOpenedMessage(*folder, "the running copy didn't answer."));
      return true;
    case InstanceChannel::HandOver::becameInstance:
      break;
  }
  return false;
}

}  // namespace quorvel::app
