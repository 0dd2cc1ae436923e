#include "support/test_mounts.h"

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

namespace quorvel::testing {

namespace {

// Unsharing the mount namespace moves only the calling thread, so it is done before main(), while
// the process has no other; everything started later inherits it. Mounts below "/" are made private
// first, so that none made here reaches the machine's own namespace.
std::optional<std::string> makeOwnNamespace() {
  if (geteuid() != 0) return "mounting needs root";
  if (unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace of its own: ") + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("its mounts could not be made private: ") + strerror(errno);
  }
  return std::nullopt;
}

const std::optional<std::string> ownNamespace = makeOwnNamespace();

}  // namespace

std::optional<std::string> mountsUnavailable() { return ownNamespace; }

TestMount TestMount::tmpfs(const std::string& at) {
  const bool mounted = !ownNamespace && mount("quorvel-test", at.c_str(), "tmpfs", 0, "size=64m") == 0;
  return TestMount(at, mounted);
}

TestMount TestMount::bind(const std::string& from, const std::string& at) {
  const bool mounted = !ownNamespace && mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
  return TestMount(at, mounted);
}

TestMount::TestMount(TestMount&& other) noexcept : at_(std::move(other.at_)), mounted_(other.mounted_) {
  other.mounted_ = false;
}

TestMount::~TestMount() { unmount(); }

void TestMount::unmount() {
  if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  mounted_ = false;
}

}  // namespace quorvel::testing
