/*
 * Cuts texts too long for one message into parts that are fetched one at a time under a token.
 * keep() stores a text in kept_, part() hands out views of it, release() drops its bytes and notes
 * the token in undelivered_, and delivered() ends the wait. While either map has an entry a reply
 * counts as on its way; the calls that empty both report it through settled().
 */
#include "bridge/long_replies.h"

#include <memory>
#include <utility>

#include "platform/clock.h"
#include "platform/dispatch.h"

namespace quorvel::bridge {

namespace {

bool continuesSequence(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::optional<LongReplies::Kept> LongReplies::keep(std::string text, bool evenShort) {
  if (text.size() <= kPartBytes && !(evenShort && !text.empty())) return std::nullopt;
  Text kept{.bytes = std::move(text), .lastUse = platform::uptime()};
  const std::string& bytes = kept.bytes;
  for (std::size_t start = 0; start < bytes.size();) {
    kept.starts.push_back(start);
    // If a three-byte character begins at byte 524,287, the first end of 524,288 falls on its
    // second byte and steps back to 524,287. The start + 1 bound keeps each part at least a byte
    // long, so malformed text can't stall the loop.
    std::size_t end = std::min(bytes.size(), start + kPartBytes);
    while (end < bytes.size() && end > start + 1 && continuesSequence(bytes[end])) --end;
    start = end;
  }
  kept.starts.push_back(bytes.size());
  const auto parts = kept.starts.size() - 1;
  kept.taken.assign(parts, false);
  kept.left = parts;
  while (kept_.size() >= kMaxKept) kept_.erase(kept_.begin());
  while (undelivered_.size() >= kMaxKept) undelivered_.erase(undelivered_.begin());
  // Tokens only count up, which is what makes begin() the oldest entry in the evictions above.
  const std::int32_t token = ++next_;
  kept_.emplace(token, std::move(kept));
  return Kept{token, static_cast<std::int32_t>(parts)};
}

std::optional<std::string_view> LongReplies::part(std::int32_t token, std::int32_t index) {
  const auto found = kept_.find(token);
  if (found == kept_.end() || index < 0 || static_cast<std::size_t>(index) >= found->second.taken.size())
    return std::nullopt;
  Text& text = found->second;
  text.lastUse = platform::uptime();
  const auto i = static_cast<std::size_t>(index);
  if (!text.taken[i]) {
    text.taken[i] = true;
    --text.left;
  }
  // The view points into the kept bytes, so it must be used before release() or a forget drops
  // them.
  return std::string_view(text.bytes).substr(text.starts[i], text.starts[i + 1] - text.starts[i]);
}

// Handing tens of megabytes back to the system takes a while: not on the caller's thread.
template <typename Texts>
void LongReplies::dispose(Texts texts) {
  platform::globalQueue::async([texts = std::make_shared<Texts>(std::move(texts))] {});
}

void LongReplies::release(std::int32_t token) {
  const auto found = kept_.find(token);
  if (found == kept_.end() || found->second.left != 0) return;
  dispose(std::move(found->second));
  kept_.erase(found);
  undelivered_[token] = platform::uptime();
}

void LongReplies::delivered(std::int32_t token) {
  if (undelivered_.erase(token) > 0) settled();
}

void LongReplies::forget() {
  // Counts up even when nothing is kept, so replies still being made for the old page turn stale.
  ++page_;
  if (!fetching()) return;
  dispose(std::exchange(kept_, {}));
  undelivered_.clear();
  settled();
}

void LongReplies::forgetIdle(double seconds) {
  if (!fetching()) return;
  const double now = platform::uptime();
  std::vector<Text> idle;
  std::erase_if(kept_, [&](auto& entry) {
    if (now - entry.second.lastUse <= seconds) return false;
    idle.push_back(std::move(entry.second));
    return true;
  });
  dispose(std::move(idle));
  std::erase_if(undelivered_, [&](const auto& entry) { return now - entry.second > seconds; });
  settled();
}

void LongReplies::settled() {
  if (!fetching() && onSettled) onSettled();
}

}  // namespace quorvel::bridge
