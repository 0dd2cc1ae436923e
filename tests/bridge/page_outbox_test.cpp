#include "bridge/page_outbox.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/dispatch.h"

namespace quorvel::bridge {
namespace {

constexpr std::size_t kPart = PageOutbox::kPartBytes;

// A reply is made on purpose, from a function told whether the reply holds the events after it: a
// function of the text alone, which would let the state out without holding them, is no reply.
using TextOnly = std::function<void(std::optional<std::string>)>;
using Told = std::function<void(std::optional<std::string>, bool)>;
static_assert(!std::is_convertible_v<TextOnly, Reply> && !std::is_constructible_v<Reply, TextOnly>);
static_assert(!std::is_convertible_v<Told, Reply> && std::is_constructible_v<Reply, Told>);

class PageOutboxTest : public ::testing::Test {
 protected:
  // What the page was handed, in order.
  std::vector<std::string> page;
  std::shared_ptr<PageOutbox> outbox =
      std::make_shared<PageOutbox>([this](const std::string& script) { page.push_back(script); });

  PageOutbox::Parts parts(std::optional<std::string> text, bool holds) {
    auto crossing = outbox->reply(outbox->page(), std::move(text), holds);
    const auto* parts = std::get_if<PageOutbox::Parts>(&crossing);
    EXPECT_TRUE(parts) << "the reply does not go in parts";
    return parts ? *parts : PageOutbox::Parts{};
  }

  // Takes every part in order and joins them, as the relay does; each part must begin a character.
  std::string fetchAll(const PageOutbox::Parts& kept) {
    std::string joined;
    for (std::int32_t i = 0; i < kept.count; ++i) {
      const auto part = outbox->part(kept.token, i);
      EXPECT_TRUE(part) << i;
      if (!part) break;
      EXPECT_LE(part->size(), kPart);
      EXPECT_NE(static_cast<unsigned char>(part->front()) & 0xC0, 0x80) << "part " << i << " starts inside a character";
      joined += *part;
    }
    return joined;
  }

  // Runs what the outbox queued on the main queue so far.
  static void settle() {
    bool done = false;
    platform::mainQueue::async([&] { done = true; });
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return done; }, 60)) << "the main queue did not run";
  }
};

TEST_F(PageOutboxTest, LongRepliesGoInPartsThatJoinWithoutSplittingACharacter) {
  std::string straddling;
  while (straddling.size() < 3 * kPart) straddling += std::string(kPart - 2, 'a') + "\xF0\x9F\x8E\xB5";
  const std::string cases[] = {std::string(kPart + 1, 'x'), std::string(2 * kPart + 1, 'y'), straddling};
  for (const auto& text : cases) {
    const auto kept = parts(text, false);
    EXPECT_GE(kept.count, static_cast<std::int32_t>((text.size() + kPart - 1) / kPart));
    EXPECT_TRUE(fetchAll(kept) == text) << "the parts do not join to the text of " << text.size() << " bytes";
    // The text stays until the relay is done with it: a page that asks again gets the same.
    EXPECT_TRUE(fetchAll(kept) == text);
    outbox->delivered(kept.token);
    EXPECT_FALSE(outbox->part(kept.token, 0));
  }
  EXPECT_EQ(outbox->keptForTesting(), 0u);
}

TEST_F(PageOutboxTest, HowEachReplyCrosses) {
  struct Case {
    const char* what;
    std::optional<std::string> text;
    bool holds;
    std::size_t index;  // in the Crossing variant: null, the text, parts
  };
  const Case cases[] = {
      {"none", std::nullopt, false, 0},
      {"short", std::string("{\"ok\":true}"), false, 1},
      {"a full part", std::string(kPart, 'x'), false, 1},
      {"long", std::string(kPart + 1, 'x'), false, 2},
      {"short, holding later scripts", std::string("{}"), true, 2},
      {"none, holding later scripts", std::nullopt, true, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(outbox->reply(outbox->page(), c.text, c.holds).index(), c.index) << c.what;

  // A reply to a message of a page that has gone crosses as null and holds nothing back.
  const auto before = outbox->page();
  outbox->newPage();
  EXPECT_EQ(outbox->reply(before, std::string(kPart + 1, 'x'), true).index(), 0u);
  EXPECT_FALSE(outbox->holding());
  const auto kept = parts(std::string(kPart + 5, 'x'), false);
  EXPECT_FALSE(outbox->part(kept.token + 1, 0));
  EXPECT_FALSE(outbox->part(kept.token, -1));
  EXPECT_FALSE(outbox->part(kept.token, kept.count));
}

// Scripts sent while a holding reply is on its way leave once the page has it (or, when a newer one
// lets it go, before that one), before any sent later, and however long the page took to fetch it.
TEST_F(PageOutboxTest, ScriptsLeaveInTheOrderSentAfterTheReplyThatHoldsThem) {
  outbox->send("0");
  EXPECT_EQ(page, std::vector<std::string>{"0"});
  const auto first = parts("{}", true);
  outbox->send("1");
  outbox->send(std::string(PageOutbox::kOwnTurnEventBytes, '2'));
  // A reply the relay is slow to take stays, however much else goes on meanwhile: the main loop
  // turns, and other long replies are fetched and let go.
  for (int other = 0; other < 20; ++other) {
    const auto meanwhile = parts(std::string(kPart + 1, 'o'), false);
    fetchAll(meanwhile);
    outbox->delivered(meanwhile.token);
    settle();
    ASSERT_EQ(outbox->part(first.token, 0), "{}") << "after " << other + 1 << " other replies";
  }
  EXPECT_EQ(outbox->keptForTesting(), 1u);
  EXPECT_EQ(page, std::vector<std::string>{"0"}) << "scripts left before the reply holding them";
  // The page takes only the state it asked for last: a newer one lets the older go, and holds.
  const auto second = parts(std::string(kPart + 1, 's'), true);
  outbox->send("3");
  EXPECT_FALSE(outbox->part(first.token, 0));
  EXPECT_EQ(outbox->keptForTesting(), 1u);
  outbox->delivered(first.token);
  settle();
  EXPECT_EQ(page.size(), 3u) << "the newer reply is still on its way";
  fetchAll(second);
  outbox->delivered(second.token);
  outbox->send("4");  // before the held ones had their turn
  EXPECT_EQ(page.size(), 3u) << "scripts left from within the relay's own message";
  platform::runMainLoopUntil([&] { return page.size() == 5; }, 60);
  const std::vector<std::string> expected{"0", "1", std::string(PageOutbox::kOwnTurnEventBytes, '2'), "3", "4"};
  EXPECT_TRUE(page == expected);
  EXPECT_FALSE(outbox->holding());
}

// A new document takes nothing that was on its way to the old one, and waits for nothing of it.
TEST_F(PageOutboxTest, ANewPageLetsGoOfWhatWasOnItsWayToTheOldOne) {
  const auto kept = parts(std::string(kPart + 1, 'x'), true);
  outbox->send("for the old page");
  outbox->newPage();
  EXPECT_FALSE(outbox->holding());
  EXPECT_EQ(outbox->keptForTesting(), 0u);
  EXPECT_FALSE(outbox->part(kept.token, 0));
  outbox->delivered(kept.token);
  outbox->send("for the new page");
  settle();
  EXPECT_EQ(page, std::vector<std::string>{"for the new page"});
}


// The page is handed scripts only as fast as it runs them: a long script goes alone, short ones
// together, always in the order sent; what a document that went did not run holds nothing back.
TEST_F(PageOutboxTest, ScriptsWaitHereUntilThePageHasRunTheLongOneBeforeThem) {
  std::vector<std::string> handed;
  std::vector<std::function<void()>> unrun;
  auto paced = std::make_shared<PageOutbox>(PageOutbox::HandOver([&](const std::string& script, std::function<void()> ran) {
    handed.push_back(script);
    unrun.push_back(std::move(ran));
  }));
  const auto runOldest = [&] {
    auto ran = std::move(unrun.front());
    unrun.erase(unrun.begin());
    ran();
  };
  const std::string longA(PageOutbox::kUnrunEventBytes, 'A'), longB(PageOutbox::kUnrunEventBytes + 1, 'B');
  paced->send("a");
  paced->send("b");
  EXPECT_EQ(handed, (std::vector<std::string>{"a", "b"})) << "short scripts go together";
  paced->send(longA);
  paced->send("c");
  paced->send(longB);
  paced->send("d");
  EXPECT_EQ(handed.size(), 2u) << "a long script waits for the page to run what it has";
  runOldest();
  EXPECT_EQ(handed.size(), 2u);
  runOldest();
  ASSERT_EQ(handed.size(), 3u);
  EXPECT_TRUE(handed[2] == longA);
  runOldest();
  settle();
  EXPECT_EQ(handed.size(), 4u) << "only what fits beside nothing goes next";
  EXPECT_EQ(handed[3], "c");
  runOldest();
  settle();
  ASSERT_EQ(handed.size(), 5u);
  EXPECT_TRUE(handed[4] == longB);
  EXPECT_EQ(paced->waitingForTesting(), 1u) << "nothing goes beside a long script";
  // A new document: what the old one was handed and never ran is forgotten, and its late word
  // counts for nothing.
  paced->newPage();
  paced->send(longA);
  paced->send("e");
  ASSERT_EQ(handed.size(), 6u);
  EXPECT_TRUE(handed[5] == longA);
  runOldest();  // longB, run by the old document
  settle();
  EXPECT_EQ(handed.size(), 6u) << "the old document's word let a script go beside a long one";
  runOldest();
  settle();
  EXPECT_EQ(handed.back(), "e");
  EXPECT_EQ(paced->waitingForTesting(), 0u);
}


// A state on its way: of the scripts sent before it and still waiting, the page gets those the state
// does not hold before the state, and those it holds not at all; what comes after waits for it.
TEST_F(PageOutboxTest, AStateGoesOutAfterTheScriptsBeforeItThatItDoesNotHold) {
  std::vector<std::string> handed;
  std::vector<std::function<void()>> unrun;
  auto paced = std::make_shared<PageOutbox>(PageOutbox::HandOver([&](const std::string& script, std::function<void()> ran) {
    handed.push_back(script);
    unrun.push_back(std::move(ran));
  }));
  const std::string songs(PageOutbox::kUnrunEventBytes, 's');
  paced->send(songs + "1", true);
  paced->send(songs + "2", true);
  paced->send("time", false);
  paced->send(songs + "3", true);
  paced->send("menu", false);
  ASSERT_EQ(handed.size(), 1u);
  const auto state = paced->reply(paced->page(), std::string("{}"), true);
  ASSERT_TRUE(std::holds_alternative<PageOutbox::Parts>(state));
  EXPECT_EQ(handed, (std::vector<std::string>{songs + "1", "time", "menu"}))
      << "before the state, the page gets what it does not hold, and nothing it holds";
  paced->send("after", true);
  for (auto& ran : unrun) ran();
  settle();
  EXPECT_EQ(handed.size(), 3u) << "a script sent after the state went before the page had it";
  paced->delivered(std::get<PageOutbox::Parts>(state).token);
  settle();
  EXPECT_EQ(handed.back(), "after");
}


// A reply with pieces begins a part at each of them, and splits a stretch longer than a part as any.
// The parts of a list run from its first piece to its last, the closing one.
TEST_F(PageOutboxTest, ALongReplyWithPiecesBeginsAPartAtEachPiece) {
  const std::string text = std::string(10, 'a') + std::string(100, 'b') + std::string(kPart + 50, 'c') + "d";
  const std::vector<std::size_t> starts = {10, 110, 110 + kPart + 50};
  const auto crossing = outbox->reply(outbox->page(), text, true, ReplyPieces{starts, 77});
  const auto* kept = std::get_if<PageOutbox::Parts>(&crossing);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->list, 77);
  EXPECT_EQ(kept->listFrom, 1);
  EXPECT_EQ(kept->listTo, 4);
  std::vector<std::string> parts;
  for (std::int32_t i = 0; i < kept->count; ++i) parts.emplace_back(outbox->part(kept->token, i).value_or("?"));
  EXPECT_EQ(parts, (std::vector<std::string>{std::string(10, 'a'), std::string(100, 'b'), std::string(kPart, 'c'),
                                             std::string(50, 'c'), "d"}));
}

}  // namespace
}  // namespace quorvel::bridge
