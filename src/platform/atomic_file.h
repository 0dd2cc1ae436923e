// Whole-file writes that a crash can never leave half done.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::platform {

enum class Durability {
  Consistent,  // readers see the old or the new content, never a mix
  Durable,     // as Consistent, and on disk (file and folder entry) before the call returns
};

// Writes data to a temporary file beside path and renames it over path. A file that was there
// keeps its permissions; a new one gets 0666 less the umask. On failure returns false with errno
// saying why, leaves any previous file untouched and, when error is given, stores a readable reason.
bool writeFileAtomically(const std::string& path, std::string_view data, Durability durability,
                         std::string* error = nullptr);

// True when name is one the writer gives its temporary file while it writes targetName
// (targetName + "." + six letters or digits). A kill during a write leaves such a file behind.
bool isTemporaryNameOf(std::string_view name, std::string_view targetName);

// Writes all of data to the descriptor, however many calls that takes; false with errno set.
bool writeAll(int fd, std::string_view data);

// Reads a whole file; false (with a reason) when it cannot be read.
bool readWholeFile(const std::string& path, std::string& contents, std::string* error = nullptr);

}  // namespace quorvel::platform
