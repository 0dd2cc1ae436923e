/*
 * Builds test audio in memory and on disk. Samples go through a byte packer into one string that
 * becomes a complete WAV file, sine tones come from a formula, and other formats are left to an
 * ffmpeg process whose failure is reported to the running test.
 */
#include "support/audio_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "support/test_files.h"

namespace quorvel::testing {

namespace {

// Appends the lowest bytes first, whatever the host's byte order. Negative samples arrive as two's
// complement, so -1 in 3 bytes becomes FF FF FF.
void put(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

void writeWav(const std::string& path, const std::vector<float>& interleaved, int channels, int sampleRate,
              WavFormat format) {
  const int bytesPerSample = format == WavFormat::Pcm16 ? 2 : (format == WavFormat::Pcm24 ? 3 : 4);
  std::string data;
  data.reserve(interleaved.size() * static_cast<std::size_t>(bytesPerSample));
  for (float s : interleaved) {
    if (format == WavFormat::Float32) {
      std::uint32_t bits;
      std::memcpy(&bits, &s, 4);
      put(data, bits, 4);
      continue;
    }
    // Clipping keeps the scaled value inside the sample width. At 16 bits, 1.0 gives 32767, -1.0
    // gives -32767 and 0.5 gives 16384. Float samples skip this and keep their exact bits.
    double clipped = std::fmax(-1.0, std::fmin(1.0, static_cast<double>(s)));
    double scale = format == WavFormat::Pcm16 ? 32767.0 : 8388607.0;
    auto value = static_cast<std::int32_t>(std::lround(clipped * scale));
    put(data, static_cast<std::uint32_t>(value), bytesPerSample);
  }
  std::string file = "RIFF";
  // The RIFF size leaves out its own 8 leading bytes: 4 for WAVE, 24 for the format chunk and 8
  // for the data chunk's header make 36.
  put(file, static_cast<std::uint32_t>(36 + data.size()), 4);
  file += "WAVEfmt ";
  put(file, 16, 4);
  put(file, format == WavFormat::Float32 ? 3 : 1, 2);
  put(file, static_cast<std::uint32_t>(channels), 2);
  put(file, static_cast<std::uint32_t>(sampleRate), 4);
  put(file, static_cast<std::uint32_t>(sampleRate * channels * bytesPerSample), 4);
  put(file, static_cast<std::uint32_t>(channels * bytesPerSample), 2);
  put(file, static_cast<std::uint32_t>(bytesPerSample * 8), 2);
  file += "data";
  put(file, static_cast<std::uint32_t>(data.size()), 4);
  file += data;
  writeFile(path, file);
}

std::string littleEndian(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

std::string bigEndian(std::uint64_t value, int bytes) {
  std::string out = littleEndian(value, bytes);
  return {out.rbegin(), out.rend()};
}

std::vector<float> sineWave(double frequency, double amplitude, double seconds, int sampleRate, int channels) {
  // Rounding keeps a product just under a whole number from losing a frame.
  auto frames = static_cast<std::size_t>(std::llround(seconds * sampleRate));
  std::vector<float> out(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    auto v = static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / sampleRate));
    for (int c = 0; c < channels; ++c) out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = v;
  }
  return out;
}

// The arguments reach the shell unquoted, so callers quote their own values; only the output path
// is quoted here.
bool makeWithFfmpeg(const std::string& output, const std::string& arguments) {
  std::string log;
  int status = runCommand("ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments + " " + shellQuote(output), &log);
  if (status != 0) {
    ADD_FAILURE() << "ffmpeg failed (" << status << "): " << log;
    return false;
  }
  return exists(output);
}

}  // namespace quorvel::testing
