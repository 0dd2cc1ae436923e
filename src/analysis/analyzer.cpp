// One file to its measures: the FFmpeg decoder first, the GStreamer pipeline when that cannot start
// or yields too little audio.
#include "analysis/analyzer.h"

#include <sys/stat.h>

#include <vector>

#include "analysis/feature_sink.h"
#include "analysis/ffmpeg_decoder.h"
#include "analysis/gstreamer_decoder.h"
#include "analysis/stream_limits.h"

namespace quorvel::analysis {

namespace {

constexpr long kReadFrames = 8192;
constexpr int kMaxChannels = 8;
// A decoder that stops on an error keeps what it decoded only when that is at least one second.
constexpr std::int64_t kAfterErrorFrames = Analyzer::decodeRate;

AnalysisOutcome measured(const FeatureSink& sink) {
  if (auto result = sink.finish()) return AnalysisDone{std::move(*result)};
  return AnalysisFailed{};
}

bool cancelled(const std::function<bool()>& isCancelled) { return isCancelled && isCancelled(); }

// The outcome when the FFmpeg path measured the file or found it unusable; none sends the file to the
// fallback.
std::optional<AnalysisOutcome> decodeWithFfmpeg(const std::string& path, const std::function<bool()>& isCancelled) {
  auto file = FfmpegDecoder::open(path);
  if (!file) return std::nullopt;
  const int native = file->nativeChannels();
  const double rate = file->nativeSampleRate();
  // The fallback would read the same damaged header, or could not take the channels.
  if ((rate > 0 && !isPlausibleSampleRate(rate)) || native > kMaxConvertibleChannels) return AnalysisFailed{};
  if (!(rate > 0) || native > kMaxChannels) return std::nullopt;
  const int channels = native == 0 ? 1 : native;
  if (!file->setClientFormat(channels)) return std::nullopt;
  if (rate != Analyzer::decodeRate) file->useMasteringConverter();

  FeatureSink sink;
  std::optional<std::vector<double>> weights;
  if (native >= 3) weights = file->surroundWeights(channels);
  sink.setChannels(channels, weights);

  std::vector<float> buffer(static_cast<std::size_t>(channels) * kReadFrames, 0.0f);
  std::int64_t threshold = 1;
  for (;;) {
    if (cancelled(isCancelled)) return AnalysisCancelled{};
    long frames = file->read(buffer.data(), kReadFrames);
    if (frames < 0) {
      threshold = kAfterErrorFrames;
      break;
    }
    if (frames == 0) break;
    sink.consume(buffer.data(), static_cast<std::size_t>(frames));
  }
  file.reset();
  if (sink.samples() >= threshold) return measured(sink);
  return std::nullopt;
}

AnalysisOutcome decodeWithGstreamer(const std::string& path, const std::function<bool()>& isCancelled) {
  bool stopped = false;
  auto reader = GstreamerDecoder::open(path, [&] { return stopped = cancelled(isCancelled); });
  if (!reader) return stopped ? AnalysisOutcome{AnalysisCancelled{}} : AnalysisFailed{};
  FeatureSink sink;
  sink.setChannels(reader->channels(), std::nullopt);
  if (cancelled(isCancelled)) {
    reader->cancel();
    return AnalysisCancelled{};
  }
  auto consume = [&sink](const float* interleaved, std::size_t frames) { sink.consume(interleaved, frames); };
  while (reader->next(consume)) {
    if (cancelled(isCancelled)) {
      reader->cancel();
      return AnalysisCancelled{};
    }
  }
  const std::int64_t threshold = reader->failed() ? kAfterErrorFrames : 1;
  if (sink.samples() < threshold) return AnalysisFailed{};
  return measured(sink);
}

bool fileExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

AnalysisOutcome Analyzer::analyze(const std::string& path, const std::function<bool()>& isCancelled) {
  auto outcome = decodeWithFfmpeg(path, isCancelled);
  if (!outcome) outcome = decodeWithGstreamer(path, isCancelled);
  // A file deleted or moved away meanwhile must not get measures stored for it.
  if (!fileExists(path)) return AnalysisCancelled{};
  return *outcome;
}

}  // namespace quorvel::analysis
