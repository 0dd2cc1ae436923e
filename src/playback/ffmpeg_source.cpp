#include "playback/ffmpeg_source.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/av_handles.h"

namespace quorvel::playback {

namespace {

// FFmpeg's guess of the container counts when the file's own signature says so, or when it agrees
// with the file's name. A weak guess that disagrees (a damaged file resembling some obscure format)
// would play noise, so such a file counts as damaged.
bool trustedGuess(const AVFormatContext& format, const std::string& path) {
  return format.probe_score >= AVPROBE_SCORE_EXTENSION ||
         (format.iformat->extensions && av_match_ext(path.c_str(), format.iformat->extensions));
}
// A decoder that does nothing but fail is a read error; single damaged frames are skipped.
constexpr int kMaxFailuresInARow = 1000;

const char* nativeFloatFormat() { return G_BYTE_ORDER == G_LITTLE_ENDIAN ? "F32LE" : "F32BE"; }

// One file fed into one appsrc. need-data runs on appsrc's streaming thread and seek-data on the
// thread that seeks; the mutex keeps them apart.
class FileFeed {
 public:
  explicit FileFeed(std::string path) : path_(std::move(path)) {}
  FileFeed(const FileFeed&) = delete;
  FileFeed& operator=(const FileFeed&) = delete;

  void needData(GstAppSrc* appsrc);
  bool seekData(guint64 nanoseconds);

 private:
  enum class Step { samples, end, failed };

  bool openLocked(GstAppSrc* appsrc, std::string& error);
  bool seekLocked(guint64 nanoseconds);
  Step decodeLocked();
  bool convertLocked(const AVFrame& frame);
  bool flushResamplerLocked();
  bool setUpResamplerLocked(const AVFrame& frame);
  void keepLocked(const float* samples, int count);
  GstBuffer* takeBufferLocked();

  std::mutex mutex_;
  const std::string path_;
  platform::AVFormatContextPtr format_;
  std::unique_ptr<AVCodecContext, platform::AVCodecContextDeleter> codec_;
  std::unique_ptr<SwrContext, platform::SwrContextDeleter> resampler_;
  std::unique_ptr<AVPacket, platform::AVPacketDeleter> packet_;
  std::unique_ptr<AVFrame, platform::AVFrameDeleter> frame_;
  AVStream* stream_ = nullptr;
  bool opened_ = false;
  int rate_ = 0;      // samples per second handed on: the stream's own rate
  int channels_ = 0;  // 1 or 2; more are mixed down to 2

  // What the resampler was set up for; a change mid-stream sets it up again.
  platform::ResamplerInput in_;

  // Positions count samples at rate_ from the start of the stream.
  guint64 seekTo_ = 0;            // nanoseconds asked for before the file was opened
  std::int64_t target_ = 0;       // samples before this are decoded and dropped (exact seeks)
  std::int64_t next_ = 0;         // position of the next converted sample
  bool positionUnknown_ = false;  // after a seek, until a decoded frame tells where it is
  bool decodedAny_ = false;
  bool draining_ = false;
  int failuresInARow_ = 0;
  std::vector<float> converted_;
  std::vector<float> kept_;  // samples at or after target_, waiting to be pushed
  std::int64_t keptStart_ = 0;
};

void FileFeed::needData(GstAppSrc* appsrc) {
  std::string error;
  GstBuffer* buffer = nullptr;
  bool end = false;
  GstClockTime length = GST_CLOCK_TIME_NONE;
  {
    std::lock_guard lock(mutex_);
    if (opened_ || openLocked(appsrc, error)) {
      switch (decodeLocked()) {
        case Step::samples:
          buffer = takeBufferLocked();
          break;
        case Step::end:
          if (decodedAny_) {
            end = true;
            // Headers can count whole packets (ALAC) where the last one is short: the end is the length.
            if (!positionUnknown_ && next_ > 0) {
              length = gst_util_uint64_scale(static_cast<guint64>(next_), GST_SECOND, rate_);
            }
          } else {
            error = "FFmpeg found no audio in the file";
          }
          break;
        case Step::failed:
          error = "FFmpeg could not decode the file";
          break;
      }
    }
  }
  // Outside the lock: the error travels up through playbin's bins on this thread.
  if (!error.empty()) {
    GST_ELEMENT_ERROR(appsrc, STREAM, DECODE, ("%s", error.c_str()), ("%s", path_.c_str()));
  } else if (buffer) {
    gst_app_src_push_buffer(appsrc, buffer);
  } else if (end) {
    if (length != GST_CLOCK_TIME_NONE) gst_app_src_set_duration(appsrc, length);
    gst_app_src_end_of_stream(appsrc);
  }
}

bool FileFeed::seekData(guint64 nanoseconds) {
  std::lock_guard lock(mutex_);
  if (!opened_) {
    seekTo_ = nanoseconds;
    return true;
  }
  return seekLocked(nanoseconds);
}

bool FileFeed::openLocked(GstAppSrc* appsrc, std::string& error) {
  error = "FFmpeg could not open the file";
  format_ = platform::openLocalMediaFile(path_);
  if (!format_) return false;
  AVFormatContext* format = format_.get();
  if (!trustedGuess(*format, path_)) {
    error = "FFmpeg could only guess the file's format";
    return false;
  }
  if (avformat_find_stream_info(format, nullptr) < 0) return false;
  const AVCodec* decoder = nullptr;
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (index < 0 || !decoder) {
    error = "FFmpeg found no audio stream it can decode";
    return false;
  }
  stream_ = format->streams[index];
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) != index) format->streams[i]->discard = AVDISCARD_ALL;
  }
  codec_.reset(avcodec_alloc_context3(decoder));
  if (!codec_ || avcodec_parameters_to_context(codec_.get(), stream_->codecpar) < 0) return false;
  codec_->pkt_timebase = stream_->time_base;
  // One file plays at a time; frame threads would only delay the first samples.
  codec_->thread_count = 1;
  if (avcodec_open2(codec_.get(), decoder, nullptr) < 0) return false;
  packet_.reset(av_packet_alloc());
  frame_.reset(av_frame_alloc());
  rate_ = codec_->sample_rate;
  const int channels = codec_->ch_layout.nb_channels;
  if (!packet_ || !frame_ || rate_ <= 0 || channels <= 0) return false;
  channels_ = std::min(channels, 2);

  GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, nativeFloatFormat(), "layout",
                                      G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, rate_, "channels",
                                      G_TYPE_INT, channels_, nullptr);
  if (channels_ == 2) gst_caps_set_simple(caps, "channel-mask", GST_TYPE_BITMASK, guint64{0x3}, nullptr);
  gst_app_src_set_caps(appsrc, caps);
  gst_caps_unref(caps);

  std::int64_t duration = AV_NOPTS_VALUE;
  if (stream_->duration != AV_NOPTS_VALUE && stream_->duration > 0) {
    duration = av_rescale_q(stream_->duration, stream_->time_base, AVRational{1, 1'000'000'000});
  } else if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
    duration = av_rescale_q(format->duration, AV_TIME_BASE_Q, AVRational{1, 1'000'000'000});
  }
  if (duration != AV_NOPTS_VALUE) gst_app_src_set_duration(appsrc, static_cast<GstClockTime>(duration));

  opened_ = true;
  error.clear();
  if (seekTo_ > 0 && !seekLocked(seekTo_)) {
    error = "FFmpeg could not seek in the file";
    return false;
  }
  return true;
}

bool FileFeed::seekLocked(guint64 nanoseconds) {
  const std::int64_t start = stream_->start_time != AV_NOPTS_VALUE ? stream_->start_time : 0;
  const std::int64_t timestamp =
      start + av_rescale_q(static_cast<std::int64_t>(nanoseconds), AVRational{1, 1'000'000'000}, stream_->time_base);
  if (av_seek_frame(format_.get(), stream_->index, timestamp, AVSEEK_FLAG_BACKWARD) < 0 &&
      avformat_seek_file(format_.get(), stream_->index, INT64_MIN, timestamp, timestamp, 0) < 0) {
    return false;
  }
  avcodec_flush_buffers(codec_.get());
  resampler_.reset();  // drops what it held from before the seek
  draining_ = false;
  failuresInARow_ = 0;
  kept_.clear();
  target_ = static_cast<std::int64_t>(gst_util_uint64_scale(nanoseconds, rate_, GST_SECOND));
  positionUnknown_ = true;
  return true;
}

// Decodes until samples at or after the target are kept, the stream ends or decoding fails.
FileFeed::Step FileFeed::decodeLocked() {
  while (kept_.empty()) {
    const int received = avcodec_receive_frame(codec_.get(), frame_.get());
    if (received == 0) {
      failuresInARow_ = 0;
      const bool converted = convertLocked(*frame_);
      av_frame_unref(frame_.get());
      if (!converted) return Step::failed;
      continue;
    }
    if (received == AVERROR_EOF) {
      if (!flushResamplerLocked()) return Step::failed;
      return kept_.empty() ? Step::end : Step::samples;
    }
    if (received != AVERROR(EAGAIN)) {
      if (received == AVERROR(ENOMEM) || ++failuresInARow_ > kMaxFailuresInARow) return Step::failed;
      continue;
    }
    if (draining_) return Step::end;
    const int read = av_read_frame(format_.get(), packet_.get());
    if (read < 0) {
      if (read != AVERROR_EOF && !(format_->pb && avio_feof(format_->pb))) return Step::failed;
      avcodec_send_packet(codec_.get(), nullptr);
      draining_ = true;
      continue;
    }
    if (packet_->stream_index == stream_->index) {
      const int sent = avcodec_send_packet(codec_.get(), packet_.get());
      if (sent == AVERROR(ENOMEM) || (sent < 0 && ++failuresInARow_ > kMaxFailuresInARow)) {
        av_packet_unref(packet_.get());
        return Step::failed;
      }
    }
    av_packet_unref(packet_.get());
  }
  return Step::samples;
}

bool FileFeed::setUpResamplerLocked(const AVFrame& frame) {
  if (resampler_ && in_.matches(frame)) return true;
  if (!flushResamplerLocked()) return false;
  resampler_.reset();
  if (!in_.remember(frame)) return false;

  // Channels in no stated order are taken in the usual order for their count.
  AVChannelLayout from{};
  if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&from, frame.ch_layout.nb_channels);
  } else if (av_channel_layout_copy(&from, &frame.ch_layout) < 0) {
    return false;
  }
  AVChannelLayout to{};
  av_channel_layout_default(&to, channels_);
  SwrContext* raw = nullptr;
  const bool made = swr_alloc_set_opts2(&raw, &to, AV_SAMPLE_FMT_FLT, rate_, &from,
                                        static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0,
                                        nullptr) >= 0;
  av_channel_layout_uninit(&from);
  av_channel_layout_uninit(&to);
  resampler_.reset(raw);
  if (made && swr_init(raw) >= 0) return true;
  resampler_.reset();
  return false;
}

bool FileFeed::convertLocked(const AVFrame& frame) {
  if (frame.nb_samples <= 0) return true;
  if (!setUpResamplerLocked(frame)) return false;
  if (positionUnknown_) {
    const std::int64_t timestamp = frame.best_effort_timestamp;
    if (timestamp != AV_NOPTS_VALUE) {
      const std::int64_t start = stream_->start_time != AV_NOPTS_VALUE ? stream_->start_time : 0;
      next_ = av_rescale_q(timestamp - start, stream_->time_base, AVRational{1, rate_});
    } else {
      next_ = target_;
    }
    positionUnknown_ = false;
  }
  const int room = swr_get_out_samples(resampler_.get(), frame.nb_samples);
  if (room < 0) return false;
  converted_.resize(static_cast<std::size_t>(room) * static_cast<std::size_t>(channels_));
  auto* out = reinterpret_cast<std::uint8_t*>(converted_.data());
  const int got = swr_convert(resampler_.get(), &out, room, const_cast<const std::uint8_t**>(frame.extended_data),
                              frame.nb_samples);
  if (got < 0) return false;
  keepLocked(converted_.data(), got);
  return true;
}

// Hands on what the resampler still holds (it holds samples only while it converts the rate).
bool FileFeed::flushResamplerLocked() {
  if (!resampler_) return true;
  const int room = swr_get_out_samples(resampler_.get(), 0);
  if (room <= 0) return true;
  converted_.resize(static_cast<std::size_t>(room) * static_cast<std::size_t>(channels_));
  auto* out = reinterpret_cast<std::uint8_t*>(converted_.data());
  const int got = swr_convert(resampler_.get(), &out, room, nullptr, 0);
  if (got < 0) return false;
  keepLocked(converted_.data(), got);
  return true;
}

void FileFeed::keepLocked(const float* samples, int count) {
  if (count <= 0) return;
  decodedAny_ = true;
  const std::int64_t first = next_;
  next_ += count;
  const std::int64_t skip = std::clamp<std::int64_t>(target_ - first, 0, count);
  if (skip == count) return;
  if (kept_.empty()) keptStart_ = first + skip;
  const auto channels = static_cast<std::size_t>(channels_);
  kept_.insert(kept_.end(), samples + static_cast<std::size_t>(skip) * channels,
               samples + static_cast<std::size_t>(count) * channels);
}

GstBuffer* FileFeed::takeBufferLocked() {
  const gsize bytes = kept_.size() * sizeof(float);
  const auto frames = static_cast<std::int64_t>(kept_.size()) / channels_;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
  gst_buffer_fill(buffer, 0, kept_.data(), bytes);
  const GstClockTime start = gst_util_uint64_scale(static_cast<guint64>(keptStart_), GST_SECOND, rate_);
  const GstClockTime end = gst_util_uint64_scale(static_cast<guint64>(keptStart_ + frames), GST_SECOND, rate_);
  GST_BUFFER_PTS(buffer) = start;
  GST_BUFFER_DURATION(buffer) = end - start;
  kept_.clear();
  return buffer;
}

}  // namespace

void feedFromFile(GstElement* appsrc, const std::string& path) {
  g_object_set(appsrc, "format", GST_FORMAT_TIME, "stream-type", GST_APP_STREAM_TYPE_SEEKABLE, nullptr);
  GstAppSrcCallbacks callbacks{};
  callbacks.need_data = [](GstAppSrc* source, guint, gpointer feed) { static_cast<FileFeed*>(feed)->needData(source); };
  callbacks.seek_data = [](GstAppSrc*, guint64 offset, gpointer feed) -> gboolean {
    return static_cast<FileFeed*>(feed)->seekData(offset);
  };
  // appsrc owns the feed from here on and deletes it with itself.
  gst_app_src_set_callbacks(GST_APP_SRC(appsrc), &callbacks, new FileFeed(path),
                            [](gpointer feed) { delete static_cast<FileFeed*>(feed); });
}

}  // namespace quorvel::playback
