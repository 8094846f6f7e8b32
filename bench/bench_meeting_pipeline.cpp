// The meeting capture pipeline's work per tick, without its sleep: 48 kHz stereo microphone
// buffers through the device callback (energy gate, down-mix) and the streaming resampler,
// 16 kHz system-audio chunks, both voice detectors, the level meter, the mix and the append to
// mixed.wav in a temporary folder (header flushed each second of audio, synced every 15 s).
// "x_realtime" is seconds of audio per second of CPU on one core (goal: at least 1,000);
// "resampler_share" is the part of that time the resampler alone takes on the same input.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>

#include "audio/resample.hpp"
#include "base/clock.hpp"
#include "base/state_files.hpp"
#include "meeting/capture/microphone.hpp"
#include "meeting/capture/mixer.hpp"
#include "meeting/storage.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace fenlo;

constexpr double kSeconds = 10.0;
constexpr std::size_t kTicks = static_cast<std::size_t>(kSeconds * 20);
constexpr std::size_t kMicFrames = 2400;   // 50 ms at 48 kHz
constexpr std::size_t kSystemSamples = 800;  // 50 ms at 16 kHz

struct Input {
  std::vector<float> mic;     // 48 kHz stereo, interleaved
  std::vector<float> system;  // 16 kHz mono
};

const Input& input() {
  static const Input in = [] {
    Input s;
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    s.mic.resize(static_cast<std::size_t>(kSeconds * 48000) * 2);
    for (std::size_t f = 0; f < s.mic.size() / 2; ++f) {
      // A voiced-like sound: 150 Hz with harmonics, plus noise.
      float v = 0.0f;
      for (int h = 1; h <= 6; ++h) v += 0.1f * std::sin(2.0f * std::numbers::pi_v<float> * 150.0f * h * f / 48000) / h;
      s.mic[2 * f] = v + noise(rng);
      s.mic[2 * f + 1] = v + noise(rng);
    }
    s.system.resize(static_cast<std::size_t>(kSeconds * 16000));
    for (std::size_t i = 0; i < s.system.size(); ++i) {
      s.system[i] = 0.2f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * i / 16000) + noise(rng);
    }
    return s;
  }();
  return in;
}

// One recording's worth of ticks into an open mixed.wav; answers the mixed sample count.
std::size_t run_pipeline_ticks(meeting::RecordingStore& store, FakeClock& clock, meeting::RecordingWriter& writer) {
  const auto& in = input();
  auto clock_ptr = std::shared_ptr<Clock>(&clock, [](Clock*) {});
  auto stats = std::make_shared<meeting::CaptureStats>(clock.now());
  auto [mic_tx, mic_rx] = make_channel<meeting::MeetingMicChunk>();
  auto [sys_tx, sys_rx] = make_channel<meeting::TaggedSystemAudioChunk>();
  meeting::MicStreamContext mic{mic_tx, stats, clock_ptr, std::make_shared<std::atomic<bool>>(false), 2, 1, 48000};
  meeting::CaptureMixer mixer(clock.now(), 1, true);
  float level = 0.0f;
  std::size_t mixed = 0;
  for (std::size_t t = 0; t < kTicks; ++t) {
    meeting::on_meeting_mic_data(
        mic, std::span<const float>(in.mic.data() + t * kMicFrames * 2, kMicFrames * 2));
    sys_tx.send({std::vector<float>(in.system.begin() + static_cast<std::ptrdiff_t>(t * kSystemSamples),
                                    in.system.begin() + static_cast<std::ptrdiff_t>((t + 1) * kSystemSamples)),
                 {}, 16000, 1});
    const auto now = clock.now();
    auto system = mixer.take_system_audio(&sys_rx, true, 1, now);
    auto mic_samples = mixer.take_mic_audio(&mic_rx, now);
    benchmark::DoNotOptimize(mixer.detect_voice(mic_samples, system));
    level = meeting::next_audio_level(level, mic_samples, system);
    auto out = mixer.pad_and_mix(true, now);
    if (!store.append_recording_samples(writer, out)) return 0;
    mixed += out.size();
    clock.advance(50ms);
  }
  auto rest = mixer.drain(true);
  (void)store.append_recording_samples(writer, rest);
  benchmark::DoNotOptimize(level);
  return mixed + rest.size();
}

std::size_t run_resampler_only() {
  const auto& in = input();
  auto rs = audio::new_streaming_resampler(48000, 16000);
  std::vector<float> out;
  for (std::size_t t = 0; t < kTicks; ++t) {
    auto mono = audio::downmix_to_mono(std::span<const float>(in.mic.data() + t * kMicFrames * 2, kMicFrames * 2), 2);
    audio::push_resampler_input(*rs, mono, out);
  }
  return out.size() + audio::finish_resampler(std::move(*rs)).size();
}

std::string session_id(std::size_t n) {
  char id[37];
  std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-000000000000", n);
  return id;
}

void BM_MeetingPipelineTicks(benchmark::State& state) {
  test::TempDir dir;
  FakeClock clock;
  persist::FileWriter files;
  meeting::RecordingStore store(dir.path(), files, clock);
  std::size_t n = 0;
  double pipeline = 0, resampler = 0;
  for (auto _ : state) {
    // Creating and finalizing the recording belong to the start and the stop, not to the ticks.
    state.PauseTiming();
    auto writer = store.create_recording(meeting::NewRecording{session_id(n++)}, std::nullopt);
    if (!writer) {
      state.SkipWithError(writer.error().c_str());
      return;
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run_pipeline_ticks(store, clock, *writer));
    const auto t1 = std::chrono::steady_clock::now();
    state.PauseTiming();
    (void)store.finalize_recording_wav(std::move(*writer));
    const auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run_resampler_only());
    const auto t3 = std::chrono::steady_clock::now();
    state.ResumeTiming();
    (void)t2;
    pipeline += std::chrono::duration<double>(t1 - t0).count();
    resampler += std::chrono::duration<double>(t3 - t2).count();
  }
  state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["resampler_share"] = resampler / pipeline;
}
BENCHMARK(BM_MeetingPipelineTicks)->Unit(benchmark::kMillisecond);

}  // namespace
