#include "support/test_mounts.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <filesystem>

#include "support/test_files.h"

namespace quorvel::testing {

namespace {

constexpr const char* kFiller = ".filler";

// Once per process: mounts made from here on stay inside it and the programs it starts.
bool ownMountNamespace() {
  static const bool own = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return own;
}

}  // namespace

TestMount::TestMount(std::string folder, Kind kind) : folder_(std::move(folder)), kind_(kind) {
  if (!ownMountNamespace()) return;
  const char* at = folder_.c_str();
  if (kind_ == Kind::readOnly) {
    made_ = mount(at, at, nullptr, MS_BIND, nullptr) == 0;
    if (made_ && mount(nullptr, at, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      umount2(at, MNT_DETACH);
      made_ = false;
    }
    return;
  }
  made_ = mount("tmpfs", at, "tmpfs", 0, "size=256k") == 0;
  if (!made_) return;
  // Filled to the last block: the filler's own write ends with "no space left".
  if (FILE* filler = std::fopen((folder_ + "/" + kFiller).c_str(), "wb")) {
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    std::fclose(filler);
  }
}

TestMount::~TestMount() {
  if (made_) umount2(folder_.c_str(), MNT_DETACH);
}

void TestMount::makeWritable() {
  if (!made_) return;
  if (kind_ == Kind::readOnly) {
    EXPECT_EQ(mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr), 0);
  } else {
    std::filesystem::remove(folder_ + "/" + kFiller);
  }
}

}  // namespace quorvel::testing
