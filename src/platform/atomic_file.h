// Whole-file writes that a crash can never leave half done.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::platform {

enum class Durability {
  Consistent,  // readers see the old or the new content, never a mix
  Durable,     // as Consistent, and on disk before the call returns (fsync)
};

// Writes data to a temporary file beside path and renames it over path. On failure returns false,
// leaves any previous file untouched and, when error is given, stores a readable reason.
bool writeFileAtomically(const std::string& path, std::string_view data, Durability durability,
                         std::string* error = nullptr);

// Reads a whole file; false (with a reason) when it cannot be read.
bool readWholeFile(const std::string& path, std::string& contents, std::string* error = nullptr);

}  // namespace quorvel::platform
