/*
 * Works out which mount holds a path, whether its storage is local and internal, and an id for its
 * filesystem. volumeInfo resolves the path, reads the mount table anew, picks an entry with
 * mountFor and derives the rest from that entry and the file's device. The id comes from the first
 * of three sources to have one: the kernel's ioctl, udev's links, then statfs. volumeInfoSource
 * hands out the installed source or else the system one, with a mutex guarding the choice.
 */
#include "platform/volume.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "platform/handles.h"
#include "platform/paths.h"

#ifndef FS_IOC_GETFSUUID
// Linux 6.5 and later; older headers lack it.
struct fsuuid2 {
  __u8 len;
  __u8 uuid[16];
};
// _IOR puts the struct's size into the request number, so fsuuid2 must keep the kernel's layout of
// 17 bytes.
#define FS_IOC_GETFSUUID _IOR(0x15, 0, struct fsuuid2)
#endif

namespace quorvel::platform {

namespace {

struct MountEntry {
  std::uint64_t id = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string mountPoint;
  std::string fsType;
  std::string source;
};

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescapeMountField(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::isdigit(static_cast<unsigned char>(field[i + 1])) && std::isdigit(static_cast<unsigned char>(field[i + 2])) &&
        std::isdigit(static_cast<unsigned char>(field[i + 3]))) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. Skipping three here and one in the loop
      // passes the whole escape.
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<MountEntry> readMounts() {
  std::vector<MountEntry> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devs, root, mountPoint;
    if (!(fields >> id >> parent >> devs >> root >> mountPoint)) continue;
    std::string token;
    // A varying number of optional fields ends with a lone "-"; the filesystem type and source
    // follow it. A line without the "-" runs out and is skipped below.
    while (fields >> token && token != "-") {
    }
    MountEntry entry;
    if (!(fields >> entry.fsType >> entry.source)) continue;
    entry.id = std::strtoull(id.c_str(), nullptr, 10);
    if (std::sscanf(devs.c_str(), "%u:%u", &entry.major, &entry.minor) != 2) continue;
    // Unescaped only after the split, since a space in a folder name would otherwise end the field
    // early.
    entry.mountPoint = unescapeMountField(mountPoint);
    entry.source = unescapeMountField(entry.source);
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

// The mount whose device is the file's, preferring the deepest mount point above the path; without
// a device match (some filesystems report another device than their mount), the deepest mount point.
const MountEntry* mountFor(const std::vector<MountEntry>& mounts, dev_t device, const std::string& resolved) {
  // Points into mounts, so the caller must keep that vector alive and unchanged while using the
  // result.
  const MountEntry* best = nullptr;
  for (int pass = 0; pass < 2 && !best; ++pass) {
    for (const auto& m : mounts) {
      if (pass == 0 && (m.major != major(device) || m.minor != minor(device))) continue;
      if (!isUnderMountPoint(resolved, m.mountPoint)) continue;
      // At equal length the later line wins, so of two mounts stacked on one folder the one listed
      // last is taken.
      if (!best || m.mountPoint.size() >= best->mountPoint.size()) best = &m;
    }
  }
  return best;
}

// The listed types are remote whatever their source; a "fuse." type depends on its source too.
// "fuseblk" has no dot, so it counts as local.
bool isNetworkFilesystem(const MountEntry& m) {
  // Never destroyed: a worker thread may still ask while the process exits.
  static const auto& network = *new std::set<std::string>{"nfs",  "nfs4",      "cifs", "smb3",  "smbfs", "ncpfs", "afs",
                                                          "ceph", "glusterfs", "9p",   "davfs", "coda",  "lustre"};
  if (network.count(m.fsType)) return true;
  // FUSE filesystems without a block device behind them (sshfs, rclone, gvfs) are remote.
  return m.fsType.rfind("fuse.", 0) == 0 && m.source.rfind("/dev/", 0) != 0;
}

std::optional<dev_t> blockDevice(const MountEntry& m, dev_t fileDevice) {
  if (major(fileDevice) != 0) return fileDevice;
  // btrfs, for one, reports a device with major 0 although a disk holds it, so the mount's source
  // is asked for the real device.
  if (m.source.rfind("/dev/", 0) == 0) {
    struct stat st {};
    // st_rdev is the device the node stands for; st_dev would be the filesystem that holds the
    // node.
    if (stat(m.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return st.st_rdev;
  }
  return std::nullopt;
}

std::string readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool isInternalBlockDevice(dev_t device) {
  char link[64];
  std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(device), minor(device));
  auto sysPath = realPath(link);
  // A device that sysfs doesn't list counts as internal.
  if (!sysPath) return true;
  std::string disk = *sysPath;
  // The removable flag belongs to the whole disk, whose folder contains the partition's:
  // ".../block/sda/sda1" becomes ".../block/sda".
  if (access((disk + "/partition").c_str(), F_OK) == 0) disk = parentPath(disk);
  if (readFirstLine(disk + "/removable") == "1") return false;
  // Many USB disks report themselves as not removable, but their resolved sysfs path still runs
  // through a folder such as "/usb1".
  return sysPath->find("/usb") == std::string::npos;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::optional<std::string> uuidFromIoctl(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting when path is a FIFO without a writer.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  fsuuid2 id{};
  id.len = sizeof id.uuid;
  int rc = ioctl(fd, FS_IOC_GETFSUUID, &id);
  close(fd);
  if (rc != 0 || id.len != 16) return std::nullopt;
  // All zeros means that no id was set, so the next source gets its turn.
  if (std::all_of(id.uuid, id.uuid + 16, [](__u8 b) { return b == 0; })) return std::nullopt;
  // 32 hex digits, four hyphens and the terminator.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", id.uuid[0],
                id.uuid[1], id.uuid[2], id.uuid[3], id.uuid[4], id.uuid[5], id.uuid[6], id.uuid[7], id.uuid[8],
                id.uuid[9], id.uuid[10], id.uuid[11], id.uuid[12], id.uuid[13], id.uuid[14], id.uuid[15]);
  return std::string(text);
}

// udev's names for the filesystems it knows, the same ones a user sees in fstab.
std::optional<std::string> uuidFromUdev(dev_t device) {
  const char* folder = "/dev/disk/by-uuid";
  std::unique_ptr<DIR, DirDeleter> dir(opendir(folder));
  if (!dir) return std::nullopt;
  while (dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    struct stat st {};
    std::string path = joinPath(folder, entry->d_name);
    // stat follows the udev link to the device node, hence st_rdev again. Upper case matches the
    // form uuidFromIoctl writes.
    if (stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) return upper(entry->d_name);
  }
  return std::nullopt;
}

std::optional<std::string> uuidFromStatfs(const std::string& path) {
  struct statfs fs {};
  if (statfs(path.c_str(), &fs) != 0) return std::nullopt;
  // Memory filesystems lose their content when unmounted, so they get no id.
  if (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) return std::nullopt;
  int words[2];
  static_assert(sizeof words == sizeof fs.f_fsid);
  std::memcpy(words, &fs.f_fsid, sizeof words);
  if (words[0] == 0 && words[1] == 0) return std::nullopt;
  char text[20];
  std::snprintf(text, sizeof text, "%08X%08X", static_cast<unsigned>(words[0]), static_cast<unsigned>(words[1]));
  return std::string(text);
}

class SystemVolumeInfoSource final : public VolumeInfoSource {
 public:
  std::optional<VolumeInfo> volumeInfo(const std::string& path) const override {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    auto resolved = realPath(path);
    if (!resolved) return std::nullopt;
    // Kept in a variable because mount points into it until the end of the method.
    auto mounts = readMounts();
    const MountEntry* mount = mountFor(mounts, st.st_dev, *resolved);
    if (!mount) return std::nullopt;

    VolumeInfo info;
    info.volumePath = mount->mountPoint;
    bool network = isNetworkFilesystem(*mount);
    info.isLocal = !network;
    auto device = blockDevice(*mount, st.st_dev);
    // A filesystem with no disk behind it (tmpfs, overlay) belongs to the system itself.
    info.isInternal = network ? false : (device ? isInternalBlockDevice(*device) : true);
    info.uuid = uuidFromIoctl(path);
    if (!info.uuid && device) info.uuid = uuidFromUdev(*device);
    if (!info.uuid) info.uuid = uuidFromStatfs(path);
    return info;
  }
};

std::mutex& sourceMutex() {
  static std::mutex mutex;
  return mutex;
}

// Null until a source is installed. It returns a reference to the shared pointer itself, so
// sourceMutex must be held while it is used.
std::shared_ptr<const VolumeInfoSource>& installedSource() {
  static std::shared_ptr<const VolumeInfoSource> source;
  return source;
}

}  // namespace

bool isUnderMountPoint(const std::string& path, const std::string& mountPoint) {
  // The root needs its own case: the test below wants a slash after the prefix, and in "/home" an
  // "h" follows "/".
  if (mountPoint == "/") return true;
  // The slash test keeps "/mnt/ab" from counting as under "/mnt/a".
  return path == mountPoint || (path.size() > mountPoint.size() && path.compare(0, mountPoint.size(), mountPoint) == 0 &&
                                path[mountPoint.size()] == '/');
}

std::optional<std::string> mountPointOf(const std::string& path) {
  const auto resolved = realPath(path);
  if (!resolved) return std::nullopt;
  struct statx found {};
  if (statx(AT_FDCWD, resolved->c_str(), 0, STATX_MNT_ID, &found) != 0) return std::nullopt;
  const auto mounts = readMounts();
  // The mount's own id tells stacked mounts and bind mounts of one filesystem apart; without it,
  // the device and the deepest mount point above the path.
  if (found.stx_mask & STATX_MNT_ID) {
    for (const auto& m : mounts) {
      if (m.id == found.stx_mnt_id) return m.mountPoint;
    }
  }
  // Reached when the kernel gave no mount id or the table, read after statx, doesn't list it.
  const MountEntry* mount = mountFor(mounts, makedev(found.stx_dev_major, found.stx_dev_minor), *resolved);
  if (!mount) return std::nullopt;
  return mount->mountPoint;
}

std::vector<std::string> VolumeInfoSource::mountPoints() const {
  std::vector<std::string> points;
  for (const auto& m : readMounts()) {
    // An autofs entry only triggers a mount; the filesystem it brings up has a line of its own.
    if (m.fsType != "autofs") points.push_back(m.mountPoint);
  }
  return points;
}

std::shared_ptr<const VolumeInfoSource> systemVolumeInfoSource() {
  static auto source = std::make_shared<SystemVolumeInfoSource>();
  return source;
}

std::shared_ptr<const VolumeInfoSource> volumeInfoSource() {
  std::lock_guard guard(sourceMutex());
  // Returned by value, so a caller's source stays alive even if another is installed meanwhile.
  return installedSource() ? installedSource() : systemVolumeInfoSource();
}

void setVolumeInfoSourceForTesting(std::shared_ptr<const VolumeInfoSource> source) {
  std::lock_guard guard(sourceMutex());
  // A null source brings back the system one.
  installedSource() = std::move(source);
}

}  // namespace quorvel::platform
