// What the system knows about the volume (mounted filesystem) a path lies on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform {

struct VolumeInfo {
  std::optional<std::string> uuid;        // the filesystem's UUID, when it has a stable one
  std::optional<std::string> volumePath;  // where the volume is mounted
  std::optional<bool> isInternal;         // on a fixed disk of this computer (or no disk at all)
  std::optional<bool> isLocal;            // not a network filesystem
};

class VolumeInfoSource {
 public:
  virtual ~VolumeInfoSource() = default;
  // No value when the path cannot be queried (it does not exist, its drive is gone).
  virtual std::optional<VolumeInfo> volumeInfo(const std::string& path) const = 0;
  // Where filesystems are mounted now, from the mount table. Automount points are left out, so
  // that looking at the list mounts nothing.
  virtual std::vector<std::string> mountPoints() const;
};

// The source in use: the system's, unless a test installed its own.
std::shared_ptr<const VolumeInfoSource> volumeInfoSource();
// Installs a replacement (for example a fake external drive); nullptr restores the system's.
void setVolumeInfoSourceForTesting(std::shared_ptr<const VolumeInfoSource> source);

// The system's source: /proc/self/mountinfo, the filesystem UUID and /sys/dev/block.
std::shared_ptr<const VolumeInfoSource> systemVolumeInfoSource();

// Where the filesystem the path lies on now is mounted, links followed; none when the path does not
// resolve or the mount table does not show it. When a mount goes, a path that lay on it lies on the
// mount that was beneath it, if it still resolves.
std::optional<std::string> mountPointOf(const std::string& path);

// Whether the path is the mount point or lies below it.
bool isUnderMountPoint(const std::string& path, const std::string& mountPoint);

}  // namespace quorvel::platform
