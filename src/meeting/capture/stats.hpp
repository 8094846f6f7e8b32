// Records through which the meeting capture pipeline and its capture sources cooperate: the
// system-audio switch and the pipeline's health record of each source.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/clock.hpp"

namespace fenlo::meeting {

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

struct SourceHealth {
  CaptureSourceState state = CaptureSourceState::Disabled;
  Clock::Instant state_changed_at{};
  bool interrupted = false;
};

struct CaptureStats {
  std::mutex system_mutex;
  SourceHealth system;
  std::mutex mic_mutex;
  SourceHealth mic;
  // Last chunk from either source whose mean square exceeded 1e-6.
  std::mutex last_heard_mutex;
  std::optional<Clock::Instant> last_heard_at;
};

}  // namespace fenlo::meeting
