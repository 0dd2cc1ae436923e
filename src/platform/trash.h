// The freedesktop.org Trash: moving an item so that a file manager lists it and can put it back.
#pragma once

#include <optional>
#include <string>

namespace quorvel::platform {

// Moves the entry name of the folder open as folderFd (a file or a symbolic link, never followed)
// into the Trash of its own filesystem: the home Trash ($XDG_DATA_HOME/Trash) when it is on the
// same device, else the Trash at the top of its mount ($topdir/.Trash/$uid when the administrator
// made a sticky $topdir/.Trash, else $topdir/.Trash-$uid). path is where the entry is, recorded for
// restoring it. The .trashinfo is written first and removed again when the move fails. Returns
// none when moved, else a readable reason.
std::optional<std::string> moveToTrash(int folderFd, const std::string& name, const std::string& path);

}  // namespace quorvel::platform
