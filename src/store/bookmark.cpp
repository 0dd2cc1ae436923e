#include "store/bookmark.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/paths.h"
#include "platform/volume.h"
#include "platform/handles.h"

namespace quorvel::store {

using namespace quorvel::platform;

namespace {

// (version, path, device, inode, birth time known, its seconds and nanoseconds, volume UUID or "",
// path below the volume). Paths are byte strings: a Linux file name need not be UTF-8.
constexpr const char* kBookmarkType = "(yayxtbxusay)";
constexpr guint8 kBookmarkVersion = 1;

// How far the search for a moved folder goes: the old parent and this many of its ancestors, each
// searched this many levels down, and never more folders than this in all.
constexpr int kAncestorsSearched = 3;
constexpr int kSearchDepth = 4;
constexpr int kMaxFoldersSearched = 20000;

using VariantPtr = std::unique_ptr<GVariant, platform::GVariantDeleter>;
using BytesPtr = std::unique_ptr<GBytes, platform::GBytesDeleter>;
using TextPtr = std::unique_ptr<gchar, platform::GFreeDeleter>;

struct BirthTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const BirthTime&) const = default;
};

struct Saved {
  std::string path;
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<BirthTime> birth;
  std::string volumeUUID;
  std::string pathInVolume;
};

// Not every filesystem keeps it.
std::optional<BirthTime> birthTime(const std::string& path) {
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) {
    return std::nullopt;
  }
  return BirthTime{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
}

// A folder made after ours was deleted may get its inode number: where both birth times are
// known they must agree too.
bool isSameBirth(const std::string& path, const Saved& saved) {
  if (!saved.birth) return true;
  auto birth = birthTime(path);
  return !birth || *birth == *saved.birth;
}


bool isSameDirectory(const std::string& path, const struct stat& st, const Saved& saved) {
  return S_ISDIR(st.st_mode) && static_cast<std::int64_t>(st.st_dev) == saved.device &&
         static_cast<std::uint64_t>(st.st_ino) == saved.inode && isSameBirth(path, saved);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<Saved> decode(std::string_view bytes) {
  BytesPtr data(g_bytes_new(bytes.data(), bytes.size()));
  VariantPtr variant(g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(kBookmarkType), data.get(), FALSE)));
  if (!g_variant_is_normal_form(variant.get())) return std::nullopt;
  guint8 version = 0;
  gchar* path = nullptr;
  gint64 device = 0;
  guint64 inode = 0;
  gboolean hasBirth = FALSE;
  gint64 birthSeconds = 0;
  guint32 birthNanoseconds = 0;
  gchar* uuid = nullptr;
  gchar* below = nullptr;
  g_variant_get(variant.get(), "(y^ayxtbxus^ay)", &version, &path, &device, &inode, &hasBirth, &birthSeconds,
                &birthNanoseconds, &uuid, &below);
  TextPtr ownedPath(path), ownedUUID(uuid), ownedBelow(below);
  if (version != kBookmarkVersion || path[0] != '/') return std::nullopt;
  Saved saved{path, device, inode, std::nullopt, uuid, below};
  if (hasBirth) saved.birth = BirthTime{birthSeconds, birthNanoseconds};
  return saved;
}

// The same volume mounted somewhere else now, with the folder at the same place below it.
std::optional<std::string> onRemountedVolume(const Saved& saved) {
  if (saved.volumeUUID.empty()) return std::nullopt;
  auto source = volumeInfoSource();
  for (const auto& mountPoint : source->mountPoints()) {
    std::string candidate = saved.pathInVolume.empty() ? mountPoint : joinPath(mountPoint, saved.pathInVolume);
    // The saved path was checked already: a different folder there now is not ours.
    if (candidate == saved.path || !isDirectory(candidate) || !isSameBirth(candidate, saved)) continue;
    auto info = source->volumeInfo(mountPoint);
    if (info && info->uuid == saved.volumeUUID && info->volumePath == mountPoint) return candidate;
  }
  return std::nullopt;
}

// Breadth first below root, on the saved folder's device only, never through symbolic links.
std::optional<std::string> searchBelow(const std::string& root, const std::string& skip, const Saved& saved,
                                       int& budget) {
  std::deque<std::pair<std::string, int>> queue{{root, 0}};
  while (!queue.empty() && budget > 0) {
    auto [folder, depth] = queue.front();
    queue.pop_front();
    std::unique_ptr<DIR, platform::DirDeleter> dir(opendir(folder.c_str()));
    if (!dir) continue;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir.get())) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string path = joinPath(folder, name);
      struct stat st {};
      if (path == skip || lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (static_cast<std::int64_t>(st.st_dev) != saved.device) continue;
      if (isSameDirectory(path, st, saved)) return path;
      if (--budget <= 0) return std::nullopt;
      if (depth + 1 < kSearchDepth) queue.emplace_back(path, depth + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::string> searchNearOldPlace(const Saved& saved) {
  int budget = kMaxFoldersSearched;
  std::string searched;  // the folder searched before, already covered more deeply
  std::string root = parentPath(saved.path);
  for (int level = 0; level <= kAncestorsSearched; ++level) {
    if (isDirectory(root)) {
      if (auto found = searchBelow(root, searched, saved, budget)) return found;
    }
    if (root == "/" || budget <= 0) break;
    searched = root;
    root = parentPath(root);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> makeBookmark(const std::string& folder) {
  const std::string path = standardizedPath(folder);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;

  std::string uuid, below;
  if (auto info = volumeInfoSource()->volumeInfo(path); info && info->uuid && info->volumePath) {
    std::string real = realPath(path).value_or(path);
    std::string volume = realPath(*info->volumePath).value_or(*info->volumePath);
    if (real == volume) {
      uuid = *info->uuid;
    } else {
      std::string prefix = volume == "/" ? "/" : volume + "/";
      if (real.compare(0, prefix.size(), prefix) == 0) {
        uuid = *info->uuid;
        below = real.substr(prefix.size());
      }
    }
  }

  auto birth = birthTime(path);
  VariantPtr variant(g_variant_ref_sink(g_variant_new(
      "(y^ayxtbxus^ay)", kBookmarkVersion, path.c_str(), static_cast<gint64>(st.st_dev),
      static_cast<guint64>(st.st_ino), static_cast<gboolean>(birth.has_value()),
      static_cast<gint64>(birth ? birth->seconds : 0), static_cast<guint32>(birth ? birth->nanoseconds : 0),
      uuid.c_str(), below.c_str())));
  const auto* data = static_cast<const char*>(g_variant_get_data(variant.get()));
  return std::string(data, g_variant_get_size(variant.get()));
}

std::optional<std::string> resolveBookmark(std::string_view bookmark) {
  auto saved = decode(bookmark);
  if (!saved) return std::nullopt;
  struct stat st {};
  if (stat(saved->path.c_str(), &st) == 0 && isSameDirectory(saved->path, st, *saved)) return saved->path;
  if (auto found = onRemountedVolume(*saved)) return found;
  return searchNearOldPlace(*saved);
}

}  // namespace quorvel::store
