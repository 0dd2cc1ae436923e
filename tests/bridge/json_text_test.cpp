#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bridge/json_text.h"
#include "platform/log.h"

namespace quorvel::bridge {
namespace {

using nlohmann::json;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(JSONTextTest, OkAndFailureAreExactJSON) {
  EXPECT_EQ(JSONText::ok, R"({"ok":true})");
  const std::string message = R"(He said "no" \ twice)";
  const auto reply = json::parse(JSONText::failure(message));
  EXPECT_EQ(reply, (json{{"ok", false}, {"error", message}}));
  EXPECT_EQ(JSONText::failure("\xFF broken"), R"({"ok":false})");
  EXPECT_EQ(json::parse(JSONText::refusal(message)), (json{{"ok", false}, {"error", message}, {"code", "refused"}}));
  EXPECT_EQ(json::parse(JSONText::refusal("\xFF broken")), (json{{"ok", false}, {"code", "refused"}}));
}

TEST(JSONTextTest, SerializeWritesFragmentsAndRefusesWhatJSONCannotHold) {
  EXPECT_EQ(JSONText::serialize("songs"), R"("songs")");
  EXPECT_EQ(JSONText::serialize(json{{"ids", {"a", "b"}}}), R"({"ids":["a","b"]})");
  EXPECT_EQ(JSONText::serialize(json{{"t", kNaN}}), std::nullopt);
  EXPECT_EQ(JSONText::serialize(json::array({1, json::array({kInfinity})})), std::nullopt);
  EXPECT_EQ(JSONText::serialize("\xC3"), std::nullopt);
}

TEST(JSONTextTest, EncodeFailureWritesOneLogLineNamingTheType) {
  std::vector<std::string> lines;
  platform::setLogObserverForTesting([&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(JSONText::encode(json{{"loud", kNaN}}, "StateReply"), std::nullopt);
  EXPECT_EQ(JSONText::encode(json{{"a", 1}}, "StateReply"), R"({"a":1})");
  platform::setLogObserverForTesting(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Quorvel: Could not encode StateReply: ")) << lines[0];
}

TEST(JSONTextTest, ScriptSafeEscapesOnlyTheTwoSeparators) {
  const std::string text = "\"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xE2\x80\x94\"";  // U+2028, U+2029, U+2014
  const std::string safe = JSONText::scriptSafe(text);
  EXPECT_EQ(safe, "\"a\\u2028b\\u2029c\xE2\x80\x94\"");
  EXPECT_EQ(json::parse(safe), json::parse(text));
  EXPECT_EQ(JSONText::scriptSafe("plain \xE2\x80"), "plain \xE2\x80");
}

TEST(JSONTextTest, JsonSafeDropsNonFiniteMeasures) {
  library::Song song{.id = "0123456789abcdef", .bpm = kNaN, .length = kInfinity, .mtime = -kInfinity,
                     .loud = kNaN, .noise = 0.25, .beat = kInfinity};
  const library::Song safe = jsonSafe(song);
  EXPECT_EQ(safe.bpm, std::nullopt);
  EXPECT_EQ(safe.loud, std::nullopt);
  EXPECT_EQ(safe.beat, std::nullopt);
  EXPECT_EQ(safe.noise, 0.25);
  EXPECT_EQ(safe.length, 0);
  EXPECT_EQ(safe.mtime, 0);
  const auto text = JSONText::encode(safe, "Song");
  ASSERT_TRUE(text);
  const auto object = json::parse(*text);
  EXPECT_TRUE(object["loud"].is_null());
  EXPECT_EQ(object["length"], 0);
}

}  // namespace
}  // namespace quorvel::bridge
