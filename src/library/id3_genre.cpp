#include "library/id3_genre.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/handles.h"
#include "platform/text.h"

namespace quorvel::library {

namespace {

constexpr std::size_t kHeaderBytes = 10;
// Cover art can make tags large; a genre frame beyond this is not worth reading.
constexpr std::size_t kMaxTagBytes = 16 * 1024 * 1024;

std::uint8_t byteAt(std::string_view data, std::size_t i) { return static_cast<std::uint8_t>(data[i]); }

std::optional<std::uint32_t> syncsafe(std::string_view data, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (byteAt(data, at + i) & 0x80) return std::nullopt;
    value = (value << 7) | byteAt(data, at + i);
  }
  return value;
}

std::uint32_t bigEndian(std::string_view data, std::size_t at, std::size_t bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | byteAt(data, at + i);
  return value;
}

// Undoes unsynchronisation: every 0xFF 0x00 pair stands for 0xFF.
std::string resynchronised(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    out += data[i];
    if (byteAt(data, i) == 0xFF && i + 1 < data.size() && data[i + 1] == '\0') ++i;
  }
  return out;
}

std::string utf16ToUtf8(std::string_view bytes, bool bigEndianDefault) {
  std::u32string out;
  bool big = bigEndianDefault;
  bool atStringStart = true;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    std::uint32_t unit = big ? bigEndian(bytes, i, 2) : (byteAt(bytes, i) | (byteAt(bytes, i + 1) << 8));
    if (atStringStart && (unit == 0xFEFF || unit == 0xFFFE)) {
      // Each value of a list may carry its own byte-order mark.
      if (unit == 0xFFFE) big = !big;
      atStringStart = false;
      continue;
    }
    atStringStart = unit == 0;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
      std::uint32_t low = big ? bigEndian(bytes, i + 2, 2) : (byteAt(bytes, i + 2) | (byteAt(bytes, i + 3) << 8));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out += static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    out += static_cast<char32_t>(unit);
  }
  return platform::encodeUtf8(out);
}

// A text frame's body: an encoding byte, then the text.
std::string decodeText(std::string_view body) {
  if (body.empty()) return "";
  std::string_view text = body.substr(1);
  std::string out;
  switch (byteAt(body, 0)) {
    case 0: {  // ISO-8859-1: each byte is its own code point
      std::u32string scalars(text.begin(), text.end());
      for (auto& c : scalars) c &= 0xFF;
      out = platform::encodeUtf8(scalars);
      break;
    }
    case 1:  // UTF-16 with byte-order marks
    case 2:  // UTF-16 big-endian
      out = utf16ToUtf8(text, true);
      break;
    default:  // 3 is UTF-8; anything else is read as UTF-8 too
      out = platform::encodeUtf8(platform::decodeUtf8(text));
      break;
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

}  // namespace

std::optional<std::string> id3v2Genre(std::string_view tag) {
  if (tag.size() < kHeaderBytes || tag.substr(0, 3) != "ID3") return std::nullopt;
  const unsigned version = byteAt(tag, 3);
  const std::uint8_t flags = byteAt(tag, 5);
  auto size = syncsafe(tag, 6);
  if (version < 2 || version > 4 || !size) return std::nullopt;
  std::string body(tag.substr(kHeaderBytes, std::min<std::size_t>(*size, tag.size() - kHeaderBytes)));
  const bool tagUnsynchronised = flags & 0x80;
  if (tagUnsynchronised && version < 4) body = resynchronised(body);

  std::size_t at = 0;
  if (flags & 0x40) {
    if (version == 2) return std::nullopt;  // the tag is compressed
    if (body.size() < 4) return std::nullopt;
    if (version == 3) {
      at = 4 + bigEndian(body, 0, 4);
    } else {
      auto extended = syncsafe(body, 0);
      if (!extended) return std::nullopt;
      at = *extended;
    }
  }

  const std::size_t idBytes = version == 2 ? 3 : 4;
  const std::size_t frameHeaderBytes = version == 2 ? 6 : 10;
  const std::string_view wanted = version == 2 ? "TCO" : "TCON";
  while (at + frameHeaderBytes <= body.size()) {
    std::string_view header(body.data() + at, frameHeaderBytes);
    if (header[0] == '\0') break;  // padding
    std::uint32_t frameSize;
    if (version == 2) {
      frameSize = bigEndian(header, 3, 3);
    } else if (version == 3) {
      frameSize = bigEndian(header, 4, 4);
    } else {
      auto s = syncsafe(header, 4);
      if (!s) return std::nullopt;
      frameSize = *s;
    }
    const std::size_t start = at + frameHeaderBytes;
    if (frameSize > body.size() - start) return std::nullopt;
    if (header.substr(0, idBytes) != wanted) {
      at = start + frameSize;
      continue;
    }
    std::string_view data(body.data() + start, frameSize);
    if (version == 3) {
      const std::uint8_t format = byteAt(header, 9);
      if (format & 0xC0) return std::nullopt;  // compressed or encrypted
      if (format & 0x20) data.remove_prefix(std::min<std::size_t>(1, data.size()));  // group id
    } else if (version == 4) {
      const std::uint8_t format = byteAt(header, 9);
      if (format & 0x0C) return std::nullopt;  // compressed or encrypted
      if (format & 0x40) data.remove_prefix(std::min<std::size_t>(1, data.size()));  // group id
      if (format & 0x01) data.remove_prefix(std::min<std::size_t>(4, data.size()));  // data length
      if ((format & 0x02) || tagUnsynchronised) return decodeText(resynchronised(data));
    }
    return decodeText(data);
  }
  return std::nullopt;
}

namespace {

std::uint32_t littleEndian(std::string_view data, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 4; i-- > 0;) value = (value << 8) | byteAt(data, at + i);
  return value;
}

// A song file read from its start, a piece at a time.
class SongReader {
 public:
  explicit SongReader(const std::string& path) : fd_(platform::openForReading(path)) {}

  // Up to count bytes; how many were read (fewer at the end of the file or on an error).
  std::size_t read(char* out, std::size_t count) {
    std::size_t got = 0;
    while (fd_ && got < count) {
      const ssize_t n = pread(fd_.get(), out + got, count - got, static_cast<off_t>(offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      offset_ += static_cast<std::uint64_t>(n);
    }
    return got;
  }
  bool readAll(char* out, std::size_t count) { return read(out, count) == count; }
  void skip(std::uint64_t count) { offset_ += count; }

 private:
  platform::UniqueFd fd_;
  std::uint64_t offset_ = 0;
};

// The bytes of the "ID3 " (or "id3 ") chunk of a RIFF WAVE or AIFF file, which holds a whole ID3v2
// tag; `in` stands after the 12-byte container header.
std::optional<std::string> readTagChunk(SongReader& in, bool bigEndianSizes) {
  char header[8];
  while (in.readAll(header, sizeof header)) {
    std::string_view chunk(header, sizeof header);
    const std::uint32_t size = bigEndianSizes ? bigEndian(chunk, 4, 4) : littleEndian(chunk, 4);
    if (chunk.substr(0, 4) == "ID3 " || chunk.substr(0, 4) == "id3 ") {
      if (size > kMaxTagBytes) return std::nullopt;
      std::string tag(size, '\0');
      tag.resize(in.read(tag.data(), size));
      return tag;
    }
    in.skip(static_cast<std::uint64_t>(size) + (size & 1));  // chunks are padded to even sizes
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> readId3v2Genre(const std::string& path) {
  SongReader in(path);
  char header[12];
  if (!in.readAll(header, kHeaderBytes)) return std::nullopt;
  std::string_view head(header, kHeaderBytes);
  if (head.substr(0, 3) != "ID3") {
    if (!in.readAll(header + kHeaderBytes, 2)) return std::nullopt;
    const std::string_view container(header, 4), form(header + 8, 4);
    std::optional<std::string> tag;
    if (container == "RIFF" && form == "WAVE") tag = readTagChunk(in, false);
    else if (container == "FORM" && (form == "AIFF" || form == "AIFC")) tag = readTagChunk(in, true);
    return tag ? id3v2Genre(*tag) : std::nullopt;
  }
  auto size = syncsafe(head, 6);
  if (!size || *size > kMaxTagBytes) return std::nullopt;
  std::string tag(head);
  tag.resize(kHeaderBytes + *size);
  tag.resize(kHeaderBytes + in.read(tag.data() + kHeaderBytes, *size));
  return id3v2Genre(tag);
}

}  // namespace quorvel::library
