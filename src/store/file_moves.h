// Moving files and folders within one filesystem.
#pragma once

#include <string>

namespace quorvel::store {

// Renames from to to, failing (never replacing) when something already exists at to. On failure
// gives the reason.
bool moveWithoutReplacing(const std::string& from, const std::string& to, std::string* reason);

}  // namespace quorvel::store
