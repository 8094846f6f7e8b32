// The meeting capture pipeline's work per tick, without its sleep: 48 kHz stereo microphone
// buffers through the device callback (energy gate, down-mix) and the streaming resampler,
// 16 kHz system-audio chunks, both voice detectors, the level meter, the mix and the append to
// mixed.wav in a temporary folder (header flushed each second of audio, synced every 15 s); and
// the live feed of the mix: the replay ring, the speaker separation's framing into its outbox
// (drained by a thread), the speech-to-text pieces into the connection's bounded queue (a real
// connection to the fake service, drained by its socket task), the batch cut with its PCM and
// base64 encoding. The batches' requests run on the blocking pool against the fake cloud.
// BM_MeetingPipelineLive has a live session, BM_MeetingPipelineLocal records locally only;
// BM_MeetingPipelineStages is the live case with each stage timed.
// "x_realtime" is seconds of audio per second of CPU on one core (goal: at least 1,000);
// "resample_share", "voice_share", "wav_share" and "live_share" are the parts of the ticks' CPU
// time that the microphone's way to 16 kHz (device callback and resampler), both voice
// detectors, the append to mixed.wav and the live feed take (the rest is the level meter and the
// mix); "resampler_share" is the resampler alone on the same input, timed apart.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <optional>
#include <thread>
#include <numbers>
#include <random>

#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "audio/resample.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/state_files.hpp"
#include "fakes/fake_auth.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_stt.hpp"
#include "meeting/capture/microphone.hpp"
#include "meeting/capture/mixer.hpp"
#include "meeting/live/diarization.hpp"
#include "meeting/live/feed.hpp"
#include "meeting/live/transcription.hpp"
#include "meeting/session.hpp"
#include "meeting/store/storage.hpp"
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

// Where the CPU time of the ticks went, in seconds.
struct StageTimes {
  double mic = 0, voice = 0, mix = 0, wav = 0, live = 0;
  double total() const { return mic + voice + mix + wav + live; }
};

// The live side of a recording against the fake cloud: the service acknowledges every batch, the
// speech-to-text connection is real, the speaker separation's outbox is drained by a thread.
class LiveRig {
 public:
  explicit LiveRig(meeting::store::RecordingStore& store, std::string session_id) : store_(store) {
    cloud_.route("POST", "/api/realtime/sessions/{id}/audio",
                 [](const fakes::Request&) { return fakes::Response::json(nlohmann::json::object()); });
    if (!cloud_.start()) return;
    stt_ = fakes::FakeStt::install(cloud_, "stt-token");
    stt_->keep_audio(false);
    connection_.set_api_base_url(cloud_.http_url());
    auto api = api::build_api_client(connection_, fakes::make_account_token(fakes::FakeAccount{}), "8.0.0");
    if (!api) return;
    auto shared_api = std::make_shared<api::ApiClient>(std::move(*api));
    auto diarization = meeting::live::new_diarization_state(shared_api, session_id);
    diarization->outbox = std::make_shared<meeting::live::DiarizationOutbox>();
    outbox_ = diarization->outbox;
    live_ = std::make_shared<meeting::live::LiveSession>(
        meeting::live::LiveSessionStart{.realtime_session_id = "rt-bench",
                                  .session_id = session_id,
                                  .api = shared_api,
                                  .diarization = diarization},
        clock_.now());
    slot_.put(live_);
    ctx_.scribe_endpoint = [port = cloud_.port()] {
      return *stt::ScribeEndpoint::plain("127.0.0.1:" + std::to_string(port));
    };
    ctx_.shutdown = shutdown_.get_token();
    auto connected = boost::asio::co_spawn(
        runtime_.executor(), meeting::live::connect_live_transcription(ctx_, live_, "stt-token", "en", {}, 0.0),
        boost::asio::use_future);
    if (connected.wait_for(30s) != std::future_status::ready || !connected.get()) return;
    drain_ = std::thread([this] {
      while (!done_) {
        while (outbox_->try_receive()) {
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    ready_ = true;
  }
  ~LiveRig() {
    if (live_) {
      live_->stopped->store(true);
      std::lock_guard lock(live_->scribe_mutex);
      live_->scribe.reset();
    }
    done_ = true;
    if (drain_.joinable()) drain_.join();
    shutdown_.request_stop();
    for (int i = 0; live_ && live_->audio_sends_in_flight.load() > 0 && i < 5000; ++i) std::this_thread::sleep_for(1ms);
    runtime_.shutdown(5s);
  }
  bool ready() const { return ready_; }
  const meeting::live::LiveFeedContext* ctx() const { return &ctx_; }

 private:
  meeting::store::RecordingStore& store_;
  fakes::FakeCloud cloud_;
  std::shared_ptr<fakes::FakeStt> stt_;
  api::ApiConnection connection_;
  SystemClock clock_;
  Runtime runtime_{nullptr, nullptr, clock_};
  std::stop_source shutdown_;
  meeting::live::LiveSessionSlot slot_;
  meeting::live::LiveFeedContext ctx_{.runtime = &runtime_, .clock = &clock_, .store = &store_, .slot = &slot_};
  std::shared_ptr<meeting::live::LiveSession> live_;
  std::shared_ptr<meeting::live::DiarizationOutbox> outbox_;
  std::atomic<bool> done_{false};
  std::thread drain_;
  bool ready_ = false;
};

// One recording's worth of ticks into an open mixed.wav and, with `live`, the live feed; answers
// the mixed sample count.
std::size_t run_pipeline_ticks(meeting::store::RecordingStore& store, FakeClock& clock,
                               meeting::store::RecordingWriter& writer, const meeting::live::LiveFeedContext* live,
                               const std::string& session_id, StageTimes* times) {
  StageTimes unused;
  StageTimes& stages = times ? *times : unused;
  const auto& in = input();
  auto clock_ptr = std::shared_ptr<Clock>(&clock, [](Clock*) {});
  auto stats = std::make_shared<meeting::capture::CaptureStats>(clock.now());
  auto [mic_tx, mic_rx] = make_channel<meeting::capture::MeetingMicChunk>();
  auto [sys_tx, sys_rx] = make_channel<meeting::capture::TaggedSystemAudioChunk>();
  meeting::capture::MicStreamContext mic{mic_tx, stats, clock_ptr, std::make_shared<std::atomic<bool>>(false), 2, 1, 48000};
  meeting::capture::CaptureMixer mixer(clock.now(), 1, true);
  std::vector<float> pending;
  bool primed = false;
  float level = 0.0f;
  std::size_t mixed = 0;
  // The stages' CPU time of this thread; off-CPU waits (a contended lock, a preempted thread on
  // a busy machine) would blur a wall-clock split. Only the stage benchmark reads the clock.
  auto cpu_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  double at = 0;
  auto since = [&](double& stage) {
    if (!times) return;
    const double now = cpu_now();
    stage += now - at;
    at = now;
  };
  for (std::size_t t = 0; t < kTicks; ++t) {
    sys_tx.send({std::vector<float>(in.system.begin() + static_cast<std::ptrdiff_t>(t * kSystemSamples),
                                    in.system.begin() + static_cast<std::ptrdiff_t>((t + 1) * kSystemSamples)),
                 {}, 16000, 1});
    if (times) at = cpu_now();
    meeting::capture::on_meeting_mic_data(
        mic, std::span<const float>(in.mic.data() + t * kMicFrames * 2, kMicFrames * 2));
    const auto now = clock.now();
    auto system = mixer.take_system_audio(&sys_rx, true, 1, now);
    auto mic_samples = mixer.take_mic_audio(&mic_rx, now);
    since(stages.mic);
    benchmark::DoNotOptimize(mixer.detect_voice(mic_samples, system));
    since(stages.voice);
    level = meeting::capture::next_audio_level(level, mic_samples, system);
    auto out = mixer.pad_and_mix(true, now);
    since(stages.mix);
    if (!store.append_recording_samples(writer, out)) return 0;
    since(stages.wav);
    // Without a live session the pipeline drops what waits for one, as a local recording does.
    meeting::live::feed_live_audio(live, session_id, pending, out, primed, true);
    since(stages.live);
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

void run_meeting_pipeline(benchmark::State& state, bool with_live, bool split_stages) {
  test::TempDir dir;
  FakeClock clock;
  persist::FileWriter files;
  meeting::store::RecordingStore store(dir.path(), files, clock);
  std::size_t n = 0;
  // One live session for every iteration, so its replay ring fills and then turns over.
  const std::string live_id = "bench-live";
  std::optional<LiveRig> rig;
  if (with_live && !rig.emplace(store, live_id).ready()) {
    state.SkipWithError("the live session against the fake cloud did not come up");
    return;
  }
  double pipeline = 0, resampler = 0;
  StageTimes times;
  for (auto _ : state) {
    // Creating and finalizing the recording belong to the start and the stop, not to the ticks.
    state.PauseTiming();
    auto writer = store.create_recording(meeting::store::NewRecording{session_id(n++)}, std::nullopt);
    if (!writer) {
      state.SkipWithError(writer.error().c_str());
      return;
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run_pipeline_ticks(store, clock, *writer, rig ? rig->ctx() : nullptr, live_id,
                                                split_stages ? &times : nullptr));
    const auto t1 = std::chrono::steady_clock::now();
    state.PauseTiming();
    (void)store.finalize_recording_wav(std::move(*writer));
    const auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run_resampler_only());
    const auto t3 = std::chrono::steady_clock::now();
    state.ResumeTiming();
    pipeline += std::chrono::duration<double>(t1 - t0).count();
    resampler += std::chrono::duration<double>(t3 - t2).count();
  }
  state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["resampler_share"] = resampler / pipeline;
  if (!split_stages) return;
  const double total = times.total();
  state.counters["resample_share"] = times.mic / total;
  state.counters["voice_share"] = times.voice / total;
  state.counters["wav_share"] = times.wav / total;
  state.counters["live_share"] = times.live / total;
}

void BM_MeetingPipelineLive(benchmark::State& state) { run_meeting_pipeline(state, true, false); }
void BM_MeetingPipelineLocal(benchmark::State& state) { run_meeting_pipeline(state, false, false); }
// The same as the live case with every stage timed on the thread's CPU clock (its own cost, a few
// system calls a tick, makes its x_realtime the lower bound).
void BM_MeetingPipelineStages(benchmark::State& state) { run_meeting_pipeline(state, true, true); }
BENCHMARK(BM_MeetingPipelineLive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeetingPipelineLocal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeetingPipelineStages)->Unit(benchmark::kMillisecond);

}  // namespace
