// The microphone of a meeting recording: the thread "fenlo-mic-capture" opens the input device
// chosen for meetings (or the default one), checks it every 100 ms, reopens it when the choice or
// the device changes or when it stops delivering, and hands every buffer to the pipeline as mono
// samples at the device's rate. Its device callbacks keep the microphone group of `CaptureStats`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/mpsc_channel.hpp"
#include "meeting/capture/stats.hpp"
#include "platform/audio_host.hpp"

namespace fenlo::meeting::capture {

inline constexpr std::string_view kMicThreadName = "fenlo-mic-capture";

// One device buffer, sent from the device callback to the pipeline.
struct MeetingMicChunk {
  std::vector<float> samples;  // mono, at the device's rate
  std::uint64_t stream_generation = 1;  // 1 for the first stream, +1 for every reopen
  std::uint32_t sample_rate = 0;
};

// `meeting_mic_name`: the input device chosen for meetings; none means the default input. Kept
// by the capture module for the app's lifetime, so a choice applies to the next recording too.
class MeetingMicName {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return name_;
  }
  void set(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> name_;
};

// What the device callbacks of one stream hold; shared with the audio system's thread.
struct MicStreamContext {
  Sender<MeetingMicChunk> chunks;
  std::shared_ptr<CaptureStats> stats;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<std::atomic<bool>> stream_failed;
  std::uint16_t channels = 1;
  std::uint64_t stream_generation = 1;
  std::uint32_t sample_rate = 0;
};

// An empty buffer is ignored. Never blocks: the channel is unbounded, and a chunk for a pipeline
// that is gone is dropped.
void on_meeting_mic_data(const MicStreamContext& context, std::span<const float> samples);
void on_meeting_mic_error(const MicStreamContext& context, const std::string& error);

// The named input device (exact name, among devices with input configurations), else the default.
std::shared_ptr<platform::Device> resolve_meeting_input_device(platform::Host& host,
                                                                 const std::optional<std::string>& name);
// True only when both names can be read and are equal.
bool is_same_input_device(platform::Device& a, platform::Device& b);
// A started f32 stream at the device's default input configuration; none on any failure.
std::unique_ptr<platform::Stream> open_meeting_mic_stream(MicStreamContext context, platform::Device& device,
                                                            std::uint64_t stream_generation);

// What the thread needs from the app; shared, because a thread detached at the stop keeps them.
struct MicCaptureEnv {
  std::shared_ptr<platform::Host> host;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<MeetingMicName> mic_name;
};

// The thread body: returns once `stop` is set (checked every 100 ms).
void run_meeting_mic_capture(Sender<MeetingMicChunk> chunks, std::shared_ptr<CaptureStats> stats,
                             std::shared_ptr<std::atomic<bool>> stop, MicCaptureEnv env);

}  // namespace fenlo::meeting::capture
