#include <gtest/gtest.h>

#include "bridge/message_handler.h"

namespace quorvel::bridge {
namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ReadMessageTest, TakesAnObjectWithATextCommand) {
  const auto message = readMessage(R"({"cmd":"answer","changes":{"a":"Y"}})");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->cmd, "answer");
  EXPECT_EQ(message->args, (nlohmann::json{{"cmd", "answer"}, {"changes", {{"a", "Y"}}}}));
  // Depth up to the bound is fine; brackets inside texts do not count.
  EXPECT_TRUE(readMessage(R"({"cmd":"x","a":)" + nested(kMaxMessageDepth - 1) + "}"));
  EXPECT_TRUE(readMessage(R"({"cmd":"[[[[[\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})"));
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
  };
  for (const auto& body : cases) EXPECT_FALSE(readMessage(body)) << body.substr(0, 80);
}

}  // namespace
}  // namespace quorvel::bridge
