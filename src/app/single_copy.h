// The duplicate-copy guard: whether another copy of Quorvel should run instead of this one, and
// whether an instance is already running.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/instance_channel.h"

namespace quorvel::app {

class SingleCopy {
 public:
  static constexpr std::string_view message = "This software already exists on this device";
  static constexpr std::string_view applicationID = "com.mivo.quorvel";

  // The copy (its program path) that should run instead of this one, or none.
  static std::optional<std::string> otherCopy();
  // Whether another instance is running (holds the lock, whether or not it answers yet). Asking
  // here also claims: a process that finds none becomes the running instance, so two launches at
  // the same moment cannot both miss each other.
  static bool anotherRunning();
  // How long a later start waits for a running instance that does not answer yet.
  static constexpr double kHandOverSeconds = 30;
  // Brings the running instance forward, waiting while it is alive but not answering yet, and has
  // it open the folder when one is given (saying on standard error when it did not). True when
  // this start should end (handed over, or the instance never answered); false when the instance
  // went away meanwhile and this process is the running instance now.
  static bool activate(const std::optional<std::string>& folder = std::nullopt);
  // The alert pointing to the other copy; returns when the user has answered it.
  static void refuse(const std::string& url);
  // What a start that gave way says of the --folder it was given.
  static std::string notOpenedMessage(const std::string& folder, const std::string& reason);

  // ---- What otherCopy() weighs, on plain paths

  // Lower is better, field by field.
  struct Rank {
    int placeClass = 1;      // 0 under /usr/, /opt/ or ~/.local/
    double created = 0;      // birth time, seconds since 1970; far in the future when unknown
    std::string path;
  };
  static constexpr double kDistantFuture = 64092211200.0;  // 4001-01-01

  static Rank rank(const std::string& path);
  static bool better(const Rank& a, const Rank& b);
  // Whether a copy may be preferred: it exists, lies in no Trash, and its volume is writable.
  static bool counts(const std::string& path);
  // Equal once links are resolved.
  static bool same(const std::string& a, const std::string& b);
  // The programs of the desktop entries named after the application id, in XDG data-dir order.
  static std::vector<std::string> installedCopies();
  // The decision itself: mine is this copy, running the program of a running instance.
  static std::optional<std::string> otherCopy(const std::string& mine, const std::optional<std::string>& running,
                                              const std::vector<std::string>& installed);
};

}  // namespace quorvel::app
