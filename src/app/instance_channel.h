// The running instance and how a later launch reaches it: the process holding the lock file is the
// running instance, and it answers on a socket beside it, readable and writable by its user only.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::app {

struct RunningApplication {
  pid_t pid = 0;
  std::string executable;  // the program the running instance was started from
};

class InstanceChannel {
 public:
  // $XDG_RUNTIME_DIR/quorvel, else /tmp/quorvel-<uid>; created private to the user. None when it
  // cannot be made or belongs to someone else, which turns the guard off rather than stop a launch.
  static std::optional<std::string> defaultFolder();
  // The channel on the default folder, for the life of the process; nullptr without a usable folder.
  static InstanceChannel* shared();

  static constexpr double kReplyTimeoutSeconds = 5;

  explicit InstanceChannel(std::string folder, double replyTimeoutSeconds = kReplyTimeoutSeconds);
  ~InstanceChannel();
  InstanceChannel(const InstanceChannel&) = delete;
  InstanceChannel& operator=(const InstanceChannel&) = delete;

  // Becomes the running instance when no live process holds the lock: takes it and listens at once,
  // so a later launch that comes before serve() waits in the socket's backlog. True when this
  // process is the running instance (also on later calls).
  bool claim();
  bool claimed() const;
  // Brings the instance forward and opens the folder; gives why it did not open it, or none.
  using OpenFolder =
      std::function<std::optional<std::string>(const std::string& startupToken, const std::string& folder)>;
  // Answers requests on the main loop from now on; activation requests go to onActivate with the
  // launching desktop's startup token (may be empty), requests to open a folder to onOpenFolder.
  // Without onOpenFolder the instance answers those as one from before they existed: not at all.
  void serve(std::function<void(const std::string& startupToken)> onActivate, OpenFolder onOpenFolder = nullptr);

  // Another process's answers. None, without waiting long, when nothing live answers: no socket, a
  // dead socket, a peer of another user, or no reply in time.
  std::optional<RunningApplication> ask() const;
  bool activate(const std::string& startupToken) const;

  enum class HandOver { activated, becameInstance, noAnswer };
  // Brings the running instance forward, and has it open the folder when one is given. While a
  // live process holds the lock it is waited for, up to waitSeconds, however slow it is to answer;
  // when the lock comes free meanwhile this process claims it instead. An instance that came
  // forward but did not open the folder says why in notOpened.
  HandOver handOver(const std::string& startupToken, double waitSeconds,
                    const std::optional<std::string>& folder = std::nullopt, std::string* notOpened = nullptr);

  std::string lockPath() const;
  std::string socketPath() const;

 private:
  struct Server;
  std::optional<std::string> request(const std::string& text, pid_t* peer, double timeoutSeconds) const;

  const std::string folder_;
  const double replyTimeoutSeconds_;
  int lockFile_ = -1;
  std::unique_ptr<Server> server_;
};

}  // namespace quorvel::app
