/*
 * Runs one recording on its own thread: until the stop flag is set, each tick takes the audio of
 * both sources, mixes it, appends it to the local file and feeds the live side.
 * `run_capture_pipeline` drives a `PipelineRun` and calls `leave` after success and failure alike;
 * the source threads share the stop flag that `leave` sets. The switch mutex covers only the
 * decision what to mix, while the writer and the mixer are used by the pipeline thread alone.
 * `spawn_capture_pipeline` starts the thread and lets it record its outcome, which
 * `join_capture_pipeline` reads once the thread is joined.
 */
#include "meeting/capture/pipeline.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "meeting/capture/system_audio.hpp"
#include "meeting/live/feed.hpp"

namespace fenlo::meeting::capture {
namespace {

using namespace std::chrono_literals;

// A pause after the work of a tick, so the real period is 50 ms plus that work.
constexpr auto kTick = 50ms;
constexpr auto kJoinPoll = 20ms;
// Covers both sources together and stays below the 10 s granted to the whole pipeline, leaving
// about 7 s for the rest of the stop.
constexpr auto kSourceJoinBound = 3s;
constexpr auto kPipelineJoinBound = 10s;

std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::meeting::commands"); }
std::shared_ptr<spdlog::logger> power_log() { return logger("fenlo_lib::meeting::windows_power"); }

// One run of the pipeline: its sources, its mixer and its half of mixed.wav.
class PipelineRun {
 public:
  PipelineRun(std::string_view session_id, const CaptureFlags& flags, LocalRecording recording,
              const std::shared_ptr<CaptureStats>& stats, const std::shared_ptr<SystemAudioSwitch>& audio_switch,
              const CaptureEnv& env)
      : session_id_(session_id),
        flags_(flags),
        append_(std::move(recording.append)),
        finalize_(std::move(recording.finalize)),
        writer_(std::move(recording.writer)),
        stats_(stats),
        switch_(audio_switch),
        env_(env),
        clock_(*env.clock) {}

  ~PipelineRun() {
    // Only an abnormal end gets here with sources left: they end on the stop flag by themselves.
    if (system_ && !system_->thread.join_if_finished()) system_->thread.detach();
  }

  // The flag is tested before each tick, so one set during `start` leads straight to `stop`, which
  // still drains and finalizes. A failure in `start` is handled like one in a tick.
  std::uint64_t run() {
    start();
    while (!flags_.capture_stop_flag->load()) tick();
    return stop();
  }

  // Has to precede `leave`: when a tick fails, a thread that sees the stop flag set can then
  // already read `capture_failed` and tell a failure from a requested stop.
  void end_abnormally() {
    flags_.capture_failed->store(true);
    mark_mic_interrupted(*stats_);
    mark_system_interrupted(*stats_, clock_.now());
  }

  // Follows a normal stop as well as a failure at any point, so every step must bear being done
  // before: the idle-sleep and join steps check their own flags, and the writer may be gone. The
  // stop flag comes first because the sources end on it and are waited for last.
  void leave() {
    flags_.capture_stop_flag->store(true);
    env_.audio_level->store(0.0f);
    release_idle_sleep();
    // Closing brings the header up to date, so an abnormal end still leaves a readable file.
    writer_.reset();
    if (!sources_joined_) join_sources();
  }

 private:
  // The system source starts before the mixer is built, because the mixer is told at construction
  // whether a system worker exists.
  void start() {
    idle_sleep_held_ = env_.idle_sleep && env_.idle_sleep->prevent_idle_sleep();
    if (idle_sleep_held_) {
      power_log()->info("[meeting] idle sleep prevention started");
    } else {
      power_log()->warn("[meeting] could not prevent idle sleep");
    }
    log()->info("[capture] pipeline starting for {}", session_id_);

    system_ = start_system_capture(flags_.capture_stop_flag, stats_, switch_, LoopbackEnv{env_.host, env_.clock});

    auto [mic_tx, mic_rx] = make_channel<MeetingMicChunk>();
    try {
      // The sending end moves into the thread and the pipeline keeps the receiving end. The shared
      // pointers are captured by value, so the thread can outlast this run without losing what it
      // uses.
      mic_thread_ = NamedThread(std::string(kMicThreadName), env_.diagnostic_log,
                                [tx = std::move(mic_tx), stats = stats_, stop = flags_.capture_stop_flag,
                                 mic_env = MicCaptureEnv{env_.host, env_.clock, env_.mic_name}](std::stop_token) {
                                  run_meeting_mic_capture(tx, stats, stop, mic_env);
                                });
      mic_chunks_.emplace(std::move(mic_rx));
    } catch (const std::system_error&) {
      // Without a microphone thread the recording goes on: `mic_chunks()` answers null and the
      // health shows the microphone as recovering.
      mark_mic_interrupted(*stats_);
    }

    // A switch change after this read is picked up by `follow_generation` in the first tick.
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(switch_->mutex);
      generation = switch_->generation;
    }
    mixer_.emplace(clock_.now(), generation, system_.has_value(), env_.detectors);
    env_.audio_level->store(0.0f);
  }

  Receiver<TaggedSystemAudioChunk>* system_chunks() { return system_ ? &system_->chunks : nullptr; }
  Receiver<MeetingMicChunk>* mic_chunks() { return mic_chunks_ ? &*mic_chunks_ : nullptr; }

  // The generation is followed before new chunks are taken, so old and new settings do not mix.
  // Voice detection and the meter get just the samples that arrived in this tick, before padding
  // adds silence.
  void tick() {
    std::vector<float> output;
    {
      // Held while the tick decides what is mixed, not while it writes: a slow disk or live feed
      // must not keep `set_meeting_system_audio` (and the stop behind it) waiting.
      std::lock_guard lock(switch_->mutex);
      mixer_->follow_generation(switch_->generation);
      const bool enabled = switch_->enabled;
      // One instant serves both sources, so which of them has gone silent is judged against the
      // same time.
      const auto now = clock_.now();
      auto system = mixer_->take_system_audio(system_chunks(), enabled, switch_->generation, now);
      auto mic = mixer_->take_mic_audio(mic_chunks(), now);
      // The callback runs with the switch mutex held. It must not lock that mutex again, nor the
      // `ActiveCapture` slot, which comes earlier in the lock order.
      if (mixer_->detect_voice(mic, system) && env_.note_speech_activity) env_.note_speech_activity(session_id_);
      // Load and store are two separate steps, which is enough only while the pipeline is the sole
      // writer of the level.
      env_.audio_level->store(next_audio_level(env_.audio_level->load(), mic, system));
      output = mixer_->pad_and_mix(enabled, now);
    }
    write_local_recording(output);
    live::feed_live_audio(env_.live_feed.get(), session_id_, live_pending_, output, primed_, flags_.live_setup_done->load());
    clock_.sleep_for(kTick);
    // Counts what was mixed, not what reached the file: after a failed append the count keeps
    // growing.
    mixed_ += output.size();
  }

  // The file is finalized before the sources are joined and before the live setup is awaited, so
  // neither wait can delay it.
  std::uint64_t stop() {
    env_.audio_level->store(0.0f);
    std::uint64_t generation = 0;
    bool enabled = false;
    {
      // Both values are copied and the lock released before draining and file work; a later switch
      // change no longer affects the last mix.
      std::lock_guard lock(switch_->mutex);
      generation = switch_->generation;
      enabled = switch_->enabled;
    }
    mixer_->follow_generation(generation);
    const auto now = clock_.now();
    // The returned samples are ignored because detection and metering are over; the audio itself
    // waits in the mixer for `drain`.
    mixer_->take_system_audio(system_chunks(), enabled, generation, now);
    mixer_->take_mic_audio(mic_chunks(), now);
    auto last = mixer_->drain(enabled);
    write_local_recording(last);
    mixed_ += last.size();

    // Skipped when a failed append has already dropped the writer; `capture_finished` then stays
    // false.
    if (writer_) {
      store::RecordingWriter writer = std::move(*writer_);
      // Emptied before finalizing, so `leave` finds nothing to close even if `finalize_` throws.
      writer_.reset();
      if (auto finalized = finalize_(std::move(writer)); finalized) {
        flags_.capture_finished->store(true);
      } else {
        stats_->checkpoint_failed.store(true);
        log()->error("[capture] local recording checkpoint failed: {}", finalized.error());
      }
    }

    join_sources();
    release_idle_sleep();

    while (!flags_.live_setup_done->load()) clock_.sleep_for(kTick);
    // The last samples have to be fed before `queue_last_audio_batch` is given `live_pending_`.
    live::feed_live_audio(env_.live_feed.get(), session_id_, live_pending_, last, primed_, true);
    live::queue_last_audio_batch(env_.live_feed.get(), session_id_, live_pending_);

    // At 16,000 samples per second, 480,000 mixed samples are logged as 30.0s.
    log()->info("[capture] pipeline done: {:.1f}s mixed", static_cast<double>(mixed_) / 16000.0);
    return mixed_;
  }

  // A failed append ends the local file but not the recording: the writer is dropped, later calls
  // return at once, and the live side still gets every mix.
  void write_local_recording(std::span<const float> samples) {
    if (!writer_) return;
    auto appended = append_(*writer_, samples);
    if (appended) return;
    stats_->checkpoint_failed.store(true);
    log()->error("[capture] local recording checkpoint failed: {}", appended.error());
    writer_.reset();
  }

  // "system" then "microphone", against one deadline.
  void join_sources() {
    // Set before the waiting, so that a failure in here does not make `leave` wait a second time.
    sources_joined_ = true;
    // If the system source takes 2.5 s to end, the microphone has 0.5 s left.
    const auto deadline = clock_.now() + kSourceJoinBound;
    auto wait = [&](auto finished) {
      while (!finished() && clock_.now() < deadline) clock_.sleep_for(kJoinPoll);
      return finished();
    };
    if (system_ && system_->thread.started()) {
      wait([&] { return system_->thread.finished(); });
      // No further wait: the time was spent above, so this only settles a thread that has finished
      // or run out of time.
      system_->thread.join_for(clock_, Clock::Duration::zero(), *log(), "[capture] system capture");
    }
    if (mic_thread_.started()) {
      wait([&] { return mic_thread_.finished(); });
      mic_thread_.join_for(clock_, Clock::Duration::zero(), *log(), "[capture] microphone capture");
    }
  }

  // Called by both `stop` and `leave`; the flag lets one successful block be released only once.
  void release_idle_sleep() {
    if (!idle_sleep_held_) return;
    idle_sleep_held_ = false;
    env_.idle_sleep->allow_idle_sleep();
    power_log()->info("[meeting] idle sleep prevention released");
  }

  std::string session_id_;
  CaptureFlags flags_;
  std::function<Result<void>(store::RecordingWriter&, std::span<const float>)> append_;
  std::function<Result<void>(store::RecordingWriter)> finalize_;
  // Empty once finalized, closed, or dropped after a failed append.
  std::optional<store::RecordingWriter> writer_;
  std::shared_ptr<CaptureStats> stats_;
  std::shared_ptr<SystemAudioSwitch> switch_;
  CaptureEnv env_;
  // Refers to the object that `env_.clock` shares, so `env_` keeps it alive; the pointer must not
  // be null.
  Clock& clock_;

  bool idle_sleep_held_ = false;
  bool sources_joined_ = false;
  std::optional<SystemCaptureWorker> system_;
  std::optional<Receiver<MeetingMicChunk>> mic_chunks_;
  NamedThread mic_thread_;
  std::optional<CaptureMixer> mixer_;
  std::vector<float> live_pending_;
  bool primed_ = false;
  std::uint64_t mixed_ = 0;
};

}  // namespace

LocalRecording local_recording(store::RecordingStore& store, store::RecordingWriter writer) {
  return LocalRecording{
      std::move(writer),
      [&store](store::RecordingWriter& w, std::span<const float> samples) {
        return store.append_recording_samples(w, samples);
      },
      [&store](store::RecordingWriter w) { return store.finalize_recording_wav(std::move(w)); }};
}

std::optional<std::uint64_t> run_capture_pipeline(std::string_view session_id, const CaptureFlags& flags,
                                                  LocalRecording recording, const std::shared_ptr<CaptureStats>& stats,
                                                  const std::shared_ptr<SystemAudioSwitch>& audio_switch,
                                                  const CaptureEnv& env) {
  PipelineRun run(session_id, flags, std::move(recording), stats, audio_switch, env);
  std::optional<std::uint64_t> mixed;
  try {
    mixed = run.run();
  } catch (const std::exception& e) {
    log()->error("[capture] pipeline failed: {}", e.what());
  } catch (...) {
    log()->error("[capture] pipeline failed");
  }
  // Tests for a missing value, not for zero: a run that mixed 0 samples still ended normally.
  if (!mixed) run.end_abnormally();
  run.leave();
  return mixed;
}

Result<CapturePipeline> spawn_capture_pipeline(std::string session_id, CaptureFlags flags, LocalRecording recording,
                                               std::shared_ptr<CaptureStats> stats,
                                               std::shared_ptr<SystemAudioSwitch> audio_switch, CaptureEnv env) {
  auto outcome = std::make_shared<PipelineOutcome>();
  // An id "a1b2c3d4-e5f6" gives "fenlo-recorder-a1b2c3d4"; an id shorter than 8 characters is used
  // whole.
  const std::string name = fmt::format("{}{}", kPipelineThreadPrefix, session_id.substr(0, 8));
  // Held through a shared pointer so the closure can be copied even if the writer can only be
  // moved. The body moves the recording out, so it can run only once.
  auto owned = std::make_shared<LocalRecording>(std::move(recording));
  try {
    NamedThread thread(name, env.diagnostic_log,
                       [session_id, flags, owned, stats, audio_switch, env, outcome, name](std::stop_token) {
                         log()->debug("[capture] thread {} running", name);
                         auto mixed = run_capture_pipeline(session_id, flags, std::move(*owned), stats,
                                                           audio_switch, env);
                         if (mixed) {
                           // Stored before the flag, so a reader that sees `ended_normally` true
                           // also finds the final count.
                           outcome->mixed_samples.store(*mixed);
                           outcome->ended_normally.store(true);
                         }
                       });
    return CapturePipeline{std::move(thread), outcome};
  } catch (const std::system_error& e) {
    // The system's own text: the start puts it after "failed to spawn capture thread: ".
    return fail(e.code().message());
  }
}

// A pipeline that never started, one that overran the deadline and one that failed all give the
// same default answer, without a count.
PipelineJoin join_capture_pipeline(CapturePipeline& pipeline, Clock& clock) {
  if (!pipeline.thread.started()) return {};
  const auto deadline = clock.now() + kPipelineJoinBound;
  while (!pipeline.thread.finished()) {
    if (clock.now() >= deadline) break;
    clock.sleep_for(kJoinPoll);
  }
  if (!pipeline.thread.join_for(clock, Clock::Duration::zero(), *log(), "[capture] pipeline",
                                spdlog::level::err)) {
    return {};
  }
  if (!pipeline.outcome || !pipeline.outcome->ended_normally.load()) return {};
  return {true, pipeline.outcome->mixed_samples.load()};
}

}  // namespace fenlo::meeting::capture
