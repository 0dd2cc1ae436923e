/*
 * Fills folders with songs for whole-application runs. Encoded songs are described as ffmpeg
 * arguments, a tone source followed by metadata and codec options, and handed to makeWithFfmpeg,
 * in parallel for the large set. Silent songs bypass ffmpeg: a bare WAV header is written, patched
 * and then stretched. Paths returned are relative to the given folder.
 */
#include "support/music_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "support/audio_fixtures.h"
#include "support/test_files.h"

namespace quorvel::testing {

namespace {

// The library passes over files smaller than this.
constexpr long kMinimumSongBytes = 102'400;

// Gives both inputs and the filter, so callers can append only output options such as metadata and
// codec. With normalize=0 the mix adds the inputs without scaling them down.
std::string tone(double frequency, double seconds, int channels = 2) {
  // A tone over quiet noise, so every measure has something to find.
  return "-f lavfi -i \"sine=frequency=" + numberText(frequency) + ":duration=" + numberText(seconds) +
         ":sample_rate=44100\" -f lavfi -i \"anoisesrc=color=pink:amplitude=0.05:duration=" + numberText(seconds) +
         ":sample_rate=44100\" -filter_complex amix=inputs=2:normalize=0 -ac " + std::to_string(channels);
}

}  // namespace

MusicFolder makeMixedMusicFolder(const std::string& folder) {
  struct Made {
    const char* rel;
    std::string arguments;
  };
  // Lengths follow the bit rate to pass the minimum size: 9 seconds at 128 kbit/s is about 144,000
  // bytes, while 3 seconds of 16-bit stereo WAV is already 529,200.
  const Made made[] = {
      {"01 Plain.wav", tone(220, 3) + " -metadata title=Plain -c:a pcm_s16le"},
      {"02 Lossless.flac", tone(330, 6) + " -metadata title=Lossless -metadata artist=Tester -c:a flac"},
      {"03 Lossy.mp3", tone(440, 9) + " -metadata title=Lossy -metadata TBPM=120 -c:a libmp3lame -b:a 128k"},
      {"Sub Folder/04 Inside.m4a", tone(550, 9) + " -metadata title=Inside -c:a aac -b:a 128k"},
      {"05 Ünïcode.aiff", tone(660, 3) + " -metadata title=\"Tëst Sóng 東京\" -metadata artist=\"Björk Åström\" -c:a pcm_s16be"},
  };
  MusicFolder music;
  makeDirs(folder);
  for (const auto& song : made) {
    const std::string rel = song.rel;
    if (auto slash = rel.rfind('/'); slash != std::string::npos) makeDirs(folder + "/" + rel.substr(0, slash));
    // A song that ffmpeg could not make is left out of the list, and the others are still made.
    if (makeWithFfmpeg(folder + "/" + song.rel, song.arguments)) music.songs.push_back(song.rel);
  }
  // Random bytes under an audio name: the library lists it, nothing decodes it.
  music.damaged = "06 Damaged.mp3";
  std::string noise(150'000, '\0');
  // A fixed seed gives the same bytes on each run. The unsigned state wraps around, and the shift
  // takes higher bits because the low bits of such a generator repeat quickly.
  unsigned state = 12345;
  for (auto& byte : noise) byte = static_cast<char>((state = state * 1103515245 + 12345) >> 16);
  writeFile(folder + "/" + music.damaged, noise);
  return music;
}

std::vector<std::string> makeManySongs(const std::string& folder, int count, double seconds) {
  static const char* const kinds[][2] = {
      {"mp3", "-c:a libmp3lame -b:a 192k"}, {"m4a", "-c:a aac -b:a 192k"}, {"flac", "-c:a flac"}, {"wav", "-c:a pcm_s16le"}};
  std::vector<std::string> rels(static_cast<std::size_t>(count));
  // Names and folders are finished before any thread starts, so the workers only read the list.
  // Song 45 becomes "Album 02/Song 045.m4a".
  for (int i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "Album %02d/Song %03d.%s", i / 20, i, kinds[i % 4][0]);
    rels[static_cast<std::size_t>(i)] = name;
    makeDirs(folder + "/" + rels[static_cast<std::size_t>(i)].substr(0, rels[static_cast<std::size_t>(i)].rfind('/')));
  }
  std::atomic<int> next = 0;
  auto work = [&] {
    // The shared counter hands each index to exactly one worker, so no two write the same file.
    for (int i = next++; i < count; i = next++) {
      // Lengths run from 0.75 to 1.25 times the given seconds in seven steps: for 6 seconds, 4.5
      // up to 7.5.
      double length = seconds * (0.75 + 0.5 * (i % 7) / 6.0);
      makeWithFfmpeg(folder + "/" + rels[static_cast<std::size_t>(i)],
                     tone(110.0 * (1 + i % 12), length, 1) + " -metadata title=\"Song " + std::to_string(i) + "\" " +
                         kinds[i % 4][1]);
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::max(2u, std::thread::hardware_concurrency() / 2); ++t) threads.emplace_back(work);
  for (auto& thread : threads) thread.join();
  return rels;
}

std::vector<std::string> makeSilentSongs(const std::string& folder, int count, double seconds) {
  makeDirs(folder);
  // Two bytes per mono sample: 1 second needs 88,200 bytes and is raised to 102,400, while 2
  // seconds take 176,400.
  const std::size_t dataBytes =
      std::max(static_cast<std::size_t>(kMinimumSongBytes), static_cast<std::size_t>(seconds * 44100) * 2);
  std::vector<std::string> rels;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Silence %04d.wav", i);
    const std::string path = folder + "/" + name;
    writeWav(path, {}, 1, 44100);
    // Grow the data chunk to the size the header now claims; the hole reads as silence.
    std::string header = readFile(path);
    auto put32 = [&](std::size_t at, std::uint32_t value) {
      for (int b = 0; b < 4; ++b) header[at + static_cast<std::size_t>(b)] = static_cast<char>((value >> (8 * b)) & 0xFF);
    };
    // Offsets 4 and 40 hold the RIFF size and the data size in the 44-byte header that writeWav
    // produces.
    put32(4, static_cast<std::uint32_t>(36 + dataBytes));
    put32(40, static_cast<std::uint32_t>(dataBytes));
    writeFile(path, header);
    // Extends the file past its header without writing the samples. On failure the songs finished
    // so far are returned.
    if (truncate(path.c_str(), static_cast<off_t>(header.size() + dataBytes)) != 0) return rels;
    rels.push_back(name);
  }
  return rels;
}

}  // namespace quorvel::testing
