// What the dictation tells the user beside its status events: errors, the tap alert, the busy and
// offline notices, a notice parked until the key is released, and the per-dictation latency
// report. Every notice switches the overlay to its alert and marks the alert as showing.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "desktop/desktop.hpp"
#include "dictation/overlay.hpp"
#include "dictation/session.hpp"
#include "dictation/state.hpp"

namespace fenlo::dictation {

inline constexpr std::string_view kDictationErrorEvent = "dictation-error";
inline constexpr std::string_view kTapAlertEvent = "dictation-tap-alert";
inline constexpr std::string_view kBusyEvent = "dictation-busy";
inline constexpr std::string_view kOfflineAlertEvent = "dictation-offline-alert";
inline constexpr std::string_view kTimingEvent = "dictation-timing";
inline constexpr std::string_view kStreamDroppedMessage =
    "transcription stream closed early; text may be incomplete";

struct DictationTimingMarks {
  std::optional<Clock::Instant> recording_started;
  std::optional<Clock::Instant> recording_stopped;
  std::optional<Clock::Instant> transcribed;
  std::optional<Clock::Instant> processed;
};

struct DictationTimings {
  std::uint64_t recording_duration_ms = 0;
  std::uint64_t transcription_duration_ms = 0;
  std::optional<std::uint64_t> polish_duration_ms;
  std::uint64_t injection_duration_ms = 0;
  std::uint64_t total_processing_ms = 0;
};

nlohmann::ordered_json to_json(const DictationTimings& timings);
// From the marks and the moment of the report; none without a start and a stop mark.
std::optional<DictationTimings> compute_timings(const DictationTimingMarks& marks,
                                                Clock::Instant now);

class DictationNotices {
 public:
  // The parked notice lives on `session`'s sequence.
  DictationNotices(desktop::App& app, DictationRecords& records, DictationSession& session,
                   DictationOverlay& overlay, std::function<std::string()> read_hotkey_setting,
                   Clock& clock);

  void emit_dictation_error(std::string_view code, std::string_view message,
                            const desktop::json& extra);
  void emit_stream_dropped_notice(bool dropped);
  void emit_dictation_tap_alert();
  void emit_dictation_offline_alert();
  // Parks the notice, replacing one already parked; shown by the next show_pending_dictation_notice.
  void queue_dictation_busy_notice();
  void queue_notice(PendingNotice notice);
  void drop_pending_notice();
  // Shows the parked notice, if any, once the jobs asked for before have run.
  void show_pending_dictation_notice();
  void emit_dictation_timings();

  // The marks, under their lock.
  template <typename Fn>
  void with_marks(Fn&& fn) {
    std::lock_guard lock(marks_mutex_);
    fn(marks_);
  }
  // `begin_recording`: all four cleared, then the start set to now.
  void start_timing_marks();

 private:
  void show_notice(std::string event, desktop::json payload);

  desktop::App& app_;
  DictationRecords& records_;
  DictationSession& session_;
  DictationOverlay& overlay_;
  std::function<std::string()> read_hotkey_setting_;
  Clock& clock_;
  std::mutex marks_mutex_;
  DictationTimingMarks marks_;
};

}  // namespace fenlo::dictation
