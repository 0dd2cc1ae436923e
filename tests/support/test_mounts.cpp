#include "support/test_mounts.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace quorvel::testing {

namespace {

constexpr const char* kFiller = ".filler";

// Mounts below "/" are made private first, so that none made here reaches the machine's own
// namespace.
std::optional<std::string> makeOwnNamespace() {
  if (geteuid() != 0) return "mounting needs root";
  if (unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace of its own: ") + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("its mounts could not be made private: ") + strerror(errno);
  }
  return std::nullopt;
}

// Before main(): see the header.
const std::optional<std::string> ownNamespace = makeOwnNamespace();

bool mountAt(const std::string& folder, TestMount::Kind kind) {
  const char* at = folder.c_str();
  switch (kind) {
    case TestMount::Kind::readOnly:
      if (mount(at, at, nullptr, MS_BIND, nullptr) != 0) return false;
      if (mount(nullptr, at, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) return true;
      umount2(at, MNT_DETACH);
      return false;
    case TestMount::Kind::fullDisk: {
      if (mount("tmpfs", at, "tmpfs", 0, "size=256k") != 0) return false;
      // Filled to the last block: the filler's own write ends with "no space left".
      if (FILE* filler = std::fopen((folder + "/" + kFiller).c_str(), "wb")) {
        const std::string block(4096, 'x');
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
  made_ = !ownNamespace && mountAt(folder_, kind_);
}

TestMount TestMount::bind(const std::string& from, const std::string& at) {
  const bool made = !ownNamespace && mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
  return TestMount(at, Kind::emptyDisk, made);
}

TestMount::TestMount(TestMount&& other) noexcept
    : folder_(std::move(other.folder_)), kind_(other.kind_), made_(other.made_) {
  other.made_ = false;
}

TestMount::~TestMount() { unmount(); }

void TestMount::makeWritable() {
  if (!made_) return;
  if (kind_ == Kind::readOnly) {
    EXPECT_EQ(mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr), 0);
  } else if (kind_ == Kind::fullDisk) {
    std::filesystem::remove(folder_ + "/" + kFiller);
  }
}

void TestMount::unmount() {
  if (made_) umount2(folder_.c_str(), MNT_DETACH);
  made_ = false;
}

}  // namespace quorvel::testing
