// Everything the native side sends the page leaves through here, in one order: the replies to its
// messages and the event scripts pushed meanwhile. A reply the page takes as holding everything
// pushed before it (the state) keeps the scripts pushed after it waiting until the relay says the
// page has it. A reply too long to hand over in one piece waits here while the relay fetches it
// part by part. What was on its way to one document is let go when the next one begins, and a
// state when a newer one follows it, never because the page is slow to fetch it (a busy or
// stopped web process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::bridge {

// A command's reply: JSON text, or none for null. Given once, on the main thread.
// Whoever makes a reply is told, with its text, whether it holds the events pushed after it: a
// reply to the page passes that on to the outbox, and a caller that is not the page (the self test)
// says in its own code that it ignores it. So no plain function of the text can become a reply by
// accident and let the state go out without holding what follows it.
class Reply {
 public:
  using Sink = std::function<void(std::optional<std::string> text, bool holdsLaterEvents)>;

  Reply() = default;
  explicit Reply(Sink sink) : sink_(std::move(sink)) {}

  void operator()(std::optional<std::string> text) const {
    if (sink_) sink_(std::move(text), false);
  }
  // For a reply the page takes as holding everything pushed before it: what is pushed after it
  // reaches the page only once the page has it.
  void holdingLaterEvents(std::optional<std::string> text) const {
    if (sink_) sink_(std::move(text), true);
  }

 private:
  Sink sink_;
};

class PageOutbox : public std::enable_shared_from_this<PageOutbox> {
 public:
  // About what the main thread turns into a script value and sends within a few milliseconds.
  static constexpr std::size_t kPartBytes = 512 * 1024;
  // A script this long takes the main thread about a millisecond to hand over: such scripts get a
  // main-loop turn each, however many are waiting.
  static constexpr std::size_t kOwnTurnScriptBytes = 256 * 1024;

  // How a reply crosses to the relay: null, the text itself, or the parts for the relay to fetch.
  struct Parts {
    std::int32_t token = 0;
    std::int32_t count = 0;
  };
  using Crossing = std::variant<std::nullptr_t, std::string, Parts>;

  // handOver gives one script to the page, on the main thread.
  explicit PageOutbox(std::function<void(const std::string& script)> handOver);

  // The document that sends messages now; replies to an earlier one's go nowhere.
  std::uint64_t page() const { return page_; }
  // A new document begins: the replies and scripts on their way to the old one are let go.
  void newPage();

  // The reply to a message that document `page` sent. A reply that holds later scripts lets go
  // of one kept before it: the page takes only the last state it asked for.
  Crossing reply(std::uint64_t page, std::optional<std::string> text, bool holdsLaterEvents);
  // A part's bytes, never splitting a UTF-8 sequence, valid until the outbox is next called. None
  // for a token or index it does not know.
  std::optional<std::string_view> part(std::int32_t token, std::int32_t index);
  // The relay is done with a reply: the page has it (or gave up on it).
  void delivered(std::int32_t token);

  // An event script; it reaches the page after every script sent before it.
  void send(std::string script);

  // Whether a reply is on its way that holds back later scripts.
  bool holding() const { return holder_.has_value(); }
  std::size_t waitingForTesting() const { return waiting_.size(); }
  std::size_t keptForTesting() const { return kept_.size(); }
  // The next `count` replies that hold later scripts cross as null, as if lost on their way.
  void loseHoldingRepliesForTesting(int count) { loseForTesting_ = count; }

 private:
  struct Kept {
    std::string bytes;
    std::vector<std::size_t> starts;  // where each part begins; the last entry is the end
  };
  void drain();
  void drainLater(bool ownTurn);

  std::function<void(const std::string&)> handOver_;
  std::map<std::int32_t, Kept> kept_;
  std::deque<std::string> waiting_;  // scripts not yet handed over, in the order sent
  std::optional<std::int32_t> holder_;  // the kept reply that holds back the scripts waiting
  bool drainQueued_ = false;
  std::int32_t next_ = 0;
  std::uint64_t page_ = 0;
  int loseForTesting_ = 0;
};

}  // namespace quorvel::bridge
