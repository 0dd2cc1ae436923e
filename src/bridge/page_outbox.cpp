#include "bridge/page_outbox.h"

#include <algorithm>
#include <utility>

#include "platform/dispatch.h"

namespace quorvel::bridge {

namespace {

bool continuesSequence(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Handing tens of megabytes back to the system takes a while: not on the main thread.
template <typename Texts>
void dispose(Texts texts) {
  platform::globalQueue::async([texts = std::make_shared<Texts>(std::move(texts))] {});
}

}  // namespace

PageOutbox::PageOutbox(HandOver handOver) : handOver_(std::move(handOver)) {}

PageOutbox::PageOutbox(std::function<void(const std::string&)> handOver)
    : handOver_([handOver = std::move(handOver)](const std::string& event, std::function<void()> ran) {
        handOver(event);
        ran();
      }) {}

void PageOutbox::newPage() {
  ++page_;
  if (!kept_.empty()) dispose(std::exchange(kept_, {}));
  holder_.reset();
  waiting_.clear();
  unrun_ = 0;
  unrunBytes_ = 0;
}

PageOutbox::Crossing PageOutbox::reply(std::uint64_t page, std::optional<std::string> text, bool holdsLaterEvents,
                                       const ReplyPieces& pieces) {
  // Nobody will fetch a reply to a page that has gone, and one kept would hold back the events of
  // the page that came instead.
  if (!text || page != page_) return nullptr;
  if (holdsLaterEvents && loseForTesting_ > 0) {
    --loseForTesting_;
    return nullptr;
  }
  // A reply that holds back later events always goes in parts: the relay's word that the page has
  // them is what lets those events go.
  if (text->empty() || (!holdsLaterEvents && text->size() <= kPartBytes)) return std::move(*text);
  // The events sent before a state reach the page before it: those it holds are let go, the others
  // (few and short: time reports, menu words) go now, ahead of the reply on the way WebKit keeps.
  if (holdsLaterEvents) {
    std::erase_if(waiting_, [](const Event& event) { return event.heldInState; });
    while (!waiting_.empty()) handOverFront();
  }
  // The page takes only the state it asked for last: one kept before is let go, so a page that asks
  // over and over holds one here, however slowly it fetches.
  if (holdsLaterEvents && holder_) {
    if (const auto older = kept_.find(*holder_); older != kept_.end()) {
      dispose(std::move(older->second.bytes));
      kept_.erase(older);
    }
  }
  Kept kept{.bytes = std::move(*text)};
  const std::string& bytes = kept.bytes;
  const std::vector<std::size_t>& starts = pieces.starts;
  auto piece = starts.begin();
  for (std::size_t start = 0; start < bytes.size();) {
    kept.starts.push_back(start);
    while (piece != starts.end() && *piece <= start) ++piece;
    std::size_t end = std::min(bytes.size(), start + kPartBytes);
    if (piece != starts.end() && *piece < end) {
      end = *piece;
    } else {
      while (end < bytes.size() && end > start + 1 && continuesSequence(bytes[end])) --end;
    }
    start = end;
  }
  kept.starts.push_back(bytes.size());
  Parts parts{.token = ++next_, .count = static_cast<std::int32_t>(kept.starts.size() - 1)};
  // Parts begin at the list's first and last piece, so it is a run of whole parts.
  const auto partAt = [&](std::size_t offset) {
    const auto at = std::lower_bound(kept.starts.begin(), kept.starts.end(), offset);
    return static_cast<std::int32_t>(at - kept.starts.begin());
  };
  if (pieces.list && starts.size() >= 2 && starts.back() < bytes.size()) {
    parts.list = pieces.list;
    parts.listFrom = partAt(starts.front());
    parts.listTo = partAt(starts.back());
  }
  if (holdsLaterEvents) holder_ = parts.token;
  kept_.emplace(parts.token, std::move(kept));
  return parts;
}

std::optional<std::string_view> PageOutbox::part(std::int32_t token, std::int32_t index) {
  const auto found = kept_.find(token);
  if (found == kept_.end() || index < 0 || static_cast<std::size_t>(index) + 1 >= found->second.starts.size())
    return std::nullopt;
  const auto& starts = found->second.starts;
  const auto i = static_cast<std::size_t>(index);
  partBytesGiven_ += starts[i + 1] - starts[i];
  return std::string_view(found->second.bytes).substr(starts[i], starts[i + 1] - starts[i]);
}

void PageOutbox::delivered(std::int32_t token) {
  const auto found = kept_.find(token);
  if (found == kept_.end()) return;
  dispose(std::move(found->second.bytes));
  kept_.erase(found);
  if (holder_ != token) return;
  holder_.reset();
  // Not from within the message that said so, whose own answer goes first.
  if (!waiting_.empty()) drainLater(false);
}

void PageOutbox::send(std::string event, bool heldInState) {
  waiting_.push_back({std::move(event), heldInState});
  drain();
}

// The one way out: events leave from the front of the line, only while nothing holds them and
// the page has room for them.
void PageOutbox::drain() {
  if (draining_) return;
  draining_ = true;
  while (!waiting_.empty() && !holder_ && !drainQueued_ && roomFor(waiting_.front().text.size())) {
    const std::size_t bytes = waiting_.front().text.size();
    handOverFront();
    if (bytes >= kOwnTurnEventBytes && !waiting_.empty()) drainLater(true);
  }
  draining_ = false;
}

void PageOutbox::handOverFront() {
  const std::string event = std::move(waiting_.front().text);
  waiting_.pop_front();
  const std::size_t bytes = event.size();
  ++unrun_;
  unrunBytes_ += bytes;
  // A page that takes the event in at once calls ran() from within: no drain may start there.
  const bool wasDraining = std::exchange(draining_, true);
  handOver_(event, [weak = weak_from_this(), page = page_, bytes] {
    if (auto outbox = weak.lock()) outbox->ran(page, bytes);
  });
  draining_ = wasDraining;
}

void PageOutbox::ran(std::uint64_t page, std::size_t bytes) {
  if (page != page_) return;  // counted for a document that has gone
  --unrun_;
  unrunBytes_ -= bytes;
  drain();
}

void PageOutbox::drainLater(bool ownTurn) {
  if (drainQueued_) return;
  drainQueued_ = true;
  auto work = [weak = weak_from_this()] {
    auto outbox = weak.lock();
    if (!outbox) return;
    outbox->drainQueued_ = false;
    outbox->drain();
  };
  if (ownTurn) platform::mainQueue::asyncOwnTurn(std::move(work));
  else platform::mainQueue::async(std::move(work));
}

}  // namespace quorvel::bridge
