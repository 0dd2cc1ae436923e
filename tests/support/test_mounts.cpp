/*
 * Puts real mounts on folders for tests and takes them off again. Static initialization tries once
 * to get a namespace where mounting works and leaves the outcome in ownNamespace: empty on
 * success, otherwise the reason. Both ways of making a TestMount look there before they call
 * mount(), so no test mount is tried without that namespace. From then on made_ says whether the
 * object has a mount to detach; a move hands that duty on, and unmount() ends it.
 */
#include "support/test_mounts.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace quorvel::testing {

namespace {

constexpr const char* kFiller = ".filler";

// Mounts below "/" are made private first, so that none made here reaches the machine's own
// namespace. A memory disk is then mounted once to try: a container may allow the namespace and
// still refuse mounts.
std::optional<std::string> makeOwnNamespace() {
  const std::string skipped = "mounting is not permitted here (it needs root, as in CI): ";
  if (geteuid() != 0) return skipped + "not root";
  // This must come before the change to private mounts, which would otherwise alter the machine's
  // own.
  if (unshare(CLONE_NEWNS) != 0) return skipped + "no mount namespace of its own: " + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return skipped + "its mounts could not be made private: " + strerror(errno);
  }
  std::error_code noTemp;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(noTemp);
  std::string probe = ((noTemp ? std::filesystem::path("/tmp") : temp) / "quorvel-mount-XXXXXX").string();
  if (!mkdtemp(probe.data())) return skipped + "no temporary folder to try one in: " + strerror(errno);
  const bool mounted = mount("tmpfs", probe.c_str(), "tmpfs", 0, "size=64k") == 0;
  // Kept now because the clean-up calls below may overwrite errno before the message is built.
  const int error = errno;
  if (mounted) umount2(probe.c_str(), MNT_DETACH);
  rmdir(probe.c_str());
  if (!mounted) return skipped + "a memory disk could not be mounted: " + strerror(error);
  return std::nullopt;
}

// Before main(): see the header.
const std::optional<std::string> ownNamespace = makeOwnNamespace();

bool mountAt(const std::string& folder, TestMount::Kind kind) {
  const char* at = folder.c_str();
  switch (kind) {
    case TestMount::Kind::readOnly:
      if (mount(at, at, nullptr, MS_BIND, nullptr) != 0) return false;
      // A bind mount does not take the read-only flag when it is made, so a second call sets it.
      // MS_BIND limits the change to this mount and spares the file system beneath.
      if (mount(nullptr, at, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) return true;
      // Without this a failed call would leave a plain bind mount that no object detaches.
      umount2(at, MNT_DETACH);
      return false;
    case TestMount::Kind::fullDisk: {
      if (mount("tmpfs", at, "tmpfs", 0, "size=256k") != 0) return false;
      // Filled to the last block: the filler's own write ends with "no space left".
      if (FILE* filler = std::fopen((folder + "/" + kFiller).c_str(), "wb")) {
        const std::string block(4096, 'x');
        // Reached only with the memory disk in place, or the real disk would be filled. At 256k it
        // holds no more than 64 blocks of 4096 bytes, so the loop ends soon.
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
        }
        std::fclose(filler);
      }
      return true;
    }
    case TestMount::Kind::emptyDisk:
      return mount("tmpfs", at, "tmpfs", 0, "size=64m") == 0;
  }
  return false;
}

}  // namespace

std::optional<std::string> mountsUnavailable() { return ownNamespace; }

TestMount::TestMount(std::string folder, Kind kind) : folder_(std::move(folder)), kind_(kind) {
  // A failed mount does not throw; it only leaves made_ false.
  made_ = !ownNamespace && mountAt(folder_, kind_);
}

TestMount TestMount::bind(const std::string& from, const std::string& at) {
  const bool made = !ownNamespace && mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
  // The kind emptyDisk makes makeWritable() do nothing to a bind mount.
  return TestMount(at, Kind::emptyDisk, made);
}

TestMount::TestMount(TestMount&& other) noexcept
    : folder_(std::move(other.folder_)), kind_(other.kind_), made_(other.made_) {
  // Otherwise both destructors would detach at the same folder, and the second could take off a
  // mount lying beneath.
  other.made_ = false;
}

TestMount::~TestMount() { unmount(); }

void TestMount::makeWritable() {
  if (!made_) return;
  if (kind_ == Kind::readOnly) {
    // Remounting without MS_RDONLY clears the flag.
    EXPECT_EQ(mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr), 0);
  } else if (kind_ == Kind::fullDisk) {
    std::filesystem::remove(folder_ + "/" + kFiller);
  }
}

void TestMount::unmount() {
  if (made_) umount2(folder_.c_str(), MNT_DETACH);
  // Cleared so that the destructor does not detach again after an explicit call.
  made_ = false;
}

}  // namespace quorvel::testing
