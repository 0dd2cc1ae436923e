// Deleters for std::unique_ptr over FFmpeg objects. Header only: include it from targets that link
// FFmpeg.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace quorvel::platform {

struct AVFormatContextDeleter {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct AVCodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct SwrContextDeleter {
  void operator()(SwrContext* context) const { swr_free(&context); }
};
struct AVPacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct AVFrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

using AVFormatContextPtr = std::unique_ptr<AVFormatContext, AVFormatContextDeleter>;

// The demuxer a media file's extension calls for; null for other extensions.
inline const AVInputFormat* demuxerNamedBy(const std::string& path) {
  static const std::pair<const char*, const char*> kByExtension[] = {
      {"aac", "aac"},   {"aif", "aiff"}, {"aifc", "aiff"}, {"aiff", "aiff"}, {"alac", "mov"}, {"caf", "caf"},
      {"flac", "flac"}, {"m4a", "mov"},  {"mp3", "mp3"},   {"mp4", "mov"},   {"wav", "wav"},
  };
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return nullptr;
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto [name, demuxer] : kByExtension) {
    if (extension == name) return av_find_input_format(demuxer);
  }
  return nullptr;
}

// Opens a local media file for reading; null when FFmpeg cannot open it. "file:" keeps a name with
// a colon from being taken for another protocol, and the white list keeps a playlist-like file from
// making FFmpeg open anything but local files. Damaged files are expected, so FFmpeg's own
// complaints are silenced for the process.
inline AVFormatContextPtr openLocalMediaFile(const std::string& path) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  auto open = [&path](const AVInputFormat* format) {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* context = nullptr;
    int opened = avformat_open_input(&context, ("file:" + path).c_str(), format, &options);
    av_dict_free(&options);
    return AVFormatContextPtr(opened == 0 ? context : nullptr);
  };
  AVFormatContextPtr probed = open(nullptr);
  // A guess less sure than a name match that disagrees with the name (a FLAC file whose marker is
  // damaged reads as EA audio, hours of noise) gives way to the demuxer the name calls for, when
  // that one opens the file.
  const AVInputFormat* named = demuxerNamedBy(path);
  if (probed && named && probed->iformat != named && probed->probe_score < AVPROBE_SCORE_EXTENSION) {
    if (auto byName = open(named)) return byName;
  }
  return probed;
}

// The input format a resampler was made for: a frame in any other rate, sample format or channel
// layout needs a new one.
class ResamplerInput {
 public:
  ResamplerInput() = default;
  ~ResamplerInput() { av_channel_layout_uninit(&layout_); }
  ResamplerInput(const ResamplerInput&) = delete;
  ResamplerInput& operator=(const ResamplerInput&) = delete;

  bool matches(const AVFrame& frame) const {
    return frame.sample_rate == rate_ && frame.format == format_ &&
           av_channel_layout_compare(&frame.ch_layout, &layout_) == 0;
  }
  // False when the layout cannot be copied; nothing then matches.
  bool remember(const AVFrame& frame) {
    av_channel_layout_uninit(&layout_);
    rate_ = 0;
    format_ = -1;
    if (av_channel_layout_copy(&layout_, &frame.ch_layout) < 0) return false;
    rate_ = frame.sample_rate;
    format_ = frame.format;
    return true;
  }
  // Non-const: libswresample takes layouts by plain pointer.
  AVChannelLayout* layout() { return &layout_; }

 private:
  AVChannelLayout layout_{};
  int rate_ = 0;
  int format_ = -1;
};

}  // namespace quorvel::platform
