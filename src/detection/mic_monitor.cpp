/*
 * Turns each poll of the microphone into a list of actions for the caller to perform; the prompt
 * flag is the one thing changed outside the object. With a listing, each application has an entry
 * that is timed, marked once offered and dropped when gone. When the listing failed but a second
 * scan found use, a single timer serves instead. Both paths obey the same mute and set the same
 * flag, which the idle step clears. Timers carry over between calls, so one object has to see the
 * cycles in order.
 */
#include "detection/mic_monitor.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace fenlo::detection {
namespace {

using nlohmann::json;

// The cast drops the fraction: 4.9 s counts as 4 and fails a 5 s wait. With a cycle every 2 s,
// that wait ends on the cycle at 6 s.
bool at_least(Clock::Instant now, Clock::Instant since, std::chrono::seconds n) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - since) >= n;
}

bool has_id(const std::vector<apps::MeetingApplication>& apps, const std::string& id) {
  return std::any_of(apps.begin(), apps.end(), [&](const apps::MeetingApplication& a) { return a.bundle_id == id; });
}

std::string microphone_id(const std::string& bundle_id) { return "microphone:" + bundle_id; }

}  // namespace

std::string format_duration(Clock::Duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // Padding to nine digits keeps the zeros after the point: 12.05 s gives "12.050000000", then
  // "12.05s". For 90 s the point stops the trimming before it reaches the zero of 90.
  std::string text = fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000);
  while (text.ends_with('0')) text.pop_back();
  if (text.ends_with('.')) text.pop_back();
  return text + "s";
}

// The pointer is good only until entries_ grows or is replaced, so look it up afresh for each
// application.
MonitorState::Entry* MonitorState::find(const std::string& bundle_id) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.bundle_id == bundle_id; });
  return it == entries_.end() ? nullptr : &*it;
}

std::vector<Action> MonitorState::cycle(const MonitorInputs& in, std::atomic<bool>& prompt_flag, Clock::Instant now) {
  std::vector<Action> actions;
  const bool in_use = in.users ? in.users->any_in_use : in.rescan_in_use;
  const bool unattributed = !in.users && in_use;
  // Needs last_cycle_ before it is overwritten, and comes before the mute is read so that the
  // first cycle after a wake is already muted.
  mute_after_wake(now, actions);
  last_cycle_ = now;
  const bool muted = now < mute_until_;
  if (in.users) {
    const bool recording_started = in.recording && !was_recording_;
    drop_gone_users(in, now, actions);
    prompt_for_users(in, recording_started, muted, prompt_flag, now, actions);
    was_recording_ = in.recording;
  } else {
    // Without a listing the mark can fall but not rise, so a recording that began meanwhile still
    // counts as just started on the next cycle with a listing.
    was_recording_ = was_recording_ && in.recording;
  }
  end_mic_session(in, in_use, prompt_flag, now, actions);
  log_heartbeat(in, in_use, now, actions);
  prompt_unattributed(in, unattributed, muted, prompt_flag, now, actions);
  return actions;
}

void MonitorState::mute_after_wake(Clock::Instant now, std::vector<Action>& actions) {
  if (!last_cycle_ || !at_least(now, *last_cycle_, kWakeGap)) return;
  actions.push_back(log_action(spdlog::level::info,
                               fmt::format("[mic-monitor] poll gap {} \u2014 assuming wake, muting prompts for {}",
                                           format_duration(now - *last_cycle_), format_duration(kPromptMute))));
  mute_until_ = now + kPromptMute;
  // Time asleep must count neither as use nor as idleness. Entries keep their prompted marks, and
  // use is timed again during the mute, so a prompt can follow as soon as the mute ends.
  idle_since_.reset();
  for (auto& entry : entries_) entry.active_since.reset();
  unattributed_since_.reset();
}

void MonitorState::drop_gone_users(const MonitorInputs& in, Clock::Instant now, std::vector<Action>& actions) {
  const auto& listed = in.users->apps;
  std::vector<Entry> kept;
  for (auto& entry : entries_) {
    const bool ignored = has_id(in.ignored, entry.bundle_id);
    bool keep = !ignored;
    // A missing application loses its running time at once but its entry only after kUseGone. Last
    // seen at 10 s, it is dropped at 30 s; if it returns sooner, its prompted mark still holds. An
    // ignored one goes at once, listed or not.
    if (!has_id(listed, entry.bundle_id)) {
      entry.active_since.reset();
      keep = keep && !at_least(now, entry.last_seen, kUseGone);
    }
    if (keep) {
      kept.push_back(std::move(entry));
    } else {
      actions.push_back(emit_action(std::string(kMeetingClosed), json{{"detectionId", microphone_id(entry.bundle_id)}}));
    }
  }
  entries_ = std::move(kept);
}

void MonitorState::prompt_for_users(const MonitorInputs& in, bool recording_started, bool muted,
                                    std::atomic<bool>& prompt_flag, Clock::Instant now, std::vector<Action>& actions) {
  for (const auto& app : in.users->apps) {
    if (has_id(in.ignored, app.bundle_id)) continue;
    Entry* entry = find(app.bundle_id);
    if (!entry) entry = &entries_.emplace_back(Entry{app.bundle_id, now, std::nullopt, false});
    entry->last_seen = now;
    if (!entry->active_since) entry->active_since = now;
    const bool covered = std::find(in.detector_app_ids.begin(), in.detector_app_ids.end(), app.bundle_id) !=
                         in.detector_app_ids.end();
    // Marked without a prompt, because the detector already has the application or a recording has
    // just begun. The mark lasts as long as the entry.
    if (covered || recording_started) {
      entry->prompted = true;
      continue;
    }
    if (entry->prompted || muted) continue;
    // Like the mute, these checks only postpone the prompt: prompted stays false and active_since
    // keeps running.
    if (!at_least(now, *entry->active_since, kUseBeforePrompt)) continue;
    if (last_prompt_ && !at_least(now, *last_prompt_, kPromptSpacing)) continue;
    if (in.recording || in.dictating || !in.signed_in || !in.show_meeting_prompt) continue;
    actions.push_back(emit_action(std::string(kMeetingDetected),
                                  json{{"platform", "unknown"},
                                       {"source", "microphone"},
                                       {"detectionId", microphone_id(app.bundle_id)},
                                       {"application", json{{"bundle_id", app.bundle_id}, {"name", app.name}}},
                                       {"title", app.name},
                                       {"url", nullptr}}));
    actions.push_back(overlay_action());
    entry->prompted = true;
    prompt_flag.exchange(true);
    // Set inside the loop, so it also spaces applications of one cycle: with two active since 0 s
    // and the first offered at 6 s, the second waits until 26 s.
    last_prompt_ = now;
  }
}

void MonitorState::end_mic_session(const MonitorInputs& in, bool in_use, std::atomic<bool>& prompt_flag,
                                   Clock::Instant now, std::vector<Action>& actions) {
  if (in_use) {
    idle_since_.reset();
    return;
  }
  if (!idle_since_) idle_since_ = now;
  // The exchange must stay last. It clears the flag and tells whether it was set, so the event
  // goes out once per set flag; any earlier, it could clear the flag without sending the event.
  if (at_least(now, *idle_since_, kMicIdle) && !in.meeting_detected && prompt_flag.exchange(false)) {
    actions.push_back(log_action(spdlog::level::debug, "[mic-monitor] mic session ended"));
    actions.push_back(emit_action(std::string(kMeetingMicInactive), json::object()));
  }
}

void MonitorState::log_heartbeat(const MonitorInputs& in, bool in_use, Clock::Instant now,
                                 std::vector<Action>& actions) {
  if (last_heartbeat_ && !at_least(now, *last_heartbeat_, kMonitorHeartbeat)) return;
  // Runs before prompt_unattributed, so the first unattributed cycle still logs "none".
  const std::string since = unattributed_since_ ? format_duration(now - *unattributed_since_) : std::string("none");
  actions.push_back(log_action(spdlog::level::info, fmt::format("[mic-monitor] heartbeat: in_use={} active_since={} meeting_active={}",
                                                                in_use, since, in.recording)));
  last_heartbeat_ = now;
}

void MonitorState::prompt_unattributed(const MonitorInputs& in, bool unattributed, bool muted,
                                       std::atomic<bool>& prompt_flag, Clock::Instant now,
                                       std::vector<Action>& actions) {
  if (!unattributed) {
    unattributed_since_.reset();
    return;
  }
  if (!unattributed_since_) {
    unattributed_since_ = now;
    actions.push_back(log_action(spdlog::level::info, "[mic-monitor] mic went active"));
    return;
  }
  if (!at_least(now, *unattributed_since_, kUseBeforePrompt)) return;
  // With no entry to mark, the prompt flag is what keeps this prompt from repeating every cycle.
  // Being held back leaves the timer running: use that began at 0 s and is let through at 30 s
  // reports an active_ms of 30000.
  const bool held_back = prompt_flag.load() || in.recording || in.dictating || muted || in.meeting_detected ||
                         !in.signed_in || !in.show_meeting_prompt;
  if (held_back) return;
  const auto elapsed = now - *unattributed_since_;
  actions.push_back(log_action(spdlog::level::info, fmt::format("[mic-monitor] mic active for {} \u2014 showing overlay prompt",
                                                                format_duration(elapsed))));
  actions.push_back(emit_action(
      std::string(kMeetingMicActive),
      json{{"active_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())},
           {"reason", "mic_active"}}));
  actions.push_back(overlay_action());
  prompt_flag.exchange(true);
}

}  // namespace fenlo::detection
