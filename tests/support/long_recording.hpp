// A meeting recording of many minutes, simulated: the real capture pipeline on the fake audio host
// (48 kHz stereo microphone and speakers), mixed.wav in a temporary folder, and the live side
// against the fake cloud over real sockets (audio batches, the speech-to-text connection, the
// speaker separation's outbox drained by a thread). A lock-step clock lets the pipeline run as
// fast as the machine allows: each of its 50 ms sleeps waits until both devices (on threads of
// their own, one tick ahead) have delivered the next 50 ms, then moves time on. The recording
// samples the process's resident memory, the pipeline thread's CPU time and what the live session
// holds at every `sample_every` minutes (and at the first and third, when the replay ring is
// full). The long-recording tests check what it holds; the benchmark reads its curve.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <numbers>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "api/connection.hpp"
#include "base/base64.hpp"
#include "fakes/fake_auth.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_stt.hpp"
#include "meeting/capture/pipeline.hpp"
#include "meeting/live/diarization.hpp"
#include "meeting/live/drain.hpp"
#include "meeting/live/transcription.hpp"
#include "meeting/session.hpp"
#include "meeting/store/wav_file.hpp"
#include "platform/fake/fake_audio_host.hpp"
#include "platform/fake/fake_idle_sleep.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace fenlo::meeting {

using namespace std::chrono_literals;

namespace long_recording {


inline constexpr std::size_t kTicksPerMinute = 1200;  // 50 ms ticks
inline constexpr std::size_t kDeviceFrames = 2400;    // 50 ms at 48 kHz
inline constexpr std::size_t kRingFullMinutes = 3;

inline std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

inline double cpu_seconds(clockid_t which) {
  timespec cpu{};
  clock_gettime(which, &cpu);
  return static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
}

inline bool on_pipeline_thread() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return std::string_view(name).starts_with(capture::kPipelineThreadPrefix.substr(0, 14));
}

inline double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Time moves only with the pipeline: its 50 ms sleep runs the tick hook (which delivers the
// audio of those 50 ms) and then advances the clock; every other sleeper waits for the pipeline
// to carry time past its deadline. Once released (for the stop), time runs five times faster
// than real time, so the stop's bounded joins still give the threads real time to end.
class LockstepClock final : public Clock {
 public:
  static constexpr int kReleasedFactor = 5;

  explicit LockstepClock(std::function<void()> tick) : tick_(std::move(tick)) {}

  WallTime wall_now() override { return WallTime{} + std::chrono::hours(24 * 365 * 56) + elapsed(); }
  Instant now() override { return Instant{} + std::chrono::hours(1) + elapsed(); }
  void sleep_for(Duration d) override { (void)sleep_for(d, std::stop_token{}); }
  bool sleep_for(Duration d, std::stop_token stop) override {
    if (!released() && d == 50ms && on_pipeline_thread()) {
      tick_();
      std::lock_guard lock(mutex_);
      if (!released_) {
        elapsed_ += d;
        // Waking every sleeper on every tick would cost more than the tick itself.
        if (!deadlines_.empty() && *deadlines_.begin() <= elapsed_) changed_.notify_all();
      }
      return true;
    }
    std::unique_lock lock(mutex_);
    if (!released_) {
      const auto deadline = elapsed_ + d;
      const auto registered = deadlines_.insert(deadline);
      changed_.wait(lock, stop, [&] { return released_ || elapsed_ >= deadline; });
      deadlines_.erase(registered);
      if (!released_) return !stop.stop_requested();
      d = std::max<Duration>(Duration::zero(), deadline - released_elapsed());
    }
    changed_.wait_for(lock, stop, d / kReleasedFactor, [] { return false; });
    return !stop.stop_requested();
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      if (released_) return;
      released_ = true;
      released_at_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
  }
  bool released() {
    std::lock_guard lock(mutex_);
    return released_;
  }
  Duration elapsed() {
    std::lock_guard lock(mutex_);
    return released_ ? released_elapsed() : elapsed_;
  }

 private:
  Duration released_elapsed() const {  // with `mutex_` held
    return elapsed_ + (std::chrono::steady_clock::now() - released_at_) * kReleasedFactor;
  }

  std::function<void()> tick_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  Duration elapsed_{};
  std::multiset<Duration> deadlines_;  // of the threads waiting for the pipeline
  bool released_ = false;
  std::chrono::steady_clock::time_point released_at_;
};

// One second of each source, played in a loop: a voiced-like microphone that speaks half of the
// time and a tone with noise on the speakers.
struct Sources {
  std::vector<float> mic, system;
  Sources() : mic(48000 * 2), system(48000 * 2) {
    std::uint32_t noise = 7;
    auto next_noise = [&] {
      noise = noise * 1664525u + 1013904223u;
      return static_cast<float>(noise >> 8) / 16777216.0f - 0.5f;
    };
    for (std::size_t f = 0; f < 48000; ++f) {
      float v = 0.0f;
      if (f < 24000) {
        for (int h = 1; h <= 6; ++h) v += 0.1f * std::sin(2.0f * std::numbers::pi_v<float> * 150.0f * h * f / 48000) / h;
      }
      mic[2 * f] = mic[2 * f + 1] = v + 0.02f * next_noise();
      system[2 * f] = system[2 * f + 1] =
          0.2f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * f / 48000) + 0.02f * next_noise();
    }
  }
};

// One mark of the recording.
struct Sample {
  std::size_t minute = 0;
  std::size_t resident = 0;
  std::size_t held_batch_audio = 0;  // base64 bytes pending batches keep in memory
  std::size_t pending_batches = 0;
  std::size_t replay_samples = 0;  // what the replay ring for a reconnect holds
  double pipeline_cpu_seconds = 0;  // of the pipeline thread, up to this mark
  double process_cpu_seconds = 0;   // of the whole process (the fake service and feeders too)
};

struct Figures {
  std::vector<Sample> samples;
  std::uint64_t mixed_samples = 0;
  double real_seconds = 0;
  double pipeline_cpu_seconds = 0;  // of the pipeline thread, up to its last tick
};

}  // namespace long_recording

class LongRecordingRig {
 public:
  using Sample = long_recording::Sample;
  using Figures = long_recording::Figures;

  // `minutes` of recording, sampled at every `sample_every` minutes. start() brings the
  // recording and the live session up and answers what failed, if anything.
  LongRecordingRig(int minutes, std::size_t sample_every) : minutes(minutes), sample_every_(sample_every) {}
  LongRecordingRig(const LongRecordingRig&) = delete;
  LongRecordingRig& operator=(const LongRecordingRig&) = delete;
  ~LongRecordingRig() { stop(); }

  std::optional<std::string> start() {
    // The recording first: the fake's handlers read mixed.wav's path.
    session_id = make_recording_session_id(clock.wall_now());
    auto writer = store.create_recording({.session_id = session_id, .started_at = clock.wall_now()}, std::nullopt);
    if (!writer) return "the recording did not start: " + writer.error();
    writer_.emplace(std::move(*writer));
    auto dir = store.recording_session_dir(session_id);
    if (!dir) return "the recording has no folder";
    wav = *dir / "mixed.wav";

    cloud.route("POST", "/api/realtime/sessions/{id}/audio", [this](const fakes::Request& r) { return audio(r); });
    cloud.route("POST", "/api/realtime/sessions/{id}/elevenlabs-token",
                [](const fakes::Request&) { return fakes::Response::json({{"token", "stt-token"}}); });
    if (!cloud.start()) return "the fake cloud did not start";
    stt = fakes::FakeStt::install(cloud, "stt-token");
    stt->keep_audio(false);
    connection.set_api_base_url(cloud.http_url());
    auto built = api::build_api_client(connection, fakes::make_account_token(me), "8.0.0");
    if (!built) return "no API client for the fake cloud: " + built.error();
    api = std::make_shared<api::ApiClient>(std::move(*built));

    host->set_input_devices({mic});
    host->set_default_input(mic);
    host->set_default_output(speakers);
    sw->set_enabled(true);
    capture::set_system_audio_active(*stats, true, clock.now());

    diarization = live::new_diarization_state(api, session_id);
    diarization->outbox = std::make_shared<live::DiarizationOutbox>();
    live = std::make_shared<live::LiveSession>(live::LiveSessionStart{.realtime_session_id = "rt-long",
                                                          .session_id = session_id,
                                                          .api = api,
                                                          .capture = stats,
                                                          .diarization = diarization},
                                         clock.now());
    slot.put(live);
    ctx.scribe_endpoint = [port = cloud.port()] {
      return *stt::ScribeEndpoint::plain(fmt::format("127.0.0.1:{}", port));
    };
    ctx.shutdown = shutdown.get_token();
    auto connected = boost::asio::co_spawn(
        runtime.executor(), live::connect_live_transcription(ctx, live, "stt-token", "en", {}, 0.0),
        boost::asio::use_future);
    if (connected.wait_for(30s) != std::future_status::ready || !connected.get()) {
      return "the speech-to-text connection did not come up";
    }
    boost::asio::co_spawn(runtime.executor(), live::run_audio_batch_sender(ctx, live), boost::asio::detached);
    outbox_drain = std::thread([this] {
      while (!outbox_done) {
        while (diarization->outbox->try_receive()) ++diarization_frames;
        std::this_thread::sleep_for(1ms);
      }
    });
    return std::nullopt;
  }

  // Stops everything start() began; answers false when audio sends were still in flight after
  // 30 s.
  bool stop() {
    if (stopped_) return true;
    stopped_ = true;
    clock.release();
    stop_feeding = true;
    ticks = total_ticks + 2;
    ticks.notify_all();
    for (auto& f : feeders) {
      if (f.joinable()) f.join();
    }
    flags.capture_stop_flag->store(true);
    if (pipeline) capture::join_capture_pipeline(*pipeline, clock);
    if (live) {
      live->stopped->store(true);
      live->reconnect_signal->raise();
      std::lock_guard lock(live->scribe_mutex);
      live->scribe.reset();
    }
    shutdown.request_stop();
    outbox_done = true;
    if (outbox_drain.joinable()) outbox_drain.join();
    const bool ended = !live || test::eventually([&] { return live->audio_sends_in_flight.load() == 0; }, 30s);
    runtime.shutdown(5s);
    return ended;
  }

  // The service's audio endpoint: answers 200 or, while `failing`, 500. A resend (any request
  // after a batch's four first attempts) must carry exactly the samples mixed.wav holds.
  fakes::Response audio(const fakes::Request& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    const auto index = body.value("chunkIndex", 0u);
    const auto count = body.value("chunkCount", 0u);
    std::size_t seen = 0;
    {
      std::lock_guard lock(requests_mutex);
      seen = ++requests[index];
    }
    if (seen > 4 || check_every_body) {
      auto pcm = decode_base64(body.value("audio", ""));
      const bool same = pcm && *pcm == wav_bytes(index, count);
      (same ? resends_matching : resends_differing).fetch_add(1);
    }
    if (failing) return fakes::Response::json({{"error", "unavailable"}}, 500);
    return fakes::Response::json(nlohmann::json::object());
  }
  std::string wav_bytes(std::uint32_t chunk_index, std::uint32_t chunk_count) {
    auto info = store::read_wav_info(wav);
    if (!info) return {};
    std::ifstream in(wav, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(chunk_count) * store::kChunkSamples * 2, '\0');
    in.seekg(static_cast<std::streamoff>(info->data_offset + std::uint64_t{chunk_index} * store::kChunkSamples * 2));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return in.gcount() == static_cast<std::streamsize>(bytes.size()) ? bytes : std::string{};
  }

  Sample sample(std::size_t minute) {
    Sample s{.minute = minute,
             .resident = long_recording::resident_bytes(),
             // sampled on the pipeline thread
             .pipeline_cpu_seconds = long_recording::cpu_seconds(CLOCK_THREAD_CPUTIME_ID),
             .process_cpu_seconds = long_recording::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID)};
    {
      std::lock_guard lock(live->replay_mutex);
      s.replay_samples = live->replay.samples.size();
    }
    std::lock_guard lock(live->pending_batches_mutex);
    s.pending_batches = live->pending_batches.size();
    for (const auto& [index, batch] : live->pending_batches) {
      if (batch.audio && *batch.audio) s.held_batch_audio += (*batch.audio)->size();
    }
    return s;
  }

  // A device's side: delivers 50 ms of its source at a time, one tick ahead of the clock, on a
  // thread of its own as the device would. (Further ahead, the mixer would see bursts and gaps
  // that real devices do not make.)
  void feed(platform::fake::AudioDevice& device, const std::vector<float>& source, std::atomic<std::size_t>& done) {
    for (std::size_t k = 0; k < total_ticks; ++k) {
      for (std::size_t t = ticks.load(); t + 1 < k; t = ticks.load()) {
        ticks.wait(t);
        if (stop_feeding) return;
      }
      const std::size_t at = (k % 20) * long_recording::kDeviceFrames * 2;  // the one-second loop
      device.deliver(std::span<const float>(source).subspan(at, long_recording::kDeviceFrames * 2));
      done = k + 1;
      done.notify_all();
    }
  }

  // Every pipeline tick, before time moves on: waits for the audio of the next 50 ms and samples
  // at each ten-minute mark (and when the replay ring is full). After the last tick it holds
  // the pipeline until the test releases the clock.
  void tick() {
    if (ticks_done) {
      while (!clock.released()) std::this_thread::sleep_for(1ms);
      return;
    }
    const std::size_t t = ++ticks;
    ticks.notify_all();
    for (auto* done : {&mic_delivered, &system_delivered}) {
      for (std::size_t d = done->load(); d < t && !clock.released(); d = done->load()) done->wait(d);
    }
    if (t % long_recording::kTicksPerMinute == 0) {
      cloud.clear_requests();  // the fake keeps every request it answered
      const std::size_t minute = t / long_recording::kTicksPerMinute;
      if (minute == 1 || minute == long_recording::kRingFullMinutes || minute % sample_every_ == 0) {
        figures.samples.push_back(sample(minute));
      }
    }
    if (t == total_ticks) {
      figures.pipeline_cpu_seconds = long_recording::cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      ticks_done = true;
      ticks_done.notify_all();
    }
  }

  // Records to the end; nothing when the pipeline did not start or join.
  std::optional<Figures> record() {
    const auto started = std::chrono::steady_clock::now();
    flags.live_setup_done->store(true);
    capture::CaptureEnv env{host, std::shared_ptr<Clock>(&clock, [](Clock*) {}), idle, std::make_shared<capture::MeetingMicName>()};
    env.live_feed = std::shared_ptr<const live::LiveFeedContext>(&ctx, [](const live::LiveFeedContext*) {});
    auto spawned =
        capture::spawn_capture_pipeline(session_id, flags, capture::local_recording(store, std::move(*writer_)), stats, sw, env);
    if (!spawned) return std::nullopt;
    pipeline.emplace(std::move(*spawned));
    feeders[0] = std::thread([this] { feed(*mic, sources.mic, mic_delivered); });
    feeders[1] = std::thread([this] { feed(*speakers, sources.system, system_delivered); });
    ticks_done.wait(false);
    for (auto& f : feeders) f.join();
    clock.release();
    flags.capture_stop_flag->store(true);
    auto joined = capture::join_capture_pipeline(*pipeline, clock);
    pipeline.reset();
    if (!joined.joined) return std::nullopt;
    Figures f = figures;
    f.mixed_samples = joined.mixed_samples.value_or(0);
    f.real_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return f;
  }

  void print(const char* title, const Figures& f) {
    std::printf("\n%s: %d simulated minutes in %.1f s (pipeline thread %.1f s of CPU), %.1f s mixed, "
                "%llu bytes to speech-to-text, %llu speaker-separation frames\n",
                title, minutes, f.real_seconds, f.pipeline_cpu_seconds, static_cast<double>(f.mixed_samples) / capture::kMixRate,
                static_cast<unsigned long long>(stt_bytes()), static_cast<unsigned long long>(diarization_frames.load()));
    std::printf("  minute  resident MiB  batch audio held MiB  pending batches  pipeline CPU ms per minute since last\n");
    const Sample* last = nullptr;
    for (const auto& s : f.samples) {
      const double per_minute =
          last ? (s.pipeline_cpu_seconds - last->pipeline_cpu_seconds) * 1000.0 / static_cast<double>(s.minute - last->minute)
               : s.pipeline_cpu_seconds * 1000.0 / static_cast<double>(s.minute);
      std::printf("  %6zu  %12.1f  %20.1f  %15zu  %36.1f\n", s.minute, long_recording::mib(s.resident), long_recording::mib(s.held_batch_audio),
                  s.pending_batches, per_minute);
      last = &s;
    }
    std::fflush(stdout);
  }
  std::uint64_t stt_bytes() {
    std::uint64_t n = 0;
    for (const auto& c : stt->connections()) n += c.audio_bytes;
    return n;
  }
  const int minutes;
  const std::size_t total_ticks = static_cast<std::size_t>(minutes) * long_recording::kTicksPerMinute;
  long_recording::Sources sources;
  std::atomic<std::size_t> ticks{0};      // pipeline ticks done
  std::atomic<std::size_t> mic_delivered{0};  // ticks of audio each device delivered
  std::atomic<std::size_t> system_delivered{0};
  std::atomic<bool> ticks_done{false};
  std::atomic<bool> stop_feeding{false};
  std::thread feeders[2];
  Figures figures;
  long_recording::LockstepClock clock{[this] { tick(); }};

  fakes::FakeCloud cloud;
  std::shared_ptr<fakes::FakeStt> stt;
  api::ApiConnection connection;
  fakes::FakeAccount me;
  std::shared_ptr<api::ApiClient> api;
  std::atomic<bool> failing{false};
  std::atomic<bool> check_every_body{false};
  std::mutex requests_mutex;
  std::map<std::uint32_t, std::size_t> requests;  // by chunkIndex
  std::atomic<std::size_t> resends_matching{0}, resends_differing{0};

  std::shared_ptr<platform::fake::AudioHost> host = std::make_shared<platform::fake::AudioHost>();
  static constexpr platform::StreamConfig kDeviceConfig{2, 48000, platform::SampleFormat::F32};
  std::shared_ptr<platform::fake::AudioDevice> mic = std::make_shared<platform::fake::AudioDevice>("Mic", kDeviceConfig);
  std::shared_ptr<platform::fake::AudioDevice> speakers =
      std::make_shared<platform::fake::AudioDevice>("Speakers", kDeviceConfig);
  std::shared_ptr<platform::fake::IdleSleepBlocker> idle = std::make_shared<platform::fake::IdleSleepBlocker>();
  std::shared_ptr<capture::CaptureStats> stats = std::make_shared<capture::CaptureStats>(clock.now());
  std::shared_ptr<capture::SystemAudioSwitch> sw = std::make_shared<capture::SystemAudioSwitch>();
  capture::CaptureFlags flags;
  std::optional<capture::CapturePipeline> pipeline;

  test::TempDir data;
  persist::FileWriter file_writer;
  store::RecordingStore store{data.path(), file_writer, clock};
  std::optional<store::RecordingWriter> writer_;
  std::filesystem::path wav;
  std::string session_id;

  SystemClock real_clock;  // the runtime's bounded joins
  Runtime runtime{nullptr, nullptr, real_clock};
  std::stop_source shutdown;
  live::LiveSessionSlot slot;
  live::LiveFeedContext ctx{.runtime = &runtime, .clock = &clock, .store = &store, .slot = &slot};
  std::shared_ptr<live::DiarizationState> diarization;
  std::shared_ptr<live::LiveSession> live;
  std::atomic<bool> outbox_done{false};
  std::atomic<std::uint64_t> diarization_frames{0};
  std::thread outbox_drain;

 private:
  std::size_t sample_every_;
  bool stopped_ = false;
};

}  // namespace fenlo::meeting
