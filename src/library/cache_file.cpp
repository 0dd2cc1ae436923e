// library.json read in parts: the text is read a piece at a time, and one pass over what has come
// finds the array's elements and the id each names, without decoding a song, so the part a caller
// wants first is decoded before the rest of the file is even read.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "library/library_files.h"
#include "platform/paths.h"

namespace quorvel::library {

using namespace quorvel::platform;

namespace {

constexpr std::size_t kFirstReadBytes = 256 * 1024;
constexpr std::size_t kLaterReadBytes = 4 * 1024 * 1024;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void CacheFile::FdCloser::operator()(int* fd) const {
  if (fd && *fd >= 0) close(*fd);
  delete fd;
}

std::optional<CacheFile> CacheFile::open(const std::string& cacheDir) {
  const int fd = ::open(joinPath(cacheDir, kLibraryFileName).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  CacheFile file;
  file.fd_.reset(new int(fd));
  return file;
}

std::optional<CacheFile> CacheFile::fromText(std::string text) {
  CacheFile file;
  file.text_ = std::move(text);
  file.ended_ = true;
  file.locate();
  file.finish();
  if (file.failed_) return std::nullopt;
  return file;
}

bool CacheFile::readMore() {
  if (ended_ || failed_) return false;
  const std::size_t want = text_.empty() ? kFirstReadBytes : kLaterReadBytes;
  const std::size_t had = text_.size();
  text_.resize(had + want);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = read(*fd_, text_.data() + had + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed_ = true;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text_.resize(had + got);
  if (got < want) {
    ended_ = true;
    fd_.reset();
  }
  locate();
  if (ended_) finish();
  return !failed_;
}

bool CacheFile::readAll() {
  while (!ended_ && readMore()) {
  }
  return whole();
}

// Depth 1 holds the elements; depth 2 a song's keys and plain values. A key is the first string
// after "{" or ","; the string right after the key "id" is the id, unless it holds an escape, which
// no id written by the library does. Resumes where the text read so far ended.
void CacheFile::locate() {
  const std::string_view text = text_;
  std::size_t i = scanned_;
  if (!opened_) {
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i == text.size()) {
      scanned_ = i;
      return;
    }
    if (text[i] != '[') {
      failed_ = true;
      return;
    }
    opened_ = true;
    span_ = Span{.begin = i + 1};
    ++i;
    depth_ = 1;
  }
  for (; i < text.size() && !closed_; ++i) {
    const char c = text[i];
    if (inString_) {
      if (c != '"' && c != '\\') {
        // Most of the text lies inside strings: on to the next quote or backslash at once.
        const std::size_t next = text.find_first_of("\"\\", i);
        if (next == std::string_view::npos) {
          i = text.size() - 1;
          continue;
        }
        i = next - 1;
        continue;
      }
      if (c == '\\') {
        if (i + 1 == text.size()) break;  // the escaped character has yet to be read
        escaped_ = true;
        ++i;
      } else {
        inString_ = false;
        if (depth_ == 2) {
          const std::string_view value = text.substr(stringStart_, i - stringStart_);
          if (isKey_) {
            idNext_ = value == "id";
          } else if (idNext_ && !escaped_) {
            span_.idBegin = stringStart_;
            span_.idEnd = i;
          }
        }
      }
      continue;
    }
    switch (c) {
      case '"':
        inString_ = true;
        escaped_ = false;
        stringStart_ = i + 1;
        isKey_ = depth_ == 2 && keyNext_;
        keyNext_ = false;
        break;
      case '[':
      case '{':
        ++depth_;
        keyNext_ = depth_ == 2 && c == '{';
        break;
      case ']':
      case '}':
        if (--depth_ == 0) {
          span_.end = i;
          const bool empty = std::all_of(text.begin() + static_cast<std::ptrdiff_t>(span_.begin),
                                         text.begin() + static_cast<std::ptrdiff_t>(span_.end), isSpace);
          if (!empty) spans_.push_back(span_);
          else if (!spans_.empty()) failed_ = true;  // "[1,]"
          closed_ = true;
        } else if (depth_ < 0) {
          failed_ = true;
        }
        break;
      case ',':
        if (depth_ == 1) {
          span_.end = i;
          spans_.push_back(span_);
          span_ = Span{.begin = i + 1};
        } else if (depth_ == 2) {
          keyNext_ = true;
          idNext_ = false;
        }
        break;
      default:
        break;
    }
    if (failed_) return;
  }
  scanned_ = i;
}

void CacheFile::finish() {
  if (!closed_) {
    failed_ = true;
    return;
  }
  for (std::size_t rest = scanned_; rest < text_.size(); ++rest) {
    if (!isSpace(text_[rest])) failed_ = true;
  }
}

std::string_view CacheFile::id(std::size_t element) const {
  const Span& span = spans_[element];
  return std::string_view(text_).substr(span.idBegin, span.idEnd - span.idBegin);
}

std::optional<std::vector<Song>> CacheFile::songs(std::size_t from, std::size_t to) const {
  if (from >= to) return std::vector<Song>{};
  const std::size_t begin = spans_[from].begin, end = spans_[to - 1].end;
  std::string piece;
  piece.reserve(end - begin + 2);
  piece += '[';
  piece.append(text_, begin, end - begin);
  piece += ']';
  return Song::decodeList(piece);
}

}  // namespace quorvel::library
