// Audio files made by tests: WAV written directly, other formats through the ffmpeg command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::testing {

enum class WavFormat { Pcm16, Pcm24, Float32 };

// Writes interleaved samples (-1...1) as a WAV file.
void writeWav(const std::string& path, const std::vector<float>& interleaved, int channels, int sampleRate,
              WavFormat format = WavFormat::Pcm16);

// A sine of the given peak amplitude, the same in every channel, interleaved.
std::vector<float> sineWave(double frequency, double amplitude, double seconds, int sampleRate, int channels = 1);

// The value as that many bytes, least or most significant first, for patching file headers.
std::string littleEndian(std::uint64_t value, int bytes);
std::string bigEndian(std::uint64_t value, int bytes);

// Runs "ffmpeg -y <arguments> <output>" quietly; true when ffmpeg succeeded and the file exists.
// Example: makeWithFfmpeg(out, "-f lavfi -i sine=frequency=440:duration=5 -metadata title=Tone")
bool makeWithFfmpeg(const std::string& output, const std::string& arguments);

}  // namespace quorvel::testing
