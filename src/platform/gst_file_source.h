// GStreamer, set up once for the whole process, with a file source of our own ranked ahead of
// GStreamer's filesrc for file:// addresses: filesrc opens the file without O_CLOEXEC, so a child
// process started while a song plays or is analysed (the web view's) would keep it open. Ours opens
// it only to read and closed on exec, and otherwise behaves as filesrc does for a regular file
// (random access, its size known, so demuxers pull what they need).
#pragma once

namespace quorvel::platform {

// gst_init, then the file source registered; false when GStreamer cannot be initialised. Any thread.
bool initGStreamer();

}  // namespace quorvel::platform
