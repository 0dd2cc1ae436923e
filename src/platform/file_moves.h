// Moving files and folders within one filesystem.
#pragma once

#include <string>

namespace quorvel::platform {

// Renames fromName in the folder fromDir to toName in the folder toDir (descriptors, or AT_FDCWD
// for paths), failing, never replacing, when something already exists there. On failure returns
// false with errno set.
bool moveWithoutReplacing(int fromDir, const std::string& fromName, int toDir, const std::string& toName);

// The same for two paths. On failure gives the reason.
bool moveWithoutReplacing(const std::string& from, const std::string& to, std::string* reason);

}  // namespace quorvel::platform
