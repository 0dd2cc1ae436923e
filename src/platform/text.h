// Text rules shared by every subsystem: Unicode scalars, normalisation, orderings, character sets,
// regular expressions (ICU syntax) and number parsing in the C locale. Texts are UTF-8.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::platform {

// Scalars of a UTF-8 text; an invalid sequence becomes U+FFFD.
std::u32string decodeUtf8(std::string_view text);
// No value unless the bytes are well-formed UTF-8.
std::optional<std::u32string> decodeUtf8Strict(std::string_view bytes);
std::string encodeUtf8(std::u32string_view scalars);
// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);
// The bytes as they can be shown: well-formed UTF-8 unchanged, every invalid sequence as U+FFFD.
std::string shownAsUtf8(std::string_view bytes);

// Canonical composition (NFC).
std::string nfc(std::string_view text);
// True when every byte is below 0x80; such a text is its own NFC form.
bool isAscii(std::string_view text);

// Plain text order: NFC, then code point order. Negative, zero or positive.
int plainTextCompare(std::string_view a, std::string_view b);
inline bool plainTextLess(std::string_view a, std::string_view b) { return plainTextCompare(a, b) < 0; }

// The order a file manager shows names in: the user's locale, case-insensitive, numbers by value.
int localizedStandardCompare(std::string_view a, std::string_view b);

// Equal after canonical composition and full case folding.
bool caseInsensitiveEquals(std::string_view a, std::string_view b);

// Character sets.
bool isWhitespace(char32_t c);            // Zs and U+0009
bool isNewline(char32_t c);               // U+000A-U+000D, U+0085, U+2028, U+2029
bool isWhitespaceOrNewline(char32_t c);   // Z* and U+0009-U+000D, U+0085

std::string trimWhitespace(std::string_view text);
std::string trimWhitespaceAndNewlines(std::string_view text);

// The whole text read as a floating-point number by the C library in the C locale; no value when
// the text is empty, starts with white space or has anything left over.
std::optional<double> parseDouble(std::string_view text);

// An optional "+" or "-" followed by one or more ASCII digits, nothing else, within 64 bits.
std::optional<long long> parseDecimalInteger(std::string_view text);

// Rounds to the nearest integer, halves away from zero.
double roundHalfAway(double value);
// Rounds to the given number of decimals, halves away from zero.
double roundHalfAway(double value, int decimals);

// An ICU regular expression. Offsets are byte offsets into the UTF-8 text searched.
class Regex {
 public:
  struct Range {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  struct Match {
    Range whole;
    std::vector<std::optional<Range>> groups;  // capture groups 1..n
  };

  // No value when the pattern does not compile.
  static std::optional<Regex> make(std::string_view pattern, bool caseInsensitive = false);

  std::optional<Match> firstMatch(std::string_view text) const;
  bool search(std::string_view text) const { return firstMatch(text).has_value(); }
  // Replaces every match; "$1" in the template names a group.
  std::string replaceAll(std::string_view text, std::string_view replacement) const;

 private:
  struct Compiled;
  explicit Regex(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace quorvel::platform
