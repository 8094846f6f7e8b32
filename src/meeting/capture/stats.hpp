// Records through which the meeting capture pipeline, its two capture sources, the live side and
// the commands cooperate: the system-audio switch, the shared capture statistics (three groups,
// each under its own mutex, plus the checkpoint flag) and the capture health the interface polls.
// Lock order: the `ActiveCapture` slot, then the switch, then one group mutex; groups never nest.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"

namespace fenlo::meeting::capture {

enum class CaptureSourceState : std::uint8_t {
  Disabled = 0,
  Starting = 1,
  Ready = 2,
  Receiving = 3,
  Recovering = 4,
};

// "disabled", "starting", "ready", "receiving", "recovering"
std::string_view to_string(CaptureSourceState state);

// Whether system audio is captured for the running meeting. `generation` grows on every change
// of `enabled`, so chunks captured under an older setting can be recognised and dropped.
struct SystemAudioSwitch {
  std::mutex mutex;
  std::uint64_t generation = 0;
  bool enabled = false;

  void set_enabled(bool value) {
    std::lock_guard lock(mutex);
    if (enabled == value) return;
    enabled = value;
    ++generation;
  }
};

struct CaptureStats {
  explicit CaptureStats(Clock::Instant now)
      : system_changed_at(now), mic_opened_at(now), last_heard_at(now) {}

  std::mutex system_mutex;
  Clock::Instant system_changed_at;
  bool system_interrupted = false;
  CaptureSourceState system_state = CaptureSourceState::Starting;

  std::mutex mic_mutex;
  Clock::Instant mic_opened_at;
  std::optional<Clock::Instant> mic_last_data;
  bool mic_stalled = false;
  bool mic_interrupted = false;

  // Last audio from either source whose mean square exceeded 1e-6.
  std::mutex level_mutex;
  Clock::Instant last_heard_at;

  std::atomic<bool> checkpoint_failed{false};
};

// What the interface polls while a meeting records; keys in this order.
struct CaptureHealth {
  std::string session_id;
  CaptureSourceState microphone = CaptureSourceState::Starting;
  CaptureSourceState system = CaptureSourceState::Starting;
  bool interrupted = false;
  bool quiet = false;
  bool checkpoint_failed = false;
  bool operator==(const CaptureHealth&) const = default;
};
nlohmann::ordered_json to_json(const CaptureHealth& health);

void set_system_audio_active(CaptureStats& stats, bool enabled, Clock::Instant now);
void mark_mic_interrupted(CaptureStats& stats);
// Leaves a switched-off source alone: its state stays "disabled".
void mark_system_interrupted(CaptureStats& stats, Clock::Instant now);
// The microphone bookkeeping of one device callback.
void note_mic_callback(CaptureStats& stats, Clock::Instant now);
// Energy gate shared by both sources: moves `last_heard_at` when the mean square of the samples
// (64-bit, non-finite values adding nothing but counted) is above 1e-6.
void note_heard(CaptureStats& stats, double mean_square, Clock::Instant now);
double mean_square(std::span<const float> samples);

// May also turn a system source stuck in "starting" for 10 s into "recovering".
CaptureHealth compute_capture_health(CaptureStats& stats, std::string_view session_id, Clock::Instant now);

// Whole seconds between two instants, as the health rules count them.
std::int64_t whole_seconds(Clock::Instant from, Clock::Instant to);

}  // namespace fenlo::meeting::capture
