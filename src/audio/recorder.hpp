// The dictation microphone recorder: keeps everything the input device delivers, at the device's
// own rate and layout, and converts to 16 kHz mono on demand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_host.hpp"
#include "base/clock.hpp"
#include "base/crash_log.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace fenlo::audio {

// Once the buffer holds more than this many interleaved samples, the oldest kTrimSamples go.
inline constexpr std::size_t kMaxBufferedSamples = 11'520'000;
inline constexpr std::size_t kTrimSamples = 2'880'000;

// Where the recording thread's step markers go: the diagnostic crash log, not the normal log.
using DiagnosticSink = std::function<void(std::string_view)>;

// The sink that appends to `log`, which must outlive the recorder and its threads (the app's).
inline DiagnosticSink diagnostic_sink(DiagnosticLog& log) {
  return [&log](std::string_view message) { log.append_diagnostic_log(message); };
}

// Everything one recording owns. Its thread and stream callbacks hold their own references, so a
// thread that outlives its stop can only ever touch its own recording, never the next one.
struct RecordingState {
  std::atomic<bool> is_recording{false};
  std::atomic<bool> stop_signal{false};
  std::atomic<bool> thread_done{false};
  std::mutex samples_mutex;
  std::vector<float> samples;  // interleaved, device rate; the retained tail
  std::mutex trimmed_offset_mutex;
  std::uint64_t trimmed_offset = 0;  // interleaved samples dropped from the front
  std::mutex sample_rate_mutex;
  std::uint32_t sample_rate = 44'100;
  std::mutex channels_mutex;
  std::uint16_t channels = 1;
};

struct StoppedRecording {
  std::vector<float> samples;  // 16 kHz mono: the retained part of the recording
  std::uint32_t sample_rate = 0;  // the device's rate
  // Absolute 16 kHz position of samples[0]: 0 unless the buffer was trimmed.
  std::uint64_t start_16k = 0;
};

// Data callbacks: convert one device period and append it to the recording, trimming the front
// when the buffer passes its cap. Nothing happens once the recording has ended.
void on_input_data_f32(RecordingState& state, std::atomic<std::uint64_t>& callback_count,
                       std::span<const float> data);
void on_input_data_i32(RecordingState& state, std::span<const std::int32_t> data);
void on_input_data_i16(RecordingState& state, std::span<const std::int16_t> data);

class AudioRecorder {
 public:
  static constexpr std::chrono::milliseconds kStopTimeout{3000};

  AudioRecorder(std::shared_ptr<audio_host::Host> host, std::shared_ptr<Clock> clock,
                DiagnosticSink diagnostic_log,
                std::chrono::milliseconds stop_timeout = kStopTimeout);
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Every operation may be called from any thread. The recorder's own lock guards which
  // recording is current and is never held while a stop waits for the recording thread, so a
  // reading (the status, the feeder, the level meter) never waits behind a stop. A start or a
  // second stop asked for during a stop comes after it.

  // Returns before the device is open; a device that cannot be opened clears the recording
  // flag shortly after. `device_name` none means the default input device.
  Result<void> start_recording(const std::optional<std::string>& device_name);
  // Ends the recording and returns all retained audio at 16 kHz. The thread gets a bounded time
  // to end; one that hangs in the device layer is detached.
  Result<StoppedRecording> stop_recording();

  std::optional<std::vector<float>> get_samples_16k_range(std::uint64_t start, std::uint64_t end);
  std::uint64_t get_recorded_len_16k();
  std::optional<std::vector<float>> get_recent_samples_16k(std::uint64_t count);
  float get_recording_duration_secs();
  bool is_recording() const;

 private:
  std::shared_ptr<RecordingState> current() const;

  mutable std::mutex mutex_;
  std::condition_variable stop_done_;
  bool stopping_ = false;  // a stop is waiting for its recording thread
  std::shared_ptr<audio_host::Host> host_;
  std::shared_ptr<Clock> clock_;
  DiagnosticSink diagnostic_log_;
  std::chrono::milliseconds stop_timeout_;
  std::shared_ptr<RecordingState> current_;
  // Owns its recording state and the host by reference count, so it may be left running.
  NamedThread thread_;
  std::shared_ptr<RecordingState> thread_state_;  // the recording `thread_` belongs to
};

// Names of the host's input devices in its order; unreadable names are skipped.
std::vector<std::string> list_input_devices(audio_host::Host& host);

}  // namespace fenlo::audio
