/*
 * Sorts a failed save into a cause and words it for the user. fromError makes the value from an
 * errno number; message, hint, reason and remedy then each choose their text by cause alone, and
 * only the general cause shows the system's own description. message builds on reason, so the two
 * have to fit together grammatically.
 */
#include "store/save_failure.h"

#include <glib.h>

#include <cerrno>

#include "platform/text.h"
#include "store/store.h"

namespace quorvel::store {

namespace {

constexpr std::string_view kPrefix = "Quorvel Couldn't Save Your Changes: ";

// Paths need not be valid UTF-8, so the path goes through shownAsUtf8 before it joins the text.
std::string quoted(std::string_view path) { return "\u201C" + platform::shownAsUtf8(path) + "\u201D"; }

}  // namespace

// Only causes that an errno value can express come from here; otherCopy and damagedInTheWay have
// to be set by whoever detects them. Any number not listed, 0 included, becomes other.
SaveFailure SaveFailure::fromError(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return {SaveCause::diskFull, g_strerror(error)};
    case EROFS:
      return {SaveCause::readOnly, g_strerror(error)};
    case EACCES:
    case EPERM:
      return {SaveCause::notAllowed, g_strerror(error)};
    default:
      return {SaveCause::other, g_strerror(error)};
  }
}

std::string SaveFailure::message(std::string_view supportDir) const {
  switch (cause) {
    case SaveCause::otherCopy:
      return std::string(Store::otherCopyMessage);
    case SaveCause::damagedInTheWay:
      return std::string(kPrefix) + "Your saved decisions couldn't be read or set aside.";
    default: {
      std::string why = reason(supportDir);
      // reason gives a lower-case fragment, so "the disk holding" becomes "The disk holding". One
      // that starts with the quoted folder begins with a byte outside a to z and stays as it is.
      if (!why.empty() && why.front() >= 'a' && why.front() <= 'z') why.front() = static_cast<char>(why.front() - 'a' + 'A');
      return std::string(kPrefix) + why + ".";
    }
  }
}

// Each phrase has to complete "as soon as", without a full stop of its own.
std::string SaveFailure::hint() const {
  std::string when;
  switch (cause) {
    case SaveCause::diskFull:
      when = "the disk has free space";
      break;
    case SaveCause::readOnly:
      when = "the disk can be written to";
      break;
    case SaveCause::notAllowed:
      when = "Quorvel is allowed to write there";
      break;
    case SaveCause::otherCopy:
      when = "the other copy quits";
      break;
    case SaveCause::damagedInTheWay:
      when = "the damaged file can be set aside";
      break;
    case SaveCause::other:
      when = "saving works again";
      break;
  }
  return "Your changes are kept here and will be saved as soon as " + when + ".";
}

// Returns a fragment without a capital or full stop, which message adds.
std::string SaveFailure::reason(std::string_view supportDir) const {
  const std::string folder = quoted(supportDir);
  switch (cause) {
    case SaveCause::diskFull:
      return "the disk holding " + folder + " is full";
    case SaveCause::readOnly:
      return folder + " is on a disk that can only be read";
    case SaveCause::notAllowed:
      return "Quorvel isn't allowed to write in " + folder;
    case SaveCause::otherCopy:
      return "another copy of Quorvel has " + folder + " open";
    case SaveCause::damagedInTheWay:
      return "the file of the answers saved before is damaged and couldn't be set aside in " + folder;
    case SaveCause::other:
      return "writing in " + folder + " failed (" + detail + ")";
  }
  // Reached only if cause holds a value outside the enumerators handled above.
  return detail;
}

// Also a fragment, with a capital but no full stop.
std::string SaveFailure::remedy() const {
  switch (cause) {
    case SaveCause::diskFull:
      return "Free some space on that disk";
    case SaveCause::readOnly:
      return "Make the disk writable again";
    case SaveCause::notAllowed:
    case SaveCause::damagedInTheWay:
      return "Let Quorvel write in that folder";
    case SaveCause::otherCopy:
      return "Quit the other copy";
    case SaveCause::other:
      return "Put that right";
  }
  return "Put that right";
}

}  // namespace quorvel::store
