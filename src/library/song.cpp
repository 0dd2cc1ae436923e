/*
 * Turns song records and progress reports into JSON and back. Reading goes through one strict
 * field reader, which a parsed JSON object or the streaming list parser can feed through a lookup,
 * so both routes accept and refuse the same records. A song list is cut at top-level commas when
 * it is long enough, the pieces are parsed in parallel with a parser each, and the results are
 * joined in file order. One bad element makes the whole list fail, with a reason passed back
 * through the optional error pointer.
 */
#include "library/song.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <unordered_map>

#include "platform/dispatch.h"

namespace quorvel::library {

using nlohmann::json;

namespace {

// JSON has no NaN or infinity, so such a value is written as null, which reads back as no value.
json finiteOrNull(const std::optional<double>& value) {
  if (value && std::isfinite(*value)) return *value;
  return nullptr;
}

// For required numbers: null would make the whole record fail when it is read again, so a
// non-finite value becomes 0 instead.
double finiteOrZero(double value) { return std::isfinite(value) ? value : 0.0; }

template <typename T>
json valueOrNull(const std::optional<T>& value) {
  if (value) return *value;
  return nullptr;
}

// Reads the keys of one JSON object by their fields' types. Required keys fail when absent or null;
// optional ones read absent or null as no value. A present value of another type always fails.
class Reader {
 public:
  // Gives the value of a key, or nullptr when the key is absent.
  using Lookup = std::function<const json*(std::string_view key)>;

  // The pointers a lookup returns only have to stay valid until the read that asked for them ends,
  // since values are copied out.
  explicit Reader(Lookup lookup) : lookup_(std::move(lookup)) {}
  // Keeps a reference to the object, which must therefore outlive the reader.
  explicit Reader(const json& object)
      : lookup_([&object](std::string_view key) -> const json* {
          auto it = object.find(key);
          return it == object.end() ? nullptr : &*it;
        }) {}

  // The message doubles as the failure state. Once it is set, required() and optional() return
  // nullptr for every later key, so the first problem is the one reported and a caller can read
  // all its fields before checking once.
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  void text(const char* key, std::string& out) {
    if (const json* v = required(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else fail(key, "a string");
    }
  }
  void flag(const char* key, bool& out) {
    if (const json* v = required(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else fail(key, "a boolean");
    }
  }
  void flag(const char* key, std::optional<bool>& out) {
    if (const json* v = optional(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else fail(key, "a boolean");
    }
  }
  // Integers count as numbers here: 120 in the text reads as 120.0.
  void number(const char* key, double& out) {
    if (const json* v = required(key)) {
      if (v->is_number()) out = v->get<double>();
      else fail(key, "a number");
    }
  }
  void number(const char* key, std::optional<double>& out) {
    if (const json* v = optional(key)) {
      if (v->is_number()) out = v->get<double>();
      else fail(key, "a number");
    }
  }
  template <typename Int>
  void integer(const char* key, Int& out) {
    if (const json* v = required(key)) {
      if (auto n = asInteger<Int>(*v)) out = *n;
      else fail(key, "an integer in range");
    }
  }
  template <typename Int>
  void integer(const char* key, std::optional<Int>& out) {
    if (const json* v = optional(key)) {
      if (auto n = asInteger<Int>(*v)) out = *n;
      else fail(key, "an integer in range");
    }
  }
  void texts(const char* key, std::vector<std::string>& out) {
    if (const json* v = required(key)) {
      if (!v->is_array()) return fail(key, "an array of strings");
      // Clearing comes after the type check, so a value that is no array leaves the caller's list
      // as it was. A bad item further in leaves it partly filled, and the caller has to drop the
      // result.
      out.clear();
      for (const auto& item : *v) {
        if (!item.is_string()) return fail(key, "an array of strings");
        out.push_back(item.get<std::string>());
      }
    }
  }

 private:
  const json* required(const char* key) {
    if (failed()) return nullptr;
    const json* value = lookup_(key);
    if (!value) {
      error_ = std::string("missing key \"") + key + "\"";
      return nullptr;
    }
    if (value->is_null()) {
      error_ = std::string("null for key \"") + key + "\"";
      return nullptr;
    }
    return value;
  }
  // Absent and null both leave the field untouched, so it keeps the empty default it was
  // constructed with.
  const json* optional(const char* key) {
    if (failed()) return nullptr;
    const json* value = lookup_(key);
    if (!value || value->is_null()) return nullptr;
    return value;
  }
  void fail(const char* key, const char* expected) {
    error_ = std::string("key \"") + key + "\" is not " + expected;
  }

  // Whole numbers only; a float is accepted when it is exactly a whole number that fits.
  template <typename Int>
  static std::optional<Int> asInteger(const json& v) {
    using Limits = std::numeric_limits<Int>;
    // Must come before the signed test, because is_number_integer() is also true for unsigned
    // values. A number above the signed maximum would otherwise be read as int64 and come out
    // negative.
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(Limits::max())) return std::nullopt;
      return static_cast<Int>(n);
    }
    if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      // Both integer types in use, int64 and uint64, are 64 bits wide, so the sign is the only
      // thing that can fail to fit.
      if (n < 0 && !Limits::is_signed) return std::nullopt;
      return static_cast<Int>(n);
    }
    if (v.is_number_float()) {
      double d = v.get<double>();
      if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
      // The upper bound is 2^63 for int64, since digits is 63, and it is excluded. The maximum
      // itself, 2^63 - 1, has no exact double and would round up to 2^63, letting a value through
      // that overflows the cast. So 44100.0 gives 44100, 44100.5 was refused above, and 2^63 is
      // refused here.
      if (d < static_cast<double>(Limits::min()) || d >= std::ldexp(1.0, Limits::digits)) return std::nullopt;
      return static_cast<Int>(d);
    }
    return std::nullopt;
  }

  Lookup lookup_;
  std::string error_;
};

// Shared by decode() and the list parser. The order of the reads decides which problem is reported
// when a record has several. A half-filled song is never returned.
std::optional<Song> readSong(Reader& r, std::string* error) {
  Song song;
  r.text("id", song.id);
  r.text("rel", song.rel);
  r.text("title", song.title);
  r.text("artist", song.artist);
  r.text("genre", song.genre);
  r.number("bpm", song.bpm);
  r.flag("bpmDetected", song.bpmDetected);
  r.number("length", song.length);
  r.text("folder", song.folder);
  r.integer("size", song.size);
  r.number("mtime", song.mtime);
  r.text("ext", song.ext);
  r.flag("analyzed", song.analyzed);
  r.number("loud", song.loud);
  r.number("noise", song.noise);
  r.number("beat", song.beat);
  r.integer("dev", song.dev);
  r.integer("ino", song.ino);
  r.integer("kbps", song.kbps);
  r.flag("lossless", song.lossless);
  r.integer("bits", song.bits);
  r.integer("hz", song.hz);
  if (r.failed()) {
    if (error) *error = r.error();
    return std::nullopt;
  }
  return song;
}

// A key's position is its slot number in the list parser. Each key readSong() asks for must be
// listed here: the parser drops unlisted keys, so a required one would be reported as missing and
// an optional one would silently read as empty.
constexpr std::array<std::string_view, 22> kSongKeys = {
    "id",     "rel",  "title", "artist", "genre", "bpm", "bpmDetected", "length", "folder", "size", "mtime",
    "ext", "analyzed", "loud", "noise", "beat",  "dev", "ino",         "kbps",   "lossless", "bits", "hz"};

int songKeyIndex(std::string_view key) {
  // Built once, on first use; initialization of a function's static is thread-safe, and afterwards
  // the map is only read, so parsers on several threads can share it. Its keys are views of string
  // literals and stay valid.
  static const auto* indexes = [] {
    auto* map = new std::unordered_map<std::string_view, int>;
    for (std::size_t i = 0; i < kSongKeys.size(); ++i) map->emplace(kSongKeys[i], static_cast<int>(i));
    return map;
  }();
  auto it = indexes->find(key);
  return it == indexes->end() ? -1 : it->second;
}

// Reads an array of songs straight from the text, without building the whole document first:
// a library's cache file is read on every fresh open, before the page sees its first song.
class SongListParser final : public nlohmann::json_sax<json> {
 public:
  std::vector<Song> songs;
  std::string error;

  bool null() override { return value(json(nullptr)); }
  bool boolean(bool v) override { return value(json(v)); }
  bool number_integer(number_integer_t v) override { return value(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return value(json(v)); }
  bool string(string_t& v) override { return value(json(std::move(v))); }
  bool binary(binary_t&) override { return value(json::binary({})); }

  bool start_object(std::size_t) override {
    // Depth 1 means inside the outer array, so a song starts here. The slots are emptied first, or
    // a key absent from this song would take its value from the previous one.
    if (depth_ == 1) {
      // An object at any other depth is passed on as an empty object value: at the top it is
      // refused, and under a song's key it fills the slot, so that a text or number field fails on
      // its type.
      for (auto& slot : slots_) slot.reset();
    } else if (!value(json::object())) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    // Back at depth 1 a song has just closed; any other depth is the end of a nested object.
    if (--depth_ != 1) return true;
    Reader reader([this](std::string_view key) -> const json* {
      int index = songKeyIndex(key);
      return index >= 0 && slots_[static_cast<std::size_t>(index)] ? &*slots_[static_cast<std::size_t>(index)] : nullptr;
    });
    auto song = readSong(reader, &error);
    if (!song) return false;
    songs.push_back(std::move(*song));
    return true;
  }
  bool start_array(std::size_t) override {
    // Only the outermost array skips value(). An array in place of a song is refused there, and
    // one under a song's key fills the slot with an empty array.
    if (depth_ != 0 && !value(json::array())) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Keys of nested objects leave slot_ alone. In {"x":{"id":1}} the inner "id" arrives at depth
    // 3 and cannot be taken for the song's own.
    if (depth_ == 2) slot_ = songKeyIndex(k);
    return true;
  }
  // Called for malformed text. When another handler stops the parse by returning false, this one
  // is not called, so the reason that handler set survives.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  // A value at the level of a song's keys lands in its key's slot; deeper values belong to keys
  // that are ignored or to containers that fail as the wrong type anyway.
  bool value(json v) {
    if (depth_ == 0) {
      error = "the song list is not a JSON array";
      return false;
    }
    if (depth_ == 1) {
      error = "a song is not a JSON object";
      return false;
    }
    // A repeated key overwrites its slot, so the last value counts. A null is stored as a value
    // too, which lets the reader tell it from an absent key.
    if (depth_ == 2 && slot_ >= 0) slots_[static_cast<std::size_t>(slot_)] = std::move(v);
    return true;
  }

  // 0 is outside the array, 1 between songs, 2 at a song's own keys, 3 and more inside nested
  // values.
  int depth_ = 0;
  int slot_ = -1;
  std::array<std::optional<json>, kSongKeys.size()> slots_;
};

// Offsets of commas between the top-level array's elements that cut the text into pieces of at
// least pieceBytes, each piece parseable alone once wrapped in brackets. Empty when the text does
// not look like a plain array; the whole text is then parsed in one go, which says what is wrong.
std::vector<std::size_t> elementCuts(std::string_view text, std::size_t pieceBytes) {
  std::vector<std::size_t> cuts;
  std::size_t i = text.find_first_not_of(" \t\n\r");
  if (i == std::string_view::npos || text[i] != '[') return {};
  std::size_t pieceStart = i;
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[': case '{': ++depth; break;
      case ']': case '}':
        // The outer array has closed. Whatever follows stays in the last piece, where the parser
        // refuses anything but whitespace.
        if (--depth == 0) return cuts;
        break;
      case ',':
        if (depth == 1 && i - pieceStart >= pieceBytes) {
          // A comma before the closing bracket would leave a piece "[]" that hides the error.
          std::size_t next = text.find_first_not_of(" \t\n\r", i + 1);
          if (next == std::string_view::npos || text[next] == ']') return {};
          cuts.push_back(i);
          pieceStart = i;
        }
        break;
      default: break;
    }
  }
  // The text ended before the array closed, so the cuts found are dropped as well.
  return {};
}

std::optional<std::vector<Song>> parseSongList(std::string_view text, std::string* error) {
  SongListParser parser;
  if (!json::sax_parse(text.data(), text.data() + text.size(), &parser)) {
    if (error) *error = parser.error.empty() ? "the song list is not valid JSON" : parser.error;
    return std::nullopt;
  }
  return std::move(parser.songs);
}

}  // namespace

json Song::encode() const {
  json out = {
      {"id", id},
      {"rel", rel},
      {"title", title},
      {"artist", artist},
      {"genre", genre},
      {"bpm", finiteOrNull(bpm)},
      {"bpmDetected", bpmDetected},
      {"length", finiteOrZero(length)},
      {"folder", folder},
      {"size", size},
      {"mtime", finiteOrZero(mtime)},
      {"ext", ext},
      {"analyzed", analyzed},
      {"loud", finiteOrNull(loud)},
      {"noise", finiteOrNull(noise)},
      {"beat", finiteOrNull(beat)},
      {"kbps", valueOrNull(kbps)},
      {"lossless", valueOrNull(lossless)},
      {"bits", valueOrNull(bits)},
      {"hz", valueOrNull(hz)},
  };
  // These two keys are left out when unknown, while the other optional fields are written as null;
  // both forms read back as no value.
  if (dev) out["dev"] = *dev;
  if (ino) out["ino"] = *ino;
  return out;
}

std::optional<Song> Song::decode(const json& object, std::string* error) {
  if (!object.is_object()) {
    if (error) *error = "a song is not a JSON object";
    return std::nullopt;
  }
  Reader r(object);
  return readSong(r, error);
}

std::optional<std::vector<Song>> Song::decodeList(std::string_view text, std::string* error) {
  // A large library's cache is parsed in pieces side by side; the songs keep their order.
  constexpr std::size_t kMinPieceBytes = 256 * 1024;
  // Aims at about four pieces per processor, so uneven pieces still spread out. With 8 processors,
  // 64 MiB of text gives pieces of at least 2 MiB, at most 32 or so; a text below 256 KiB is never
  // cut.
  const std::size_t pieceBytes =
      std::max(kMinPieceBytes, text.size() / (4 * static_cast<std::size_t>(platform::activeProcessorCount())));
  const std::vector<std::size_t> cuts = elementCuts(text, pieceBytes);
  if (cuts.empty()) return parseSongList(text, error);

  const std::size_t pieces = cuts.size() + 1;
  std::vector<std::optional<std::vector<Song>>> parsed(pieces);
  std::vector<std::string> errors(pieces);
  platform::concurrentPerform(pieces, [&](std::size_t p) {
    // Pieces leave out the comma between them and get the brackets they lack. [A,B,C] cut at both
    // commas becomes [A], [B] and [C]: the first keeps its own opening bracket, the last its own
    // closing one.
    const std::size_t begin = p == 0 ? 0 : cuts[p - 1] + 1;
    const std::size_t end = p == cuts.size() ? text.size() : cuts[p];
    std::string piece;
    piece.reserve(end - begin + 2);
    if (p > 0) piece += '[';
    piece.append(text.substr(begin, end - begin));
    if (p < cuts.size()) piece += ']';
    // Each call writes only its own entries of the two presized vectors, so no lock is needed.
    parsed[p] = parseSongList(piece, &errors[p]);
  });
  std::vector<Song> songs;
  for (std::size_t p = 0; p < pieces; ++p) {
    if (!parsed[p]) {
      // The first failing piece in file order gives the reason, whichever thread ended first. A
      // position in a syntax message counts from the start of that piece.
      if (error) *error = errors[p];
      return std::nullopt;
    }
    // Estimates the total from the first piece that holds songs: 2,000 songs in the first of 32
    // pieces reserve room for 64,000. A low guess only costs a reallocation.
    if (songs.empty()) songs.reserve(parsed[p]->size() * pieces);
    std::move(parsed[p]->begin(), parsed[p]->end(), std::back_inserter(songs));
  }
  return songs;
}

json ScanProgress::encode() const {
  return {
      {"phase", phase},     {"found", found},     {"analyzed", analyzed},           {"total", total},
      {"skipped", skipped}, {"skippedPaths", skippedPaths}, {"folderMissing", folderMissing},
  };
}

// All seven keys are required, so a report that lacks one is refused instead of being filled with
// defaults.
std::optional<ScanProgress> ScanProgress::decode(const json& object, std::string* error) {
  if (!object.is_object()) {
    if (error) *error = "progress is not a JSON object";
    return std::nullopt;
  }
  ScanProgress progress;
  Reader r(object);
  r.text("phase", progress.phase);
  r.integer("found", progress.found);
  r.integer("analyzed", progress.analyzed);
  r.integer("total", progress.total);
  r.integer("skipped", progress.skipped);
  r.texts("skippedPaths", progress.skippedPaths);
  r.flag("folderMissing", progress.folderMissing);
  if (r.failed()) {
    if (error) *error = r.error();
    return std::nullopt;
  }
  return progress;
}

}  // namespace quorvel::library
