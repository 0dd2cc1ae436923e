// Stream formats that neither decoder is handed.
#pragma once

namespace quorvel::analysis {

// GStreamer's audioconvert crashes on 64 channels or more.
constexpr int kMaxConvertibleChannels = 63;

// A rate outside what audio uses only comes from a damaged header, and would decode a small file into
// hours of audio through the resampler.
constexpr bool isPlausibleSampleRate(double hz) { return hz >= 1'000 && hz <= 1'000'000; }

}  // namespace quorvel::analysis
