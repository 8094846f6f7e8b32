// The system-audio worker of a meeting recording: runs the loopback capture while system audio is
// switched on, forwards its chunks tagged with the switch generation, keeps the pipeline's health
// record of the system source, and restarts a failed capture with a growing delay.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "meeting/capture/stats.hpp"
#include "base/runtime.hpp"
#include "meeting/capture/loopback.hpp"
#include "base/mpsc_channel.hpp"

namespace fenlo::meeting::capture {

struct TaggedSystemAudioChunk {
  std::vector<float> samples;
  Clock::WallTime captured_at{};
  std::uint32_t sample_rate = 16'000;
  std::uint64_t generation = 0;  // the switch generation the producing capture started under
};

struct SystemCaptureWorker {
  Receiver<TaggedSystemAudioChunk> chunks;
  // "fenlo-system-capture": owns what it touches, so a bounded join may leave it running.
  NamedThread thread;
};

// Once per recording. None when the worker thread cannot be created (the system source is then
// marked recovering and interrupted).
std::optional<SystemCaptureWorker> start_system_capture(
    std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<CaptureStats> stats,
    std::shared_ptr<SystemAudioSwitch> audio_switch, LoopbackEnv env);

}  // namespace fenlo::meeting::capture
