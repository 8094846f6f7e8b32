// The dictation microphone recorder: converts what the input device delivers to 16 kHz mono as
// it arrives, keeps the converted recording and hands each converted piece to one consumer
// through a channel. The recording a stop returns is exactly those pieces one after the other,
// plus the converter's last samples, so a position means the same in both.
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

#include "audio/resample.hpp"
#include "base/mpsc_channel.hpp"
#include "platform/audio_host.hpp"
#include "base/clock.hpp"
#include "base/crash_log.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace fenlo::audio {

// The buffer's cap, counted in interleaved device samples as they arrive: once more than
// kMaxBufferedSamples are held, the audio of the oldest kTrimSamples goes. The converted audio
// dropped is what those device samples became, so the cap means the same time as before any
// conversion (240 s of 48 kHz mono, half that in stereo).
inline constexpr std::size_t kMaxBufferedSamples = 11'520'000;
inline constexpr std::size_t kTrimSamples = 2'880'000;

// Where the recording thread's step markers go: the diagnostic crash log, not the normal log.
using DiagnosticSink = std::function<void(std::string_view)>;

// The sink that appends to `log`, which must outlive the recorder (the app's); a recording thread
// left running after the recorder went writes nothing more to it.
inline DiagnosticSink diagnostic_sink(DiagnosticLog& log) {
  return [&log](std::string_view message) { log.append_diagnostic_log(message); };
}

// A piece of the recording at 16 kHz mono, where it lies in the recording.
struct RecordedChunk {
  std::uint64_t start_16k = 0;  // absolute position of samples[0]
  std::vector<float> samples;
};
using RecordedChunks = Receiver<RecordedChunk>;

// Everything one recording owns. Its thread and stream callbacks hold their own references, so a
// thread that outlives its stop can only ever touch its own recording, never the next one.
struct RecordingState {
  std::atomic<bool> is_recording{false};
  std::atomic<bool> stop_signal{false};
  std::atomic<bool> thread_done{false};
  std::mutex mutex;  // guards every field below
  std::uint32_t sample_rate = 44'100;
  std::uint16_t channels = 1;
  // Set once the device's format is known; gone once the recording is finished, so a late
  // callback of a stopped recording converts nothing.
  std::optional<StreamingResampler> converter;
  bool finished = false;  // the stop took the recording: nothing joins it any more
  std::vector<float> period;  // one device period as floats, reused
  // The newest device audio as delivered (interleaved), about a second of it: the level meter
  // reads the latest samples, which the converter still holds back for a few milliseconds.
  std::vector<float> recent;
  std::size_t recent_cap = 0;
  std::vector<float> samples;  // 16 kHz mono: the retained tail
  std::uint64_t samples_start = 0;  // absolute 16 kHz position of samples[0]
  std::uint64_t held = 0;  // interleaved device samples the retained tail counts for
  std::uint64_t trimmed_offset = 0;  // interleaved device samples dropped from the front
  std::optional<Sender<RecordedChunk>> chunks;  // the consumer of the converted pieces, if any
};

// Sets the device's format and makes the converter; fails when no converter can be built.
Result<void> begin_conversion(RecordingState& state, std::uint32_t sample_rate, std::uint16_t channels);

struct StoppedRecording {
  std::vector<float> samples;  // 16 kHz mono: the retained part of the recording
  std::uint32_t sample_rate = 0;  // the device's rate
  // Absolute 16 kHz position of samples[0]: 0 unless the buffer was trimmed.
  std::uint64_t start_16k = 0;
};

// Data callbacks: convert one device period, append it to the recording and pass it to the
// consumer, trimming the front when the buffer passes its cap. Nothing happens once the
// recording has ended.
void on_input_data_f32(RecordingState& state, std::atomic<std::uint64_t>& callback_count,
                       std::span<const float> data);
void on_input_data_i32(RecordingState& state, std::span<const std::int32_t> data);
void on_input_data_i16(RecordingState& state, std::span<const std::int16_t> data);

class AudioRecorder {
 public:
  static constexpr std::chrono::milliseconds kStopTimeout{3000};

  AudioRecorder(std::shared_ptr<platform::Host> host, std::shared_ptr<Clock> clock,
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

  // The running recording's audio at 16 kHz mono for one consumer: first what is retained so
  // far as one chunk, then every converted piece as it arrives, in order and without overlap.
  // The channel closes when the recording stops; a second call takes the audio from the first.
  // May be called as soon as the start returned, before the device is open. None when nothing
  // records.
  std::optional<RecordedChunks> take_recorded_chunks();
  std::uint64_t get_recorded_len_16k();
  std::optional<std::vector<float>> get_recent_samples_16k(std::uint64_t count);
  float get_recording_duration_secs();
  bool is_recording() const;

 private:
  std::shared_ptr<RecordingState> current() const;

  mutable std::mutex mutex_;
  std::condition_variable stop_done_;
  bool stopping_ = false;  // a stop is waiting for its recording thread
  std::shared_ptr<platform::Host> host_;
  std::shared_ptr<Clock> clock_;
  // The recording threads write their step markers through this gate, which the destructor
  // closes: a thread still in the device layer then writes nothing into a log that may be gone.
  struct DiagnosticGate;
  std::shared_ptr<DiagnosticGate> diagnostic_gate_;
  std::chrono::milliseconds stop_timeout_;
  std::shared_ptr<RecordingState> current_;
  // Owns its recording state and the host by reference count, so it may be left running.
  NamedThread thread_;
  std::shared_ptr<RecordingState> thread_state_;  // the recording `thread_` belongs to
};

// Names of the host's input devices in its order; unreadable names are skipped.
std::vector<std::string> list_input_devices(platform::Host& host);

}  // namespace fenlo::audio
