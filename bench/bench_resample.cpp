// 48 kHz stereo device audio to 16 kHz mono, in 10 ms device periods: our streaming resampler
// against libsoxr's HQ resampler on the same input in the same run. "soxr_time_over_ours" above
// 1 means ours is faster. Both sides down-mix into buffers they reuse, so neither pays for an
// allocation per period.
//
// Speed is only worth having at the same quality, so the two timed benchmarks also report what
// each resampler lets through: alias rejection (how far below the input the energy above the
// output's 8 kHz Nyquist frequency lands after folding, for white noise and for a sweep across
// 8 to 24 kHz) and pass-band ripple (the spread of the gain over tones from 100 Hz to 7.2 kHz).
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "audio/resample.hpp"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kOutRate = 16000;
constexpr std::size_t kPeriod = 480;  // frames per device callback
constexpr double kSeconds = 10.0;

const std::vector<float>& input() {
  static const std::vector<float> samples = [] {
    std::vector<float> s(static_cast<std::size_t>(kSeconds * kRate) * 2);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (std::size_t f = 0; f < s.size() / 2; ++f) {
      const float tone = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * f / kRate);
      s[2 * f] = tone + noise(rng);
      s[2 * f + 1] = tone + noise(rng);
    }
    return s;
  }();
  return samples;
}

std::size_t run_ours(const std::vector<float>& in) {
  auto rs = fenlo::audio::new_streaming_resampler(kRate, kOutRate);
  std::vector<float> out;
  out.reserve(in.size() / 6 + 4096);
  for (std::size_t i = 0; i < in.size(); i += kPeriod * 2) {
    const std::span<const float> period(in.data() + i, std::min(kPeriod * 2, in.size() - i));
    fenlo::audio::push_resampler_input(*rs, period, 2, out);
  }
  auto rest = fenlo::audio::finish_resampler(std::move(*rs));
  return out.size() + rest.size();
}

std::size_t run_soxr(const std::vector<float>& in) {
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t soxr = soxr_create(kRate, kOutRate, 1, &error, &io, &quality, nullptr);
  if (error) return 0;
  std::vector<float> out(in.size() / 6 + 4096);
  std::vector<float> mono(kPeriod);
  std::size_t total = 0;
  for (std::size_t i = 0; i < in.size(); i += kPeriod * 2) {
    const std::size_t frames = std::min(kPeriod * 2, in.size() - i) / 2;
    for (std::size_t f = 0; f < frames; ++f) mono[f] = (in[i + 2 * f] + in[i + 2 * f + 1]) * 0.5f;
    std::size_t done = 0;
    soxr_process(soxr, mono.data(), frames, nullptr, out.data() + total, out.size() - total,
                 &done);
    total += done;
  }
  std::size_t done = 0;
  soxr_process(soxr, nullptr, 0, nullptr, out.data() + total, out.size() - total, &done);
  soxr_delete(soxr);
  return total + done;
}

// ---- quality --------------------------------------------------------------------------------

using MonoResampler = std::vector<float> (*)(const std::vector<float>&);

std::vector<float> ours_mono(const std::vector<float>& in) {
  auto rs = fenlo::audio::new_streaming_resampler(kRate, kOutRate);
  std::vector<float> out;
  for (std::size_t i = 0; i < in.size(); i += kPeriod) {
    fenlo::audio::push_resampler_input(
        *rs, std::span<const float>(in.data() + i, std::min(kPeriod, in.size() - i)), out);
  }
  auto rest = fenlo::audio::finish_resampler(std::move(*rs));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::vector<float> soxr_mono(const std::vector<float>& in) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  std::vector<float> out(in.size() / 3 + 16);
  std::size_t done = 0;
  soxr_oneshot(kRate, kOutRate, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done,
               &io, &quality, nullptr);
  out.resize(done);
  return out;
}

double mean_square(std::span<const float> s) {
  double sum = 0;
  for (float v : s) sum += double(v) * v;
  return s.empty() ? 0.0 : sum / static_cast<double>(s.size());
}

// Leaves out the first and last tenth, where the signal starts and stops abruptly.
std::span<const float> middle(const std::vector<float>& s) {
  const std::size_t edge = s.size() / 10;
  return std::span<const float>(s).subspan(edge, s.size() - 2 * edge);
}

// Two seconds of white noise holding only frequencies from 8 kHz up: none of it belongs in the
// output, so everything that comes out is aliasing.
std::vector<float> noise_above_nyquist() {
  const std::size_t n = 2 * kRate;
  std::vector<std::complex<float>> spectrum(n / 2 + 1);
  std::mt19937 rng(11);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  const std::size_t first = n * (kOutRate / 2) / kRate;
  for (std::size_t k = first; k < n / 2; ++k) spectrum[k] = {gauss(rng), gauss(rng)};
  std::vector<float> s(n);
  fftwf_plan plan = fftwf_plan_dft_c2r_1d(static_cast<int>(n),
                                          reinterpret_cast<fftwf_complex*>(spectrum.data()),
                                          s.data(), FFTW_ESTIMATE);
  fftwf_execute(plan);
  fftwf_destroy_plan(plan);
  const float scale = 0.25f / static_cast<float>(std::sqrt(mean_square(s)));
  for (float& v : s) v *= scale;
  return s;
}

// A linear sweep from 8 kHz to 24 kHz over two seconds.
std::vector<float> sweep_above_nyquist() {
  const std::size_t n = 2 * kRate;
  const double f0 = kOutRate / 2.0, f1 = kRate / 2.0, duration = 2.0;
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double phase = 2 * std::numbers::pi * (f0 * t + (f1 - f0) * t * t / (2 * duration));
    s[i] = static_cast<float>(0.5 * std::sin(phase));
  }
  return s;
}

double rejection_db(MonoResampler resample, const std::vector<float>& in) {
  const auto out = resample(in);
  return 10 * std::log10(mean_square(middle(in)) / std::max(mean_square(middle(out)), 1e-30));
}

// Magnitude of the component at `freq` (a whole number of cycles fits the span).
double magnitude_at(std::span<const float> s, double freq) {
  double re = 0, im = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double w = 2 * std::numbers::pi * freq * static_cast<double>(i) / kOutRate;
    re += s[i] * std::cos(w);
    im -= s[i] * std::sin(w);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(s.size());
}

// Spread of the gain in dB over a stepped sweep of tones through the pass band.
double ripple_db(MonoResampler resample) {
  double lo = 1e9, hi = -1e9;
  for (double freq = 100; freq <= 7200; freq += 100) {
    std::vector<float> tone(kRate);
    for (std::size_t i = 0; i < tone.size(); ++i) {
      tone[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * freq * i / kRate));
    }
    const double gain_db = 20 * std::log10(magnitude_at(middle(resample(tone)), freq) / 0.5);
    lo = std::min(lo, gain_db);
    hi = std::max(hi, gain_db);
  }
  return hi - lo;
}

void report_quality(benchmark::State& state, MonoResampler resample) {
  state.counters["alias_rejection_noise_db"] = rejection_db(resample, noise_above_nyquist());
  state.counters["alias_rejection_sweep_db"] = rejection_db(resample, sweep_above_nyquist());
  state.counters["passband_ripple_db"] = ripple_db(resample);
}

// ---- benchmarks -----------------------------------------------------------------------------

void BM_StreamingResampler(benchmark::State& state) {
  const auto& in = input();
  for (auto _ : state) benchmark::DoNotOptimize(run_ours(in));
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
  report_quality(state, ours_mono);
}
BENCHMARK(BM_StreamingResampler)->Unit(benchmark::kMillisecond);

void BM_SoxrHq(benchmark::State& state) {
  const auto& in = input();
  for (auto _ : state) benchmark::DoNotOptimize(run_soxr(in));
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
  report_quality(state, soxr_mono);
}
BENCHMARK(BM_SoxrHq)->Unit(benchmark::kMillisecond);

// Both on the same input in each iteration, timed separately, so load on the machine falls on
// both alike.
void BM_SpeedRatio(benchmark::State& state) {
  const auto& in = input();
  double ours = 0, soxr = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run_ours(in));
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run_soxr(in));
    auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    soxr += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ours_ms"] = benchmark::Counter(1000 * ours, benchmark::Counter::kAvgIterations);
  state.counters["soxr_ms"] = benchmark::Counter(1000 * soxr, benchmark::Counter::kAvgIterations);
  state.counters["soxr_time_over_ours"] = soxr / ours;
  state.counters["goal"] = 1.0;
}
BENCHMARK(BM_SpeedRatio)->Unit(benchmark::kMillisecond);

}  // namespace
