// Tags and quality of one file: TagLib first, libavformat for whatever TagLib leaves empty.
#include <aifffile.h>
#include <apetag.h>
#include <fileref.h>
#include <flacfile.h>
#include <mp4file.h>
#include <mpegfile.h>
#include <id3v1tag.h>
#include <id3v2tag.h>
#include <xiphcomment.h>
#include <tfilestream.h>
#include <tpropertymap.h>
#include <wavfile.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include "library/id3_genre.h"
#include "library/library.h"
#include "platform/av_handles.h"
#include "platform/handles.h"
#include "platform/text.h"

namespace quorvel::library {

using namespace quorvel::platform;

namespace {

// nearest(x) as a 64-bit integer; values beyond its range only come from damaged files and count as
// unknown.
std::optional<std::int64_t> nearestInteger(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  double rounded = roundHalfAway(value);
  if (rounded >= 9.2e18 || rounded <= -9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(rounded);
}

// The lossless formats name their source bit depth in the format flags.
std::uint32_t sourceBitFlags(int bits) {
  switch (bits) {
    case 16: return 1;
    case 20: return 2;
    case 24: return 3;
    case 32: return 4;
    default: return 0;
  }
}

// TagLib's own stream opens a file for writing when it may, and leaves it open across exec. This one
// reads a descriptor opened only to read, and carries the path as its name, from which TagLib tells
// the file's type as it would from the path itself.
class ReadOnlyStream final : public TagLib::FileStream {
 public:
  // Takes the descriptor over once the stream is open.
  ReadOnlyStream(platform::UniqueFd& fd, std::string path) : TagLib::FileStream(fd.get(), true), path_(std::move(path)) {
    if (isOpen()) fd.release();
  }
  TagLib::FileName name() const override { return path_.c_str(); }

 private:
  std::string path_;
};

// What TagLib has, or nothing when TagLib cannot open the file as audio (null file, no audio
// properties, or a sample rate of 0 as random bytes give). The stream outlives the reference.
struct OpenedFile {
  std::unique_ptr<ReadOnlyStream> stream;
  TagLib::FileRef ref;
  TagLib::AudioProperties* properties = nullptr;
};

std::optional<OpenedFile> openWithTagLib(const std::string& url) {
  platform::UniqueFd fd = platform::openForReading(url);
  if (!fd) return std::nullopt;
  auto stream = std::make_unique<ReadOnlyStream>(fd, url);
  if (!stream->isOpen()) return std::nullopt;
  OpenedFile opened{std::move(stream)};
  opened.ref = TagLib::FileRef(opened.stream.get(), true, TagLib::AudioProperties::Average);
  if (opened.ref.isNull()) return std::nullopt;
  opened.properties = opened.ref.audioProperties();
  if (!opened.properties || opened.properties->sampleRate() <= 0) return std::nullopt;
  return opened;
}

// Estimated duration in seconds.
double estimatedDuration(const OpenedFile& file) {
  return std::max(0, file.properties->lengthInMilliseconds()) / 1000.0;
}

StreamDescription describeTagLibStream(const OpenedFile& file) {
  StreamDescription d;
  d.sampleRate = file.properties->sampleRate();
  TagLib::File* f = file.ref.file();
  auto lossless = [&](const char* id, int bits) {
    d.formatId = id;
    d.formatFlags = sourceBitFlags(bits);
    d.bitsPerChannel = bits > 0 ? static_cast<std::uint32_t>(bits) : 0;
  };
  if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(f); flac && flac->audioProperties()) {
    lossless("flac", flac->audioProperties()->bitsPerSample());
  } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(f); mp4 && mp4->audioProperties()) {
    if (mp4->audioProperties()->codec() == TagLib::MP4::Properties::ALAC) {
      lossless("alac", mp4->audioProperties()->bitsPerSample());
    } else {
      d.formatId = "aac ";
    }
  } else if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(f); wav && wav->audioProperties()) {
    // 1 = integer PCM, 3 = IEEE float, 0xFFFE = extensible (PCM in practice).
    int format = wav->audioProperties()->format();
    if (format == 1 || format == 3 || format == 0xFFFE) {
      d.formatId = "lpcm";
      d.bitsPerChannel = static_cast<std::uint32_t>(std::max(0, wav->audioProperties()->bitsPerSample()));
    } else {
      d.formatId = "wave";
    }
  } else if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(f); aiff && aiff->audioProperties()) {
    auto* p = aiff->audioProperties();
    static const char* kUncompressed[] = {"NONE", "none", "sowt", "twos", "raw ", "in24", "in32", "fl32", "fl64"};
    bool pcm = !p->isAiffC();
    for (const char* type : kUncompressed) pcm = pcm || p->compressionType() == TagLib::ByteVector(type, 4);
    if (pcm) {
      d.formatId = "lpcm";
      d.bitsPerChannel = static_cast<std::uint32_t>(std::max(0, p->bitsPerSample()));
    } else {
      d.formatId = std::string(p->compressionType().data(), p->compressionType().size());
    }
  } else {
    d.formatId = ".mp3";
  }
  return d;
}

Quality qualityOfOpenedFile(const OpenedFile& file) {
  Quality q = Library::describe(describeTagLibStream(file));
  int bitrate = file.properties->bitrate();  // already kilobits per second
  if (bitrate > 0) {
    q.kbps = bitrate;
  } else {
    // TagLib has no audio data byte count; the file's length is the nearest it offers.
    double duration = estimatedDuration(file);
    long long bytes = file.ref.file() ? static_cast<long long>(file.ref.file()->length()) : 0;
    if (duration > 0 && std::isfinite(duration) && bytes != 0) {
      q.kbps = nearestInteger(static_cast<double>(bytes) * 8.0 / duration / 1000.0);
    }
  }
  return q;
}

// The whole list as one text; multiple values are joined with NUL, as the raw tag frames keep them.
// The genre rule takes the first of them; a tempo with several values reads as none.
std::string propertyText(const TagLib::PropertyMap& properties, const char* key) {
  auto it = properties.find(key);
  if (it == properties.end()) return "";
  std::string out;
  bool first = true;
  for (const auto& value : it->second) {
    if (!first) out += '\0';
    first = false;
    out += value.to8Bit(true);
  }
  return out;
}

// Every value repaired and cleaned on its own, the empty ones dropped, the rest joined with ", "
// (two artist fields name two artists).
std::string cleanedValues(const TagLib::PropertyMap& properties, const char* key) {
  auto it = properties.find(key);
  if (it == properties.end()) return "";
  std::string out;
  for (const auto& value : it->second) {
    std::string text = Library::clean(Library::repairedUTF8(value.to8Bit(true)));
    if (text.empty()) continue;
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out;
}

// The tag TagLib's properties() read the title from: the first tag that is not empty, in the order
// TagLib keeps for each file type.
enum class TitleTag { Id3v2, Id3v1, Mp4, Other };

TitleTag titleTag(const OpenedFile& file) {
  auto used = [](const TagLib::Tag* tag) { return tag && !tag->isEmpty(); };
  TagLib::File* f = file.ref.file();
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(f)) {
    if (mpeg->hasID3v2Tag() && used(mpeg->ID3v2Tag())) return TitleTag::Id3v2;
    if (mpeg->hasAPETag() && used(mpeg->APETag())) return TitleTag::Other;
    if (mpeg->hasID3v1Tag() && used(mpeg->ID3v1Tag())) return TitleTag::Id3v1;
  } else if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(f)) {
    if (flac->hasXiphComment() && used(flac->xiphComment())) return TitleTag::Other;
    if (flac->hasID3v2Tag() && used(flac->ID3v2Tag())) return TitleTag::Id3v2;
    if (flac->hasID3v1Tag() && used(flac->ID3v1Tag())) return TitleTag::Id3v1;
  } else if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(f)) {
    if (wav->hasID3v2Tag() && used(wav->ID3v2Tag())) return TitleTag::Id3v2;
  } else if (dynamic_cast<TagLib::RIFF::AIFF::File*>(f)) {
    return TitleTag::Id3v2;
  } else if (dynamic_cast<TagLib::MP4::File*>(f)) {
    return TitleTag::Mp4;
  }
  return TitleTag::Other;
}

// The genre as written in the tag the title came from. TagLib rewrites numbered genres (an ID3v2
// "(17)Indie" becomes "17" and "Indie", an ID3v1 or MP4 genre number a name from its own table), so
// those come from the tag's bytes or as numbers for the library's own rules and table.
std::string genreText(const OpenedFile& file, const TagLib::PropertyMap& properties, const std::string& url) {
  TagLib::File* f = file.ref.file();
  switch (titleTag(file)) {
    case TitleTag::Id3v2:
      if (auto raw = readId3v2Genre(url)) return *raw;
      break;
    case TitleTag::Id3v1: {
      const TagLib::ID3v1::Tag* v1 = nullptr;
      if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(f)) v1 = mpeg->ID3v1Tag();
      if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(f)) v1 = flac->ID3v1Tag();
      unsigned n = v1 ? v1->genreNumber() : 255;
      return n < Library::id3Genres.size() ? std::to_string(n) : "";
    }
    case TitleTag::Mp4: {
      auto* mp4 = static_cast<TagLib::MP4::File*>(f);
      if (mp4->tag() && !mp4->tag()->contains("\251gen") && mp4->tag()->contains("gnre")) {
        int n = mp4->tag()->item("gnre").toInt();  // 1-based
        return n >= 1 && n <= static_cast<int>(Library::id3Genres.size()) ? std::to_string(n - 1) : "";
      }
      break;
    }
    case TitleTag::Other:
      break;
  }
  return propertyText(properties, "GENRE");
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}


// The fallback source: container and stream metadata, duration and the first audio stream.
class Asset {
 public:
  explicit Asset(const std::string& url) {
    context_ = platform::openLocalMediaFile(url);
  }

  Quality quality() {
    if (!context_ || !findStreamInfo()) return {};
    const AVStream* audio = nullptr;
    for (unsigned i = 0; i < context_->nb_streams && !audio; ++i) {
      if (context_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio = context_->streams[i];
    }
    if (!audio) return {};
    const AVCodecParameters* p = audio->codecpar;
    int bits = p->bits_per_raw_sample > 0 ? p->bits_per_raw_sample : p->bits_per_coded_sample;
    StreamDescription d;
    d.sampleRate = p->sample_rate;
    if (p->codec_id == AV_CODEC_ID_ALAC || p->codec_id == AV_CODEC_ID_FLAC) {
      d.formatId = p->codec_id == AV_CODEC_ID_ALAC ? "alac" : "flac";
      d.formatFlags = sourceBitFlags(bits);
    } else if (p->codec_id >= AV_CODEC_ID_PCM_S16LE && p->codec_id < AV_CODEC_ID_ADPCM_IMA_QT &&
               p->codec_id != AV_CODEC_ID_PCM_MULAW && p->codec_id != AV_CODEC_ID_PCM_ALAW &&
               p->codec_id != AV_CODEC_ID_PCM_VIDC) {
      d.formatId = "lpcm";
    } else {
      d.formatId = "lossy";
    }
    d.bitsPerChannel = bits > 0 ? static_cast<std::uint32_t>(bits) : 0;
    Quality q = Library::describe(d);
    // The stream's own rate, else the container's estimate from its size and duration.
    double rate = p->bit_rate > 0 ? static_cast<double>(p->bit_rate) : static_cast<double>(context_->bit_rate);
    if (rate > 0) q.kbps = nearestInteger(rate / 1000.0);
    return q;
  }

  // Fills the fields of tags that are still empty, never replacing a filled one.
  void fillTags(Tags& tags, const std::string& url) {
    if (!context_) return;
    // FFmpeg names numbered ID3 genres from its own table; the text as written goes in its place.
    std::optional<std::string> rawGenre;
    if (tags.genre.empty()) rawGenre = readId3v2Genre(url);
    // A CAF file's info chunk names its tempo "tempo".
    const bool isCaf = context_->iformat && std::string_view(context_->iformat->name) == "caf";
    auto visit = [&](const AVDictionary* metadata) {
      const AVDictionaryEntry* entry = nullptr;
      while ((entry = av_dict_get(metadata, "", entry, AV_DICT_IGNORE_SUFFIX))) {
        std::string_view key = entry->key;
        const char* value = entry->value ? entry->value : "";
        if (tags.title.empty() && equalsIgnoringAsciiCase(key, "title")) tags.title = Library::clean(value);
        if (tags.artist.empty() && equalsIgnoringAsciiCase(key, "artist")) tags.artist = Library::clean(value);
        if (equalsIgnoringAsciiCase(key, "genre")) {
          if (tags.genre.empty()) tags.genre = Library::cleanGenre(rawGenre ? *rawGenre : value);
        } else if (equalsIgnoringAsciiCase(key, "TBPM") || equalsIgnoringAsciiCase(key, "BPM") ||
                   equalsIgnoringAsciiCase(key, "tmpo") || (isCaf && equalsIgnoringAsciiCase(key, "tempo"))) {
          if (!tags.bpm) tags.bpm = Library::bpmValue(value);
        }
      }
    };
    visit(context_->metadata);
    for (unsigned i = 0; i < context_->nb_streams; ++i) visit(context_->streams[i]->metadata);
    if (tags.length <= 0) {
      tags.length = 0;
      // Only the stream probe knows the duration of files without a header that states it.
      if (findStreamInfo() && context_->duration > 0) {
        double duration = static_cast<double>(context_->duration) / AV_TIME_BASE;
        if (std::isfinite(duration) && duration > 0) tags.length = duration;
      }
    }
  }

 private:
  bool findStreamInfo() {
    if (!probed_) {
      probed_ = true;
      probeOk_ = avformat_find_stream_info(context_.get(), nullptr) >= 0;
    }
    return probeOk_;
  }

  platform::AVFormatContextPtr context_;
  bool probed_ = false;
  bool probeOk_ = false;
};

bool isComplete(const Tags& tags) {
  return !tags.title.empty() && !tags.artist.empty() && !tags.genre.empty() && tags.bpm && tags.length > 0;
}

}  // namespace

Tags Library::readTags(const std::string& url) {
  Tags tags;
  std::optional<Asset> asset;
  if (auto file = openWithTagLib(url)) {
    TagLib::PropertyMap properties = file->ref.file()->properties();
    tags.title = cleanedValues(properties, "TITLE");
    tags.artist = cleanedValues(properties, "ARTIST");
    tags.genre = cleanGenre(repairedUTF8(genreText(*file, properties, url)));
    tags.bpm = bpmValue(propertyText(properties, "BPM"));
    tags.length = estimatedDuration(*file);
    tags.quality = qualityOfOpenedFile(*file);
  } else {
    asset.emplace(url);
    tags.quality = asset->quality();
  }
  if (isComplete(tags)) return tags;
  if (!asset) asset.emplace(url);
  asset->fillTags(tags, url);
  return tags;
}

std::optional<Quality> Library::openedFileQuality(const std::string& url) {
  auto file = openWithTagLib(url);
  if (!file) return std::nullopt;
  return qualityOfOpenedFile(*file);
}

Quality Library::assetQuality(const std::string& url) { return Asset(url).quality(); }

Quality Library::describe(const StreamDescription& d) {
  Quality q;
  if (d.sampleRate > 0 && std::isfinite(d.sampleRate)) q.hz = nearestInteger(d.sampleRate).value_or(0);
  auto bitsPerChannel = [&]() -> std::optional<std::int64_t> {
    if (d.bitsPerChannel == 0) return std::nullopt;
    return d.bitsPerChannel;
  };
  if (d.formatId == "alac" || d.formatId == "flac") {
    q.lossless = true;
    switch (d.formatFlags) {
      case 1: q.bits = 16; break;
      case 2: q.bits = 20; break;
      case 3: q.bits = 24; break;
      case 4: q.bits = 32; break;
      default: q.bits = bitsPerChannel(); break;
    }
  } else if (d.formatId == "lpcm") {
    q.lossless = true;
    q.bits = bitsPerChannel();
  } else {
    q.lossless = false;
  }
  return q;
}

std::string Library::text(const TagValue& value) {
  if (auto* s = std::get_if<std::string>(&value)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&value)) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, *d);
    return std::string(buffer, result.ptr);
  }
  return "";
}

std::string Library::repairedUTF8(std::string_view text) {
  std::u32string scalars = decodeUtf8(text);
  bool high = false;
  for (char32_t c : scalars) {
    if (c > 255) return std::string(text);
    if (c >= 128) high = true;
  }
  if (!high) return std::string(text);
  std::string bytes(scalars.begin(), scalars.end());
  if (!isValidUtf8(bytes)) return std::string(text);
  return bytes;
}

std::string Library::clean(std::string_view text) {
  std::u32string out;
  bool gap = false;
  for (char32_t c : decodeUtf8(text)) {
    if (c < 32 || c == 127 || isWhitespaceOrNewline(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += U' ';
    gap = false;
    out += c;
  }
  return trimWhitespaceAndNewlines(encodeUtf8(out));
}

std::string Library::cleanGenre(std::string_view raw) {
  std::string_view first;
  for (std::size_t start = 0; start <= raw.size();) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string_view::npos) end = raw.size();
    if (end > start) {
      first = raw.substr(start, end - start);
      break;
    }
    start = end + 1;
  }
  std::string g = clean(first);
  // Never destroyed: a scan thread may still read tags while the process exits.
  static const auto& pattern = *new std::optional<Regex>(Regex::make(R"(^\((\d{1,3}|RX|CR)\))"));
  auto match = pattern->firstMatch(g);
  if (!match) {
    if (decodeUtf8(g).size() >= 1 && decodeUtf8(g).size() <= 3) {
      if (auto n = parseDecimalInteger(g); n && *n >= 0 && *n <= 191) return id3Genres[*n];
    }
    return g;
  }
  const auto& group = *match->groups.at(0);
  std::string inner = g.substr(group.begin, group.end - group.begin);
  std::string rest = clean(std::string_view(g).substr(match->whole.end));
  if (!rest.empty() && rest.front() != '(') return rest;
  if (inner == "RX") return "Remix";
  if (inner == "CR") return "Cover";
  bool ascii = !inner.empty();
  for (char c : inner) ascii = ascii && c >= '0' && c <= '9';
  if (ascii) {
    if (auto n = parseDecimalInteger(inner); n && *n <= 191) return id3Genres[*n];
  }
  return rest;
}

std::optional<double> Library::bpmValue(std::string_view raw) {
  std::string s = trimWhitespaceAndNewlines(raw);
  for (char& c : s) {
    if (c == ',') c = '.';
  }
  auto v = parseDouble(s);
  if (!v || !std::isfinite(*v) || *v < 30 || *v > 300) return std::nullopt;
  return roundHalfAway(*v * 10) / 10;
}

double Library::seconds(std::string_view raw) {
  auto v = parseDouble(trimWhitespace(raw));
  if (!v || !std::isfinite(*v)) return 0;
  return std::max(*v, 0.0);
}

const std::array<const char*, 192> Library::id3Genres = {
    // ID3v1
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz", "Metal",
    "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno", "Industrial",
    "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop",
    "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental", "Acid", "House", "Game",
    "Sound Clip", "Gospel", "Noise", "AlternRock", "Bass", "Soul", "Punk", "Space", "Meditative",
    "Instrumental Pop", "Instrumental Rock", "Ethnic", "Gothic", "Darkwave", "Techno-Industrial",
    "Electronic", "Pop-Folk", "Eurodance", "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40",
    "Christian Rap", "Pop/Funk", "Jungle", "Native American", "Cabaret", "New Wave", "Psychedelic", "Rave",
    "Showtunes", "Trailer", "Lo-Fi", "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical",
    "Rock & Roll", "Hard Rock",
    // Winamp extensions
    "Folk", "Folk-Rock", "National Folk", "Swing", "Fast Fusion", "Bebop", "Latin", "Revival", "Celtic",
    "Bluegrass", "Avantgarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock", "Symphonic Rock",
    "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic", "Humour", "Speech", "Chanson", "Opera",
    "Chamber Music", "Sonata", "Symphony", "Booty Bass", "Primus", "Porn Groove", "Satire", "Slow Jam",
    "Club", "Tango", "Samba", "Folklore", "Ballad", "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet",
    "Punk Rock", "Drum Solo", "A Cappella", "Euro-House", "Dance Hall", "Goa", "Drum & Bass", "Club-House",
    "Hardcore", "Terror", "Indie", "BritPop", "Afro-Punk", "Polsk Punk", "Beat", "Christian Gangsta Rap",
    "Heavy Metal", "Black Metal", "Crossover", "Contemporary Christian", "Christian Rock", "Merengue",
    "Salsa", "Thrash Metal", "Anime", "JPop", "Synthpop", "Abstract", "Art Rock", "Baroque", "Bhangra",
    "Big Beat", "Breakbeat", "Chillout", "Downtempo", "Dub", "EBM", "Eclectic", "Electro", "Electroclash",
    "Emo", "Experimental", "Garage", "Global", "IDM", "Illbient", "Industro-Goth", "Jam Band", "Krautrock",
    "Leftfield", "Lounge", "Math Rock", "New Romantic", "Nu-Breakz", "Post-Punk", "Post-Rock", "Psytrance",
    "Shoegaze", "Space Rock", "Trop Rock", "World Music", "Neoclassical", "Audiobook", "Audio Theatre",
    "Neue Deutsche Welle", "Podcast", "Indie Rock", "G-Funk", "Dubstep", "Garage Rock", "Psybient"};

}  // namespace quorvel::library
