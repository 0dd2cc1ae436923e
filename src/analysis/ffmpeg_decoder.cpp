#include "analysis/ffmpeg_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <mutex>

#include "analysis/analyzer.h"
#include "analysis/surround_weights.h"
#include "platform/av_handles.h"

namespace quorvel::analysis {

namespace {


// Damaged files are expected here and end in the fallback or a failure; FFmpeg's own complaints
// about them would only fill the terminal.
constexpr int kMaxFailuresInARow = 1000;

}  // namespace

struct FfmpegDecoder::Impl {
  std::unique_ptr<AVFormatContext, platform::AVFormatContextDeleter> format;
  std::unique_ptr<AVCodecContext, platform::AVCodecContextDeleter> codec;
  std::unique_ptr<SwrContext, platform::SwrContextDeleter> resampler;
  std::unique_ptr<AVPacket, platform::AVPacketDeleter> packet;
  std::unique_ptr<AVFrame, platform::AVFrameDeleter> frame;
  const AVCodec* decoder = nullptr;
  AVStream* stream = nullptr;
  int channels = 0;
  bool mastering = false;

  // What the resampler was set up for; a change mid-stream sets it up again.
  platform::ResamplerInput in;

  // Converted frames not yet handed out.
  std::vector<float> pending;
  std::size_t pendingStart = 0, pendingEnd = 0;
  bool readFailed = false;  // reported by the next read, after the frames decoded before it

  enum class Phase { Reading, Draining, Ended } phase = Phase::Reading;
  int failuresInARow = 0;


  float* reserve(int frames) {
    auto needed = (pendingEnd + static_cast<std::size_t>(frames)) * static_cast<std::size_t>(channels);
    if (pending.size() < needed) pending.resize(needed);
    return pending.data() + pendingEnd * static_cast<std::size_t>(channels);
  }

  // Hands the resampler's delayed tail to `pending`.
  bool flushResampler() {
    if (!resampler) return true;
    for (;;) {
      int room = swr_get_out_samples(resampler.get(), 0);
      if (room <= 0) return true;
      auto* out = reinterpret_cast<std::uint8_t*>(reserve(room));
      int got = swr_convert(resampler.get(), &out, room, nullptr, 0);
      if (got < 0) return false;
      if (got == 0) return true;
      pendingEnd += static_cast<std::size_t>(got);
    }
  }

  bool setUpResampler(const AVFrame& input) {
    if (resampler && in.matches(input)) return true;
    if (!flushResampler()) return false;
    resampler.reset();
    if (!in.remember(input)) return false;

    // Same channel count: keep the channels as they are, in their order; otherwise remix.
    AVChannelLayout outLayout{};
    if (input.ch_layout.nb_channels == channels) {
      if (av_channel_layout_copy(&outLayout, &input.ch_layout) < 0) return false;
    } else {
      av_channel_layout_default(&outLayout, channels);
    }
    for (bool soxr : {mastering, false}) {
      SwrContext* raw = nullptr;
      if (swr_alloc_set_opts2(&raw, &outLayout, AV_SAMPLE_FMT_FLT, Analyzer::decodeRate, in.layout(),
                              static_cast<AVSampleFormat>(input.format), input.sample_rate, 0, nullptr) < 0) {
        break;
      }
      resampler.reset(raw);
      if (soxr) {
        av_opt_set_int(raw, "resampler", SWR_ENGINE_SOXR, 0);
        av_opt_set_double(raw, "precision", 28.0, 0);
      }
      if (swr_init(raw) >= 0) break;
      resampler.reset();
      if (!soxr) break;
    }
    av_channel_layout_uninit(&outLayout);
    return resampler != nullptr;
  }

  bool convert(const AVFrame& input) {
    if (input.nb_samples <= 0) return true;
    if (!setUpResampler(input)) return false;
    int room = swr_get_out_samples(resampler.get(), input.nb_samples);
    if (room < 0) return false;
    auto* out = reinterpret_cast<std::uint8_t*>(reserve(room));
    int got = swr_convert(resampler.get(), &out, room, const_cast<const std::uint8_t**>(input.extended_data),
                          input.nb_samples);
    if (got < 0) return false;
    pendingEnd += static_cast<std::size_t>(got);
    return true;
  }

  // Decodes until some converted frames are pending or the stream has ended; false on a read error.
  bool produce() {
    while (pendingEnd == pendingStart && phase != Phase::Ended) {
      int received = avcodec_receive_frame(codec.get(), frame.get());
      if (received == 0) {
        failuresInARow = 0;
        bool converted = convert(*frame);
        av_frame_unref(frame.get());
        if (!converted) return false;
        continue;
      }
      if (received == AVERROR_EOF) {
        phase = Phase::Ended;
        if (!flushResampler()) return false;
        continue;
      }
      if (received == AVERROR(ENOMEM)) return false;
      if (received != AVERROR(EAGAIN)) {
        // A damaged frame is skipped, as players do; a decoder that does nothing but fail is a read error.
        if (++failuresInARow > kMaxFailuresInARow) return false;
        continue;
      }
      failuresInARow = 0;
      if (phase == Phase::Draining) {
        phase = Phase::Ended;
        if (!flushResampler()) return false;
        continue;
      }

      int read = av_read_frame(format.get(), packet.get());
      if (read == AVERROR_EOF) {
        avcodec_send_packet(codec.get(), nullptr);
        phase = Phase::Draining;
        continue;
      }
      if (read < 0) return false;
      if (packet->stream_index == stream->index) {
        int sent = avcodec_send_packet(codec.get(), packet.get());
        if (sent == AVERROR(ENOMEM)) {
          av_packet_unref(packet.get());
          return false;
        }
      }
      av_packet_unref(packet.get());
    }
    return true;
  }
};

FfmpegDecoder::FfmpegDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FfmpegDecoder::~FfmpegDecoder() = default;

std::unique_ptr<FfmpegDecoder> FfmpegDecoder::open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->format = platform::openLocalMediaFile(path);
  if (!impl->format) return nullptr;
  AVFormatContext* raw = impl->format.get();
  if (avformat_find_stream_info(raw, nullptr) < 0) return nullptr;

  int index = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &impl->decoder, 0);
  if (index < 0 || !impl->decoder) return nullptr;
  impl->stream = raw->streams[index];
  // Cover art and other streams are never read into packets we keep.
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    if (static_cast<int>(i) != index) raw->streams[i]->discard = AVDISCARD_ALL;
  }
  return std::unique_ptr<FfmpegDecoder>(new FfmpegDecoder(std::move(impl)));
}

int FfmpegDecoder::nativeChannels() const { return impl_->stream->codecpar->ch_layout.nb_channels; }

double FfmpegDecoder::nativeSampleRate() const { return impl_->stream->codecpar->sample_rate; }

std::vector<double> FfmpegDecoder::surroundWeights(int channels) const {
  return analysis::surroundWeights(impl_->stream->codecpar->ch_layout, channels);
}

bool FfmpegDecoder::setClientFormat(int channels) {
  impl_->codec.reset(avcodec_alloc_context3(impl_->decoder));
  if (!impl_->codec) return false;
  if (avcodec_parameters_to_context(impl_->codec.get(), impl_->stream->codecpar) < 0) return false;
  // Files are analysed several at a time, one worker each: no threads inside the decoder.
  impl_->codec->thread_count = 1;
  impl_->codec->pkt_timebase = impl_->stream->time_base;
  if (avcodec_open2(impl_->codec.get(), impl_->decoder, nullptr) < 0) return false;
  impl_->packet.reset(av_packet_alloc());
  impl_->frame.reset(av_frame_alloc());
  impl_->channels = channels;
  return impl_->packet && impl_->frame;
}

void FfmpegDecoder::useMasteringConverter() { impl_->mastering = true; }

long FfmpegDecoder::read(float* buffer, long maxFrames) {
  auto& d = *impl_;
  const auto channels = static_cast<std::size_t>(d.channels);
  if (d.readFailed) return -1;
  long filled = 0;
  while (filled < maxFrames) {
    if (d.pendingStart == d.pendingEnd) {
      d.pendingStart = d.pendingEnd = 0;
      if (!d.produce()) {
        // The frames already in the buffer are good audio: hand them over and fail next time.
        d.readFailed = true;
        return filled > 0 ? filled : -1;
      }
      if (d.pendingStart == d.pendingEnd) break;
    }
    auto take = std::min(static_cast<std::size_t>(maxFrames - filled), d.pendingEnd - d.pendingStart);
    std::memcpy(buffer + static_cast<std::size_t>(filled) * channels, d.pending.data() + d.pendingStart * channels,
                take * channels * sizeof(float));
    d.pendingStart += take;
    filled += static_cast<long>(take);
  }
  return filled;
}

}  // namespace quorvel::analysis
