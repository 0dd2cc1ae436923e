// Deleters for std::unique_ptr over GStreamer objects. Header only: include it from targets that
// link GStreamer.
#pragma once

#include <gst/gst.h>

namespace quorvel::platform {

struct GstObjectDeleter {
  void operator()(gpointer object) const { gst_object_unref(object); }
};
struct GstSampleDeleter {
  void operator()(GstSample* sample) const { gst_sample_unref(sample); }
};
struct GstMessageDeleter {
  void operator()(GstMessage* message) const { gst_message_unref(message); }
};
struct GstCapsDeleter {
  void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};

}  // namespace quorvel::platform
