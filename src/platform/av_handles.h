// Deleters for std::unique_ptr over FFmpeg objects. Header only: include it from targets that link
// FFmpeg.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/handles.h"

namespace quorvel::platform {

// A local file as FFmpeg reads it here: through a descriptor of ours. FFmpeg's own file protocol
// opens without O_CLOEXEC and sets it a moment later, time enough for a child process started by
// another thread to inherit the file.
namespace localFile {

struct Source {
  UniqueFd fd;
};

inline int read(void* opaque, std::uint8_t* buffer, int size) {
  const int fd = static_cast<Source*>(opaque)->fd.get();
  for (;;) {
    const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

inline std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
  const int fd = static_cast<Source*>(opaque)->fd.get();
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
  }
  const off_t at = lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

// Frees an I/O context made by open() below, its buffer, and closes its file.
inline void close(AVIOContext* io) {
  if (!io) return;
  delete static_cast<Source*>(io->opaque);
  av_freep(&io->buffer);
  avio_context_free(&io);
}

// None when the file cannot be opened for reading.
inline AVIOContext* open(const std::string& path) {
  constexpr int kBufferSize = 32 * 1024;  // FFmpeg's own
  UniqueFd fd = openForReading(path);
  if (!fd) return nullptr;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  if (!buffer) return nullptr;
  auto* source = new Source{std::move(fd)};
  AVIOContext* io = avio_alloc_context(buffer, kBufferSize, 0, source, &read, nullptr, &seek);
  if (!io) {
    av_free(buffer);
    delete source;
  }
  return io;
}

}  // namespace localFile

// Every context here comes from openLocalMediaFile, which reads through an I/O context of its own
// that closing the input leaves to its maker.
struct AVFormatContextDeleter {
  void operator()(AVFormatContext* context) const {
    AVIOContext* io = (context->flags & AVFMT_FLAG_CUSTOM_IO) ? context->pb : nullptr;
    avformat_close_input(&context);
    localFile::close(io);
  }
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

// Opens a local media file for reading; null when FFmpeg cannot open it. The name FFmpeg probes by
// keeps "file:" before the path, so a name with a colon is never taken for another protocol, and the
// white list keeps a playlist-like file from making FFmpeg open anything but local files. Damaged files are expected, so FFmpeg's own
// complaints are silenced for the process.
inline AVFormatContextPtr openLocalMediaFile(const std::string& path) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  auto open = [&path](const AVInputFormat* format) {
    AVIOContext* io = localFile::open(path);
    AVFormatContext* context = io ? avformat_alloc_context() : nullptr;
    if (!context) {
      localFile::close(io);
      return AVFormatContextPtr();
    }
    context->pb = io;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    int opened = avformat_open_input(&context, ("file:" + path).c_str(), format, &options);
    av_dict_free(&options);
    if (opened != 0) {
      localFile::close(io);  // the context is already freed
      return AVFormatContextPtr();
    }
    return AVFormatContextPtr(context);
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
