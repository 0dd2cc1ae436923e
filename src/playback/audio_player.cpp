#include "playback/audio_player.h"

#include <fcntl.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "platform/dispatch.h"
#include "platform/gst_file_source.h"
#include "platform/gst_handles.h"
#include "platform/handles.h"
#include "platform/log.h"
#include "playback/ffmpeg_source.h"

namespace quorvel::playback {

namespace {

using ElementPtr = std::unique_ptr<GstElement, platform::GstObjectDeleter>;
using BusPtr = std::unique_ptr<GstBus, platform::GstObjectDeleter>;
using ErrorPtr = std::unique_ptr<GError, platform::GErrorDeleter>;
using TextPtr = std::unique_ptr<gchar, platform::GFreeDeleter>;
using CapsPtr = std::unique_ptr<GstCaps, platform::GstCapsDeleter>;
using PadPtr = std::unique_ptr<GstPad, platform::GstObjectDeleter>;

// playbin's GstPlayFlags, which no public header declares.
constexpr guint kPlayFlagAudio = 1u << 1;
constexpr guint kPlayFlagSoftVolume = 1u << 4;

constexpr double kNanosecondsPerSecond = 1e9;

ElementPtr takeFloating(GstElement* element) {
  return ElementPtr(element ? GST_ELEMENT(gst_object_ref_sink(element)) : nullptr);
}

// QUORVEL_AUDIO_SINK holds a pipeline description ("fakesink sync=true" in tests); else the
// desktop's sink.
ElementPtr makeAudioSink() {
  const char* description = std::getenv("QUORVEL_AUDIO_SINK");
  if (description && *description) {
    GError* rawError = nullptr;
    ElementPtr sink = takeFloating(gst_parse_bin_from_description(description, TRUE, &rawError));
    ErrorPtr error(rawError);
    if (sink && !error) return sink;
    platform::logLine(std::string("Could not make the audio sink \"") + description +
                      "\": " + (error ? error->message : "unknown error"));
  }
  return takeFloating(gst_element_factory_make("autoaudiosink", nullptr));
}

std::string errorText(GstMessage* message) {
  GError* rawError = nullptr;
  gchar* rawDebug = nullptr;
  gst_message_parse_error(message, &rawError, &rawDebug);
  ErrorPtr error(rawError);
  TextPtr debug(rawDebug);
  if (!error) return "no error given";
  return error->message;
}

// GStreamer's audioconvert cannot take 64 channels or more (it crashes the process); a stream that
// wide fails to negotiate instead and is handed to the second source.
constexpr char kChannelLimit[] = "audio/x-raw, channels=(int)[ 1, 63 ]";

// GStreamer's AIFF parser can start pushing before decodebin has linked its pad; the flow error
// that follows is swallowed while decodebin is still setting the parser up, and the load never
// prerolls. These files go to the second source from the start.
bool playsThroughSecondSource(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string extension = path.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == "aif" || extension == "aiff" || extension == "aifc";
}

// What reached the audio sink since the current load started. A parser gone wrong on a damaged
// file (a WAV whose LIST chunk is too short) can preroll the sink with empty buffers and then send
// them forever: that is no load at all. Neither is an end that came without a format: a stream that
// cannot be negotiated (64 channels) ends at once, and the sink can preroll on that end before
// the error is seen.
struct SinkWatch {
  std::atomic<bool> carriedSamples{false};
  std::atomic<bool> negotiated{false};
  std::atomic<bool> reachedEnd{false};

  void reset() {
    carriedSamples = false;
    negotiated = false;
    reachedEnd = false;
  }
  bool advanced() const { return carriedSamples || (negotiated && reachedEnd); }

  static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& watch = *static_cast<SinkWatch*>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
      if (gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)) > 0) watch.carriedSamples = true;
    } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
      if (gst_buffer_list_calculate_size(GST_PAD_PROBE_INFO_BUFFER_LIST(info)) > 0) watch.carriedSamples = true;
    } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_CAPS) {
      watch.negotiated = true;
    } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
      watch.reachedEnd = true;
    }
    return GST_PAD_PROBE_OK;
  }
};

double seconds(gint64 nanoseconds) {
  if (nanoseconds < 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(nanoseconds) / kNanosecondsPerSecond;
}

}  // namespace

struct AudioPlayer::Impl {
  explicit Impl(AudioPlayer& owner) : owner(owner) {}

  AudioPlayer& owner;
  std::shared_ptr<Impl*> alive = std::make_shared<Impl*>(this);  // held weakly by deferred tasks
  SinkWatch sinkWatch;                                           // probed from streaming threads
  bool watchingSink = false;
  ElementPtr playbin;
  BusPtr bus;
  Item item = 0;
  Item lastItem = 0;
  bool decided = false;  // the item's status was reported
  bool playing = false;
  std::vector<std::function<void()>> seeks;  // completions waiting for the item to settle
  // A source that is not a regular file (a named pipe) is read through this descriptor.
  platform::UniqueFd source;
  // The second source: FFmpeg feeding playbin's appsrc.
  std::string path;           // the current item's file
  bool regularFile = false;   // only a regular file can be read a second time
  bool secondSource = false;  // the current item is fed by FFmpeg
  std::string feedPath;       // the file the next appsrc is fed from
  std::string firstError;     // why playbin gave the current item up

  static gboolean busMessage(GstBus*, GstMessage* message, gpointer data) {
    static_cast<Impl*>(data)->handle(message);
    return G_SOURCE_CONTINUE;
  }
  // playbin made the source for the item's URI; an "appsrc://" one is to be fed here.
  static void sourceSetup(GstElement*, GstElement* element, gpointer data) {
    auto& d = *static_cast<Impl*>(data);
    assert(platform::isMainThread());
    if (d.feedPath.empty() || !GST_IS_APP_SRC(element)) return;
    feedFromFile(element, std::exchange(d.feedPath, {}));
  }

  void handle(GstMessage* message);
  void finishSeeks(Item current);
  void loadSecondSource();
  void failBeforeReady(Item current, std::string error);
  void setState(GstState state) { gst_element_set_state(playbin.get(), state); }
};

void AudioPlayer::Impl::loadSecondSource() {
  setState(GST_STATE_NULL);
  secondSource = true;
  feedPath = path;
  g_object_set(playbin.get(), "uri", "appsrc://", nullptr);
  setState(GST_STATE_PAUSED);
}

// playbin's failure hands a regular file to the second source once; the second source's failure
// is the item's.
void AudioPlayer::Impl::failBeforeReady(Item current, std::string error) {
  if (!secondSource && regularFile) {
    firstError = std::move(error);
    loadSecondSource();
    return;
  }
  decided = true;
  if (!firstError.empty()) error = firstError + "; " + error;
  if (owner.onStatus) owner.onStatus(current, ItemStatus::failed, error);
}

// Unloading takes the pipeline to NULL, which flushes its bus (playbin's auto-flush-bus), so every
// message seen here belongs to the current item. Callbacks come last: they may unload or reload.
void AudioPlayer::Impl::handle(GstMessage* message) {
  const Item current = item;
  if (current == 0) return;
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ASYNC_DONE:
      if (GST_MESSAGE_SRC(message) != GST_OBJECT(playbin.get())) return;
      if (!decided) {
        // A file without audio prerolls only its video sink; the owner tells it has no sound.
        if (watchingSink && !secondSource && owner.audioTrackCount() > 0 && !sinkWatch.advanced()) {
          failBeforeReady(current, "the stream prerolled without any samples");
          return;
        }
        decided = true;
        if (owner.onStatus) owner.onStatus(current, ItemStatus::readyToPlay, {});
        return;
      }
      finishSeeks(current);
      return;
    case GST_MESSAGE_ERROR: {
      std::string text = errorText(message);
      if (!decided) {
        failBeforeReady(current, std::move(text));
        return;
      }
      // No further preroll is coming for a seek in flight: let it finish (its completion may start
      // playback) before the item ends, paused.
      finishSeeks(current);
      if (item != current) return;
      playing = false;
      setState(GST_STATE_PAUSED);
      if (owner.onEnded) owner.onEnded(current);
      return;
    }
    case GST_MESSAGE_EOS:
      if (!decided) return;
      // The item stays loaded at its end, paused.
      playing = false;
      setState(GST_STATE_PAUSED);
      if (owner.onEnded) owner.onEnded(current);
      return;
    case GST_MESSAGE_CLOCK_LOST:
      // The sink's clock went away (an output device changed); a new one is chosen on the way back.
      if (playing) {
        setState(GST_STATE_PAUSED);
        setState(GST_STATE_PLAYING);
      }
      return;
    default:
      return;
  }
}

void AudioPlayer::Impl::finishSeeks(Item current) {
  auto done = std::exchange(seeks, {});
  for (auto& completion : done) {
    if (item != current) return;
    completion();
  }
}

AudioPlayer::AudioPlayer() : impl_(std::make_unique<Impl>(*this)) {
  assert(platform::isMainThread());
  platform::initGStreamer();
  impl_->playbin = takeFloating(gst_element_factory_make("playbin", "quorvel-player"));
  if (!impl_->playbin) {
    // Without playbin (gstreamer1.0-plugins-base missing) every load fails at once.
    platform::logLine("Could not create the GStreamer playbin element");
    return;
  }
  GstElement* playbin = impl_->playbin.get();
  g_object_set(playbin, "flags", kPlayFlagAudio | kPlayFlagSoftVolume, nullptr);
  if (ElementPtr sink = makeAudioSink()) {
    g_object_set(playbin, "audio-sink", sink.get(), nullptr);
    if (PadPtr pad{gst_element_get_static_pad(sink.get(), "sink")}) {
      gst_pad_add_probe(pad.get(),
                        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                     GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                        &SinkWatch::probe, &impl_->sinkWatch, nullptr);
      impl_->watchingSink = true;
    }
  }
  if (ElementPtr limit = takeFloating(gst_element_factory_make("capsfilter", nullptr))) {
    CapsPtr caps(gst_caps_from_string(kChannelLimit));
    g_object_set(limit.get(), "caps", caps.get(), nullptr);
    g_object_set(playbin, "audio-filter", limit.get(), nullptr);
  }
  g_signal_connect(playbin, "source-setup", G_CALLBACK(&Impl::sourceSetup), impl_.get());
  // Video is never shown, but playbin still tries display sinks for a video stream unless it has one.
  if (ElementPtr videoSink = takeFloating(gst_element_factory_make("fakesink", nullptr))) {
    g_object_set(playbin, "video-sink", videoSink.get(), nullptr);
  }
  impl_->bus.reset(gst_element_get_bus(playbin));
  gst_bus_add_watch(impl_->bus.get(), &Impl::busMessage, impl_.get());
}

AudioPlayer::~AudioPlayer() {
  if (!impl_->playbin) return;
  gst_bus_remove_watch(impl_->bus.get());
  impl_->setState(GST_STATE_NULL);
}

AudioPlayer::Item AudioPlayer::replaceCurrentItem(const std::string& path) {
  removeCurrentItem();
  Impl& d = *impl_;
  d.item = ++d.lastItem;
  if (!d.playbin) {
    platform::mainQueue::async([weak = std::weak_ptr<Impl*>(d.alive), failing = d.item] {
      auto alive = weak.lock();
      if (!alive) return;
      Impl& impl = **alive;
      if (impl.item != failing || impl.decided) return;
      impl.decided = true;
      if (impl.owner.onStatus) impl.owner.onStatus(failing, ItemStatus::failed, "playbin is not available");
    });
    return d.item;
  }
  d.path = path;
  std::string uri;
  struct stat info {};
  const bool found = ::stat(path.c_str(), &info) == 0;
  d.regularFile = found && S_ISREG(info.st_mode);
  if (d.regularFile && playsThroughSecondSource(path)) {
    d.loadSecondSource();
    return d.item;
  }
  if (found && !d.regularFile && !S_ISDIR(info.st_mode)) {
    // filesrc opens and reads with blocking calls that a state change cannot interrupt, so a named
    // pipe without a writer would freeze the main loop; fdsrc polls and can always be stopped.
    if (platform::UniqueFd fd = platform::openForReading(path, O_NONBLOCK)) {
      uri = "fd://" + std::to_string(fd.get());
      d.source = std::move(fd);
    }
  }
  if (uri.empty()) {
    GError* rawError = nullptr;
    TextPtr fileUri(gst_filename_to_uri(path.c_str(), &rawError));
    ErrorPtr error(rawError);
    if (fileUri) uri = fileUri.get();
  }
  d.sinkWatch.reset();
  g_object_set(d.playbin.get(), "uri", uri.c_str(), nullptr);
  d.setState(GST_STATE_PAUSED);
  return d.item;
}

void AudioPlayer::removeCurrentItem() {
  Impl& d = *impl_;
  if (d.playbin) d.setState(GST_STATE_NULL);
  d.item = 0;
  d.decided = false;
  d.playing = false;
  d.seeks.clear();
  d.source.reset();
  d.path.clear();
  d.regularFile = false;
  d.secondSource = false;
  d.feedPath.clear();
  d.firstError.clear();
}

AudioPlayer::Item AudioPlayer::currentItem() const { return impl_->item; }

void AudioPlayer::play() {
  if (impl_->item == 0 || !impl_->playbin) return;
  impl_->playing = true;
  impl_->setState(GST_STATE_PLAYING);
}

void AudioPlayer::pause() {
  impl_->playing = false;
  if (impl_->item == 0 || !impl_->playbin) return;
  impl_->setState(GST_STATE_PAUSED);
}

bool AudioPlayer::isPlaying() const { return impl_->playing; }

double AudioPlayer::currentTime() const {
  gint64 position = -1;
  if (impl_->item == 0 || !impl_->playbin ||
      !gst_element_query_position(impl_->playbin.get(), GST_FORMAT_TIME, &position)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return seconds(position);
}

double AudioPlayer::duration() const {
  gint64 duration = -1;
  if (impl_->item == 0 || !impl_->playbin ||
      !gst_element_query_duration(impl_->playbin.get(), GST_FORMAT_TIME, &duration)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return seconds(duration);
}

int AudioPlayer::audioTrackCount() const {
  gint count = 0;
  if (impl_->item != 0 && impl_->playbin) g_object_get(impl_->playbin.get(), "n-audio", &count, nullptr);
  return count;
}

void AudioPlayer::seek(double seconds, bool exact, std::function<void()> completion) {
  Impl& d = *impl_;
  auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | (exact ? GST_SEEK_FLAG_ACCURATE : 0));
  const auto target = static_cast<gint64>(std::llround(std::max(seconds, 0.0) * kNanosecondsPerSecond));
  const bool started = d.item != 0 && d.playbin && std::isfinite(seconds) &&
                       gst_element_seek_simple(d.playbin.get(), GST_FORMAT_TIME, flags, target);
  if (!completion) return;
  if (started) {
    // The flushing seek makes the pipeline preroll again; its ASYNC_DONE completes the seek.
    d.seeks.push_back(std::move(completion));
  } else {
    platform::mainQueue::async(
        [weak = std::weak_ptr<Impl*>(d.alive), item = d.item, completion = std::move(completion)] {
          auto alive = weak.lock();
          if (alive && (*alive)->item == item) completion();
        });
  }
}

bool AudioPlayer::isMuted() const {
  gboolean muted = FALSE;
  if (impl_->playbin) g_object_get(impl_->playbin.get(), "mute", &muted, nullptr);
  return muted;
}

void AudioPlayer::setMuted(bool muted) {
  if (impl_->playbin) g_object_set(impl_->playbin.get(), "mute", static_cast<gboolean>(muted), nullptr);
}

}  // namespace quorvel::playback
