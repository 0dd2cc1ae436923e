/*
 * Makes up a song collection from a seed and answers the page's commands from it as the program's
 * native side would. The constructor draws artists, albums and tracks from the word lists; the
 * same generator later serves fresh songs and answers. FakeNative holds a reference to that
 * library: handle reads and changes its songs and answers, and state sends them as one JSON text.
 * A pretend player, moved on by a GLib timer, pushes "time" and "ended" events through the
 * attached harness. The library's songs stay sorted by path, and their JSON text is kept until
 * drop or add changes them.
 */
#include "bench/page/generated_library.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "bridge/json_text.h"
#include "bridge/song_json.h"
#include "library/song_ids.h"
#include "platform/base64.h"

namespace quorvel::bench {
namespace {

const std::vector<std::string> kFirst = {"Amber", "Velvet", "Northern", "Quiet", "Silver", "Paper", "Golden", "Hollow",
                                         "Electric", "Midnight", "Lunar", "Copper", "Faded", "Wild", "Glass", "Static",
                                         "Winter", "Coral", "Distant", "Crimson", "Violet", "Neon", "Low", "Open"};
const std::vector<std::string> kSecond = {"Harbor", "Pines", "Echoes", "Tides", "Signals", "Rivers", "Gardens",
                                          "Lanterns", "Satellites", "Orchards", "Wolves", "Canyons", "Parade",
                                          "Machines", "Horizons", "Letters", "Atlas", "Comets", "Engines", "Meadows"};
const std::vector<std::string> kWords = {"Light", "Run", "Slow", "Home", "Fire", "Water", "Again", "Morning",
                                         "Dancing", "Gone", "Blue", "Heart", "Window", "Stay", "Across", "Shadow",
                                         "Little", "Ocean", "Years", "Falling", "Summer", "Road", "Dream", "Alone",
                                         "City", "Golden", "Under", "Wires", "Weather", "Rain", "Ghost", "Bloom"};
const std::vector<std::string> kGenres = {"Indie Rock", "Electronic", "Jazz", "Folk", "Ambient", "Hip-Hop", "Soul",
                                          "Classical", "Pop", "", "Música Popular", "J-Pop", "Chanson française"};
// Names a real collection has besides plain English ones: accents, CJK, emoji, right-to-left
// scripts, and the odd very long title.
const std::vector<std::string> kWorldArtists = {
    "Ólöf Ragnarsdóttir", "Los Niños del Mañana", "Mötley Brønd", "Żółte Łąki", "Café Señal", "Ζωή Αστέρια",
    "Сергей и Луна", "坂本 雅美", "東京スカイ楽団", "푸른 바다", "فرقة القمر", "להקת השחר", "Tiếng Việt Band",
    "Ibrahim Ferrer-Núñez", "Dvořák Ensemble", "🌙 Moon Collective"};
const std::vector<std::string> kWorldTitles = {
    "Déjà vu", "Canción del Mar", "Über den Wolken", "Ça ira", "Naïve Façade", "Frühling", "Łódź Nocą",
    "夜の街", "東京の雨", "春よ、来い", "사랑의 노래", "月亮代表我的心", "Fire 🔥", "🌊 Waves 🌊", "Heart ❤️ Beat",
    "صوت القمر", "אור ראשון", "Ночь", "Ελπίδα", "Kärlek är 💙",
    "Symphony No. 9 in D Minor, Op. 125 'Choral': IV. Presto – Allegro assai – Presto (O Freunde, nicht diese "
    "Töne!) – Allegro assai – Alla marcia – Andante maestoso – Allegro energico, sempre ben marcato",
    "A Very Long Song Title That Keeps Going Because The Band Thought It Was Funny At The Time, Part II "
    "(Extended Remix Featuring Everyone Who Was In The Studio That Night)"};

// Both bounds of the distribution are inclusive, hence size() - 1; the list must not be empty, or
// that subtraction wraps around. The result refers into the list itself.
template <typename T>
const T& pick(std::mt19937& random, const std::vector<T>& list) {
  return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(random)];
}

}  // namespace

// Each of the three loops checks the count, so the last album or artist is cut short and exactly
// count songs are made; zero or less gives an empty library.
GeneratedLibrary::GeneratedLibrary(int count, unsigned seed) : random_(seed) {
  std::set<std::string> artists;
  while (static_cast<int>(songs_.size()) < count) {
    std::string artist = random_() % 16 == 0 ? pick(random_, kWorldArtists) : pick(random_, kFirst) + " " + pick(random_, kSecond);
    // A name drawn again gets the number of distinct names so far: a second "Amber Pines" after 40
    // names becomes "Amber Pines 40".
    if (!artists.insert(artist).second) artist += " " + std::to_string(artists.size());
    const int albums = 1 + static_cast<int>(random_() % 5);
    for (int a = 0; a < albums && static_cast<int>(songs_.size()) < count; ++a) {
      const std::string album = pick(random_, kWords) + " " + pick(random_, kWords);
      // 6 to 14 tracks, which leaves the numbers from 40 up to freshSongs.
      const int tracks = 6 + static_cast<int>(random_() % 9);
      for (int t = 1; t <= tracks && static_cast<int>(songs_.size()) < count; ++t) {
        songs_.push_back(make(artist, album, t, made_++));
      }
    }
  }
  // Drawn in random order, the songs are put in path order here; add restores the same order after
  // it appends.
  std::sort(songs_.begin(), songs_.end(), [](const auto& a, const auto& b) { return a.rel < b.rel; });
}

// Every property is drawn from the one shared generator, so a draw added, removed or moved here
// changes all songs made after it for the same seed.
library::Song GeneratedLibrary::make(const std::string& artist, const std::string& album, int track, int variant) {
  library::Song song;
  std::string title = pick(random_, kWords);
  if (random_() % 2) title += " " + pick(random_, kWords);
  if (random_() % 4 == 0) title = pick(random_, kWords) + " of the " + title;
  // Replaces the title built above, whose draws have been spent by then.
  if (random_() % 14 == 0) title = pick(random_, kWorldTitles);
  const bool lossless = random_() % 3 == 0;
  // The m4a share is taken from the lossy songs only: about 1/3 flac, 1/6 m4a and 1/2 mp3.
  song.ext = lossless ? "flac" : (random_() % 4 == 0 ? "m4a" : "mp3");
  char number[8];
  // The leading zero keeps tracks in order when paths are compared as text: "02" sorts before
  // "10".
  std::snprintf(number, sizeof number, "%02d", track);
  // Every 97th song made, the first included, has "(Live)" in its file name but not in its title,
  // so the two differ.
  song.rel = artist + "/" + album + "/" + number + " " + title + (variant % 97 == 0 ? " (Live)" : "") + "." + song.ext;
  // The id comes from the path, so the path has to be complete before this line.
  song.id = library::shortHash(song.rel);
  song.title = title;
  song.artist = artist;
  song.genre = pick(random_, kGenres);
  song.folder = album;
  // 120.0 to 419.9 seconds, in tenths.
  song.length = 120 + static_cast<double>(random_() % 300) + (random_() % 10) / 10.0;
  // Size follows length: 200 s makes 22,000,000 bytes lossless and 8,000,000 lossy.
  song.size = static_cast<std::int64_t>(song.length * (lossless ? 110'000 : 40'000));
  song.mtime = 1'700'000'000 + static_cast<double>(random_() % 30'000'000);
  // About one song in 50 is left unanalysed; a single one is enough for FakeNative::state to
  // report "analyzing" instead of "done".
  song.analyzed = random_() % 50 != 0;
  // Two thirds have a tempo whether analysed or not. Of the rest, only analysed songs get one,
  // marked as detected; the others keep the tempo field's default.
  if (random_() % 3 != 0) {
    song.bpm = 80 + static_cast<double>(random_() % 900) / 10.0;
  } else if (song.analyzed) {
    song.bpm = 90 + static_cast<double>(random_() % 700) / 10.0;
    song.bpmDetected = true;
  }
  if (song.analyzed) {
    song.loud = -16 + static_cast<double>(random_() % 110) / 10.0;
    song.noise = static_cast<double>(random_() % 100) / 100.0;
    song.beat = static_cast<double>(random_() % 100) / 100.0;
  }
  song.lossless = lossless;
  song.hz = random_() % 5 == 0 ? 48'000 : 44'100;
  // A lossless song gets a bit depth and a lossy one a bit rate; the other field is left at its
  // default.
  if (lossless) {
    song.bits = random_() % 4 == 0 ? 24 : 16;
  } else {
    song.kbps = std::vector<std::int64_t>{128, 192, 256, 320}[random_() % 4];
  }
  return song;
}

// Only makes the songs; they join the library when the caller hands them to add. Each borrows the
// artist and album of a random existing song, so the library must not be empty: the remainder by
// its size would divide by zero.
std::vector<library::Song> GeneratedLibrary::freshSongs(int count) {
  std::vector<library::Song> fresh;
  for (int i = 0; i < count; ++i) {
    const library::Song& near = songs_[random_() % songs_.size()];
    // Track numbers run from 40 to 89, above the constructor's 14, so a new path does not meet one
    // of its tracks: with made_ at 123 the track is 63. made_ is raised in a statement of its own
    // because two arguments read it.
    fresh.push_back(make(near.artist, near.folder, 40 + made_ % 50, made_));
    ++made_;
  }
  return fresh;
}

// Throws away earlier answers, then draws for each song, so the shares are met only roughly. With
// 0.5 kept and 0.3 cut, a draw of 0.62 gives "N" and one of 0.85 leaves the song unanswered.
void GeneratedLibrary::answerShare(double kept, double cut) {
  answers_.clear();
  std::uniform_real_distribution<double> share(0, 1);
  for (const auto& song : songs_) {
    const double x = share(random_);
    if (x < kept) answers_[song.id] = "Y";
    else if (x < kept + cut) answers_[song.id] = "N";
  }
}

std::string GeneratedLibrary::wave(const std::string& id) const {
  // A generator of its own, seeded from the id, gives a song the same waveform each time it is
  // asked for and leaves random_ where it was.
  std::mt19937 random(static_cast<unsigned>(std::hash<std::string>{}(id)));
  std::string bytes(1200, '\0');
  double level = 0.5;
  const int intro = 10 + static_cast<int>(random() % 40);
  const int outro = 340 + static_cast<int>(random() % 50);
  for (int t = 0; t < 400; ++t) {
    // A random walk: each of the 400 points moves the level by at most about 0.124 up or down,
    // within 0.35 to 1.
    level = std::clamp(level + (static_cast<double>(random() % 100) - 49.5) / 400.0, 0.35, 1.0);
    double shape = level;
    // Fades in from a quarter of the level: with an intro of 20 points, point 10 is at 0.625 of
    // it.
    if (t < intro) shape *= 0.25 + 0.75 * t / intro;
    // Fades out to a floor of 0.05: with the outro at 340, point 370 is at half. The outro starts
    // at 389 at the latest, so the divisor is never zero.
    if (t > outro) shape *= std::max(0.05, 1.0 - static_cast<double>(t - outro) / (400 - outro));
    // Every eighth point stands out as a beat; those between reach 0.82 to 0.99 of the shape.
    const double beat = (t % 8 == 0) ? 1.0 : 0.82 + (random() % 18) / 100.0;
    const double low = shape * beat;
    const double mid = shape * (0.5 + (random() % 30) / 100.0);
    const double high = shape * (0.22 + (random() % 25) / 100.0);
    // Three bytes a point, in the order low, mid, high, each scaled from 0..1 to 0..255.
    bytes[3 * t] = static_cast<char>(std::lround(255 * std::min(1.0, low)));
    bytes[3 * t + 1] = static_cast<char>(std::lround(255 * std::min(1.0, mid)));
    bytes[3 * t + 2] = static_cast<char>(std::lround(255 * std::min(1.0, high)));
  }
  return platform::base64Encode(bytes);
}

// The text is built on first use and kept. Whatever changes songs_ must reset it, as drop and add
// do, or the page would be sent the old list; the reference returned holds only until such a
// reset.
const std::string& GeneratedLibrary::songsJSON() {
  // Written by the program's own writer, so the page gets the very text the program sends.
  if (!songsJSON_) songsJSON_ = bridge::songListJSON(songs_).value_or("[]");
  return *songsJSON_;
}

double GeneratedLibrary::nonASCIIShare() const {
  const auto plain = [](const std::string& text) {
    // The cast matters where char is signed: bytes of UTF-8 beyond ASCII would be negative there
    // and pass as less than 0x80.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  // Counts songs, not names: one with several such names counts once. The album is covered through
  // rel, which contains it.
  const auto count = std::count_if(songs_.begin(), songs_.end(), [&](const library::Song& song) {
    return !plain(song.title) || !plain(song.artist) || !plain(song.genre) || !plain(song.rel);
  });
  return songs_.empty() ? 0 : static_cast<double>(count) / static_cast<double>(songs_.size());
}

// Takes the answers away with the songs; ids the library does not have are ignored.
void GeneratedLibrary::drop(const std::vector<std::string>& ids) {
  const std::set<std::string> gone(ids.begin(), ids.end());
  std::erase_if(songs_, [&](const auto& song) { return gone.contains(song.id); });
  for (const auto& id : ids) answers_.erase(id);
  songsJSON_.reset();
}

// Does not look for duplicates: a song with a path already present is kept, after the older one.
// The argument must not be the library's own songs(), since a vector cannot insert a range of
// itself.
void GeneratedLibrary::add(const std::vector<library::Song>& songs) {
  songs_.insert(songs_.end(), songs.begin(), songs.end());
  std::stable_sort(songs_.begin(), songs_.end(), [](const auto& a, const auto& b) { return a.rel < b.rel; });
  songsJSON_.reset();
}

// ---- the pretend native side ----

void FakeNative::handle(const std::string& cmd, const nlohmann::json& args, Reply reply) {
  // Each branch below returns with its reply, so a command is answered exactly once; events it
  // causes, such as "time" or "removed", are pushed before that reply.
  static const std::string ok = R"({"ok":true})";
  if (cmd == "state") return reply(state());
  if (cmd == "waves") {
    nlohmann::json map = nlohmann::json::object();
    if (args.contains("ids") && args["ids"].is_array()) {
      int n = 0;
      for (const auto& id : args["ids"]) {
        // Only string ids count towards the limit of 60; from the 61st on they are left out of the
        // reply.
        if (!id.is_string() || n++ >= 60) continue;
        map[id.get<std::string>()] = library_.wave(id.get<std::string>());
      }
    }
    return reply(map.dump());
  }
  if (cmd == "play") {
    const std::string id = args.value("id", "");
    const auto found = std::find_if(library_.songs().begin(), library_.songs().end(),
                                    [&](const auto& song) { return song.id == id; });
    // Reached for songs that drop has removed; the player keeps what it had.
    if (found == library_.songs().end()) {
      return reply(R"({"ok":false,"error":"This Song Isn't in Your Music Folder Anymore."})");
    }
    // A fraction of the song, not seconds: with the default of 0.3, a song of 200 s starts at 60
    // s.
    const double at = args.contains("at") && args["at"].is_number() ? args["at"].get<double>() : startAt;
    d_ = found->length;
    place(id, std::clamp(at, 0.0, 0.95) * d_, true);
    return reply(ok);
  }
  if (cmd == "pause") {
    // Sent at once, because tick is silent while paused and the page would not get the stopped
    // state from it.
    playing_ = false;
    sendTime();
    return reply(R"({"playing":false})");
  }
  if (cmd == "resume") {
    // With no song placed yet there is nothing to resume, and the reply says so.
    playing_ = !playingId_.empty();
    return reply(nlohmann::json{{"playing", playing_}}.dump());
  }
  if (cmd == "seek") {
    // In seconds, unlike "at" of play. Before the first song d_ is 0, so the position stays 0. No
    // event is pushed here; a playing song reports the new position with its next tick.
    if (args.contains("to") && args["to"].is_number()) t_ = std::clamp(args["to"].get<double>(), 0.0, d_);
    return reply(ok);
  }
  if (cmd == "answer") {
    if (args.contains("changes") && args["changes"].is_object()) {
      for (const auto& [id, value] : args["changes"].items()) {
        // A string sets the answer; any other value, such as null, takes it back.
        if (value.is_string()) library_.answers()[id] = value.get<std::string>();
        else library_.answers().erase(id);
      }
    }
    // The changes above are already made when the error is reported.
    if (saveError) return reply(nlohmann::json{{"ok", false}, {"error", *saveError}}.dump());
    return reply(nlohmann::json{{"ok", true}, {"applied", 1}}.dump());
  }
  if (cmd == "setting") {
    // A value of the wrong type is ignored, yet still answered with ok.
    if (args.value("key", "") == "autoplay" && args.contains("value") && args["value"].is_boolean()) {
      autoplay = args["value"].get<bool>();
    }
    if (args.value("key", "") == "startAt" && args.contains("value") && args["value"].is_number()) {
      startAt = std::clamp(args["value"].get<double>(), 0.0, 0.95);
    }
    return reply(ok);
  }
  if (cmd == "trashCut") return reply(trash());
  if (cmd == "exportCSV") return reply(R"({"path":"/home/sam/Quorvel Decisions.csv"})");
  if (cmd == "exportPlaylist") {
    int kept = 0;
    for (const auto& [id, answer] : library_.answers()) kept += answer == "Y";
    return reply(nlohmann::json{{"path", "/home/sam/Quorvel Kept Songs.m3u8"}, {"count", kept}}.dump());
  }
  if (cmd == "chooseFolder") return reply(std::nullopt);
  return reply(ok);  // listen, prioritize, showFolder, reveal, rescan
}

std::string FakeNative::state() {
  // These values stand as they are for Folder::None; the branches below fill in only what a
  // missing or an open folder changes.
  nlohmann::json rest = {
      {"folder", nullptr},
      {"folderName", nullptr},
      {"answers", nlohmann::json::object()},
      {"listen", nlohmann::json::array()},
      {"trashed", nlohmann::json::array()},
      {"settings", {{"startAt", startAt}, {"autoplay", autoplay}}},
      {"missingFolder", nullptr},
      {"saveError", saveError ? nlohmann::json(*saveError) : nlohmann::json(nullptr)},
  };
  library::ScanProgress progress{.phase = "idle"};
  std::string songs = "[]";
  if (folder == Folder::Missing) {
    rest["missingFolder"] = {{"path", "/media/sam/Archive/Music"}, {"name", "Music"}};
  } else if (folder == Folder::Open) {
    const auto count = static_cast<std::int64_t>(library_.songs().size());
    std::int64_t analyzed = 0;
    for (const auto& song : library_.songs()) analyzed += song.analyzed;
    progress = {.phase = analyzed < count ? "analyzing" : "done", .found = count, .analyzed = analyzed, .total = count,
                .skipped = 3, .skippedPaths = {"Broken/cover.flac", "Old Rips/02 Side B.mp3", "Private"}};
    rest["folder"] = "/home/sam/Music";
    rest["folderName"] = "Music";
    rest["answers"] = library_.answers();
    songs = library_.songsJSON();
  }
  rest["progress"] = progress.encode();
  // The song list is spliced in as ready text, so it need not be parsed and written again.
  // substr(1) drops the opening brace of rest: [] and {"a":1} become {"songs":[],"a":1}.
  return "{\"songs\":" + songs + "," + bridge::JSONText::serialize(rest).value_or("{}").substr(1);
}

std::string FakeNative::trash() {
  // These pointers lead into the library's own vector and are good only until drop below, so ids,
  // paths and sizes are copied out first.
  std::vector<const library::Song*> cut;
  for (const auto& song : library_.songs()) {
    const auto answer = library_.answers().find(song.id);
    if (answer != library_.answers().end() && answer->second == "N") cut.push_back(&song);
  }
  nlohmann::json failed = nlohmann::json::array();
  std::vector<std::string> moved;
  std::vector<std::string> removed;
  std::int64_t bytes = 0;
  for (std::size_t i = 0; i < cut.size(); ++i) {
    const auto& song = *cut[i];
    // With more than two cut songs, the page gets every outcome: of five, the first fails, the
    // second counts as already gone and three are moved. One or two are simply moved.
    if (i == 0 && cut.size() > 2) {
      failed.push_back({{"rel", song.rel}, {"error", "This Song Changed Since You Heard It."}});
    } else if (i == 1 && cut.size() > 2) {
      removed.push_back(song.id);  // already gone
    } else {
      moved.push_back(song.id);
      bytes += song.size;
    }
  }
  // Counted before the moved songs are appended, which would otherwise be included.
  const int gone = static_cast<int>(removed.size());
  removed.insert(removed.end(), moved.begin(), moved.end());
  // The failed song is not among these, so it stays in the library with its "N".
  library_.drop(removed);
  if (harness_ && !removed.empty()) harness_->push("removed", nlohmann::json{{"ids", removed}}.dump());
  return nlohmann::json{{"moved", moved.size()}, {"gone", gone},     {"failed", failed}, {"bytes", bytes},
                        {"folder", "/home/sam/Music"}, {"movedIds", moved}, {"trashed", nlohmann::json::array()}}
      .dump();
}

void FakeNative::place(const std::string& id, double t, bool playing) {
  playingId_ = id;
  t_ = t;
  playing_ = playing;
  for (const auto& song : library_.songs()) {
    // An id the library does not have leaves the earlier length in place.
    if (song.id == id) d_ = song.length;
  }
  // One timer, started with the first song, serves all later ones; while paused it runs on and
  // tick does nothing. It holds this object's address, so the object must stay put while the main
  // loop runs.
  if (!timer_) {
    timer_ = g_timeout_add(100, +[](gpointer self) -> gboolean {
      static_cast<FakeNative*>(self)->tick();
      return G_SOURCE_CONTINUE;
    }, this);
  }
  sendTime();
}

void FakeNative::tick() {
  if (!playing_ || playingId_.empty()) return;
  // Must match the timer's 100 ms. The position is counted in ticks, not read from a clock.
  t_ += 0.1;
  if (t_ >= d_) {
    // Held at the exact length and stopped before the events go out, so the last "time" says not
    // playing and "ended" is sent once.
    t_ = d_;
    playing_ = false;
    sendTime();
    if (harness_) harness_->push("ended", nlohmann::json{{"id", playingId_}}.dump());
    return;
  }
  sendTime();
}

void FakeNative::sendTime() {
  // Without a harness, or before the first song, there is nobody to tell or nothing to say, and
  // the event is dropped, not kept for later.
  if (!harness_ || playingId_.empty()) return;
  harness_->push("time", nlohmann::json{{"id", playingId_}, {"t", t_}, {"d", d_}, {"playing", playing_}}.dump());
}

}  // namespace quorvel::bench
