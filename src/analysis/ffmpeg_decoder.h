// The first decoder: libavformat + libavcodec + libswresample, to 44.1 kHz interleaved float.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quorvel::analysis {

class FfmpegDecoder {
 public:
  // None when the file cannot be opened as a container with a decodable audio stream.
  static std::unique_ptr<FfmpegDecoder> open(const std::string& path);
  ~FfmpegDecoder();
  FfmpegDecoder(const FfmpegDecoder&) = delete;
  FfmpegDecoder& operator=(const FfmpegDecoder&) = delete;

  // The audio stream's own format; the channel count may be 0 when the file does not say.
  int nativeChannels() const;
  double nativeSampleRate() const;
  // Loudness weights from the stream's channel layout (see surround_weights.h).
  std::vector<double> surroundWeights(int channels) const;

  // Decode to `channels` interleaved channels at 44.1 kHz; false when the decoder cannot start.
  bool setClientFormat(int channels);
  // Converts the sample rate with the SoX resampler at its highest precision.
  void useMasteringConverter();

  // Fills up to maxFrames frames; 0 at the end of the stream, -1 on a read error.
  long read(float* buffer, long maxFrames);

 private:
  struct Impl;
  explicit FfmpegDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::analysis
