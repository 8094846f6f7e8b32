/*
 * A background thread watches the system-audio switch and, while it is on, runs one loopback
 * capture at a time for the current generation. Chunks go from the capture's own channel, through
 * a check against the switch, into the channel whose receiver start_system_capture hands back. The
 * generation read at the start of a round governs the whole round: once the switch has moved on,
 * the capture and any restart pause are cut short. A round that ends for another reason is
 * followed by a pause that grows until samples arrive again. Where both locks are held, the switch
 * mutex is taken before the stats mutex.
 */
#include "meeting/capture/system_audio.hpp"

#include <cmath>

#include "base/log.hpp"

namespace fenlo::meeting::capture {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::meeting::system_capture"); }

constexpr auto kInitialBackoff = 2s;
constexpr auto kMaxBackoff = 30s;


std::uint64_t generation_of(SystemAudioSwitch& sw) {
  std::lock_guard lock(sw.mutex);
  return sw.generation;
}

// The setting's generation, or UINT64_MAX while system audio is off.
std::uint64_t enabled_generation(SystemAudioSwitch& sw) {
  std::lock_guard lock(sw.mutex);
  return sw.enabled ? sw.generation : UINT64_MAX;
}

// One loopback capture for setting generation `g`, its chunks forwarded until it ends, the
// setting changes or the worker stops. False once the pipeline is gone.
bool capture_generation(Sender<TaggedSystemAudioChunk>& out, const std::atomic<bool>& stop, SystemAudioSwitch& sw,
                        CaptureStats& stats, LoopbackEnv& env, std::uint64_t g, std::chrono::seconds& backoff) {
  Clock& clock = *env.clock;
  auto control = new_loopback_control(env);
  auto started = start_loopback_capture(control);
  if (!started) {
    log()->warn("[capture] system audio unavailable: {}", started.error().display());
    // True although nothing was captured: the worker handles this like a capture that broke off,
    // marking the source interrupted and trying again after the pause.
    return true;
  }
  auto& chunks = *started;
  {
    std::lock_guard lock(sw.mutex);
    // The comparison and the Ready state share one lock, so a capture started under an older
    // setting cannot report itself ready for the newer one.
    if (sw.generation == g && control.running->load()) {
      std::lock_guard stats_lock(stats.system_mutex);
      stats.system_state = CaptureSourceState::Ready;
      stats.system_changed_at = clock.now();
    }
  }
  bool pipeline_gone = false;
  while (!stop.load() && control.running->load() && generation_of(sw) == g) {
    SystemAudioChunk chunk;
    // The 100 ms limit bounds how long a silent channel can delay the loop's next look at the stop
    // flag, the capture and the switch.
    const auto status = chunks.recv_for(100ms, chunk);
    if (status == RecvStatus::Timeout) continue;
    if (status == RecvStatus::Closed) break;
    {
      std::lock_guard lock(sw.mutex);
      if (sw.generation != g) break;  // the chunk belongs to the old setting: dropped
      if (!chunk.samples.empty()) {
        // Only a chunk with samples resets the delay, so a capture that starts but delivers
        // nothing keeps the longer pause.
        backoff = kInitialBackoff;
        note_heard(stats, mean_square(chunk.samples), clock.now());
      }
    }
    if (!out.send(TaggedSystemAudioChunk{std::move(chunk.samples), chunk.captured_at,
                                         chunk.sample_rate, g})) {
      pipeline_gone = true;
      break;
    }
  }
  stop_loopback_capture(control);
  if (pipeline_gone) return false;
  // Chunks queued before the capture stopped are still forwarded if the setting is unchanged. A
  // failed send is ignored here; the next capture's first send would meet it again.
  if (generation_of(sw) == g) {
    SystemAudioChunk chunk;
    while (chunks.try_recv(chunk) == RecvStatus::Value) {
      out.send(TaggedSystemAudioChunk{std::move(chunk.samples), chunk.captured_at,
                                      chunk.sample_rate, g});
    }
  }
  return true;
}

void run_system_capture_worker(Sender<TaggedSystemAudioChunk> out,
                               std::shared_ptr<std::atomic<bool>> stop,
                               std::shared_ptr<SystemAudioSwitch> sw,
                               std::shared_ptr<CaptureStats> stats, LoopbackEnv env) {
  Clock& clock = *env.clock;
  std::chrono::seconds backoff = kInitialBackoff;

  while (!stop->load()) {
    const std::uint64_t g = enabled_generation(*sw);
    if (g == UINT64_MAX) {
      clock.sleep_for(100ms);
      continue;
    }
    if (!capture_generation(out, *stop, *sw, *stats, env, g, backoff)) return;

    // Restart step.
    if (stop->load()) return;
    {
      std::lock_guard lock(sw->mutex);
      if (sw->generation != g) continue;  // a new setting starts afresh, without delay
      mark_system_interrupted(*stats, clock.now());
    }
    log()->warn("[capture] restarting system audio capture");
    const auto deadline = clock.now() + backoff;
    while (clock.now() < deadline && !stop->load() && generation_of(*sw) == g) {
      clock.sleep_for(100ms);
    }
    // Doubled after the wait, so failures without audio pause 2, 4, 8 and 16 s, then 30 s from
    // there on.
    backoff = std::min<std::chrono::seconds>(backoff * 2, kMaxBackoff);
  }
}

}  // namespace

std::optional<SystemCaptureWorker> start_system_capture(
    std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<CaptureStats> stats,
    std::shared_ptr<SystemAudioSwitch> audio_switch, LoopbackEnv env) {
  auto [tx, rx] = make_channel<TaggedSystemAudioChunk>();
  try {
    NamedThread thread("fenlo-system-capture", nullptr,
                       [tx = std::move(tx), stop = std::move(stop), audio_switch, stats, env](std::stop_token) mutable {
                         try {
                           run_system_capture_worker(std::move(tx), std::move(stop), audio_switch, stats, env);
                         } catch (const std::exception& e) {
                           log()->error("[capture] system capture worker failed: {}", e.what());
                           mark_system_interrupted(*stats, env.clock->now());
                         }
                       });
    return SystemCaptureWorker{std::move(rx), std::move(thread)};
  } catch (const std::system_error& e) {
    mark_system_interrupted(*stats, env.clock->now());
    log()->error("[capture] could not start system capture worker: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace fenlo::meeting::capture
