#include "bridge/long_replies.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::bridge {
namespace {

constexpr std::size_t kPart = LongReplies::kPartBytes;

// Takes every part of a kept text in order and joins them; each part must begin a character.
std::string fetchAll(LongReplies& replies, const LongReplies::Kept& kept) {
  std::string joined;
  for (std::int32_t i = 0; i < kept.parts; ++i) {
    const auto part = replies.part(kept.token, i);
    EXPECT_TRUE(part) << i;
    if (!part) break;
    EXPECT_LE(part->size(), kPart);
    EXPECT_NE(static_cast<unsigned char>(part->front()) & 0xC0, 0x80) << "part " << i << " starts inside a character";
    joined += *part;
    replies.release(kept.token);
  }
  return joined;
}

TEST(LongRepliesTest, PartsJoinToTheTextWithoutSplittingACharacter) {
  // Texts just past one and two parts, and one with a four-byte character across each place a
  // part would end.
  std::string straddling;
  while (straddling.size() < 3 * kPart) straddling += std::string(kPart - 2, 'a') + "\xF0\x9F\x8E\xB5";
  const std::string cases[] = {std::string(kPart + 1, 'x'), std::string(2 * kPart + 1, 'y'), straddling};
  for (const auto& text : cases) {
    LongReplies replies;
    const auto kept = replies.keep(text);
    ASSERT_TRUE(kept);
    EXPECT_GE(kept->parts, static_cast<std::int32_t>((text.size() + kPart - 1) / kPart));
    EXPECT_TRUE(fetchAll(replies, *kept) == text) << "the parts do not join to the text of " << text.size() << " bytes";
    EXPECT_EQ(replies.keptForTesting(), 0u) << "a text whose parts were all taken is let go";
  }
}

TEST(LongRepliesTest, ShortTextsAreNotKeptAndUnknownPartsAreNone) {
  LongReplies replies;
  EXPECT_FALSE(replies.keep(std::string(kPart, 'x')));
  EXPECT_FALSE(replies.keep(""));
  const auto kept = replies.keep(std::string(kPart + 5, 'x'));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(replies.part(kept->token + 1, 0));
  EXPECT_FALSE(replies.part(kept->token, -1));
  EXPECT_FALSE(replies.part(kept->token, kept->parts));
  // A part taken twice (a page that asks again) is the same part, and the text stays until each was taken.
  EXPECT_EQ(replies.part(kept->token, 0)->size(), kPart);
  replies.release(kept->token);
  EXPECT_EQ(replies.part(kept->token, 0)->size(), kPart);
  replies.release(kept->token);
  EXPECT_EQ(replies.keptForTesting(), 1u);
  EXPECT_EQ(replies.part(kept->token, 1)->size(), 5u);
  replies.release(kept->token);
  EXPECT_EQ(replies.keptForTesting(), 0u);
}

TEST(LongRepliesTest, TextsNobodyFetchesAreLetGoOldestFirst) {
  LongReplies replies;
  std::vector<LongReplies::Kept> kept;
  for (std::size_t i = 0; i < LongReplies::kMaxKept + 2; ++i) {
    kept.push_back(*replies.keep(std::string(kPart + 1, static_cast<char>('a' + i))));
  }
  EXPECT_EQ(replies.keptForTesting(), LongReplies::kMaxKept);
  EXPECT_FALSE(replies.part(kept[0].token, 0));
  EXPECT_FALSE(replies.part(kept[1].token, 0));
  EXPECT_TRUE(fetchAll(replies, kept.back()) == std::string(kPart + 1, 'a' + LongReplies::kMaxKept + 1));
}

// A reply is on its way until the relay says the page has it, or it is let go; whoever waits for
// that hears once nothing is on its way any more.
TEST(LongRepliesTest, RepliesSettleWhenDeliveredOrLetGo) {
  LongReplies replies;
  int settled = 0;
  replies.onSettled = [&] { ++settled; };
  EXPECT_FALSE(replies.keep("short"));
  const auto first = *replies.keep(std::string(kPart + 1, 'a'));
  const auto second = *replies.keep("short, for a reply that must come before later events", true);
  EXPECT_EQ(second.parts, 1);
  fetchAll(replies, first);
  fetchAll(replies, second);
  EXPECT_TRUE(replies.fetching()) << "fetched is not yet delivered";
  replies.forgetIdle(60);
  replies.delivered(first.token);
  replies.delivered(first.token + 100);
  EXPECT_EQ(settled, 0) << "a reply is still on its way";
  replies.delivered(second.token);
  EXPECT_EQ(settled, 1);
  EXPECT_FALSE(replies.fetching());

  replies.keep(std::string(kPart + 1, 'c'));
  replies.forget();
  EXPECT_EQ(settled, 2);
  fetchAll(replies, *replies.keep(std::string(kPart + 1, 'd')));
  replies.forgetIdle(-1);
  EXPECT_EQ(settled, 3);
  EXPECT_FALSE(replies.fetching());
  replies.forget();
  EXPECT_EQ(settled, 3) << "nothing was on its way";
}

}  // namespace
}  // namespace quorvel::bridge
