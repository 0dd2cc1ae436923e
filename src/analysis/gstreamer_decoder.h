// The fallback decoder: a GStreamer uridecodebin ! audioconvert ! audioresample ! appsink pipeline
// delivering 44.1 kHz interleaved float, mono or stereo.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace quorvel::analysis {

class GstreamerDecoder {
 public:
  // Builds and starts the pipeline and waits for the first audio stream, asking isCancelled while it
  // waits. None when the pipeline cannot start, reports an error first, the file has no audio stream
  // or one in a format audioconvert cannot take, or isCancelled answered true.
  static std::unique_ptr<GstreamerDecoder> open(const std::string& path, const std::function<bool()>& isCancelled);
  ~GstreamerDecoder();
  GstreamerDecoder(const GstreamerDecoder&) = delete;
  GstreamerDecoder& operator=(const GstreamerDecoder&) = delete;

  // 1 for a mono stream, else 2 (more channels are mixed down to stereo).
  int channels() const;

  using Consumer = std::function<void(const float* interleaved, std::size_t frames)>;
  // Takes the next buffer and hands its whole frames to consume (in place when the data is
  // contiguous and aligned, else through a scratch copy; a buffer that cannot be read is skipped).
  // False once the stream has ended or failed.
  bool next(const Consumer& consume);
  // The pipeline reported an error, stalled or only sent empty buffers: the reader's "failed" status.
  bool failed() const;
  // Stops the pipeline.
  void cancel();

 private:
  struct Impl;
  explicit GstreamerDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::analysis
