/*
 * Makes one process the running instance and carries short text requests to it. claim() takes a
 * file lock and opens a listening socket; serve() then attaches that socket to the main loop,
 * where Server gathers a connection's bytes until the sender shuts its side down, answers at most
 * once and closes. The asking side, request(), blocks its thread and reads until that close, so
 * neither direction needs a length field. ask(), activate() and handOver() differ in the text they
 * send and in how they read the reply. Both ends accept only a peer with their own effective user.
 */
#include "app/instance_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cassert>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "platform/dispatch.h"
#include "platform/paths.h"

namespace quorvel::app {

using namespace quorvel::platform;

namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
constexpr std::string_view kWho = "who";
constexpr std::string_view kActivate = "activate\n";
constexpr std::string_view kOpen = "open\n";  // then the startup token, a line break and the folder
constexpr std::string_view kOpened = "ok";
constexpr std::string_view kNotOpened = "not opened\n";  // then why
// Bounds both directions: a longer request is dropped unanswered, and a longer reply counts as
// none.
constexpr std::size_t kMaxMessage = 8192;
constexpr guint kConnectionTimeoutMs = 2000;

// A folder of ours that no one else can write: made if missing, refused if it is a link, another
// user's, or open to others and not ours to close.
bool privateFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat looks at a link itself rather than at its target, so even a link to a good folder fails
  // S_ISDIR.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  // An existing folder with mode 0755 gives 055 here and is narrowed to 0700; one already at 0700
  // gives 0 and needs no chmod.
  if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

// The kernel supplies these credentials, not the peer's message. Callers compare the result with
// geteuid(), and an empty optional equals no user, so a failed lookup is refused like a stranger.
std::optional<uid_t> peerUser(int fd, pid_t* pid = nullptr) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  if (pid) *pid = credentials.pid;
  return credentials.uid;
}

bool socketAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  // On Linux sun_path holds 108 bytes including the terminator, so a path of 107 bytes is the
  // longest that fits.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Never negative, because poll() takes a negative timeout as waiting forever. Once the deadline
// has passed, the 0 makes poll() check just once without waiting.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// ---- Serving, on the main loop

struct InstanceChannel::Server {
  struct Connection {
    Server* server = nullptr;
    int fd = -1;
    guint watch = 0;
    guint timeout = 0;
    std::string received;
  };

  int listenFile = -1;
  guint listenWatch = 0;
  std::function<void(const std::string&)> onActivate;
  OpenFolder onOpenFolder;
  std::map<int, std::unique_ptr<Connection>> connections;

  ~Server() {
    while (!connections.empty()) drop(*connections.begin()->second);
    if (listenWatch) g_source_remove(listenWatch);
    if (listenFile >= 0) close(listenFile);
  }

  // Destroys the connection, so a caller must not touch it afterwards. A callback that drops its
  // own connection first zeroes the id of the source it runs from and then returns
  // G_SOURCE_REMOVE; otherwise that source would be removed twice.
  void drop(Connection& connection) {
    if (connection.watch) g_source_remove(connection.watch);
    if (connection.timeout) g_source_remove(connection.timeout);
    close(connection.fd);
    connections.erase(connection.fd);
  }

  static gboolean incoming(int fd, GIOCondition, gpointer data) {
    auto* server = static_cast<Server*>(data);
    // One wakeup may stand for several waiting clients, so this accepts until accept4 fails, which
    // it does with EAGAIN once the queue is empty.
    for (;;) {
      int client = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) break;
      if (peerUser(client) != geteuid()) {
        close(client);
        continue;
      }
      auto connection = std::make_unique<Connection>();
      connection->server = server;
      connection->fd = client;
      connection->watch =
          g_unix_fd_add(client, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), readable, connection.get());
      connection->timeout = g_timeout_add(kConnectionTimeoutMs, timedOut, connection.get());
      // Moving the unique_ptr leaves the Connection itself in place, so the pointer already given
      // to the watch and the timeout stays valid.
      server->connections[client] = std::move(connection);
    }
    return G_SOURCE_CONTINUE;
  }

  // A peer that neither finishes its request nor hangs up is let go.
  static gboolean timedOut(gpointer data) {
    auto* connection = static_cast<Connection*>(data);
    connection->timeout = 0;
    connection->server->drop(*connection);
    return G_SOURCE_REMOVE;
  }

  // Takes up to 1024 bytes per call and waits for more. Only the end of input leads to answer(); a
  // read error or a request grown past kMaxMessage goes straight to the drop, with nothing sent.
  static gboolean readable(int fd, GIOCondition, gpointer data) {
    auto* connection = static_cast<Connection*>(data);
    char buffer[1024];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
    if (n > 0) {
      connection->received.append(buffer, static_cast<std::size_t>(n));
      if (connection->received.size() <= kMaxMessage) return G_SOURCE_CONTINUE;
    }
    // The peer shuts its side down after the request, or it broke off.
    connection->watch = 0;
    if (n == 0) connection->server->answer(*connection);
    connection->server->drop(*connection);
    return G_SOURCE_REMOVE;
  }

  // Returning without a reply is an answer too: the connection closes and the peer's request()
  // yields an empty string, which handOver() tells apart from a failure.
  void answer(const Connection& connection) {
    std::string reply;
    const std::string& request = connection.received;
    if (request == kWho) {
      reply = executablePath();
    } else if (request.starts_with(kActivate)) {
      if (onActivate) onActivate(request.substr(kActivate.size()));
      reply = kOpened;
    } else if (request.starts_with(kOpen) && onOpenFolder) {
      const std::string rest = request.substr(kOpen.size());
      // Only the first line break divides token from folder, so a folder name that contains line
      // breaks arrives whole.
      const auto lineBreak = rest.find('\n');
      if (lineBreak == std::string::npos) return;
      const auto refusal = onOpenFolder(rest.substr(0, lineBreak), rest.substr(lineBreak + 1));
      reply = refusal ? std::string(kNotOpened) + *refusal : std::string(kOpened);
    } else {
      return;
    }
    // Replies are far smaller than a socket buffer, so one write never has to wait.
    if (send(connection.fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
  }
};

// ---- The channel

std::optional<std::string> InstanceChannel::defaultFolder() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    struct stat st {};
    // A runtime folder that is missing or owned by another user, as after switching users with the
    // environment kept, is passed over for the one in /tmp.
    if (stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
      std::string folder = joinPath(runtime, "quorvel");
      if (privateFolder(folder)) return folder;
    }
  }
  std::string folder = "/tmp/quorvel-" + std::to_string(geteuid());
  if (privateFolder(folder)) return folder;
  return std::nullopt;
}

InstanceChannel* InstanceChannel::shared() {
  // The outcome of the first call is kept, nullptr included, so a folder that becomes usable later
  // is not picked up.
  static InstanceChannel* channel = [] {
    auto folder = defaultFolder();
    return folder ? new InstanceChannel(*folder) : nullptr;  // never destroyed: the lock lasts until exit
  }();
  return channel;
}

InstanceChannel::InstanceChannel(std::string folder, double replyTimeoutSeconds)
    : folder_(std::move(folder)), replyTimeoutSeconds_(replyTimeoutSeconds) {}

InstanceChannel::~InstanceChannel() {
  // The server closes before the lock is released, so whichever process claims next finds this
  // listener already gone. The socket file stays behind for that claim() to unlink.
  server_.reset();
  if (lockFile_ >= 0) close(lockFile_);
}

std::string InstanceChannel::lockPath() const { return joinPath(folder_, kLockName); }
std::string InstanceChannel::socketPath() const { return joinPath(folder_, kSocketName); }

bool InstanceChannel::claimed() const { return lockFile_ >= 0; }

// The lock alone decides the result. If the socket cannot be set up afterwards, this still returns
// true with server_ empty: the process is the running instance, but later launches get no answer
// from it.
bool InstanceChannel::claim() {
  if (claimed()) return true;
  // Close-on-exec matters for the lock: a program started from this process would otherwise
  // inherit the descriptor and could keep the lock held after this process ends.
  int fd = open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  lockFile_ = fd;

  // Holding the lock makes any socket file left behind a dead one.
  sockaddr_un address{};
  if (!socketAddress(socketPath(), address)) return true;
  unlink(socketPath().c_str());
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) return true;
  // bind() creates the socket file with mode 0777 less the umask, so 0177 leaves 0600. The umask
  // belongs to the whole process and is put back right after.
  mode_t previous = umask(0177);
  bool bound = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  umask(previous);
  if (!bound || listen(listener, 16) != 0) {
    close(listener);
    return true;
  }
  server_ = std::make_unique<Server>();
  server_->listenFile = listener;
  return true;
}

void InstanceChannel::serve(std::function<void(const std::string&)> onActivate, OpenFolder onOpenFolder) {
  assert(isMainThread());
  // Does nothing without a listener or when already serving, so a second call does not replace the
  // callbacks.
  if (!server_ || server_->listenWatch) return;
  server_->onActivate = std::move(onActivate);
  server_->onOpenFolder = std::move(onOpenFolder);
  server_->listenWatch = g_unix_fd_add(server_->listenFile, G_IO_IN, Server::incoming, server_.get());
}

// Sends one request and returns the whole reply. An empty string means the peer closed without a
// word, while no value means no connection, a foreign peer, an error, an oversized reply or a
// timeout.
std::optional<std::string> InstanceChannel::request(const std::string& text, pid_t* peer,
                                                    double timeoutSeconds) const {
  sockaddr_un address{};
  if (!socketAddress(socketPath(), address)) return std::nullopt;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  // One deadline covers connecting, sending and reading together; each poll() gets only what is
  // left of it.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int>(timeoutSeconds * 1000));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // A unix socket says EAGAIN when the listener's backlog is full; anything else means no listener.
    if (errno != EAGAIN && errno != EINPROGRESS) return std::nullopt;
    pollfd wait{fd, POLLOUT, 0};
    if (poll(&wait, 1, remainingMs(deadline)) <= 0) return std::nullopt;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return std::nullopt;
  }
  if (peerUser(fd, peer) != geteuid()) return std::nullopt;

  std::size_t sent = 0;
  while (sent < text.size()) {
    pollfd wait{fd, POLLOUT, 0};
    if (poll(&wait, 1, remainingMs(deadline)) <= 0) return std::nullopt;
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  // This end of input is what tells the server that the request is complete. Without it the server
  // would keep reading until its connection timeout and never answer.
  shutdown(fd, SHUT_WR);

  std::string reply;
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, remainingMs(deadline)) <= 0) return std::nullopt;
    char buffer[1024];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::nullopt;
    }
    reply.append(buffer, static_cast<std::size_t>(n));
    if (reply.size() > kMaxMessage) return std::nullopt;
  }
  return reply;
}

std::optional<RunningApplication> InstanceChannel::ask() const {
  pid_t pid = 0;
  auto reply = request(std::string(kWho), &pid, replyTimeoutSeconds_);
  // A reply from this very process means it holds the lock itself, so there is no other instance
  // to report.
  if (!reply || reply->empty() || pid == getpid()) return std::nullopt;
  return RunningApplication{pid, *reply};
}

bool InstanceChannel::activate(const std::string& startupToken) const {
  return request(std::string(kActivate) + startupToken, nullptr, replyTimeoutSeconds_) == kOpened;
}

// Each round first tries to become the instance and only then asks the present one, so a holder
// that ends during the wait is replaced within a round or so.
InstanceChannel::HandOver InstanceChannel::handOver(const std::string& startupToken, double waitSeconds,
                                                    const std::optional<std::string>& folder,
                                                    std::string* notOpened) {
  constexpr auto kRetry = std::chrono::milliseconds(50);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
  // The token ends at the first line break of an open request.
  std::string token = startupToken;
  // With a line break left in, a token of two lines would push its second line into the folder
  // part of the request.
  std::erase(token, '\n');
  const std::string text = folder ? std::string(kOpen) + token + "\n" + *folder : std::string(kActivate) + token;
  // Still reports activated, since the instance did come forward; only the reason passed to
  // notOpened shows that the folder was not opened.
  auto said = [&](std::string why) {
    if (notOpened) *notOpened = std::move(why);
    return HandOver::activated;
  };
  for (;;) {
    if (claim()) return HandOver::becameInstance;
    // One request waits as long as needed: a request queued at a live listener is answered once its
    // main loop runs, and the holder's end closes the connection at once.
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    const auto reply = request(text, nullptr, std::max(left, 0.0));
    if (reply == kOpened) return HandOver::activated;
    if (reply && reply->starts_with(kNotOpened)) return said(reply->substr(kNotOpened.size()));
    // An instance from before folders were handed over hangs up without a word: it is still
    // brought forward.
    if (folder && reply && reply->empty() && activate(token)) {
      return said("The running Quorvel can't open a folder for another start: choose it there.");
    }
    // Gives up when the pause would reach the deadline: with waitSeconds at 0.2, a round that
    // fails after 0.16 s is the last, as 0.16 + 0.05 exceeds 0.2.
    if (std::chrono::steady_clock::now() + kRetry >= deadline) return HandOver::noAnswer;
    // No listener yet (the holder is between its lock and its socket), or the holder just ended.
    std::this_thread::sleep_for(kRetry);
  }
}

}  // namespace quorvel::app
