/*
 * Writes songs and trashed records as JSON by appending straight to one string. The list functions
 * go through listJSON, which calls an append function for each item; that function opens an
 * ObjectWriter, has writeSongMembers fill in the shared keys and closes the brace. A text that is
 * not UTF-8 does not stop the writer but sets its failure flag, so the append function returns
 * false once the object is finished, and the whole list is then given up.
 */
#include "bridge/song_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/text.h"

namespace quorvel::bridge {

namespace {

// Writes one object member at a time: `"key":value`, with the commas between members.
class ObjectWriter {
 public:
  // The brace goes out at once, so close() must follow the last member. The caller's string is
  // held by reference and has to outlive the writer.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  void close() { out_ += '}'; }
  bool failed() const { return failed_; }

  void text(std::string_view key, std::string_view value) {
    name(key);
    quoted(value);
  }
  // JSON has no infinity or NaN: a plain number falls back to 0.0 here, while an optional one
  // becomes null.
  void number(std::string_view key, double value) {
    name(key);
    writeDouble(std::isfinite(value) ? value : 0.0);
  }
  void number(std::string_view key, const std::optional<double>& value) {
    name(key);
    if (value && std::isfinite(*value)) writeDouble(*value);
    else out_ += "null";
  }
  // An optional argument matches both templates; this one is more specialised, so it is picked and
  // an empty value becomes null.
  template <class Int>
  void integer(std::string_view key, const std::optional<Int>& value) {
    name(key);
    if (value) writeInteger(*value);
    else out_ += "null";
  }
  template <class Int>
  void integer(std::string_view key, Int value) {
    name(key);
    writeInteger(value);
  }
  void flag(std::string_view key, bool value) {
    name(key);
    out_ += value ? "true" : "false";
  }
  void flag(std::string_view key, const std::optional<bool>& value) {
    name(key);
    out_ += value ? (*value ? "true" : "false") : "null";
  }

 private:
  void name(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    quoted(key);
    out_ += ':';
  }

  // ASCII only: every other character as a \u escape (two for one beyond U+FFFF), so the page's
  // script engine can hold the whole reply as a string of bytes instead of one of 16-bit units.
  void quoted(std::string_view value) {
    // Checked before anything is written, because escapeCodePoint takes the length from the lead
    // byte and reads the bytes after it without a bounds check.
    if (!platform::isValidUtf8(value)) {
      failed_ = true;
      return;
    }
    out_ += '"';
    // Start of the run not yet copied. For a"b the quote at index 1 first flushes a, then sets
    // this to 2, and b goes out after the loop.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
      const auto c = static_cast<unsigned char>(value[i]);
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') continue;
      out_.append(value, plain, i - plain);
      if (c >= 0x80) {
        // The loop's own ++i adds the last step: a two-byte character at index 3 moves i to 4, and
        // the next run starts at 5.
        i += escapeCodePoint(value, i) - 1;
        plain = i + 1;
        continue;
      }
      plain = i + 1;
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default: escapeUnit(c);
      }
    }
    // When the text ended in an escape, plain equals the size and this appends nothing.
    out_.append(value, plain, std::string_view::npos);
    out_ += '"';
  }

  // The code point of the valid UTF-8 sequence at `at` as escapes; returns the sequence's length.
  std::size_t escapeCodePoint(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + i])); };
    const char32_t lead = byte(0);
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (byte(i) & 0x3F);
    if (code >= 0x10000) {
      code -= 0x10000;
      escapeUnit(0xD800 + (code >> 10));
      escapeUnit(0xDC00 + (code & 0x3FF));
    } else {
      escapeUnit(code);
    }
    return length;
  }

  // Takes one 16-bit unit; higher bits would be dropped, which is why escapeCodePoint splits large
  // code points first.
  void escapeUnit(char32_t unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char text[] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                         kHex[unit & 0xF]};
    out_.append(text, sizeof text);
  }

  // The shortest text that reads back as the same double, in the C locale; whole numbers keep a
  // ".0" so they read as floating point, as the library's own writer has them.
  void writeDouble(double value) {
    char buffer[32];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    out_ += text;
    // 120 becomes 120.0, while 0.5 and 1e+30 stay as they are. The value must be finite, as the
    // callers ensure: inf has neither character and would gain a ".0".
    if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
  }

  template <class Int>
  void writeInteger(Int value) {
    // The longest 64-bit value, sign included, takes 20 characters.
    char buffer[24];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, end);
  }

  std::string& out_;
  bool first_ = true;
  // Once set it stays set, so a single check after the last member covers all texts of the object.
  bool failed_ = false;
};

// Values must stay flat: the state reply cuts the finished list between songs by searching for a
// closing brace, comma and opening brace, which an array of objects inside a song would also
// contain.
void writeSongMembers(ObjectWriter& w, const library::Song& song) {
  w.text("id", song.id);
  w.text("rel", song.rel);
  w.text("title", song.title);
  w.text("artist", song.artist);
  w.text("genre", song.genre);
  w.number("bpm", song.bpm);
  w.flag("bpmDetected", song.bpmDetected);
  w.number("length", song.length);
  w.text("folder", song.folder);
  w.integer("size", song.size);
  w.number("mtime", song.mtime);
  w.text("ext", song.ext);
  w.flag("analyzed", song.analyzed);
  w.number("loud", song.loud);
  w.number("noise", song.noise);
  w.number("beat", song.beat);
  w.integer("kbps", song.kbps);
  w.flag("lossless", song.lossless);
  w.integer("bits", song.bits);
  w.integer("hz", song.hz);
  // Left out altogether when unset; passing the optional itself would write null instead.
  if (song.dev) w.integer("dev", *song.dev);
  if (song.ino) w.integer("ino", *song.ino);
}

template <class Items, class Append>
std::optional<std::string> listJSON(const Items& items, Append append) {
  std::string out = "[";
  // An estimate that saves regrowing the string for long lists, not a limit.
  out.reserve(items.size() * 400);
  for (const auto& item : items) {
    // A size above 1 means an item already follows the opening bracket.
    if (out.size() > 1) out += ',';
    if (!append(out, item)) return std::nullopt;
  }
  out += ']';
  return out;
}

}  // namespace

bool appendSongJSON(std::string& out, const library::Song& song) {
  ObjectWriter w(out);
  writeSongMembers(w, song);
  w.close();
  return !w.failed();
}

bool appendTrashedJSON(std::string& out, const store::TrashedSong& record) {
  ObjectWriter w(out);
  writeSongMembers(w, record.song);
  w.text("answer", record.answer);
  w.number("trashedAt", record.trashedAt);
  w.close();
  return !w.failed();
}

std::optional<std::string> songListJSON(const std::vector<library::Song>& songs) {
  return listJSON(songs, appendSongJSON);
}

std::optional<std::string> songListJSON(const library::SongList& songs) { return listJSON(songs, appendSongJSON); }

std::optional<std::string> songListJSON(std::span<const library::SongList::Ref> songs) {
  return listJSON(songs, [](std::string& out, const library::SongList::Ref& song) { return appendSongJSON(out, *song); });
}

std::optional<std::string> trashedListJSON(const std::vector<store::TrashedSong>& records) {
  return listJSON(records, appendTrashedJSON);
}

}  // namespace quorvel::bridge
