/*
 * Records from an input device on a thread of its own. That thread opens the stream and then polls
 * for the stop flag, while the stream's callbacks convert each period to 16 kHz mono, append it
 * and send it on. A stop raises the flag, waits a bounded time for the thread and then finishes
 * the conversion on the caller's thread, so a hung device layer does not block it for good. The
 * recorder's mutex guards which recording is current and the state's mutex guards its audio; where
 * both are held, the recorder's is taken first. Positions are absolute at 16 kHz, whereas the cap
 * and the lengths count interleaved device samples.
 */
#include "audio/recorder.hpp"

#include "base/crash_log.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "audio/resample.hpp"

namespace fenlo::audio {
namespace {

constexpr std::uint32_t kTargetRate = 16'000;

std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::audio"); }

// Negative and NaN give 0, values beyond the range the maximum.
std::uint64_t to_u64(double v) {
  // Negated because a comparison with NaN is false: `v <= 0.0` would let NaN through to the cast.
  if (!(v > 0.0)) return 0;
  // As a double the literal rounds to 2^64, the first value the cast cannot represent; anything
  // below it converts with defined behaviour.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// The 16 kHz position where the audio of the first `trimmed` interleaved device samples ends.
std::uint64_t trimmed_16k(std::uint64_t trimmed, std::uint16_t channels, std::uint32_t rate) {
  if (channels == 0 || rate == 0) return 0;
  const std::uint64_t frames = trimmed / channels;
  // Computed from the total trimmed so far, not per trim, so rounding errors do not add up. For
  // 2,880,000 samples, 48 kHz stereo gives 1,440,000 frames and position 480,000; 44.1 kHz mono
  // gives 1,044,898.
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(frames) * kTargetRate / rate));
}

// The common body of the three data callbacks; `scale` brings integer samples into -1 to 1. It
// holds the state's mutex throughout, so other threads see a period either wholly appended or not
// at all.
template <typename T>
void append_converted(RecordingState& state, std::span<const T> data, float scale) {
  std::lock_guard lock(state.mutex);
  // The callbacks read is_recording before this lock, so a stop may have finished the recording in
  // between; this check under the lock catches that.
  if (!state.converter) return;
  state.period.resize(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) state.period[i] = static_cast<float>(data[i]) * scale;

  // Grows to twice the cap and is then cut back to the newest recent_cap samples, so the erase,
  // which moves a whole cap's worth, does not run on every period.
  state.recent.insert(state.recent.end(), state.period.begin(), state.period.end());
  if (state.recent.size() > 2 * state.recent_cap) {
    state.recent.erase(state.recent.begin(), state.recent.end() - static_cast<std::ptrdiff_t>(state.recent_cap));
  }

  auto& buf = state.samples;
  const std::size_t at = buf.size();
  // The converter works in whole chunks (3,072 frames at 48 kHz), so a short period may add
  // nothing to `buf`; `at` marks where anything new begins.
  push_resampler_input(*state.converter, state.period, state.channels, buf);
  state.held += data.size();
  if (state.chunks && buf.size() > at) {
    // Copied out before the trim below, which shifts the indices of `buf` and would leave `at`
    // pointing at the wrong samples.
    RecordedChunk chunk{state.samples_start + at,
                        std::vector<float>(buf.begin() + static_cast<std::ptrdiff_t>(at), buf.end())};
    if (!state.chunks->send(std::move(chunk))) state.chunks.reset();  // the consumer is gone
  }

  if (state.held > kMaxBufferedSamples) {
    // Moves the count from held to trimmed_offset. Their sum must stay the number of samples
    // delivered, because recorded_extent derives the lengths from it.
    state.held -= kTrimSamples;
    state.trimmed_offset += kTrimSamples;
    const std::uint64_t keep_from = trimmed_16k(state.trimmed_offset, state.channels, state.sample_rate);
    if (keep_from > state.samples_start) {
      // The converter still holds back some input, so `buf` can be shorter than the device count
      // suggests; the clamp keeps the erase in bounds. The first trim at 48 kHz mono removes
      // 960,000 samples, or 60 s.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(keep_from - state.samples_start, buf.size()));
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      state.samples_start += n;
    }
    log()->debug("Trimmed {} samples from buffer, new offset: {}", kTrimSamples, state.trimmed_offset);
  }
}

// Ends the conversion (its last samples join the recording), closes the consumer's channel and
// copies the retained recording.
StoppedRecording finish_recording(RecordingState& state) {
  std::lock_guard lock(state.mutex);
  if (state.converter) {
    // Pads the last partial chunk with zeros and cuts the end to the rounded 16 kHz length of all
    // frames pushed. These samples go into the recording only; the consumer's channel closes
    // without them.
    const std::vector<float> tail = finish_resampler(std::move(*state.converter));
    state.converter.reset();
    state.samples.insert(state.samples.end(), tail.begin(), tail.end());
  }
  state.finished = true;
  state.chunks.reset();
  StoppedRecording out;
  out.samples = state.samples;
  out.sample_rate = state.sample_rate;
  out.start_16k = state.samples_start;
  log()->info("Recording stopped: {} samples at {}Hz, {} channels", state.held,
              state.sample_rate, state.channels);
  return out;
}

// Returns an error for any failure before the wait and leaves clearing is_recording to
// run_recording_thread. Once playing, it returns only after stop_signal is set.
Result<void> run_recording(const std::shared_ptr<RecordingState>& state, platform::Host& host,
                           Clock& clock, const std::optional<std::string>& device_name,
                           const DiagnosticSink& diag) {
  std::shared_ptr<platform::Device> device;
  if (device_name) {
    auto devices = host.input_devices();
    if (devices) {
      for (auto& d : *devices) {
        auto name = d->name();
        // With several devices of the same name, the first in the host's order is taken.
        if (name && *name == *device_name) {
          device = d;
          break;
        }
      }
    }
    // Reached also when the device list could not be read; either way the recording goes on with
    // the default device.
    if (!device) {
      log()->warn("Selected audio device not found, using default");
      device = host.default_input_device();
    }
  } else {
    device = host.default_input_device();
  }
  if (!device) return fail("No input device available");
  log()->info("Input device selected (custom={})", device_name.has_value());

  auto config = device->default_input_config();
  if (!config) return fail(config.error());
  log()->info("Input config: {}", platform::describe(*config));
  // Must come before the stream is built: a callback that finds no converter drops its period.
  if (auto began = begin_conversion(*state, config->sample_rate, config->channels); !began) {
    return fail(began.error());
  }

  platform::DataCallback on_data;
  switch (config->sample_format) {
    case platform::SampleFormat::I16:
      on_data = [state](platform::SampleSlice slice) {
        if (auto* s = std::get_if<std::span<const std::int16_t>>(&slice)) {
          on_input_data_i16(*state, *s);
        }
      };
      break;
    case platform::SampleFormat::I32:
      on_data = [state](platform::SampleSlice slice) {
        if (auto* s = std::get_if<std::span<const std::int32_t>>(&slice)) {
          on_input_data_i32(*state, *s);
        }
      };
      break;
    case platform::SampleFormat::F32: {
      // An atomic can be neither copied nor moved, so the lambda holds it through a shared_ptr.
      // Each stream gets a new one, so callback numbering starts at #0 per recording.
      auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
      on_data = [state, count](platform::SampleSlice slice) {
        if (auto* s = std::get_if<std::span<const float>>(&slice)) {
          on_input_data_f32(*state, *count, *s);
        }
      };
      break;
    }
    case platform::SampleFormat::Other:
      return fail("Unsupported sample format");
  }
  auto on_error = [](const std::string& error) { log()->error("Audio stream error: {}", error); };

  auto stream = device->build_input_stream(*config, std::move(on_data), std::move(on_error));
  if (!stream) return fail(stream.error());

  // A marker goes out before and after each step that may hang in the device layer, so the last
  // one written tells where the thread got stuck.
  diag("run_recording: calling stream.play()");
  if (auto played = (*stream)->play(); !played) {
    stream->reset();
    return fail(played.error());
  }
  // From here the callbacks do the audio work; this thread sleeps in 50 ms steps, so a stop is
  // noticed at the next step rather than at once.
  diag("run_recording: stream.play() OK, waiting for stop signal");

  while (!state->stop_signal.load()) clock.sleep_for(std::chrono::milliseconds(50));

  diag("run_recording: stop signal received, pausing stream");
  (void)(*stream)->pause();
  diag("run_recording: stream paused, dropping");
  // Periods delivered up to this point still join the recording. Clearing the flag before the
  // stream is dropped means callbacks arriving during the teardown return early, and readings
  // report the end even if the drop hangs.
  state->is_recording.store(false);
  stream->reset();
  diag("run_recording: stream dropped OK");
  return {};
}

// Every way out of run_recording ends here: errors and exceptions are logged and clear
// is_recording, so a recording whose device failed does not block the next start.
void run_recording_thread(std::shared_ptr<RecordingState> state,
                          std::shared_ptr<platform::Host> host, std::shared_ptr<Clock> clock,
                          std::optional<std::string> device_name, DiagnosticSink diag) {
  try {
    auto result = run_recording(state, *host, *clock, device_name, diag);
    if (!result) {
      log()->error("Recording error: {}", result.error());
      state->is_recording.store(false);
    }
  } catch (const std::exception& e) {
    log()->error("Recording thread panicked: {}", e.what());
    state->is_recording.store(false);
  } catch (...) {
    log()->error("Recording thread panicked: {}", "Unknown panic in audio recording");
    state->is_recording.store(false);
  }
  // Set last on every path, once run_recording has returned or thrown; start_recording takes over
  // the old sample buffer only when it sees this.
  state->thread_done.store(true);
}

// Interleaved device samples delivered since the start, and the format.
struct RecordedExtent {
  std::uint64_t delivered = 0;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

// Trimming leaves the sum unchanged, so lengths keep growing past the buffer's cap. One lock
// covers count and format, so they belong together.
RecordedExtent recorded_extent(RecordingState& s) {
  std::lock_guard l(s.mutex);
  return RecordedExtent{s.held + s.trimmed_offset, s.sample_rate, s.channels};
}

}  // namespace

// Builds the converter before taking the lock, so a failure leaves the state untouched and readers
// do not wait for the filter design.
Result<void> begin_conversion(RecordingState& state, std::uint32_t sample_rate, std::uint16_t channels) {
  auto converter = new_streaming_resampler(sample_rate, kTargetRate);
  if (!converter) return fail(converter.error());
  std::lock_guard lock(state.mutex);
  state.sample_rate = sample_rate;
  state.channels = channels;
  state.converter.emplace(std::move(*converter));
  // One second of interleaved samples, 96,000 for 48 kHz stereo, and at least 1. The reserve
  // matches the doubled size at which append_converted cuts back.
  state.recent_cap = std::max<std::size_t>(std::size_t{sample_rate} * channels, 1);
  state.recent.reserve(2 * state.recent_cap);
  return {};
}

void on_input_data_f32(RecordingState& state, std::atomic<std::uint64_t>& callback_count,
                       std::span<const float> data) {
  if (!state.is_recording.load()) return;
  const std::uint64_t n = callback_count.fetch_add(1);
  // fetch_add returns the count before the increment, so callbacks 0, 100, 200 and so on are
  // logged. NaN samples are left out of the peak but still appended below.
  if (n % 100 == 0) {
    float peak = 0.0f;
    for (float v : data) {
      if (!std::isnan(v)) peak = std::max(peak, std::fabs(v));
    }
    log()->info("Audio callback #{}: {} samples, max_abs={:.6f}", n, data.size(), peak);
  }
  append_converted(state, data, 1.0f);
}

void on_input_data_i32(RecordingState& state, std::span<const std::int32_t> data) {
  if (!state.is_recording.load()) return;
  // Divides by 2^31: the most negative sample becomes exactly -1, and the largest rounds to 1 as a
  // float.
  append_converted(state, data, 1.0f / 2147483648.0f);
}

void on_input_data_i16(RecordingState& state, std::span<const std::int16_t> data) {
  if (!state.is_recording.load()) return;
  // Divides by 2^15: -32768 becomes -1, 16384 becomes 0.5 and 32767 stays just below 1.
  append_converted(state, data, 1.0f / 32768.0f);
}

// Recording threads share ownership of the gate, so it outlives the recorder if they do, even
// though the log behind the sink may not.
struct AudioRecorder::DiagnosticGate {
  std::mutex mutex;
  DiagnosticSink sink;  // empty once closed

  // The sink runs under the lock, which is what makes close() wait for it; a sink must therefore
  // not call back into the gate.
  void write(std::string_view line) {
    std::lock_guard lock(mutex);
    if (sink) sink(line);
  }
  // Waits for a write under way; none reaches the sink afterwards.
  void close() {
    std::lock_guard lock(mutex);
    sink = nullptr;
  }
};

AudioRecorder::AudioRecorder(std::shared_ptr<platform::Host> host, std::shared_ptr<Clock> clock,
                             DiagnosticSink diagnostic_log, std::chrono::milliseconds stop_timeout)
    : host_(std::move(host)), clock_(std::move(clock)), diagnostic_gate_(std::make_shared<DiagnosticGate>()),
      stop_timeout_(stop_timeout) {
  // Needs no lock, since no thread has been given the gate yet.
  diagnostic_gate_->sink = std::move(diagnostic_log);
}

AudioRecorder::~AudioRecorder() {
  {
    std::lock_guard lock(mutex_);
    if (current_) current_->stop_signal.store(true);
  }
  // A thread that already ended is joined; one still running (in the device layer, or on its way
  // out) is left to end on its own, holding its state, the host and the clock, and cut off from
  // the log it was lent.
  diagnostic_gate_->close();
}

// Hands out a shared reference, so a reading can go on using its recording without the recorder's
// lock even if a start replaces current_ meanwhile.
std::shared_ptr<RecordingState> AudioRecorder::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

bool AudioRecorder::is_recording() const {
  auto state = current();
  return state && state->is_recording.load();
}

Result<void> AudioRecorder::start_recording(const std::optional<std::string>& device_name) {
  std::unique_lock lock(mutex_);
  // A stop under way ends within its own bound; the start comes after it.
  stop_done_.wait(lock, [this] { return !stopping_; });
  if (current_ && current_->is_recording.load()) return fail("Already recording");

  auto state = std::make_shared<RecordingState>();
  if (current_ && current_->thread_done.load()) {
    // Reuse the finished recording's allocation.
    std::lock_guard lock(current_->mutex);
    state->samples = std::move(current_->samples);
    state->samples.clear();
  }
  state->stop_signal.store(false);
  // Set before the thread exists: a thread that fails at once clears the flag, and a later store
  // here would turn it back on.
  state->is_recording.store(true);

  NamedThread thread;
  try {
    // Captures shared pointers and copies but never `this`, because the thread may outlive the
    // recorder. The stop token goes unused; stopping works through stop_signal.
    thread = NamedThread("dictation-recorder", nullptr,
                         [state, host = host_, clock = clock_, device_name,
                          diag = DiagnosticSink([gate = diagnostic_gate_](std::string_view line) { gate->write(line); })](
                             std::stop_token) {
                           run_recording_thread(state, host, clock, device_name, diag);
                         });
  } catch (const std::system_error& e) {
    // The failed state becomes current with its flag cleared, so readings find nothing recording
    // and the next start is not refused.
    state->is_recording.store(false);
    current_ = state;
    return fail(fmt::format("Failed to start the recording thread: {}", e.what()));
  }
  thread_ = std::move(thread);  // the previous thread is joined if it ended, else left running
  // Kept beside thread_ so that a stop joins the thread only if it belongs to the recording being
  // stopped.
  thread_state_ = state;
  current_ = state;
  log()->info("Recording started");
  return {};
}

Result<StoppedRecording> AudioRecorder::stop_recording() {
  std::shared_ptr<RecordingState> state;
  NamedThread thread;
  {
    std::unique_lock lock(mutex_);
    // A second stop waits for the first and then finds nothing recording.
    stop_done_.wait(lock, [this] { return !stopping_; });
    if (!current_ || !current_->is_recording.load()) return fail("Not recording");
    state = current_;
    state->stop_signal.store(true);
    // Moved out under the lock so that the wait can run without it.
    if (thread_.started() && thread_state_ == state) thread = std::move(thread_);
    // Set in the same locked section as the checks above, so of two simultaneous stops only one
    // gets past them.
    stopping_ = true;
  }
  // The wait below runs without the lock; whatever happens in it, the stop is over afterwards.
  struct StopOver {
    AudioRecorder& recorder;
    ~StopOver() {
      {
        std::lock_guard lock(recorder.mutex_);
        recorder.stopping_ = false;
      }
      // Notified after the lock is released, so woken threads need not wait for it again; all are
      // woken because several starts and stops may be queued.
      recorder.stop_done_.notify_all();
    }
  };
  {
    StopOver over{*this};
    if (thread.started()) {
      // Polled in short steps rather than one bounded sleep: a test clock counts each step.
      const auto deadline = clock_->now() + stop_timeout_;
      while (!thread.finished() && clock_->now() < deadline) {
        clock_->sleep_for(std::chrono::milliseconds(20));
      }
      // Given no further time, as the loop above has done the waiting: an ended thread is joined,
      // a running one given up.
      if (!thread.join_for(*clock_, Clock::Duration::zero(), *log(), "Recording thread")) {
        // From here on its callbacks append nothing, and the next start is not refused.
        state->is_recording.store(false);
      }
    }
  }

  StoppedRecording out = finish_recording(*state);
  log()->info("Resampled to {} samples at 16kHz", out.samples.size());
  return out;
}

std::optional<RecordedChunks> AudioRecorder::take_recorded_chunks() {
  auto state = current();
  if (!state || !state->is_recording.load()) return std::nullopt;
  std::lock_guard lock(state->mutex);
  // is_recording was read without this lock, so a stop may have finished since; a channel opened
  // now would never be closed by it.
  if (state->finished) return std::nullopt;
  // After a trim the first chunk starts at samples_start rather than 0, so a consumer must place
  // pieces by start_16k.
  auto [sender, receiver] = make_channel<RecordedChunk>();
  // Under the same lock as the callbacks' appends: the retained part and the pieces after it
  // neither overlap nor leave a gap.
  if (!state->samples.empty()) (void)sender.send(RecordedChunk{state->samples_start, state->samples});
  state->chunks.emplace(std::move(sender));
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(receiver);
}

// Derived from the device samples delivered, not from samples.size(), so it includes trimmed audio
// and what the converter still holds back. It rounds up: 100 frames at 48 kHz give 34. Zero when
// nothing records or the format is empty.
std::uint64_t AudioRecorder::get_recorded_len_16k() {
  auto state = current();
  if (!state || !state->is_recording.load()) return 0;
  const auto [delivered, rate, channels] = recorded_extent(*state);
  if (channels == 0 || rate == 0) return 0;
  const std::uint64_t frames = delivered / channels;
  return to_u64(std::ceil(static_cast<double>(frames) / (static_cast<double>(rate) / kTargetRate)));
}

std::optional<std::vector<float>> AudioRecorder::get_recent_samples_16k(std::uint64_t count) {
  auto state = current();
  if (!state || !state->is_recording.load()) return std::nullopt;
  auto& s = *state;
  std::vector<float> slice;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  {
    std::lock_guard lock(s.mutex);
    rate = s.sample_rate;
    channels = s.channels;
    // Nothing has been delivered yet, for instance while the device is still opening.
    if (s.recent.empty()) return std::nullopt;
    // 128 bits because a large `count` times the rate overflows 64. The extra frame makes up for
    // the truncated division: 1,600 at 48 kHz takes 4,801 frames, 9,602 samples in stereo. The
    // result may therefore differ from `count`; a 16 kHz device yields count + 1 samples.
    const unsigned __int128 frames = static_cast<unsigned __int128>(count) * rate / kTargetRate + 1;
    const unsigned __int128 needed = frames * channels;
    // Asking for more than `recent` holds gives all of it, so the result can be much shorter than
    // `count`.
    const std::size_t from =
        needed >= s.recent.size() ? 0 : s.recent.size() - static_cast<std::size_t>(needed);
    slice.assign(s.recent.begin() + static_cast<std::ptrdiff_t>(from), s.recent.end());
  }
  // Converted after the lock is released, so the device callbacks do not wait for the resampling.
  if (channels >= 2) slice = downmix_to_mono(slice, channels);
  return resample_to_rate(slice, rate, kTargetRate);
}

float AudioRecorder::get_recording_duration_secs() {
  auto state = current();
  if (!state || !state->is_recording.load()) return 0.0f;
  const auto [delivered, rate, channels] = recorded_extent(*state);
  if (rate == 0 || channels == 0) return 0.0f;
  // The integer division drops an incomplete frame. 96,000 stereo samples at 48 kHz are 48,000
  // frames, so 1 s; trimmed audio counts too.
  return static_cast<float>(delivered / channels) / static_cast<float>(rate);
}

std::vector<std::string> list_input_devices(platform::Host& host) {
  std::vector<std::string> names;
  auto devices = host.input_devices();
  // A host that cannot list its devices looks the same to the caller as one that has none.
  if (!devices) return names;
  for (auto& d : *devices) {
    if (auto name = d->name()) names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace fenlo::audio
