// The genre text of an ID3v2 tag exactly as written. Tag libraries turn "(17)Indie" or "17" into
// names from their own genre tables before anyone sees the text; the library's genre rules need the
// text itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::library {

// The text of the first genre frame (TCON, or TCO in version 2.2) of the file's ID3v2 tag, as UTF-8,
// with the NULs that separate several values kept. The tag is the one at the start of the file or,
// in a WAV or AIFF file, the one in its ID3 chunk. No value when the file has no such tag or frame,
// or the frame is compressed, encrypted or damaged.
std::optional<std::string> readId3v2Genre(const std::string& path);

// The same for a tag already in memory (the tag's bytes from its "ID3" header on).
std::optional<std::string> id3v2Genre(std::string_view tag);

}  // namespace quorvel::library
