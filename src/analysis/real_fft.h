// The 1,024-point real FFT of the frame features, on FFTW single precision.
#pragma once

#include <fftw3.h>

#include <memory>

namespace quorvel::analysis {

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};
template <typename T>
using FftwBuffer = std::unique_ptr<T[], FftwFree>;

// Zero-filled, aligned the way the shared plan expects (FFTW's own allocator).
FftwBuffer<float> makeFftwFloats(std::size_t count);

class RealFft {
 public:
  static constexpr int kSize = 1024;

  // Uses the process-wide plan; valid() is false when FFTW could not make one.
  RealFft();
  bool valid() const { return plan_ != nullptr; }

  // power[k] for k = 0...511 of the frame's spectrum on the scale of twice the DFT (the scale every
  // threshold of the features is stated on), with the Nyquist term left out of bin 0.
  // frame must come from makeFftwFloats.
  void powerSpectrum(const float* frame, float* power);

 private:
  fftwf_plan plan_ = nullptr;
  FftwBuffer<fftwf_complex> spectrum_;
};

}  // namespace quorvel::analysis
