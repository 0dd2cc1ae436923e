// Real mounts for tests: a tmpfs or a bind mount in a temporary folder, as a drive is mounted. A
// binary that links these runs in a mount namespace of its own, made before main() while it has one
// thread, so its mounts are seen by it and by the processes it starts (the program under test), and
// by nothing else; they end with it.
#pragma once

#include <optional>
#include <string>

namespace quorvel::testing {

// Why this process cannot mount (it is not root, or has no namespace of its own), or none.
std::optional<std::string> mountsUnavailable();

// A filesystem mounted at a folder for the life of the object, or until unmount().
class TestMount {
 public:
  // An empty tmpfs at `at` (which must exist).
  static TestMount tmpfs(const std::string& at);
  // The folder `from` shown again at `at`.
  static TestMount bind(const std::string& from, const std::string& at);

  TestMount(TestMount&& other) noexcept;
  TestMount& operator=(TestMount&&) = delete;
  ~TestMount();

  bool ok() const { return mounted_; }
  // Detaches it as a drive pulled out is: it is gone from the folder at once, and what was open on it
  // stays readable until closed (as a song playing from it).
  void unmount();

 private:
  explicit TestMount(std::string at, bool mounted) : at_(std::move(at)), mounted_(mounted) {}
  std::string at_;
  bool mounted_ = false;
};

}  // namespace quorvel::testing
