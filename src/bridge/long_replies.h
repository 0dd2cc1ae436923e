// Replies too long to hand the page in one piece: turning a text of many megabytes into a script
// value and sending it costs the main thread far longer than a frame. Such a text waits here while
// the relay world fetches it part by part, one part per message, and joins the parts again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::bridge {

class LongReplies {
 public:
  // About what the main thread turns into a script value and sends within a few milliseconds.
  static constexpr std::size_t kPartBytes = 512 * 1024;
  // Texts whose parts nobody fetched (a page that went away meanwhile) are let go past this many.
  static constexpr std::size_t kMaxKept = 4;

  struct Kept {
    std::int32_t token = 0;
    std::int32_t parts = 0;
  };

  // Keeps a text longer than one part (or any text, when asked) and says how to fetch it; none for
  // a shorter one.
  std::optional<Kept> keep(std::string text, bool evenShort = false);
  // A part's bytes, never splitting a UTF-8 sequence; the text is let go once every part was
  // taken. None for a token or index it does not know.
  std::optional<std::string_view> part(std::int32_t token, std::int32_t index);
  // Lets go of a text whose last part was taken; call after using that part.
  void release(std::int32_t token);
  // The relay has handed the page the whole reply.
  void delivered(std::int32_t token);

  // Whether a reply is on its way to the page: kept, or fetched and not yet said to be delivered.
  bool fetching() const { return !kept_.empty() || !undelivered_.empty(); }
  // Lets go of every reply: the page that was to fetch them is gone. Replies to its messages that
  // are still being made count as stale from now on.
  void forget();
  // What a message's reply is checked against: the page that sent it may have gone meanwhile.
  std::uint64_t page() const { return page_; }
  bool stale(std::uint64_t page) const { return page != page_; }
  // Lets go of the replies the relay did nothing with for this long: a fetch that was given up.
  void forgetIdle(double seconds);
  // Called, on the caller's thread, once no reply is on its way any more.
  std::function<void()> onSettled;

  std::size_t keptForTesting() const { return kept_.size(); }

 private:
  struct Text {
    std::string bytes;
    std::vector<std::size_t> starts;  // where each part begins; the last entry is the end
    std::vector<bool> taken;
    std::size_t left = 0;
    double lastUse = 0;  // platform::uptime() when it was kept or a part was last taken
  };
  void settled();
  template <typename Texts>
  static void dispose(Texts texts);

  std::map<std::int32_t, Text> kept_;
  std::map<std::int32_t, double> undelivered_;  // fetched whole, with when the last part went
  std::int32_t next_ = 0;
  std::uint64_t page_ = 0;
};

}  // namespace quorvel::bridge
