/*
 * Records the default playback device on a supervisor thread and delivers resampled chunks through
 * a channel. The starting call spawns the thread, then polls a second channel for a single report:
 * empty when the stream is open, an error otherwise. After that the supervisor sleeps in short
 * steps, compares the default device's name with the one it opened and reopens on a change,
 * feeding the same chunk channel. `stop_requested` asks it to end; `running` also falls when the
 * stream or a reopen fails.
 */
#include "meeting/capture/loopback.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace fenlo::meeting::capture {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::meeting::windows_audio"); }

using Report = std::optional<LoopbackError>;  // none: the stream is open

struct OpenStream {
  std::unique_ptr<platform::Stream> stream;
  std::optional<std::string> device_name;
};

// Opens and starts a stream on the current default playback device. An unreadable name is not a
// failure: it stays empty, and the supervisor then compares against that empty value.
std::expected<OpenStream, LoopbackError> open_loopback_stream(
    const LoopbackEnv& env, const Sender<SystemAudioChunk>& chunks,
    const std::shared_ptr<std::atomic<bool>>& running) {
  auto device = env.host->default_output_device();
  if (!device) return std::unexpected(LoopbackError{"no playback device"});
  std::optional<std::string> name;
  if (auto n = device->name()) name = std::move(*n);
  auto config = device->default_output_config();
  if (!config) {
    return std::unexpected(LoopbackError{fmt::format("playback format: {}", config.error())});
  }
  if (config->sample_format != platform::SampleFormat::F32) {
    return std::unexpected(LoopbackError{
        fmt::format("unsupported playback format {}", platform::to_string(config->sample_format))});
  }
  auto resampler = audio::new_streaming_resampler(config->sample_rate, 16'000);
  if (!resampler) return std::unexpected(LoopbackError{resampler.error()});

  // The data callback shares ownership of this state, so resampler and buffer live as long as the
  // stream can call it.
  auto state = std::make_shared<LoopbackStreamState>(LoopbackStreamState{
      std::move(*resampler), config->channels, chunks, env.clock, {}});
  auto on_data = [state](platform::SampleSlice slice) {
    if (auto* s = std::get_if<std::span<const float>>(&slice)) on_loopback_data(*state, *s);
  };
  // Runs as a stream callback, so it just lowers the flag; the supervisor sees it within one 100
  // ms sleep and releases the stream on its own thread.
  auto on_error = [running](const std::string& error) {
    running->store(false);
    log()->warn("[loopback] capture stopped: {}", error);
  };
  auto stream = device->build_input_stream(*config, on_data, on_error);
  if (!stream) {
    return std::unexpected(LoopbackError{fmt::format("open loopback: {}", stream.error())});
  }
  if (auto played = (*stream)->play(); !played) {
    stream->reset();
    return std::unexpected(LoopbackError{fmt::format("start loopback: {}", played.error())});
  }
  return OpenStream{std::move(*stream), std::move(name)};
}

// Sends one report, after the first open attempt. Later failures show through `running` and the
// log, because the starter has stopped listening by then.
void run_loopback_supervisor(LoopbackEnv env, Sender<SystemAudioChunk> chunks,
                             Sender<Report> report, std::shared_ptr<std::atomic<bool>> running,
                             std::shared_ptr<std::atomic<bool>> stop_requested) {
  auto opened = open_loopback_stream(env, chunks, running);
  if (!opened) {
    running->store(false);
    report.send(opened.error());
    return;
  }
  report.send(std::nullopt);
  auto stream = std::move(opened->stream);
  auto device_name = std::move(opened->device_name);
  Clock& clock = *env.clock;
  auto timer = clock.now();
  // Short sleeps keep a stop request quick to notice, while the device name is looked up about
  // once in 3 s.
  while (!stop_requested->load() && running->load()) {
    clock.sleep_for(100ms);
    if (clock.now() - timer < 3s) continue;
    timer = clock.now();
    auto current = get_default_playback_device_name(*env.host);
    if (current == device_name) continue;
    log()->info("[loopback] default playback device changed; reopening");
    // The old stream is released before the new one is opened, so two streams never feed `chunks`
    // at once.
    stream.reset();
    auto reopened = open_loopback_stream(env, chunks, running);
    if (!reopened) {
      log()->warn("[loopback] could not reopen: {}", reopened.error().display());
      running->store(false);
      return;
    }
    stream = std::move(reopened->stream);
    // Takes the name of the device really opened, not `current`: if the default moved again in
    // between, the next check compares with the right one.
    device_name = std::move(reopened->device_name);
  }
  running->store(false);
  stream.reset();
}

// Waits for the supervisor by short polls (so a stepped test clock keeps its virtual timings),
// then joins it or leaves it running on what it owns.
void join_supervisor(LoopbackControl& control, Clock::Duration bound) {
  Clock& clock = *control.env.clock;
  const auto deadline = clock.now() + bound;
  while (!control.thread.finished() && clock.now() < deadline) clock.sleep_for(10ms);
  control.thread.join_for(clock, Clock::Duration::zero(), *log(), "[loopback] capture supervisor");
}

}  // namespace

// A moved-from control has a null `stop_requested`, hence the check. The destructor does not wait
// for a busy supervisor.
LoopbackControl::~LoopbackControl() {
  // A supervisor still running owns everything it touches; it ends when it sees the flag.
  if (stop_requested) stop_requested->store(true);
  if (!thread.join_if_finished()) thread.detach();
}

LoopbackControl new_loopback_control(LoopbackEnv env) {
  LoopbackControl control;
  control.env = std::move(env);
  return control;
}

// Turns one interleaved device buffer into at most one chunk. For example, 960 floats of 48 kHz
// stereo are 480 frames and give about 160 samples at 16 kHz. The resampler may hold back a short
// input, and then nothing is sent, which keeps chunks non-empty.
void on_loopback_data(LoopbackStreamState& state, std::span<const float> samples) {
  state.out.clear();
  // The fused down-mix needs no buffer of its own for each device period.
  audio::push_resampler_input(state.resampler, samples, state.channels, state.out);
  if (state.out.empty()) return;
  // The chunk gets a copy of `out`, so the buffer keeps its capacity for the next callback.
  state.chunks.send(SystemAudioChunk{state.out, state.clock->wall_now(), 16'000});
}

std::expected<Receiver<SystemAudioChunk>, LoopbackError> start_loopback_capture(
    LoopbackControl& control) {
  if (control.running->load()) return std::unexpected(LoopbackError{"already running"});
  auto [chunk_tx, chunk_rx] = make_channel<SystemAudioChunk>();
  auto [report_tx, report_rx] = make_channel<Report>();
  // Replaced rather than cleared: clearing the old object would revive an earlier supervisor that
  // was told to stop and is still running.
  control.stop_requested = std::make_shared<std::atomic<bool>>(false);
  // Must be set before the thread exists, since the supervisor's loop ends as soon as it reads
  // false.
  control.running->store(true);
  NamedThread thread;
  try {
    thread = NamedThread("fenlo-loopback", nullptr,
                         [env = control.env, chunks = std::move(chunk_tx), report = std::move(report_tx),
                          running = control.running, stop_requested = control.stop_requested](std::stop_token) mutable {
                           run_loopback_supervisor(std::move(env), std::move(chunks), std::move(report),
                                                   std::move(running), std::move(stop_requested));
                         });
  } catch (const std::system_error& e) {
    // Without this, a failed thread start would make later starts answer "already running".
    control.running->store(false);
    return std::unexpected(LoopbackError{fmt::format("capture thread: {}", e.what())});
  }
  // A supervisor of an earlier attempt was given its bound already: it ends on its own flag.
  if (!control.thread.join_if_finished()) control.thread.detach();
  control.thread = std::move(thread);

  Clock& clock = *control.env.clock;
  const auto deadline = clock.now() + 10s;
  // An empty report means the stream is open; a closed channel means the supervisor ended without
  // reporting. Giving up at the 10 s deadline adds the stop's own wait of up to 1 s, so a caller
  // can be held for about 11 s.
  for (;;) {
    Report report;
    const auto status = report_rx.try_recv(report);
    if (status == RecvStatus::Value) {
      if (!report) {
        log()->info("[loopback] system audio capture started (16kHz mono)");
        return std::move(chunk_rx);
      }
      stop_loopback_capture(control);
      return std::unexpected(std::move(*report));
    }
    if (status == RecvStatus::Closed || clock.now() >= deadline) break;
    clock.sleep_for(10ms);
  }
  stop_loopback_capture(control);
  return std::unexpected(LoopbackError{"loopback did not start in time"});
}

void stop_loopback_capture(LoopbackControl& control) {
  control.stop_requested->store(true);
  control.running->store(false);
  if (!control.thread.started()) return;
  join_supervisor(control, 1s);
  log()->info("[loopback] system audio capture stopped");
}

// No device and an unreadable name both give an empty result. If the device "Speakers" disappears,
// the supervisor sees empty against "Speakers", tries to reopen, finds no device and ends the
// capture.
std::optional<std::string> get_default_playback_device_name(platform::Host& host) {
  auto device = host.default_output_device();
  if (!device) return std::nullopt;
  auto name = device->name();
  if (!name) return std::nullopt;
  return std::move(*name);
}

}  // namespace fenlo::meeting::capture
