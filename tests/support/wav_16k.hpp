// Reads back a WAV file the way the speech service hears it (mono, 16 kHz), so a test can compare
// what was captured with the sound that was played, whatever form the capture was written in.
#pragma once

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "audio/resample.hpp"

namespace fenlo::test {

// Empty when the file cannot be opened.
inline std::vector<float> read_wav_16k(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<float> data(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, data.data(), info.frames);
  sf_close(f);
  auto mono = audio::downmix_to_mono(data, static_cast<std::uint16_t>(info.channels));
  return audio::resample_to_rate(mono, static_cast<std::uint32_t>(info.samplerate), 16000);
}

// Where a sound begins: the first sample louder than `threshold`, or the end.
inline std::size_t onset(std::span<const float> s, float threshold) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::fabs(s[i]) > threshold) return i;
  }
  return s.size();
}

// Best normalised correlation of the source against the capture, searched around the lag where
// the sound begins in both (the capture may be quieter: give it a lower onset threshold).
inline double best_correlation(std::span<const float> source, std::span<const float> captured,
                               float captured_threshold = 0.02f) {
  const auto src_on = static_cast<long>(onset(source, 0.02f));
  const auto cap_on = static_cast<long>(onset(captured, captured_threshold));
  if (src_on >= static_cast<long>(source.size()) || cap_on >= static_cast<long>(captured.size())) return 0.0;
  double best = 0.0;
  for (long lag = cap_on - src_on - 800; lag <= cap_on - src_on + 800; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (long i = 0; i < static_cast<long>(source.size()); ++i) {
      const long j = i + lag;
      if (j < 0 || j >= static_cast<long>(captured.size())) continue;
      xy += double(source[i]) * captured[j];
      xx += double(source[i]) * source[i];
      yy += double(captured[j]) * captured[j];
    }
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  return best;
}

// Where a sound sits in a capture that also holds other sounds: the lag (captured index of the
// source's first sample) with the best normalised correlation among [min_lag, max_lag], found
// on 8x averaged copies first and then refined sample by sample around that lag.
struct Alignment {
  long lag = 0;
  double correlation = 0.0;
};
inline double correlation_at(std::span<const float> source, std::span<const float> captured, long lag) {
  double xy = 0, xx = 0, yy = 0;
  for (long i = 0; i < static_cast<long>(source.size()); ++i) {
    xx += double(source[i]) * source[i];
    const long j = i + lag;
    if (j < 0 || j >= static_cast<long>(captured.size())) continue;
    xy += double(source[i]) * captured[j];
    yy += double(captured[j]) * captured[j];
  }
  return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
}
inline Alignment best_alignment(std::span<const float> source, std::span<const float> captured, long min_lag,
                                long max_lag) {
  constexpr long kStep = 8;
  auto coarse = [](std::span<const float> s) {
    std::vector<float> out(s.size() / kStep);
    for (std::size_t i = 0; i < out.size(); ++i) {
      float sum = 0;
      for (long k = 0; k < kStep; ++k) sum += s[i * kStep + static_cast<std::size_t>(k)];
      out[i] = sum / kStep;
    }
    return out;
  };
  const auto src = coarse(source), cap = coarse(captured);
  Alignment best{min_lag, -1.0};
  for (long lag = min_lag / kStep; lag <= max_lag / kStep; ++lag) {
    if (double c = correlation_at(src, cap, lag); c > best.correlation) best = {lag * kStep, c};
  }
  const long around = best.lag;
  best.correlation = -1.0;
  for (long lag = std::max(min_lag, around - 2 * kStep); lag <= std::min(max_lag, around + 2 * kStep); ++lag) {
    if (double c = correlation_at(source, captured, lag); c > best.correlation) best = {lag, c};
  }
  return best;
}

// The share of the source's sounding half-second windows that are each found somewhere in the
// capture with a correlation above `min_correlation`. Unlike one correlation over the whole
// sound, a period the capture lost on a loaded machine costs only the window it falls in.
inline double share_of_source_found(std::span<const float> source, std::span<const float> captured,
                                    double min_correlation) {
  constexpr std::size_t kWindow = 8000;
  std::size_t sounding = 0;
  std::size_t found = 0;
  for (std::size_t at = 0; at + kWindow <= source.size(); at += kWindow) {
    const auto window = source.subspan(at, kWindow);
    if (onset(window, 0.02f) == window.size()) continue;  // a pause between words
    ++sounding;
    const long last = static_cast<long>(captured.size()) - static_cast<long>(kWindow);
    if (last >= 0 && best_alignment(window, captured, 0, last).correlation > min_correlation) ++found;
  }
  return sounding == 0 ? 0.0 : static_cast<double>(found) / static_cast<double>(sounding);
}

}  // namespace fenlo::test
