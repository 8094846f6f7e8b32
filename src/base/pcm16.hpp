// Float samples to 16-bit PCM, as every writer of the app's audio converts them (mixed.wav, the
// batches, the speech-to-text stream, the voice detectors): clamped to [-1, 1], times 32767 in
// double (exact, where float can round up to the next whole number and one writer would then
// hold a sample one step off the others), truncated toward zero; NaN gives 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fenlo {

// Written without branches: every sample of a meeting passes here several times. No
// floating-point trap is ever enabled in the app, so the compiler may turn the comparisons into
// selects and vectorise the loop.
#if defined(__GNUC__) && !defined(__clang__)
[[gnu::optimize("no-trapping-math")]]
#endif
inline void to_pcm16(const float* __restrict in, std::int16_t* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    double v = static_cast<double>(in[i]);
    v = v == v ? v : 0.0;
    v = v < -1.0 ? -1.0 : v;
    v = v > 1.0 ? 1.0 : v;
    out[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(v * 32767.0));
  }
}

inline std::int16_t to_pcm16(float x) {
  std::int16_t out = 0;
  to_pcm16(&x, &out, 1);
  return out;
}

}  // namespace fenlo
