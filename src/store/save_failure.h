// Why changes stay in memory only, and the words the user is given for it: the banner's two
// sentences, and what the quit alert and the log say. They name the support folder, where every
// write goes, never a file inside it.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::store {

enum class SaveCause {
  diskFull,          // no space left, or the user's quota is used up
  readOnly,          // the disk can only be read
  notAllowed,        // the folder's permissions
  otherCopy,         // another copy of Quorvel holds the support folder
  damagedInTheWay,   // a damaged decisions file that could not be set aside, and must not be overwritten
  other,             // the system's words say what
};

struct SaveFailure {
  SaveCause cause = SaveCause::other;
  std::string detail;  // the system's words; empty for the causes of Quorvel's own

  // A failed system call's errno.
  static SaveFailure fromError(int error);

  // "Quorvel Couldn't Save Your Changes: …", or the other-copy message.
  std::string message(std::string_view supportDir) const;
  // What happens to the changes and when: the sentence that follows the message.
  std::string hint() const;
  // Why, as part of a sentence: "the disk holding “…” is full".
  std::string reason(std::string_view supportDir) const;
  // What the user can do about it, as the start of a sentence: "Free some space on that disk".
  std::string remedy() const;

  bool operator==(const SaveFailure&) const = default;
};

}  // namespace quorvel::store
