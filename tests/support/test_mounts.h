// Real mounts for tests, as drives are: a folder mounted read-only over itself, a small memory disk
// filled up, an empty memory disk, another folder shown at a folder (a bind mount). A binary that
// links these runs in a mount namespace of its own, made before main() while the process has one
// thread: a namespace belongs to a thread, and the threads started later take the main thread's.
// So its mounts are seen by it and the programs it starts, and by nothing else, and end with it.
// Making one needs root; made() says whether it was.
#pragma once

#include <optional>
#include <string>

namespace quorvel::testing {

// Why this process cannot mount (it is not root, or has no namespace of its own), or none.
std::optional<std::string> mountsUnavailable();

class TestMount {
 public:
  enum class Kind {
    readOnly,   // the folder mounted read-only over itself
    fullDisk,   // a small memory disk at the folder, filled up
    emptyDisk,  // an empty memory disk at the folder
  };
  // The folder must exist.
  TestMount(std::string folder, Kind kind);
  // The folder `from` shown again at `at`, which must exist.
  static TestMount bind(const std::string& from, const std::string& at);

  TestMount(TestMount&& other) noexcept;
  TestMount& operator=(TestMount&&) = delete;
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;
  ~TestMount();

  bool made() const { return made_; }
  // Writes work again: read-only becomes read-write, a full disk gets its space back.
  void makeWritable();
  // Detaches it as a drive pulled out is: it is gone from the folder at once, and what was open on
  // it stays readable until closed (as a song playing from it).
  void unmount();

 private:
  TestMount(std::string folder, Kind kind, bool made) : folder_(std::move(folder)), kind_(kind), made_(made) {}
  std::string folder_;
  Kind kind_;
  bool made_ = false;
};

}  // namespace quorvel::testing
