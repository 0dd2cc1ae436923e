// Places where writes fail for real, whoever runs the test (root too): a folder mounted read-only
// over itself, or a small memory disk filled up. They are made in a mount namespace of the test
// process's own, which the programs it starts share and which ends with it, so nothing outside
// the test sees them. Making one needs root; made() says whether it was.
#pragma once

#include <string>

namespace quorvel::testing {

class TestMount {
 public:
  enum class Kind { readOnly, fullDisk };
  // fullDisk mounts an empty memory disk at folder (which must exist) and fills it.
  TestMount(std::string folder, Kind kind);
  ~TestMount();
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;

  bool made() const { return made_; }
  // Writes work again: read-only becomes read-write, a full disk gets its space back.
  void makeWritable();

 private:
  std::string folder_;
  Kind kind_;
  bool made_ = false;
};

}  // namespace quorvel::testing
