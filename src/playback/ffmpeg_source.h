// The player's second source, for files playbin cannot demux or decode (CAF; AIFF-C A-law, µ-law and
// IMA4): FFmpeg reads the file and hands interleaved float samples at the file's own rate to the
// appsrc that playbin makes for "appsrc://". Conversion, the sink, time, seeks and the end of the
// stream stay playbin's, exactly as for any other file.
#pragma once

#include <gst/gst.h>

#include <string>

namespace quorvel::playback {

// Makes appsrc (a GstAppSrc) play the file at path. The file is opened on appsrc's streaming thread
// when the first samples are wanted; a file FFmpeg cannot open, or that holds no audio, ends in an
// error message from appsrc on the bus.
void feedFromFile(GstElement* appsrc, const std::string& path);

}  // namespace quorvel::playback
