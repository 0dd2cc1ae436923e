/*
 * Decodes, compares, trims and parses UTF-8 text and runs ICU regular expressions over it. Plain
 * and case-insensitive comparisons pass through nfc first; localizedStandardCompare asks a
 * collator kept per thread and falls back to plainTextCompare when ICU fails. Trimming works on
 * decoded scalars and encodes what is left. A Regex holds a shared compiled pattern, from which
 * each search or replacement builds a matcher of its own.
 */
#include "platform/text.h"

#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <clocale>
#include <limits>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace quorvel::platform {

std::u32string decodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // U8_NEXT moves i past the sequence it reads, well-formed or not, so the loop ends; c is
    // negative for an ill-formed one.
    U8_NEXT(s, i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::optional<std::u32string> decodeUtf8Strict(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return std::nullopt;
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

bool isValidUtf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string shownAsUtf8(std::string_view bytes) {
  return isValidUtf8(bytes) ? std::string(bytes) : encodeUtf8(decodeUtf8(bytes));
}

std::string encodeUtf8(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars) {
    // Surrogates and values above U+10FFFF have no UTF-8 form, and U8_APPEND_UNSAFE checks
    // nothing, so they are replaced before it runs.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    uint8_t buffer[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buffer, n, c);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

icu::UnicodeString toUnicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

bool isAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string nfc(std::string_view text) {
  if (isAscii(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString normalized = normalizer->normalize(toUnicode(text), status);
  if (U_FAILURE(status)) return std::string(text);
  return toUtf8(normalized);
}

int plainTextCompare(std::string_view a, std::string_view b) {
  // Byte order of UTF-8 is code point order.
  if (isAscii(a) && isAscii(b)) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  // "e" followed by U+0301 and the single U+00E9 both become the bytes C3 A9 here, so the two
  // spellings compare equal.
  std::string na = nfc(a), nb = nfc(b);
  int c = na.compare(nb);
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

namespace {

// Collators are not safe to share between threads: each thread keeps its own.
icu::Collator* standardCollator() {
  thread_local std::unique_ptr<icu::Collator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    // The C and POSIX locales map to ICU's en_US_POSIX, whose collation is ASCII order; a user
    // without a locale still expects names sorted as words.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(locale, status));
    // A locale without a usable collator falls back to the root one; if that fails too, the result
    // is null and the caller has to cope.
    if (U_FAILURE(status) || !c) {
      status = U_ZERO_ERROR;
      c.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (c) {
      // Secondary strength keeps accents and drops case: "a" and "A" tie, "a" and "á" differ.
      c->setStrength(icu::Collator::SECONDARY);
      status = U_ZERO_ERROR;
      // Runs of digits compare by value, so "track 2" comes before "track 10".
      c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    }
    return c;
  }();
  return collator.get();
}

}  // namespace

int localizedStandardCompare(std::string_view a, std::string_view b) {
  icu::Collator* collator = standardCollator();
  if (!collator) return plainTextCompare(a, b);
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult r = collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                             icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  if (U_FAILURE(status)) return plainTextCompare(a, b);
  // Zero does not mean equal bytes: "Song" and "song" tie, so a caller that needs a strict order
  // must break ties itself.
  return r == UCOL_LESS ? -1 : (r == UCOL_EQUAL ? 0 : 1);
}

bool caseInsensitiveEquals(std::string_view a, std::string_view b) {
  icu::UnicodeString ua = toUnicode(nfc(a)), ub = toUnicode(nfc(b));
  // Full folding may change the length: "ß" folds to "ss", so "Straße" equals "STRASSE".
  return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) == 0;
}

bool isWhitespace(char32_t c) {
  // Tab is a control character by category, so it is named apart; U+00A0 and U+3000 are space
  // separators and count.
  return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isNewline(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isWhitespaceOrNewline(char32_t c) {
  // These are control characters by category, so the category test below would miss them.
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

namespace {

template <typename Predicate>
std::string trimmed(std::string_view text, Predicate drop) {
  std::u32string scalars = decodeUtf8(text);
  std::size_t begin = 0, end = scalars.size();
  while (begin < end && drop(scalars[begin])) ++begin;
  while (end > begin && drop(scalars[end - 1])) --end;
  // begin and end count scalars, not bytes, so they can't cut text directly. Only valid text with
  // nothing to drop is returned as it came; otherwise the scalars are encoded again, which writes
  // invalid sequences as U+FFFD.
  if (begin == 0 && end == scalars.size() && isValidUtf8(text)) return std::string(text);
  return encodeUtf8(std::u32string_view(scalars).substr(begin, end - begin));
}

}  // namespace

std::string trimWhitespace(std::string_view text) { return trimmed(text, isWhitespace); }
std::string trimWhitespaceAndNewlines(std::string_view text) { return trimmed(text, isWhitespaceOrNewline); }

std::optional<double> parseDouble(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned char first = static_cast<unsigned char>(text.front());
  // strtod_l would skip leading white space without a word, so it is refused here.
  if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  std::string copy(text);  // strtod needs a terminator; an embedded NUL is then left over
  char* end = nullptr;
  double value = strtod_l(copy.c_str(), &end, cLocale);
  // "1.5x" stops at the "x" and gives no value. Whatever strtod_l reads in full is accepted:
  // "inf", "nan" and "0x10" pass, and "1e999" gives infinity.
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

std::optional<long long> parseDecimalInteger(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i >= text.size()) return std::nullopt;
  unsigned long long magnitude = 0;
  const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so magnitude never passes limit. For "9223372036854775808" the
    // last digit allows at most (limit - 8) / 10 = 922337203685477579, but 922337203685477580 is
    // already gathered, so there is no value; with a "-" the limit is one higher and it fits.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // The lowest value has no positive counterpart in long long, so it is returned by name instead
  // of being negated.
  if (negative) return magnitude == limit ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
  return static_cast<long long>(magnitude);
}

double roundHalfAway(double value) { return std::round(value); }

double roundHalfAway(double value, int decimals) {
  double scale = std::pow(10.0, decimals);
  // 0.25 to one decimal: scaled to 2.5, rounded to 3, returned as 0.3.
  return std::round(value * scale) / scale;
}

// ---------------------------------------------------------------------------------------------

struct Regex::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

std::optional<Regex> Regex::make(std::string_view pattern, bool caseInsensitive) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  auto compiled = std::make_shared<Compiled>();
  compiled->pattern.reset(
      icu::RegexPattern::compile(toUnicode(pattern), caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, parseError, status));
  if (U_FAILURE(status) || !compiled->pattern) return std::nullopt;
  return Regex(std::move(compiled));
}

namespace {

struct UTextCloser {
  void operator()(UText* t) const { utext_close(t); }
};

}  // namespace

std::optional<Regex::Match> Regex::firstMatch(std::string_view text) const {
  UErrorCode status = U_ZERO_ERROR;
  // Matching on UTF-8 directly keeps offsets in bytes.
  std::unique_ptr<UText, UTextCloser> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  if (U_FAILURE(status)) return std::nullopt;
  std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(status));
  if (U_FAILURE(status)) return std::nullopt;
  // The matcher reads through the UText, not a copy of the text; declared later, it is destroyed
  // before the UText is closed.
  matcher->reset(utext.get());
  if (!matcher->find(status) || U_FAILURE(status)) return std::nullopt;
  Match match;
  match.whole = {static_cast<std::size_t>(matcher->start64(status)), static_cast<std::size_t>(matcher->end64(status))};
  for (int32_t g = 1; g <= matcher->groupCount(); ++g) {
    int64_t begin = matcher->start64(g, status);
    int64_t end = matcher->end64(g, status);
    // A group that took no part starts at -1 and keeps an empty slot, so groups[g - 1] is still
    // group g: "(a)|(b)" on "b" gives no value, then 0 to 1.
    if (U_FAILURE(status) || begin < 0) {
      // ICU calls do nothing while status holds a failure, so it is cleared for the next group.
      status = U_ZERO_ERROR;
      match.groups.emplace_back(std::nullopt);
    } else {
      match.groups.emplace_back(Range{static_cast<std::size_t>(begin), static_cast<std::size_t>(end)});
    }
  }
  return match;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacement) const {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString input = toUnicode(text);
  std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(input, status));
  if (U_FAILURE(status)) return std::string(text);
  // No offsets leave this method, so UTF-16 will do. A template naming a group the pattern lacks
  // fails, and the text comes back unchanged.
  icu::UnicodeString result = matcher->replaceAll(toUnicode(replacement), status);
  if (U_FAILURE(status)) return std::string(text);
  return toUtf8(result);
}

}  // namespace quorvel::platform
