#include "analysis/gstreamer_decoder.h"

#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>
#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "analysis/analyzer.h"
#include "analysis/stream_limits.h"
#include "platform/clock.h"
#include "platform/gst_file_source.h"
#include "platform/gst_handles.h"
#include "platform/handles.h"

namespace quorvel::analysis {

namespace {

using Sample = std::unique_ptr<GstSample, platform::GstSampleDeleter>;
using Message = std::unique_ptr<GstMessage, platform::GstMessageDeleter>;
using Caps = std::unique_ptr<GstCaps, platform::GstCapsDeleter>;

// A pipeline that stays silent this long while it opens, or delivers no samples this long after, is
// taken as failed.
constexpr double kStallSeconds = 30.0;
// An element looping on a damaged header can push empty buffers forever, millions a second.
constexpr int kMaxEmptyBuffersInARow = 1000;
constexpr GstClockTime kPollInterval = 100 * GST_MSECOND;
constexpr guint kQueuedBuffers = 8;

// audioconvert mixes positioned channels itself and guesses positions for up to eight; beyond that
// unpositioned channels alternate between left and right, each side averaging its channels.
void setAlternatingDownmix(GstElement* convert, int channels) {
  GValue rows = G_VALUE_INIT;
  g_value_init(&rows, GST_TYPE_ARRAY);
  const int leftCount = (channels + 1) / 2, rightCount = channels / 2;
  for (int side = 0; side < 2; ++side) {
    GValue row = G_VALUE_INIT;
    g_value_init(&row, GST_TYPE_ARRAY);
    for (int c = 0; c < channels; ++c) {
      GValue gain = G_VALUE_INIT;
      g_value_init(&gain, G_TYPE_FLOAT);
      g_value_set_float(&gain, c % 2 == side ? 1.0f / static_cast<float>(side == 0 ? leftCount : rightCount) : 0.0f);
      gst_value_array_append_and_take_value(&row, &gain);
    }
    gst_value_array_append_and_take_value(&rows, &row);
  }
  g_object_set_property(G_OBJECT(convert), "mix-matrix", &rows);
  g_value_unset(&rows);
}

bool needsOwnDownmix(const GstStructure* structure, int channels) {
  guint64 mask = 0;
  bool positioned = gst_structure_get(structure, "channel-mask", GST_TYPE_BITMASK, &mask, nullptr) && mask != 0;
  return channels > 2 && !positioned && gst_audio_channel_get_fallback_mask(channels) == 0;
}

// False for a format audioconvert must never see; a field not known yet passes.
bool convertible(const GstStructure* structure) {
  int channels = 0, rate = 0;
  if (gst_structure_get_int(structure, "channels", &channels) && channels > kMaxConvertibleChannels) return false;
  return !gst_structure_get_int(structure, "rate", &rate) || isPlausibleSampleRate(rate);
}

}  // namespace

struct GstreamerDecoder::Impl {
  // Touched by the streaming thread that exposes pads, and read by the caller.
  std::mutex lock;
  GstElement* appsink = nullptr;  // owned by the pipeline
  int channels = 1;
  bool noMorePads = false;
  // Also read by the caps probe, which may run while link() holds the lock.
  std::atomic<bool> refused = false;  // the audio stream's format is one audioconvert cannot take
  std::atomic<bool> ownDownmix = false;

  // Caller only.
  std::unique_ptr<GstElement, platform::GstObjectDeleter> pipeline;
  std::unique_ptr<GstBus, platform::GstObjectDeleter> bus;
  std::vector<float> scratch;
  bool errored = false;
  bool ended = false;
  double lastSamples = 0;  // uptime of the last buffer that carried samples
  int emptyInARow = 0;

  ~Impl() {
    if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  }

  static void padAdded(GstElement*, GstPad* pad, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->link(pad);
    self->wake();
  }

  static void noMorePadsSeen(GstElement*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    {
      std::lock_guard guard(self->lock);
      self->noMorePads = true;
    }
    self->wake();
  }

  // Sees every format that reaches audioconvert, also one that changes mid-stream.
  static GstPadProbeReturn capsArriving(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    const GstStructure* structure = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    if (!structure || !convertible(structure)) {
      // Without caps audioconvert refuses the buffers that follow, and the pipeline ends in an error.
      self->refused = true;
      return GST_PAD_PROBE_DROP;
    }
    if (!self->ownDownmix || gst_structure_has_field(structure, "channel-mask")) return GST_PAD_PROBE_OK;
    // Without a channel-mask field audioconvert refuses more than eight channels; an explicit 0 says
    // "unpositioned", which the mix matrix then handles.
    Caps marked(gst_caps_copy(caps));
    gst_caps_set_simple(marked.get(), "channel-mask", GST_TYPE_BITMASK, guint64{0}, nullptr);
    gst_event_unref(event);
    GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(marked.get());
    return GST_PAD_PROBE_OK;
  }

  // The caller may be waiting on the bus for the audio stream.
  void wake() {
    gst_element_post_message(pipeline.get(), gst_message_new_application(
                                                 GST_OBJECT(pipeline.get()), gst_structure_new_empty("quorvel-pads")));
  }

  static bool add(GstElement* bin, GstElement* element) {
    if (!element) return false;
    if (!gst_bin_add(GST_BIN(bin), element)) {
      gst_object_unref(element);
      return false;
    }
    return true;
  }

  // The first audio stream goes to the appsink; every other stream is drained into a fakesink so
  // that it never blocks the pipeline.
  void link(GstPad* pad) {
    Caps caps(gst_pad_get_current_caps(pad));
    if (!caps) caps.reset(gst_pad_query_caps(pad, nullptr));
    const GstStructure* structure = caps && gst_caps_get_size(caps.get()) > 0 ? gst_caps_get_structure(caps.get(), 0) : nullptr;
    bool audio = structure && g_str_has_prefix(gst_structure_get_name(structure), "audio/");

    std::lock_guard guard(lock);
    GstElement* bin = pipeline.get();
    if (audio && !appsink && !convertible(structure)) {
      refused = true;
    } else if (audio && !appsink && !refused) {
      int native = 0;
      int wanted = structure && gst_structure_get_int(structure, "channels", &native) && native >= 2 ? 2 : 1;
      GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
      GstElement* resample = gst_element_factory_make("audioresample", nullptr);
      GstElement* sink = gst_element_factory_make("appsink", nullptr);
      if (!add(bin, convert) || !add(bin, resample) || !add(bin, sink)) return;
      std::unique_ptr<GstPad, platform::GstObjectDeleter> input(gst_element_get_static_pad(convert, "sink"));
      ownDownmix = needsOwnDownmix(structure, native);
      if (ownDownmix) setAlternatingDownmix(convert, native);
      gst_pad_add_probe(input.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &capsArriving, this, nullptr);
      Caps wantedCaps(gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "rate", G_TYPE_INT,
                                          Analyzer::decodeRate, "channels", G_TYPE_INT, wanted, "layout",
                                          G_TYPE_STRING, "interleaved", nullptr));
      g_object_set(sink, "caps", wantedCaps.get(), "sync", FALSE, "max-buffers", kQueuedBuffers, "drop", FALSE,
                   nullptr);
      if (!gst_element_link_many(convert, resample, sink, nullptr)) return;
      gst_element_sync_state_with_parent(sink);
      gst_element_sync_state_with_parent(resample);
      gst_element_sync_state_with_parent(convert);
      if (gst_pad_link(pad, input.get()) != GST_PAD_LINK_OK) return;
      channels = wanted;
      appsink = sink;
    } else {
      GstElement* sink = gst_element_factory_make("fakesink", nullptr);
      if (!add(bin, sink)) return;
      g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
      gst_element_sync_state_with_parent(sink);
      std::unique_ptr<GstPad, platform::GstObjectDeleter> input(gst_element_get_static_pad(sink, "sink"));
      gst_pad_link(pad, input.get());
    }
  }

  // Takes the messages now on the bus; true when one of them ends the stream (error or end).
  bool drainBus(GstClockTime wait) {
    bool finished = false;
    for (Message message(gst_bus_timed_pop(bus.get(), wait)); message; message.reset(gst_bus_timed_pop(bus.get(), 0))) {
      if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
        errored = true;
        finished = true;
      } else if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_EOS) {
        finished = true;
      }
    }
    return finished;
  }
};

GstreamerDecoder::GstreamerDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GstreamerDecoder::~GstreamerDecoder() = default;

std::unique_ptr<GstreamerDecoder> GstreamerDecoder::open(const std::string& path,
                                                         const std::function<bool()>& isCancelled) {
  if (!platform::initGStreamer()) return nullptr;
  std::unique_ptr<gchar, platform::GFreeDeleter> absolute(g_canonicalize_filename(path.c_str(), nullptr));
  std::unique_ptr<gchar, platform::GFreeDeleter> uri(g_filename_to_uri(absolute.get(), nullptr, nullptr));
  if (!uri) return nullptr;

  auto impl = std::make_unique<Impl>();
  GstElement* pipeline = gst_pipeline_new(nullptr);
  if (!pipeline) return nullptr;
  impl->pipeline.reset(GST_ELEMENT(gst_object_ref_sink(pipeline)));
  impl->bus.reset(gst_element_get_bus(pipeline));
  GstElement* source = gst_element_factory_make("uridecodebin", nullptr);
  if (!Impl::add(pipeline, source)) return nullptr;
  g_object_set(source, "uri", uri.get(), nullptr);
  g_signal_connect(source, "pad-added", G_CALLBACK(&Impl::padAdded), impl.get());
  g_signal_connect(source, "no-more-pads", G_CALLBACK(&Impl::noMorePadsSeen), impl.get());

  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return nullptr;

  // Wait until the first audio stream is linked, or it is clear there is none.
  double lastNews = platform::uptime();
  for (;;) {
    if (impl->refused) return nullptr;
    {
      std::lock_guard guard(impl->lock);
      if (impl->appsink) break;
      if (impl->noMorePads) return nullptr;
    }
    if (isCancelled()) return nullptr;
    bool heard = gst_bus_have_pending(impl->bus.get());
    if (impl->drainBus(kPollInterval)) return nullptr;
    if (heard) lastNews = platform::uptime();
    if (platform::uptime() - lastNews > kStallSeconds) return nullptr;
  }
  impl->lastSamples = platform::uptime();
  return std::unique_ptr<GstreamerDecoder>(new GstreamerDecoder(std::move(impl)));
}

int GstreamerDecoder::channels() const {
  std::lock_guard guard(impl_->lock);
  return impl_->channels;
}

bool GstreamerDecoder::next(const Consumer& consume) {
  auto& d = *impl_;
  if (d.ended) return false;
  GstAppSink* sink = GST_APP_SINK(d.appsink);
  const auto t = static_cast<std::size_t>(channels());
  auto stall = [&d] {
    d.errored = true;
    d.ended = true;
    return false;
  };
  for (;;) {
    Sample sample(gst_app_sink_try_pull_sample(sink, kPollInterval));
    if (sample) {
      GstBuffer* buffer = gst_sample_get_buffer(sample.get());
      const std::size_t bytes = buffer ? gst_buffer_get_size(buffer) : 0;
      const std::size_t frames = bytes / (sizeof(float) * t);
      // Only samples are progress: a buffer without any never holds off the stall guard.
      if (frames == 0) {
        if (++d.emptyInARow > kMaxEmptyBuffersInARow || platform::uptime() - d.lastSamples > kStallSeconds) {
          return stall();
        }
        return true;
      }
      d.emptyInARow = 0;
      d.lastSamples = platform::uptime();
      GstMapInfo map;
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        bool aligned = reinterpret_cast<std::uintptr_t>(map.data) % alignof(float) == 0;
        if (aligned && map.size >= bytes) {
          consume(reinterpret_cast<const float*>(map.data), frames);
          gst_buffer_unmap(buffer, &map);
          return true;
        }
        gst_buffer_unmap(buffer, &map);
      }
      if (d.scratch.size() < frames * t) d.scratch.assign(frames * t, 0.0f);
      const std::size_t wanted = frames * t * sizeof(float);
      if (gst_buffer_extract(buffer, 0, d.scratch.data(), wanted) == wanted) consume(d.scratch.data(), frames);
      return true;
    }
    if (gst_app_sink_is_eos(sink)) {
      d.drainBus(0);  // an error posted on the way still marks the reading as failed
      d.ended = true;
      return false;
    }
    if (d.drainBus(0) && d.errored) {
      d.ended = true;
      return false;
    }
    if (platform::uptime() - d.lastSamples > kStallSeconds) return stall();
  }
}

bool GstreamerDecoder::failed() const { return impl_->errored; }

void GstreamerDecoder::cancel() {
  impl_->ended = true;
  gst_element_set_state(impl_->pipeline.get(), GST_STATE_NULL);
}

}  // namespace quorvel::analysis
