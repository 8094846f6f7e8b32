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
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

template <typename T>
void append_converted(RecordingState& state, std::span<const T> data, float scale) {
  std::lock_guard samples_lock(state.samples_mutex);
  auto& buf = state.samples;
  const std::size_t at = buf.size();
  buf.resize(at + data.size());
  float* out = buf.data() + at;
  const T* in = data.data();
  for (std::size_t i = 0; i < data.size(); ++i) out[i] = static_cast<float>(in[i]) * scale;

  std::lock_guard offset_lock(state.trimmed_offset_mutex);
  if (buf.size() > kMaxBufferedSamples) {
    buf.erase(buf.begin(), buf.begin() + kTrimSamples);
    state.trimmed_offset += kTrimSamples;
    log()->debug("Trimmed {} samples from buffer, new offset: {}", kTrimSamples,
                 state.trimmed_offset);
  }
}

std::vector<float> to_16k_mono(std::vector<float> interleaved, std::uint16_t channels,
                               std::uint32_t rate) {
  if (channels >= 2) interleaved = downmix_to_mono(interleaved, channels);
  return resample_to_rate(interleaved, rate, kTargetRate);
}

Result<void> run_recording(const std::shared_ptr<RecordingState>& state, audio_host::Host& host,
                           Clock& clock, const std::optional<std::string>& device_name,
                           const DiagnosticSink& diag) {
  std::shared_ptr<audio_host::Device> device;
  if (device_name) {
    auto devices = host.input_devices();
    if (devices) {
      for (auto& d : *devices) {
        auto name = d->name();
        if (name && *name == *device_name) {
          device = d;
          break;
        }
      }
    }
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
  log()->info("Input config: {}", audio_host::describe(*config));
  {
    std::lock_guard lock(state->sample_rate_mutex);
    state->sample_rate = config->sample_rate;
  }
  {
    std::lock_guard lock(state->channels_mutex);
    state->channels = config->channels;
  }

  audio_host::DataCallback on_data;
  switch (config->sample_format) {
    case audio_host::SampleFormat::I16:
      on_data = [state](audio_host::SampleSlice slice) {
        if (auto* s = std::get_if<std::span<const std::int16_t>>(&slice)) {
          on_input_data_i16(*state, *s);
        }
      };
      break;
    case audio_host::SampleFormat::I32:
      on_data = [state](audio_host::SampleSlice slice) {
        if (auto* s = std::get_if<std::span<const std::int32_t>>(&slice)) {
          on_input_data_i32(*state, *s);
        }
      };
      break;
    case audio_host::SampleFormat::F32: {
      auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
      on_data = [state, count](audio_host::SampleSlice slice) {
        if (auto* s = std::get_if<std::span<const float>>(&slice)) {
          on_input_data_f32(*state, *count, *s);
        }
      };
      break;
    }
    case audio_host::SampleFormat::Other:
      return fail("Unsupported sample format");
  }
  auto on_error = [](const std::string& error) { log()->error("Audio stream error: {}", error); };

  auto stream = device->build_input_stream(*config, std::move(on_data), std::move(on_error));
  if (!stream) return fail(stream.error());

  diag("run_recording: calling stream.play()");
  if (auto played = (*stream)->play(); !played) {
    stream->reset();
    return fail(played.error());
  }
  diag("run_recording: stream.play() OK, waiting for stop signal");

  while (!state->stop_signal.load()) clock.sleep_for(std::chrono::milliseconds(50));

  diag("run_recording: stop signal received, pausing stream");
  (void)(*stream)->pause();
  diag("run_recording: stream paused, dropping");
  state->is_recording.store(false);
  stream->reset();
  diag("run_recording: stream dropped OK");
  return {};
}

void run_recording_thread(std::shared_ptr<RecordingState> state,
                          std::shared_ptr<audio_host::Host> host, std::shared_ptr<Clock> clock,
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
  state->thread_done.store(true);
}

// Samples held, samples trimmed off the front, and the format, each read under its own lock.
struct RecordedExtent {
  std::uint64_t held = 0;
  std::uint64_t trimmed = 0;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

RecordedExtent recorded_extent(RecordingState& s) {
  RecordedExtent e;
  {
    std::lock_guard l(s.samples_mutex);
    e.held = s.samples.size();
  }
  {
    std::lock_guard l(s.trimmed_offset_mutex);
    e.trimmed = s.trimmed_offset;
  }
  {
    std::lock_guard l(s.sample_rate_mutex);
    e.rate = s.sample_rate;
  }
  {
    std::lock_guard l(s.channels_mutex);
    e.channels = s.channels;
  }
  return e;
}

}  // namespace

void on_input_data_f32(RecordingState& state, std::atomic<std::uint64_t>& callback_count,
                       std::span<const float> data) {
  if (!state.is_recording.load()) return;
  const std::uint64_t n = callback_count.fetch_add(1);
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
  append_converted(state, data, 1.0f / 2147483648.0f);
}

void on_input_data_i16(RecordingState& state, std::span<const std::int16_t> data) {
  if (!state.is_recording.load()) return;
  append_converted(state, data, 1.0f / 32768.0f);
}

AudioRecorder::AudioRecorder(std::shared_ptr<audio_host::Host> host, std::shared_ptr<Clock> clock,
                             DiagnosticSink diagnostic_log, std::chrono::milliseconds stop_timeout)
    : host_(std::move(host)), clock_(std::move(clock)),
      diagnostic_log_(diagnostic_log ? std::move(diagnostic_log) : [](std::string_view) {}),
      stop_timeout_(stop_timeout) {}

AudioRecorder::~AudioRecorder() {
  std::lock_guard lock(mutex_);
  if (current_) current_->stop_signal.store(true);
  // A thread that already ended is joined; one still in the device layer is left to end on its
  // own, holding what it uses.
}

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
    std::lock_guard lock(current_->samples_mutex);
    state->samples = std::move(current_->samples);
    state->samples.clear();
  }
  state->stop_signal.store(false);
  state->is_recording.store(true);

  NamedThread thread;
  try {
    thread = NamedThread("dictation-recorder", nullptr,
                         [state, host = host_, clock = clock_, device_name, diag = diagnostic_log_](std::stop_token) {
                           run_recording_thread(state, host, clock, device_name, diag);
                         });
  } catch (const std::system_error& e) {
    state->is_recording.store(false);
    current_ = state;
    return fail(fmt::format("Failed to start the recording thread: {}", e.what()));
  }
  thread_ = std::move(thread);  // the previous thread is joined if it ended, else left running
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
    if (thread_.started() && thread_state_ == state) thread = std::move(thread_);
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
      if (!thread.join_for(*clock_, Clock::Duration::zero(), *log(), "Recording thread")) {
        // From here on its callbacks append nothing, and the next start is not refused.
        state->is_recording.store(false);
      }
    }
  }

  std::vector<float> copy;
  std::uint64_t trimmed = 0;
  {
    std::lock_guard lock(state->samples_mutex);
    copy = state->samples;
    std::lock_guard offset_lock(state->trimmed_offset_mutex);
    trimmed = state->trimmed_offset;
  }
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  {
    std::lock_guard lock(state->sample_rate_mutex);
    rate = state->sample_rate;
  }
  {
    std::lock_guard lock(state->channels_mutex);
    channels = state->channels;
  }
  log()->info("Recording stopped: {} samples at {}Hz, {} channels", copy.size(), rate, channels);

  StoppedRecording out;
  out.sample_rate = rate;
  out.samples = to_16k_mono(std::move(copy), channels, rate);
  log()->info("Resampled to {} samples at 16kHz", out.samples.size());
  if (channels > 0 && rate > 0) {
    const std::uint64_t frames = trimmed / channels;
    out.start_16k = static_cast<std::uint64_t>(
        std::llround(static_cast<double>(frames) * kTargetRate / rate));
  }
  return out;
}

std::optional<std::vector<float>> AudioRecorder::get_samples_16k_range(std::uint64_t start,
                                                                       std::uint64_t end) {
  auto state = current();
  if (!state || !state->is_recording.load()) return std::nullopt;
  auto& s = *state;
  std::vector<float> slice;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  {
    std::lock_guard lock(s.samples_mutex);
    std::uint64_t trimmed = 0;
    {
      std::lock_guard l(s.trimmed_offset_mutex);
      trimmed = s.trimmed_offset;
    }
    {
      std::lock_guard l(s.sample_rate_mutex);
      rate = s.sample_rate;
    }
    {
      std::lock_guard l(s.channels_mutex);
      channels = s.channels;
    }
    if (s.samples.empty()) return std::nullopt;
    const double r = static_cast<double>(rate) / kTargetRate;
    const std::uint64_t end_index = channels * to_u64(std::ceil(static_cast<double>(end) * r));
    const std::uint64_t start_index =
        channels * to_u64(std::floor(static_cast<double>(start) * r));
    if (end_index < trimmed) return std::nullopt;
    const std::uint64_t a = start_index > trimmed ? start_index - trimmed : 0;
    const std::uint64_t b = std::min<std::uint64_t>(s.samples.size(), end_index - trimmed);
    if (a >= b) return std::nullopt;
    slice.assign(s.samples.begin() + static_cast<std::ptrdiff_t>(a),
                 s.samples.begin() + static_cast<std::ptrdiff_t>(b));
  }
  return to_16k_mono(std::move(slice), channels, rate);
}

std::uint64_t AudioRecorder::get_recorded_len_16k() {
  auto state = current();
  if (!state || !state->is_recording.load()) return 0;
  const auto [len, trimmed, rate, channels] = recorded_extent(*state);
  if (channels == 0 || rate == 0) return 0;
  const std::uint64_t frames = (len + trimmed) / channels;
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
    std::lock_guard lock(s.samples_mutex);
    {
      std::lock_guard l(s.sample_rate_mutex);
      rate = s.sample_rate;
    }
    {
      std::lock_guard l(s.channels_mutex);
      channels = s.channels;
    }
    if (s.samples.empty()) return std::nullopt;
    const unsigned __int128 frames =
        static_cast<unsigned __int128>(count) * rate / kTargetRate + 1;
    const unsigned __int128 needed = frames * channels;
    const std::size_t from =
        needed >= s.samples.size() ? 0 : s.samples.size() - static_cast<std::size_t>(needed);
    slice.assign(s.samples.begin() + static_cast<std::ptrdiff_t>(from), s.samples.end());
  }
  return to_16k_mono(std::move(slice), channels, rate);
}

float AudioRecorder::get_recording_duration_secs() {
  auto state = current();
  if (!state || !state->is_recording.load()) return 0.0f;
  const auto [len, trimmed, rate, channels] = recorded_extent(*state);
  if (rate == 0 || channels == 0) return 0.0f;
  return static_cast<float>((len + trimmed) / channels) / static_cast<float>(rate);
}

std::vector<std::string> list_input_devices(audio_host::Host& host) {
  std::vector<std::string> names;
  auto devices = host.input_devices();
  if (!devices) return names;
  for (auto& d : *devices) {
    if (auto name = d->name()) names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace fenlo::audio
