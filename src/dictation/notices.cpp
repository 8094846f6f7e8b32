/*
 * Turns dictation outcomes into overlay alerts, and the time marks of one dictation into a latency
 * report. An immediate notice goes through show_notice, which marks the alert as showing and
 * queues the overlay's switch; a delayed one is parked on the session's sequence and takes the
 * same path once it is taken from there. The marks are shared under one mutex: start_timing_marks
 * clears them, with_marks lets other code fill them in, and emit_dictation_timings turns them into
 * durations for the log and the timing event.
 */
#include "dictation/notices.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace fenlo::dictation {
namespace {

std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::dictation_commands"); }

// Cuts to whole milliseconds, so 1.9 ms gives 1. Marks out of order give 0; without that check a
// negative difference would wrap to a huge unsigned number.
std::uint64_t whole_ms(Clock::Instant later, Clock::Instant earlier) {
  if (later <= earlier) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(later - earlier).count());
}

}  // namespace

nlohmann::ordered_json to_json(const DictationTimings& t) {
  nlohmann::ordered_json j;
  j["recording_duration_ms"] = t.recording_duration_ms;
  j["transcription_duration_ms"] = t.transcription_duration_ms;
  // Without a polish time the key stays and carries null, which keeps it distinct from a polish
  // that took 0 ms.
  j["polish_duration_ms"] =
      t.polish_duration_ms ? nlohmann::ordered_json(*t.polish_duration_ms) : nullptr;
  j["injection_duration_ms"] = t.injection_duration_ms;
  j["total_processing_ms"] = t.total_processing_ms;
  return j;
}

std::optional<DictationTimings> compute_timings(const DictationTimingMarks& m,
                                                Clock::Instant now) {
  if (!m.recording_started || !m.recording_stopped) return std::nullopt;
  DictationTimings t;
  t.recording_duration_ms = whole_ms(*m.recording_stopped, *m.recording_started);
  t.transcription_duration_ms = m.transcribed ? whole_ms(*m.transcribed, *m.recording_stopped) : 0;
  if (m.processed && m.transcribed) t.polish_duration_ms = whole_ms(*m.processed, *m.transcribed);
  // Injection is measured from the last step reached. With start 0, stop 2000, transcribed 2600,
  // processed 3000 and now 3100, the result is recording 2000, transcription 600, polish 400,
  // injection 100 and total 1100, as the total starts at the stop mark.
  const Clock::Instant latest =
      m.processed ? *m.processed : (m.transcribed ? *m.transcribed : *m.recording_stopped);
  t.injection_duration_ms = whole_ms(now, latest);
  t.total_processing_ms = whole_ms(now, *m.recording_stopped);
  return t;
}

DictationNotices::DictationNotices(desktop::App& app, DictationRecords& records,
                                   DictationSession& session, DictationOverlay& overlay,
                                   std::function<std::string()> read_hotkey_setting, Clock& clock)
    : app_(app), records_(records), session_(session), overlay_(overlay),
      read_hotkey_setting_(std::move(read_hotkey_setting)), clock_(clock) {}

void DictationNotices::show_notice(std::string event, desktop::json payload) {
  // Set before the alert is posted, because reset_dictation_to_idle hides the overlay when this
  // flag is false. In the other order, a reset running between the two steps would hide the alert
  // just asked for.
  records_.overlay_alert_active.store(true);
  overlay_.post_dictation_overlay_alert(std::move(event), std::move(payload));
}

void DictationNotices::emit_dictation_error(std::string_view code, std::string_view message,
                                            const desktop::json& extra) {
  log()->warn("Dictation error: code={}", code);
  // A dynamic value: its keys are written in byte order, whatever order they were added in.
  nlohmann::json sorted = nlohmann::json::object();
  sorted["code"] = code;
  sorted["message"] = message;
  // Merged last, so an extra key named code or message replaces the value set above. Anything but
  // an object is ignored.
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) sorted[key] = value;
  }
  desktop::json payload = desktop::json::object();
  for (const auto& [key, value] : sorted.items()) payload[key] = desktop::json(value);
  show_notice(std::string(kDictationErrorEvent), std::move(payload));
}

void DictationNotices::emit_stream_dropped_notice(bool dropped) {
  if (!dropped) return;
  emit_dictation_error("stream-dropped", kStreamDroppedMessage, {{"has_text", true}});
}

void DictationNotices::emit_dictation_tap_alert() {
  show_notice(std::string(kTapAlertEvent), desktop::json(read_hotkey_setting_()));
}

void DictationNotices::emit_dictation_offline_alert() {
  show_notice(std::string(kOfflineAlertEvent), nullptr);
}

void DictationNotices::queue_dictation_busy_notice() {
  log()->info("Dictation start ignored: previous dictation still processing");
  queue_notice({std::string(kBusyEvent), nullptr});
}

void DictationNotices::queue_notice(PendingNotice notice) { session_.park_notice(std::move(notice)); }

void DictationNotices::drop_pending_notice() { session_.drop_notice(); }

void DictationNotices::show_pending_dictation_notice() {
  session_.take_notice([this](PendingNotice notice) { show_notice(std::move(notice.event), std::move(notice.payload)); });
}

void DictationNotices::start_timing_marks() {
  std::lock_guard lock(marks_mutex_);
  // Marks left from the last dictation would otherwise count for steps this one never reaches,
  // such as a polish time when nothing was polished.
  marks_ = DictationTimingMarks{};
  marks_.recording_started = clock_.now();
}

void DictationNotices::emit_dictation_timings() {
  // Held until after the emit. The mutex is not recursive, so nothing the emit runs on this thread
  // may call with_marks.
  std::lock_guard lock(marks_mutex_);
  auto timings = compute_timings(marks_, clock_.now());
  if (!timings) return;
  const std::string polish = timings->polish_duration_ms
                                 ? fmt::format("Some({})", *timings->polish_duration_ms)
                                 : std::string("None");
  log()->info("Dictation timings: rec={}ms, transcribe={}ms, polish={}ms, inject={}ms, total={}ms",
              timings->recording_duration_ms, timings->transcription_duration_ms, polish,
              timings->injection_duration_ms, timings->total_processing_ms);
  (void)app_.emit(kTimingEvent, to_json(*timings));
}

}  // namespace fenlo::dictation
