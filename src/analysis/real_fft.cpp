#include "analysis/real_fft.h"

#include <cstring>
#include <mutex>

namespace quorvel::analysis {

namespace {

// FFTW's planner is not thread-safe; one plan made once serves every sink through the new-array API.
fftwf_plan sharedPlan() {
  static std::mutex planner;
  static fftwf_plan plan = nullptr;
  static bool tried = false;
  std::lock_guard lock(planner);
  if (!tried) {
    tried = true;
    auto in = makeFftwFloats(RealFft::kSize);
    FftwBuffer<fftwf_complex> out(static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (RealFft::kSize / 2 + 1))));
    if (in && out) plan = fftwf_plan_dft_r2c_1d(RealFft::kSize, in.get(), out.get(), FFTW_ESTIMATE);
  }
  return plan;
}

}  // namespace

FftwBuffer<float> makeFftwFloats(std::size_t count) {
  FftwBuffer<float> buffer(static_cast<float*>(fftwf_malloc(sizeof(float) * count)));
  if (buffer) std::memset(buffer.get(), 0, sizeof(float) * count);
  return buffer;
}

RealFft::RealFft()
    : spectrum_(static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (kSize / 2 + 1)))) {
  if (spectrum_) plan_ = sharedPlan();
}

void RealFft::powerSpectrum(const float* frame, float* power) {
  // The plan never writes its input for an out-of-place real transform.
  fftwf_execute_dft_r2c(plan_, const_cast<float*>(frame), spectrum_.get());
  const fftwf_complex* s = spectrum_.get();
  power[0] = (2.0f * s[0][0]) * (2.0f * s[0][0]);
  for (int k = 1; k < kSize / 2; ++k) {
    float re = 2.0f * s[k][0];
    float im = 2.0f * s[k][1];
    power[k] = re * re + im * im;
  }
}

}  // namespace quorvel::analysis
