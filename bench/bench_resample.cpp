// 48 kHz stereo device audio to 16 kHz mono, in 10 ms device periods: our streaming resampler
// against libsoxr's HQ resampler on the same input in the same run. "soxr_time_over_ours" above
// 1 means ours is faster.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "audio/resample.hpp"

namespace {

constexpr std::uint32_t kRate = 48000;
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
  auto rs = fenlo::audio::new_streaming_resampler(kRate, 16000);
  std::vector<float> out;
  out.reserve(in.size() / 6 + 4096);
  std::vector<float> mono;
  for (std::size_t i = 0; i < in.size(); i += kPeriod * 2) {
    const std::span<const float> period(in.data() + i, std::min(kPeriod * 2, in.size() - i));
    mono = fenlo::audio::downmix_to_mono(period, 2);
    fenlo::audio::push_resampler_input(*rs, mono, out);
  }
  auto rest = fenlo::audio::finish_resampler(std::move(*rs));
  return out.size() + rest.size();
}

std::size_t run_soxr(const std::vector<float>& in) {
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t soxr = soxr_create(kRate, 16000, 1, &error, &io, &quality, nullptr);
  if (error) return 0;
  std::vector<float> out(in.size() / 6 + 4096);
  std::size_t total = 0;
  std::vector<float> mono;
  for (std::size_t i = 0; i < in.size(); i += kPeriod * 2) {
    const std::span<const float> period(in.data() + i, std::min(kPeriod * 2, in.size() - i));
    mono = fenlo::audio::downmix_to_mono(period, 2);
    std::size_t done = 0;
    soxr_process(soxr, mono.data(), mono.size(), nullptr, out.data() + total, out.size() - total,
                 &done);
    total += done;
  }
  std::size_t done = 0;
  soxr_process(soxr, nullptr, 0, nullptr, out.data() + total, out.size() - total, &done);
  soxr_delete(soxr);
  return total + done;
}

void BM_StreamingResampler(benchmark::State& state) {
  const auto& in = input();
  for (auto _ : state) benchmark::DoNotOptimize(run_ours(in));
  state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_StreamingResampler)->Unit(benchmark::kMillisecond);

void BM_SoxrHq(benchmark::State& state) {
  const auto& in = input();
  for (auto _ : state) benchmark::DoNotOptimize(run_soxr(in));
  state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SoxrHq)->Unit(benchmark::kMillisecond);

// Both on the same input in each iteration, timed separately.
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
  state.counters["soxr_time_over_ours"] = soxr / ours;
}
BENCHMARK(BM_SpeedRatio)->Unit(benchmark::kMillisecond);

}  // namespace
