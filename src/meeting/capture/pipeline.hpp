// The capture pipeline of a meeting recording: the thread "fenlo-recorder-<8 characters of the
// session id>" that every 50 ms drains the microphone thread and the system-audio worker, mixes
// them into mixed.wav and hands the mix to the live side; at the stop it drains what is left,
// finalizes the file and waits a bounded time for its sources. Beside it the slot of the running
// capture and the bounded join the stop uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/crash_log.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "meeting/capture/microphone.hpp"
#include "meeting/capture/mixer.hpp"
#include "meeting/capture/stats.hpp"
#include "meeting/live/audio_batches.hpp"
#include "meeting/store/storage.hpp"
#include "platform/audio_host.hpp"
#include "platform/idle_sleep.hpp"

namespace fenlo::meeting::capture {

inline constexpr std::string_view kPipelineThreadPrefix = "fenlo-recorder-";

// mixed.wav as the pipeline writes it: the open writer and the store's two operations on it.
struct LocalRecording {
  store::RecordingWriter writer;
  std::function<Result<void>(store::RecordingWriter&, std::span<const float>)> append;
  std::function<Result<void>(store::RecordingWriter)> finalize;
};
// Binds the store's append and finalize; `store` must outlive the pipeline thread.
LocalRecording local_recording(store::RecordingStore& store, store::RecordingWriter writer);

// Flags shared between the start, the pipeline and the stop.
struct CaptureFlags {
  std::shared_ptr<std::atomic<bool>> capture_stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> capture_finished = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> live_setup_done = std::make_shared<std::atomic<bool>>(false);
  // Set by an abnormal end before the stop flag: the recording's capture is gone, not stopped.
  std::shared_ptr<std::atomic<bool>> capture_failed = std::make_shared<std::atomic<bool>>(false);
};

// What the pipeline needs from the app. Shared, because a pipeline detached at the stop keeps
// running on its own and must keep all of it alive.
struct CaptureEnv {
  std::shared_ptr<platform::Host> host;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<platform::IdleSleepBlocker> idle_sleep;
  std::shared_ptr<MeetingMicName> mic_name = std::make_shared<MeetingMicName>();
  // `meeting_audio_level`: written only by the pipeline; 0.0 while no capture runs.
  std::shared_ptr<std::atomic<float>> audio_level = std::make_shared<std::atomic<float>>(0.0f);
  // Called from the pipeline thread with the session id for every tick that heard voice.
  std::function<void(std::string_view)> note_speech_activity;
  DiagnosticLog* diagnostic_log = nullptr;
  // Test seam: the detectors of both sources.
  VoiceFramer::Factory detectors = &VoiceFramer::fvad_classifier;
  // Where the live side of the recording is found and runs; empty keeps the recording local.
  std::shared_ptr<const live::LiveFeedContext> live_feed;
};

// How the thread ended, recorded by the thread itself: a bounded join sees any finished body as
// joined, also one that failed.
struct PipelineOutcome {
  std::atomic<bool> ended_normally{false};
  std::atomic<std::uint64_t> mixed_samples{0};
};

struct CapturePipeline {
  NamedThread thread;
  std::shared_ptr<PipelineOutcome> outcome;
};

struct PipelineJoin {
  bool joined = false;
  std::optional<std::uint64_t> mixed_samples;
  bool operator==(const PipelineJoin&) const = default;
};

// Spawns the pipeline thread; an error when the system refuses a thread.
Result<CapturePipeline> spawn_capture_pipeline(std::string session_id, CaptureFlags flags, LocalRecording recording,
                                               std::shared_ptr<CaptureStats> stats,
                                               std::shared_ptr<SystemAudioSwitch> audio_switch, CaptureEnv env);

// The thread's body: runs until `capture_stop_flag`, then the stop sequence; answers the number
// of mixed samples, or none when it ended abnormally (a failure escaped a tick or the stop: both
// sources are then marked interrupted, and the file keeps a header covering what was written).
// Whichever way it leaves, `capture_stop_flag` is set and the idle-sleep block released.
std::optional<std::uint64_t> run_capture_pipeline(std::string_view session_id, const CaptureFlags& flags, LocalRecording recording,
                                   const std::shared_ptr<CaptureStats>& stats,
                                   const std::shared_ptr<SystemAudioSwitch>& audio_switch, const CaptureEnv& env);

// Waits up to 10 s (polling every 20 ms): joined with the count when the thread ended normally;
// not joined when it failed, or when it is still running (then detached with an error line).
PipelineJoin join_capture_pipeline(CapturePipeline& pipeline, Clock& clock);

// The running capture, as the start leaves it for the stop and the commands.
struct ActiveCapture {
  std::string session_id;
  std::shared_ptr<CaptureStats> capture;
  std::shared_ptr<std::atomic<bool>> capture_stop_flag;
  std::shared_ptr<std::atomic<bool>> capture_finished;
  std::shared_ptr<std::atomic<bool>> capture_failed;
  std::shared_ptr<SystemAudioSwitch> system_audio;
  CapturePipeline pipeline;
};

// The process-wide slot, owned by the capture module. Lock order: this slot, then the switch,
// then a group of `CaptureStats`.
struct ActiveCaptureSlot {
  std::mutex mutex;
  std::optional<ActiveCapture> active;
};

}  // namespace fenlo::meeting::capture
