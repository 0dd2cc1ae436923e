/*
 * Checks ordering, character classes, UTF-8, number parsing, rounding, regular expressions and
 * Base64, mainly through inputs at the edge of what each function accepts. Accented text is often
 * spelled as escaped bytes, which keeps composed and decomposed forms apart. Malformed input has
 * two outcomes: the strict functions return an empty optional, the lenient ones put U+FFFD in its
 * place.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/base64.h"

namespace quorvel::platform {
namespace {

TEST(TextOrderTest, PlainOrderComposesThenComparesCodePoints) {
  // "é" precomposed vs "e" + combining acute: equal after NFC.
  EXPECT_EQ(plainTextCompare("Caf\xC3\xA9", "Cafe\xCC\x81"), 0);
  EXPECT_LT(plainTextCompare("B", "a"), 0);   // no case folding
  EXPECT_LT(plainTextCompare("z", "\xC3\xA9"), 0);  // U+007A < U+00E9
  // The slash is 0x2F and the zero 0x30, so the slash sorts first by a single code point.
  EXPECT_LT(plainTextCompare("a/b", "a0"), 0);
  EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");
}

TEST(TextOrderTest, LocalizedStandardCompareIgnoresCaseAndReadsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"Track 2", "Track 10", -1},
      {"track 10", "Track 2", 1},
      {"song", "SONG", 0},
      {"a", "b", -1},
      {"\xC3\xA9t\xC3\xA9", "ete", 1},  // accents still count
  };
  for (const auto& c : cases) {
    int r = localizedStandardCompare(c.a, c.b);
    // Reduces the result to its sign, 5 to 1 and -5 to -1, so its size does not matter.
    EXPECT_EQ((r > 0) - (r < 0), c.expected) << c.a << " vs " << c.b;
  }
  EXPECT_TRUE(caseInsensitiveEquals("The Band", "the band"));
  // Folding turns ß into ss, so texts of different length can be equal. The literal is split
  // because \x9F would take the following e as another hex digit.
  EXPECT_TRUE(caseInsensitiveEquals("STRASSE", "stra\xC3\x9F" "e"));
  EXPECT_FALSE(caseInsensitiveEquals("Band", "Bands"));
}

TEST(TextSetsTest, WhitespaceAndNewlineMembership) {
  // The two sets do not overlap, and either is their union. The no-break space U+00A0 is
  // whitespace, U+0085 and U+2028 are newlines, and the zero-width space U+200B is in neither.
  struct Case {
    char32_t c;
    bool whitespace, newline, either;
  } cases[] = {
      {U' ', true, false, true},     {U'\t', true, false, true},   {U'\n', false, true, true},
      {U'\r', false, true, true},    {0x0B, false, true, true},    {0x85, false, true, true},
      {0xA0, true, false, true},     {0x2003, true, false, true},  {0x2028, false, true, true},
      {0x2029, false, true, true},   {U'a', false, false, false},  {0x00, false, false, false},
      {0x200B, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isWhitespace(c.c), c.whitespace) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(isNewline(c.c), c.newline) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(isWhitespaceOrNewline(c.c), c.either) << std::hex << static_cast<unsigned>(c.c);
  }
  EXPECT_EQ(trimWhitespaceAndNewlines(" \t\xC2\xA0x y\n\r"), "x y");
  // Trimming stops at the first character outside the set, so the newline stays.
  EXPECT_EQ(trimWhitespace(" 12.5\n"), "12.5\n");
  EXPECT_EQ(trimWhitespace(""), "");
}

TEST(TextUtf8Test, DecodesEncodesAndRejectsMalformedBytes) {
  EXPECT_EQ(decodeUtf8("a\xC3\xA9"), std::u32string(U"a\u00E9"));
  EXPECT_EQ(encodeUtf8(U"a\u00E9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
  // E9 opens a three-byte sequence and C3 a two-byte one, so both texts end in the middle of a
  // character.
  EXPECT_FALSE(decodeUtf8Strict("\xE9").has_value());
  EXPECT_FALSE(isValidUtf8("ab\xC3"));
  EXPECT_EQ(decodeUtf8("\xE9"), std::u32string(U"\uFFFD"));
  EXPECT_EQ(shownAsUtf8("/M\xFFsic/a\xC3"), "/M\xEF\xBF\xBDsic/a\xEF\xBF\xBD");
  EXPECT_EQ(shownAsUtf8("/M\xC3\xBCsik"), "/M\xC3\xBCsik");
}

TEST(NumberParseTest, ReadsTheWholeTextInTheCLocale) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  } cases[] = {
      {"120", 120.0}, {"128.5", 128.5}, {"-5", -5.0},  {"+1", 1.0},     {".5", 0.5},       {"1e3", 1000.0},
      {"0x10", 16.0}, {"", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1,5", std::nullopt},
      {"abc", std::nullopt}, {"12.5\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDouble(c.text), c.expected) << '"' << c.text << '"';
  EXPECT_TRUE(std::isinf(*parseDouble("inf")));
  EXPECT_TRUE(std::isnan(*parseDouble("nan")));
  // The length of 3 carries the null byte into the view; a parser that stopped there would read 1
  // and miss the rest.
  EXPECT_FALSE(parseDouble(std::string_view("1\0" "2", 3)).has_value());
}

TEST(NumberParseTest, DecimalIntegersAreSignAndDigitsOnly) {
  // Leading zeros do not mean octal, so 0017 is 17 and not 15. A number too large for long long
  // gives no value, not the nearest limit.
  struct Case {
    const char* text;
    std::optional<long long> expected;
  } cases[] = {
      {"17", 17}, {"+3", 3}, {"-1", -1}, {"0017", 17}, {"", std::nullopt}, {"+", std::nullopt},
      {"1.0", std::nullopt}, {" 1", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDecimalInteger(c.text), c.expected) << '"' << c.text << '"';
}

TEST(RoundingTest, HalvesGoAwayFromZero) {
  EXPECT_EQ(roundHalfAway(2.5), 3.0);
  EXPECT_EQ(roundHalfAway(-2.5), -3.0);
  EXPECT_EQ(roundHalfAway(128.456, 1), 128.5);
  // Times 10 this is -0.5, a half, which goes to -1 and so back to -0.1.
  EXPECT_EQ(roundHalfAway(-0.05, 1), -0.1);
}

TEST(RegexTest, FindsMatchesWithByteOffsetsAndGroups) {
  auto genre = Regex::make(R"(^\((\d{1,3}|RX|CR)\))");
  ASSERT_TRUE(genre);
  auto m = genre->firstMatch("(17)Indie");
  ASSERT_TRUE(m);
  // Ends are exclusive: (17) covers bytes 0 to 4, and the digits in its group 1 to 3.
  EXPECT_EQ(m->whole.begin, 0u);
  EXPECT_EQ(m->whole.end, 4u);
  ASSERT_EQ(m->groups.size(), 1u);
  EXPECT_EQ(m->groups[0]->begin, 1u);
  EXPECT_EQ(m->groups[0]->end, 3u);
  EXPECT_FALSE(genre->search("Rock (17)"));

  auto spaced = Regex::make(R"(\s+-\s+)");
  auto m2 = spaced->firstMatch("\xC3\xA9t\xC3\xA9 - x");  // offsets count bytes, not characters
  ASSERT_TRUE(m2);
  // Each é takes two bytes, so the word is 2 + 1 + 2 = 5 bytes long, and the three bytes of the
  // separator end at 8.
  EXPECT_EQ(m2->whole.begin, 5u);
  EXPECT_EQ(m2->whole.end, 8u);
  EXPECT_EQ(spaced->replaceAll("a - b  -  c", "/"), "a/b/c");

  // A pattern that does not compile gives an empty result; the second argument, true, makes
  // matching ignore case.
  EXPECT_FALSE(Regex::make("(unclosed"));
  EXPECT_TRUE(Regex::make("abc", true)->search("xABCx"));
}

TEST(Base64Test, EncodesAndDecodesStrictly) {
  EXPECT_EQ(base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(base64Decode("aGVsbG8="), std::optional<std::string>("hello"));
  EXPECT_EQ(base64Decode(""), std::optional<std::string>(""));
  // Missing or surplus padding, blanks, line ends and foreign characters are refused, not skipped.
  for (const char* bad : {"aGVsbG8", "aGVs bG8=", "aGVsbG8=\n", "a=Vs", "aG===", "aGV$", "====", "aGVsbG8==="}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
  std::string bytes;
  // Covers null bytes and those above 0x7F; 256 = 3 * 85 + 1, so the encoded text needs padding
  // too.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  EXPECT_EQ(base64Decode(base64Encode(bytes)), std::optional<std::string>(bytes));
}

}  // namespace
}  // namespace quorvel::platform
