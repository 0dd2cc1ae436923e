#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "bridge/message_handler.h"

namespace quorvel::bridge {
namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A message whose "a" is an array of count copies of the element: count + 3 values in all.
std::string withArray(std::size_t count, std::string_view element) {
  std::string body = R"({"cmd":"x","a":[)";
  body.reserve(body.size() + count * (element.size() + 1) + 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (i) body += ',';
    body += element;
  }
  return body + "]}";
}

TEST(ReadMessageTest, TakesAnObjectWithATextCommand) {
  const auto message = readMessage(R"({"cmd":"answer","changes":{"a":"Y"}})");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->cmd, "answer");
  EXPECT_EQ(message->args, (nlohmann::json{{"cmd", "answer"}, {"changes", {{"a", "Y"}}}}));
  // Depth up to the bound is fine; brackets inside texts do not count.
  EXPECT_TRUE(readMessage(R"({"cmd":"x","a":)" + nested(kMaxMessageDepth - 1) + "}"));
  EXPECT_TRUE(readMessage(R"({"cmd":"[[[[[\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})"));
  // As many values as a message may hold.
  const auto largest = readMessage(withArray(kMaxMessageValues - 3, "0"));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->args["a"].size(), kMaxMessageValues - 3);
}

// The bounds sit far below what a burst of messages could make the main thread pay, but above what
// the page sends: the longest folder path a trash move names, every byte escaped, and as many ids as
// the analysis takes to do first, each as long as an id may be.
TEST(ReadMessageTest, TakesThePagesLargestMessages) {
  std::string path(4096, '\x01');
  std::string ids;
  for (int i = 0; i < 500; ++i) ids += (i ? ",\"" : "\"") + std::string(64, 'a') + "\"";
  const std::string bodies[] = {
      nlohmann::json{{"cmd", "trashCut"}, {"folder", path}}.dump(),
      R"({"cmd":"prioritize","ids":[)" + ids + "]}",
  };
  for (const auto& body : bodies) EXPECT_TRUE(readMessage(body)) << body.substr(0, 80);
}

TEST(ReadMessageTest, RefusesEverythingElse) {
  const std::string cases[] = {
      "",
      "null",
      "5",
      R"("state")",
      "[]",
      R"([{"cmd":"state"}])",
      "{}",
      R"({"x":1})",
      R"({"cmd":3})",
      R"({"cmd":null})",
      R"({"cmd":true})",
      R"({"cmd":["state"]})",
      R"({"cmd":"state")",
      R"({"cmd":"\ud800"})",
      R"({"cmd":"x","a":)" + nested(kMaxMessageDepth) + "}",
      R"({"cmd":"x","a":)" + nested(100000) + "}",
      R"({"cmd":"x","a":")" + std::string(kMaxMessageBytes, 'x') + "\"}",
      // Small in bytes, costly as values: refused while it is read.
      withArray(kMaxMessageValues - 2, "0"),
      withArray(kMaxMessageBytes / 3 - 10, "{}"),
  };
  for (const auto& body : cases) EXPECT_FALSE(readMessage(body)) << body.substr(0, 80);
}

}  // namespace
}  // namespace quorvel::bridge
