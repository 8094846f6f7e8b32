/*
 * Keeps a microphone stream open for the length of a recording. The capture loop resolves the
 * chosen device, opens a stream and then watches three things: the chosen name, the device it
 * resolves to, and whether data still arrives. The device callbacks run beside the loop; they send
 * mono chunks and update the shared statistics, and on an error they raise `stream_failed` for the
 * loop to act on. A stream that cannot be opened does not end the loop, which tries again.
 */
#include "meeting/capture/microphone.hpp"

#include <chrono>
#include <variant>

#include "audio/resample.hpp"
#include "base/log.hpp"

namespace fenlo::meeting::capture {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::meeting::commands"); }

// Whole seconds since the last callback, or since the stream was opened when none came yet.
std::int64_t seconds_without_data(CaptureStats& stats, Clock::Instant now) {
  std::lock_guard lock(stats.mic_mutex);
  return whole_seconds(stats.mic_last_data.value_or(stats.mic_opened_at), now);
}

// Accepts an empty pointer, which is what the loop holds after a failed open.
void close_stream(std::unique_ptr<platform::Stream>& stream) {
  if (!stream) return;
  (void)stream->pause();
  stream.reset();
}

}  // namespace

void on_meeting_mic_data(const MicStreamContext& context, std::span<const float> samples) {
  if (samples.empty()) return;
  const auto now = context.clock->now();
  note_mic_callback(*context.stats, now);
  // The level is measured on the raw interleaved buffer, before the down-mix.
  note_heard(*context.stats, mean_square(samples), now);
  MeetingMicChunk chunk;
  chunk.samples = context.channels >= 2 ? audio::downmix_to_mono(samples, context.channels)
                                        : std::vector<float>(samples.begin(), samples.end());
  // The generation and rate travel with the samples, so `CaptureMixer::take_mic_audio` knows when
  // to start a new resampler.
  chunk.stream_generation = context.stream_generation;
  chunk.sample_rate = context.sample_rate;
  (void)context.chunks.send(std::move(chunk));
}

// Does not touch the stream, as it runs inside that stream's callback. The capture loop finds the
// flag at its next check and reopens.
void on_meeting_mic_error(const MicStreamContext& context, const std::string& error) {
  context.stream_failed->store(true);
  mark_mic_interrupted(*context.stats);
  log()->error("[mic] stream error: {}", error);
}

// A chosen device that is missing, or a device list that fails, falls back to the default input.
// Since the loop resolves again about once a second, a chosen microphone that is plugged back in
// replaces the default by itself.
std::shared_ptr<platform::Device> resolve_meeting_input_device(platform::Host& host,
                                                                 const std::optional<std::string>& name) {
  if (name) {
    auto devices = host.input_devices();
    if (devices) {
      for (auto& device : *devices) {
        auto device_name = device->name();
        if (device_name && *device_name == *name) return device;
      }
    }
  }
  return host.default_input_device();
}

bool is_same_input_device(platform::Device& a, platform::Device& b) {
  auto first = a.name();
  auto second = b.name();
  return first && second && *first == *second;
}

// Takes the context by value: each stream has its own channel count, rate and generation, while
// statistics, chunk channel and failure flag stay shared with the loop.
std::unique_ptr<platform::Stream> open_meeting_mic_stream(MicStreamContext context, platform::Device& device,
                                                            std::uint64_t stream_generation) {
  auto config = device.default_input_config();
  if (!config) return nullptr;
  platform::StreamConfig wanted{config->channels, config->sample_rate, platform::SampleFormat::F32};
  context.channels = config->channels;
  context.sample_rate = config->sample_rate;
  context.stream_generation = stream_generation;
  auto shared = std::make_shared<MicStreamContext>(std::move(context));
  auto stream = device.build_input_stream(
      wanted,
      [shared](platform::SampleSlice slice) {
        // The stream is built for f32; other formats never arrive.
        if (auto* f = std::get_if<std::span<const float>>(&slice)) on_meeting_mic_data(*shared, *f);
      },
      [shared](const std::string& error) { on_meeting_mic_error(*shared, error); });
  if (!stream) return nullptr;
  if (!(*stream)->play()) return nullptr;
  return std::move(*stream);
}

void run_meeting_mic_capture(Sender<MeetingMicChunk> chunks, std::shared_ptr<CaptureStats> stats,
                             std::shared_ptr<std::atomic<bool>> stop, MicCaptureEnv env) {
  Clock& clock = *env.clock;
  auto stream_failed = std::make_shared<std::atomic<bool>>(false);
  MicStreamContext context{chunks, stats, env.clock, stream_failed};

  std::optional<std::string> current_name = env.mic_name->get();
  std::shared_ptr<platform::Device> current_device = resolve_meeting_input_device(*env.host, current_name);
  std::unique_ptr<platform::Stream> stream;
  std::uint64_t stream_generation = 1;
  if (current_device) stream = open_meeting_mic_stream(context, *current_device, stream_generation);
  Clock::Instant last_open_at = clock.now();
  Clock::Instant last_check_at = last_open_at;
  if (!stream) {
    mark_mic_interrupted(*stats);
    log()->error("[mic] no input device available");
  }

  while (!stop->load()) {
    clock.sleep_for(100ms);
    auto new_name = env.mic_name->get();
    const bool name_changed = new_name != current_name;
    // A new choice is acted on at the next 100 ms tick; the device lookup otherwise runs about
    // once a second.
    if (!name_changed && clock.now() - last_check_at < 1s) continue;
    last_check_at = clock.now();
    auto new_device = resolve_meeting_input_device(*env.host, new_name);
    // The device vanished, was replaced by another, or appeared where there was none.
    const bool device_changed = (current_device && !new_device) ||
                                (current_device && new_device && !is_same_input_device(*current_device, *new_device)) ||
                                (!current_device && new_device);
    if (!name_changed && !device_changed) {
      // Counts whole seconds: 4.9 s without data is still 4 and healthy, 5.0 s is not. An
      // unhealthy stream is retried no sooner than 1 s after the last open.
      const bool healthy = stream && !stream_failed->load() && seconds_without_data(*stats, clock.now()) <= 4;
      if (healthy || clock.now() - last_open_at < 1s) continue;
    }

    log()->debug("[mic] reopening capture device");
    current_name = new_name;
    close_stream(stream);
    // Has to come before `mic_last_data` is reset below, which restarts the count at zero.
    if (seconds_without_data(*stats, clock.now()) >= 5) mark_mic_interrupted(*stats);
    // Cleared after the old stream is closed, so an error it raised until then is not charged to
    // the new one.
    stream_failed->store(false);
    last_open_at = clock.now();
    current_device = new_device;
    {
      // The callbacks share these fields, hence the lock. The new opening time gives the new
      // stream its own full span to deliver first data.
      std::lock_guard lock(stats->mic_mutex);
      stats->mic_opened_at = last_open_at;
      stats->mic_last_data.reset();
    }
    // Advances even if the open fails: after stream 1 and one failed attempt, the next working
    // stream is 3. Readers should test for a difference, not for +1.
    ++stream_generation;
    if (current_device) stream = open_meeting_mic_stream(context, *current_device, stream_generation);
    if (!stream) mark_mic_interrupted(*stats);
  }

  close_stream(stream);
  log()->info("[mic] capture stream released");
}

}  // namespace fenlo::meeting::capture
