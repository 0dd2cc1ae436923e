// Moves one file to the Trash in a process of its own, for the tests that run it on a drive
// mounted just for them.
//   trash_helper FILE     prints "moved", or the reason it was not
#include <fcntl.h>

#include <cstdio>
#include <string>

#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/trash.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  using namespace quorvel::platform;
  const std::string path = argv[1];
  UniqueFd folder(open(parentPath(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return 3;
  auto error = moveToTrash(folder.get(), lastComponent(path), path);
  std::puts(error ? error->c_str() : "moved");
  return 0;
}
