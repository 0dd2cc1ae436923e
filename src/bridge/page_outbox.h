// Everything the native side sends the page leaves through here, in one order: the replies to its
// messages and the events pushed meanwhile. A reply the page takes as holding everything
// pushed before it (the state) keeps the events pushed after it waiting until the relay says the
// page has it; events sent before it go first, but those whose effect the state holds go no more.
// A reply too long to hand over in one piece waits here while the relay fetches it part by part.
// Events go to the page only as fast as it takes them in, so that what waits here no longer stands
// between the page and the keys the user presses. What was on its way to one document is let go
// when the next one begins, and a state when a newer one follows it, never because the page is
// slow to fetch it (a busy or stopped web process).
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

// Where a reply may be read piece by piece: `starts`, offsets, ascending (empty when it may not).
// With `list`, the pieces from the first start up to the last are the songs of the list of the
// library the native side calls by that version: a page that holds that list need not fetch them.
struct ReplyPieces {
  std::vector<std::size_t> starts;
  std::optional<std::int64_t> list;
};

// A command's reply: JSON text, or none for null. Given once, on the main thread.
// Whoever makes a reply is told, with its text, whether it holds the events pushed after it: a
// reply to the page passes that on to the outbox, and a caller that is not the page (the self test)
// says in its own code that it ignores it. So no plain function of the text can become a reply by
// accident and let the state go out without holding what follows it.
class Reply {
 public:
  using Sink = std::function<void(std::optional<std::string> text, bool holdsLaterEvents)>;
  // The page's own: it is also told where the text may be read piece by piece.
  using PieceSink = std::function<void(std::optional<std::string> text, bool holdsLaterEvents, ReplyPieces pieces)>;

  Reply() = default;
  explicit Reply(Sink sink) : sink_(std::move(sink)) {}
  explicit Reply(PieceSink sink) : pieceSink_(std::move(sink)) {}

  void operator()(std::optional<std::string> text) const { give(std::move(text), false, {}); }
  // For a reply the page takes as holding everything pushed before it: what is pushed after it
  // reaches the page only once the page has it. A page that asks for it so can take it as the
  // pieces that begin at `pieces`, each of which it can read by itself, and never hold it whole.
  void holdingLaterEvents(std::optional<std::string> text, ReplyPieces pieces = {}) const {
    give(std::move(text), true, std::move(pieces));
  }

 private:
  void give(std::optional<std::string> text, bool holds, ReplyPieces pieces) const {
    if (pieceSink_) pieceSink_(std::move(text), holds, std::move(pieces));
    else if (sink_) sink_(std::move(text), holds);
  }

  Sink sink_;
  PieceSink pieceSink_;
};

class PageOutbox : public std::enable_shared_from_this<PageOutbox> {
 public:
  // About what the main thread turns into a script value and sends within a few milliseconds.
  static constexpr std::size_t kPartBytes = 512 * 1024;
  // An event this long takes the main thread about a millisecond to hand over: such events get a
  // main-loop turn each, however many are waiting.
  static constexpr std::size_t kOwnTurnEventBytes = 256 * 1024;
  // About two "songs" events, which the page takes in within a few milliseconds each. Events handed
  // over but not yet taken in stay under it (or are a single event): the page has the next one at
  // hand as it finishes one, and input that comes meanwhile waits behind two at most, not behind a
  // whole library of them.
  static constexpr std::size_t kUnrunEventBytes = 1536 * 1024;

  // How a reply crosses to the relay: null, the text itself, or the parts for the relay to fetch.
  // When `list` is given, the parts from listFrom up to listTo hold the songs of that list.
  struct Parts {
    std::int32_t token = 0;
    std::int32_t count = 0;
    std::optional<std::int64_t> list;
    std::int32_t listFrom = 0, listTo = 0;
  };
  using Crossing = std::variant<std::nullptr_t, std::string, Parts>;

  // Gives one event to the page, on the main thread, and calls `ran` once the page has taken it in
  // (or never will), on the main thread.
  using HandOver = std::function<void(const std::string& event, std::function<void()> ran)>;
  explicit PageOutbox(HandOver handOver);
  // For a page that takes each event in as it is handed over.
  explicit PageOutbox(std::function<void(const std::string& event)> handOver);

  // The document that sends messages now; replies to an earlier one's go nowhere.
  std::uint64_t page() const { return page_; }
  // A new document begins: the replies and events on their way to the old one are let go.
  void newPage();

  // The reply to a message that document `page` sent. A reply that holds later events lets go
  // of one kept before it: the page takes only the last state it asked for. A reply in parts
  // begins a part at each of its pieces, and elsewhere only where a part would grow past kPartBytes.
  Crossing reply(std::uint64_t page, std::optional<std::string> text, bool holdsLaterEvents,
                 const ReplyPieces& pieces = {});
  // A part's bytes, never splitting a UTF-8 sequence, valid until the outbox is next called. None
  // for a token or index it does not know.
  std::optional<std::string_view> part(std::int32_t token, std::int32_t index);
  // The relay is done with a reply: the page has it (or gave up on it).
  void delivered(std::int32_t token);

  // An event; it reaches the page after every event sent before it. One whose effect every
  // later state holds (songs, progress) is let go when a state goes out before it has.
  void send(std::string event, bool heldInState = false);

  // Whether a reply is on its way that holds back later events.
  bool holding() const { return holder_.has_value(); }
  std::size_t waitingForTesting() const { return waiting_.size(); }
  std::size_t keptForTesting() const { return kept_.size(); }
  std::size_t partBytesGivenForTesting() const { return partBytesGiven_; }
  // The next `count` replies that hold later events cross as null, as if lost on their way.
  void loseHoldingRepliesForTesting(int count) { loseForTesting_ = count; }

 private:
  struct Kept {
    std::string bytes;
    std::vector<std::size_t> starts;  // where each part begins; the last entry is the end
  };
  void drain();
  void drainLater(bool ownTurn);
  void handOverFront();
  bool roomFor(std::size_t bytes) const { return unrun_ == 0 || unrunBytes_ + bytes <= kUnrunEventBytes; }
  void ran(std::uint64_t page, std::size_t bytes);

  HandOver handOver_;
  std::map<std::int32_t, Kept> kept_;
  struct Event {
    std::string text;
    bool heldInState = false;
  };
  std::deque<Event> waiting_;  // events not yet handed over, in the order sent
  std::optional<std::int32_t> holder_;  // the kept reply that holds back the events waiting
  bool drainQueued_ = false;
  bool draining_ = false;
  std::size_t unrun_ = 0;  // events handed over to this page and not yet taken in
  std::size_t unrunBytes_ = 0;
  std::int32_t next_ = 0;
  std::uint64_t page_ = 0;
  int loseForTesting_ = 0;
  std::size_t partBytesGiven_ = 0;
};

}  // namespace quorvel::bridge
