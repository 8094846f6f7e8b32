// The spoken phrase with_private_pulse.sh plays into the virtual microphone, and how a test finds
// it in what a capture delivered.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace fenlo::testing {

// The phrase as 48 kHz mono samples, from the 16-bit WAV the script wrote.
inline std::optional<std::vector<float>> read_speech() {
  const char* path = std::getenv("FENLO_TEST_SPEECH_WAV");
  if (!path) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    std::uint32_t size = 0;
    std::memcpy(&size, &bytes[at + 4], 4);
    if (std::string(&bytes[at], 4) == "data") {
      std::vector<float> samples;
      for (std::size_t i = at + 8; i + 1 < bytes.size() && i < at + 8 + size; i += 2) {
        std::int16_t s = 0;
        std::memcpy(&s, &bytes[i], 2);
        samples.push_back(s / 32768.0f);
      }
      return samples;
    }
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

// Mono at 16 kHz: channels averaged, then each 16 kHz sample the mean of the device samples it
// spans (a rough low-pass, plenty for finding a phrase).
inline std::vector<float> to_16k_mono(const std::vector<float>& interleaved, int channels, std::uint32_t rate) {
  std::vector<float> mono;
  for (std::size_t i = 0; i + channels <= interleaved.size(); i += channels) {
    float sum = 0;
    for (int c = 0; c < channels; ++c) sum += interleaved[i + c];
    mono.push_back(sum / channels);
  }
  std::vector<float> out;
  const double step = rate / 16000.0;
  for (double pos = 0; pos + step <= mono.size(); pos += step) {
    double sum = 0;
    auto from = static_cast<std::size_t>(pos), to = static_cast<std::size_t>(pos + step);
    for (std::size_t i = from; i < to; ++i) sum += mono[i];
    out.push_back(static_cast<float>(sum / std::max<std::size_t>(1, to - from)));
  }
  return out;
}

// The best normalized correlation of `window` with the phrase, which repeats back to back: a
// coarse search over every 4th lag, then every lag around the best one.
inline double best_correlation(const std::vector<float>& window, const std::vector<float>& phrase) {
  const std::size_t n = phrase.size(), m = window.size();
  double window_energy = 0;
  for (float f : window) window_energy += double(f) * f;
  std::vector<double> squares(n);
  for (std::size_t i = 0; i < n; ++i) squares[i] = double(phrase[i]) * phrase[i];
  auto at = [&](std::size_t lag) {
    double dot = 0, energy = 0;
    for (std::size_t i = 0; i < m; ++i) {
      const std::size_t k = (lag + i) % n;
      dot += double(window[i]) * phrase[k];
      energy += squares[k];
    }
    return energy > 0 && window_energy > 0 ? dot / std::sqrt(energy * window_energy) : 0.0;
  };
  std::size_t best_lag = 0;
  double best = -1;
  for (std::size_t lag = 0; lag < n; lag += 4) {
    if (double c = at(lag); c > best) best = c, best_lag = lag;
  }
  for (std::size_t d = 1; d <= 4; ++d) {
    best = std::max({best, at((best_lag + d) % n), at((best_lag + n - d) % n)});
  }
  return best;
}

// Quarter-second windows: long enough that speech matches nowhere but at its own place, short
// enough that a loaded machine's glitch (a period lost by the feed or the capture) spoils only the
// window it falls in.
inline constexpr std::size_t kWindow = 4000;

// The correlation with the phrase (16 kHz) of each of the last `windows` windows of a 16 kHz
// capture, newest first (as many as fit when `windows` is 0).
inline std::vector<double> window_correlations(const std::vector<float>& mono, const std::vector<float>& phrase16,
                                               std::size_t windows = 0) {
  const std::size_t fit = mono.size() / kWindow;
  if (windows == 0 || windows > fit) windows = fit;
  std::vector<double> out;
  for (std::size_t k = 0; k < windows; ++k) {
    const std::size_t end = mono.size() - k * kWindow;
    std::vector<float> window(mono.begin() + static_cast<std::ptrdiff_t>(end - kWindow),
                              mono.begin() + static_cast<std::ptrdiff_t>(end));
    out.push_back(best_correlation(window, phrase16));
  }
  return out;
}

// The best of those. 0 when the capture is shorter than `windows` windows.
inline double tail_correlation(const std::vector<float>& mono, const std::vector<float>& phrase16,
                               std::size_t windows = 8) {
  if (windows != 0 && mono.size() < windows * kWindow) return 0.0;
  double best = 0;
  for (double c : window_correlations(mono, phrase16, windows)) best = std::max(best, c);
  return best;
}

}  // namespace fenlo::testing
