/*
 * Builds a folder of tagged MP3 songs cheaply: ffmpeg encodes a handful of short sounds once, and
 * each song is then a freshly written tag followed by one of those sounds from memory. Artist,
 * album, track, title and genre all follow from the song's index by arithmetic, so the same count
 * gives the same folder tree. A failed encode or write returns false and leaves a partly made
 * folder.
 */
#include "bench/startup/music_maker.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace quorvel::bench {

namespace {

constexpr int kTracksPerAlbum = 20;
constexpr int kAlbumsPerArtist = 10;
constexpr int kSources = 8;

// Names beyond ASCII, in several scripts, some decomposed as a file system may hand them back.
constexpr std::array<const char*, 8> kWideNames = {
    "Sigur Ró", "Björk Guðmundsdóttir", "Мумий Тролль", "坂本龍一", "Zoe\u0301 Lefèvre", "Ἀριστοτέλης", "صوت", "한대수",
};
constexpr std::array<const char*, 8> kWords = {"Night", "River", "Glass", "Summer", "Paper", "Engine", "Blue", "Echo"};
constexpr std::array<const char*, 6> kGenres = {"Rock", "Jazz", "Electronic", "Folk", "Hip-Hop", "Classical"};

// Finds the program through PATH and uses no shell, so arguments need no quoting. A failed fork, a
// death by signal and the child's 127 after a failed exec all give false.
bool run(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string readAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The MPEG frames of an encoded file, past any tag at its start.
std::string audioFrames(const std::string& encoded) {
  if (encoded.size() < 10 || encoded.compare(0, 3, "ID3") != 0) return encoded;
  const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(encoded[i])); };
  // Four bytes of seven bits each, leaving out the 10-byte header: 0, 0, 2, 1 mean 257, so the
  // audio starts at byte 267. The min keeps substr from throwing when the stated size runs past
  // the data.
  const std::size_t size = (byte(6) << 21) | (byte(7) << 14) | (byte(8) << 7) | byte(9);
  return encoded.substr(std::min(encoded.size(), 10 + size));
}

// Highest seven bits first, 28 in all: 300 becomes 0, 0, 2, 44.
void putSyncSafe(std::string& out, std::size_t value) {
  for (int shift = 21; shift >= 0; shift -= 7) out += static_cast<char>((value >> shift) & 0x7F);
}

// An ID3v2.4 tag of UTF-8 text frames.
std::string tag(const std::vector<std::pair<const char*, std::string>>& frames) {
  std::string body;
  for (const auto& [id, text] : frames) {
    body += id;
    // The size counts the encoding byte (3, UTF-8) with the text, but not the frame's own header,
    // whose two flag bytes follow.
    putSyncSafe(body, text.size() + 1);
    body += std::string(2, '\0');
    body += '\x03';
    body += text;
  }
  std::string out = "ID3";
  out += '\x04';
  out += '\0';
  out += '\0';
  putSyncSafe(out, body.size());
  return out + body;
}

std::string artistName(int artist) {
  const std::string word = kWords[static_cast<std::size_t>(artist) % kWords.size()];
  // Dividing by 4 first gives each wide name its turn: artist 4 takes index 1, artist 8 index 2.
  // The number keeps artists apart once names repeat.
  if (artist % 4 == 0) return std::string(kWideNames[static_cast<std::size_t>(artist / 4) % kWideNames.size()]) + " " + std::to_string(artist);
  return "The " + word + " Band " + std::to_string(artist);
}

}  // namespace

// Deletes whatever the folder held before.
bool makeMusicFolder(const std::string& folder, int count) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder);
  const std::string sources = folder + "/.sources";
  fs::create_directories(sources);
  // About three seconds at 320 kbit/s: above the smallest size the library takes as a song.
  std::vector<std::string> audio;
  for (int i = 0; i < kSources; ++i) {
    const std::string file = sources + "/" + std::to_string(i) + ".mp3";
    const std::string tone = "sine=frequency=" + std::to_string(110 * (i + 2)) + ":duration=3.2:sample_rate=44100";
    // A 55 Hz thump in the last 0.1 s of each half second, so 120 beats a minute. The backslashes
    // keep ffmpeg from reading the commas as filter separators.
    const std::string beat = "aevalsrc=0.3*sin(2*PI*55*t)*gt(mod(t\\,0.5)\\,0.4):duration=3.2:sample_rate=44100";
    if (!run({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", tone, "-f", "lavfi", "-i", beat, "-filter_complex",
              "amix=inputs=2,aformat=channel_layouts=stereo", "-c:a", "libmp3lame", "-b:a", "320k", "-id3v2_version",
              "0", "-write_xing", "0", file})) {
      return false;
    }
    audio.push_back(audioFrames(readAll(file)));
  }
  fs::remove_all(sources, ignored);

  const int perArtist = kTracksPerAlbum * kAlbumsPerArtist;
  for (int n = 0; n < count; ++n) {
    // Song 4321 is artist 21, album index 6, track 2: "The Engine Band 21/Blue Album 7/02 Glass
    // Paper 4321.mp3".
    const int artist = n / perArtist;
    const int album = (n % perArtist) / kTracksPerAlbum;
    const int track = n % kTracksPerAlbum + 1;
    const std::string artistText = artistName(artist);
    const std::string albumText = std::string(kWords[static_cast<std::size_t>(album) % kWords.size()]) + " Album " +
                                  std::to_string(album + 1);
    const std::string title = std::string(kWords[static_cast<std::size_t>(n * 7 + 3) % kWords.size()]) + " " +
                              kWords[static_cast<std::size_t>(n / 8) % kWords.size()] + " " + std::to_string(n);
    const std::string dir = folder + "/" + artistText + "/" + albumText;
    // Songs come in index order, so an album's later tracks find its folder already made.
    if (track == 1) fs::create_directories(dir);
    char number[8];
    std::snprintf(number, sizeof number, "%02d", track);
    std::ofstream file(dir + "/" + number + " " + title + ".mp3", std::ios::binary);
    file << tag({{"TIT2", title},
                 {"TPE1", artistText},
                 {"TALB", albumText},
                 {"TCON", kGenres[static_cast<std::size_t>(artist) % kGenres.size()]},
                 {"TRCK", std::to_string(track)}});
    // Songs eight apart carry identical audio and differ only in their tags and names.
    file << audio[static_cast<std::size_t>(n) % audio.size()];
    if (!file) return false;
  }
  return true;
}

}  // namespace quorvel::bench
