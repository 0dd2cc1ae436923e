// Songs from scanned files: tags copied, names taken from the file name when the tags give no title.
#include "library/library.h"
#include "platform/text.h"

namespace quorvel::library {

using namespace quorvel::platform;

namespace {

// Leading track numbers, tried in this order. A one- or two-digit number without a leading zero
// followed only by spaces is kept, so titles such as "12 Monkeys" keep their number.
const std::vector<Regex>& trackPatterns() {
  // Never destroyed: a scan thread may still name songs while the process exits.
  static const std::vector<Regex>& patterns = *[] {
    auto* out = new std::vector<Regex>;
    for (const char* text : {R"(^\d{1,3}\s*[.)_]\s*)", R"(^\d{1,3}\s+-\s+)", R"(^\d{1,2}-\d{2,3}\s+)",
                             R"(^(?:0\d{1,2}|\d{3})\s+)"}) {
      out->push_back(*Regex::make(text));
    }
    return out;
  }();
  return patterns;
}

}  // namespace

std::string Library::stripTrackNumber(std::string_view name) {
  for (const Regex& pattern : trackPatterns()) {
    if (auto match = pattern.firstMatch(name)) {
      std::string rest = clean(name.substr(match->whole.end));
      if (!rest.empty()) return rest;
    }
  }
  return clean(name);
}

Song Library::makeSong(const Candidate& candidate, const Tags& tags) {
  const std::string& rel = candidate.rel;
  std::size_t slash = rel.rfind('/');
  std::string fileName = slash == std::string::npos ? rel : rel.substr(slash + 1);
  std::size_t dot = fileName.rfind('.');
  // A leading dot starts a name, not an extension.
  bool hasExtension = dot != std::string::npos && dot > 0;
  std::string baseName = hasExtension ? fileName.substr(0, dot) : fileName;
  std::string extension = hasExtension ? fileName.substr(dot + 1) : "";

  std::string title;
  std::string artist;
  if (!tags.title.empty()) {
    title = tags.title;
    artist = tags.artist;
  } else {
    std::string name = stripTrackNumber(baseName);
    title = name;
    artist = tags.artist;
    if (std::size_t split = name.find(" - "); split != std::string::npos) {
      std::string left = clean(std::string_view(name).substr(0, split));
      std::string right = clean(std::string_view(name).substr(split + 3));
      if (right.empty()) {
        // title stays the whole name
      } else if (tags.artist.empty() && !left.empty()) {
        artist = left;
        title = right;
      } else if (caseInsensitiveEquals(tags.artist, left)) {
        title = right;
      }
    }
    if (title.empty()) title = baseName;
  }

  std::string folder;
  if (slash != std::string::npos) {
    std::string parent = rel.substr(0, slash);
    folder = parent.substr(parent.rfind('/') + 1);  // npos + 1 = 0: the whole parent
  }
  std::string ext;
  for (char c : extension) ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  return Song{.id = candidate.id,
              .rel = rel,
              .title = title,
              .artist = artist,
              .genre = tags.genre,
              .bpm = tags.bpm,
              .bpmDetected = false,
              .length = tags.length,
              .folder = folder,
              .size = candidate.size,
              .mtime = candidate.mtime,
              .ext = ext,
              .analyzed = false,
              .loud = std::nullopt,
              .noise = std::nullopt,
              .beat = std::nullopt,
              .dev = candidate.dev,
              .ino = candidate.ino,
              .kbps = tags.quality.kbps,
              .lossless = tags.quality.lossless,
              .bits = tags.quality.bits,
              .hz = tags.quality.hz};
}

}  // namespace quorvel::library
