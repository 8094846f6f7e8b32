/*
 * Keeps the statistics that the capture sources report into and derives the health from them. The
 * reporting functions store events and instants under one group's mutex; `compute_capture_health`
 * later judges their age against the instant it is given. It locks the groups one after another,
 * so its answer is three short snapshots, not one common moment. The interrupted flags are set
 * here but not cleared, so one gap stays visible after the source has recovered.
 */
#include "meeting/capture/stats.hpp"

#include <chrono>
#include <cmath>
#include <limits>

namespace fenlo::meeting::capture {

using namespace std::chrono_literals;

std::string_view to_string(CaptureSourceState state) {
  switch (state) {
    case CaptureSourceState::Disabled: return "disabled";
    case CaptureSourceState::Starting: return "starting";
    case CaptureSourceState::Ready: return "ready";
    case CaptureSourceState::Receiving: return "receiving";
    case CaptureSourceState::Recovering: return "recovering";
  }
  return "disabled";
}

nlohmann::ordered_json to_json(const CaptureHealth& health) {
  nlohmann::ordered_json j;
  // `ordered_json` keeps insertion order, so the order of these assignments is the order of the
  // keys.
  j["session_id"] = health.session_id;
  j["microphone"] = to_string(health.microphone);
  j["system"] = to_string(health.system);
  j["interrupted"] = health.interrupted;
  j["quiet"] = health.quiet;
  j["checkpoint_failed"] = health.checkpoint_failed;
  return j;
}

// Truncates, so 4.9 s counts as 4. An instant another thread stored slightly after `to` was taken
// gives 0, not a negative age.
std::int64_t whole_seconds(Clock::Instant from, Clock::Instant to) {
  if (to <= from) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

void set_system_audio_active(CaptureStats& stats, bool enabled, Clock::Instant now) {
  std::lock_guard lock(stats.system_mutex);
  stats.system_state = enabled ? CaptureSourceState::Starting : CaptureSourceState::Disabled;
  // Restarts the 10 s that a source may stay in "starting".
  stats.system_changed_at = now;
}

void mark_mic_interrupted(CaptureStats& stats) {
  std::lock_guard lock(stats.mic_mutex);
  // The next device callback clears the stall, while the interruption stays on record.
  stats.mic_stalled = true;
  stats.mic_interrupted = true;
}

void mark_system_interrupted(CaptureStats& stats, Clock::Instant now) {
  std::lock_guard lock(stats.system_mutex);
  if (stats.system_state == CaptureSourceState::Disabled) return;
  stats.system_state = CaptureSourceState::Recovering;
  stats.system_changed_at = now;
  stats.system_interrupted = true;
}

void note_mic_callback(CaptureStats& stats, Clock::Instant now) {
  std::lock_guard lock(stats.mic_mutex);
  // Must be read before `mic_last_data` is overwritten. The first callback is measured from the
  // opening: arriving after 5.2 s it marks an interruption, after 4.9 s it does not.
  const auto since = stats.mic_last_data.value_or(stats.mic_opened_at);
  if (whole_seconds(since, now) >= 5) stats.mic_interrupted = true;
  stats.mic_last_data = now;
  stats.mic_stalled = false;
}

double mean_square(std::span<const float> samples) {
  if (samples.empty()) return 0.0;
  // Four running sums: one chain of dependent additions per sample was the device callback's
  // longest step. The energy only meets a threshold, so the changed rounding order is immaterial.
  double sums[4] = {0.0, 0.0, 0.0, 0.0};
  const std::size_t n = samples.size();
  std::size_t i = 0;
  // A float's square is finite in double, so only infinities and NaN fail the test, which leaves
  // no branch in the loop and lets it vectorise.
  auto square = [](float v) {
    const double d = static_cast<double>(v) * static_cast<double>(v);
    return d < std::numeric_limits<double>::infinity() ? d : 0.0;
  };
  for (; i + 4 <= n; i += 4) {
    for (std::size_t k = 0; k < 4; ++k) sums[k] += square(samples[i + k]);
  }
  // Takes the up to three samples left over: of 10 samples, two rounds of four cover 0 to 7, and 8
  // and 9 are added here.
  for (; i < n; ++i) sums[0] += square(samples[i]);
  return ((sums[0] + sums[1]) + (sums[2] + sums[3])) / static_cast<double>(n);
}

void note_heard(CaptureStats& stats, double energy, Clock::Instant now) {
  // Written as a negation so that NaN is turned away too. A steady amplitude of 0.01 gives 1e-4
  // and counts; 0.0005 gives 2.5e-7 and does not.
  if (!(energy > 1e-6)) return;
  std::lock_guard lock(stats.level_mutex);
  stats.last_heard_at = now;
}

CaptureHealth compute_capture_health(CaptureStats& stats, std::string_view session_id, Clock::Instant now) {
  CaptureHealth health;
  health.session_id = std::string(session_id);
  bool mic_interrupted = false;
  {
    std::lock_guard lock(stats.mic_mutex);
    mic_interrupted = stats.mic_interrupted;
    if (stats.mic_stalled) {
      health.microphone = CaptureSourceState::Recovering;
    } else {
      const auto since = stats.mic_last_data.value_or(stats.mic_opened_at);
      // Takes effect at 5 full seconds, the same limit as in `note_mic_callback`, but only reports
      // the gap and leaves the statistics unchanged.
      if (whole_seconds(since, now) > 4) {
        health.microphone = CaptureSourceState::Recovering;
      } else {
        health.microphone = stats.mic_last_data ? CaptureSourceState::Receiving : CaptureSourceState::Starting;
      }
    }
  }
  bool system_interrupted = false;
  {
    std::lock_guard lock(stats.system_mutex);
    // The limit is checked only when the health is computed. Leaving "starting" here keeps it from
    // firing again until the source is restarted.
    if (stats.system_state == CaptureSourceState::Starting && now - stats.system_changed_at >= 10s) {
      stats.system_state = CaptureSourceState::Recovering;
      stats.system_changed_at = now;
      stats.system_interrupted = true;
    }
    health.system = stats.system_state;
    system_interrupted = stats.system_interrupted;
  }
  health.interrupted = mic_interrupted || system_interrupted;
  {
    std::lock_guard lock(stats.level_mutex);
    // `last_heard_at` begins at the construction of the statistics, so a recording silent from the
    // start turns quiet after 60 s.
    health.quiet = whole_seconds(stats.last_heard_at, now) >= 60;
  }
  health.checkpoint_failed = stats.checkpoint_failed.load();
  return health;
}

}  // namespace fenlo::meeting::capture
