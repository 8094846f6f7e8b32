/*
 * A watchdog loop gathers settings, capture health and microphone use without the lock, then hands
 * them to a round, which under the mutex picks at most one reason to warn and updates the record.
 * The round's outcome tells the loop what to emit, show, beep or stop once the lock is free.
 * Except at the maximum length, a countdown starts when the page reports the warning as presented,
 * so a warning goes from raised to presented to expired. The commands work on the same record, and
 * the warning id tells a current report from a stale one.
 */
#include "meeting/recording/safeguards.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "meeting/live/session.hpp"

namespace fenlo::meeting::recording {
namespace {

using bridge::Call;
using bridge::json;
using settings::AutoStopMode;

auto log() { return logger("fenlo_lib::meeting::safeguards"); }

std::string debug_form(std::optional<std::uint64_t> countdown) {
  return countdown ? fmt::format("Some({})", *countdown) : std::string("None");
}
std::string debug_form(std::optional<MeetingEndReason> reason) {
  return reason ? fmt::format("Some({})", display_name(*reason)) : std::string("None");
}

// Applied to the system source alone: disabled or ready is enough there, while the microphone must
// be receiving.
bool source_ok_for_health(capture::CaptureSourceState s) {
  return s == capture::CaptureSourceState::Disabled || s == capture::CaptureSourceState::Ready || s == capture::CaptureSourceState::Receiving;
}

json optional_number(std::optional<std::uint64_t> value) { return value ? json(*value) : json(nullptr); }

}  // namespace

std::string_view to_string(MeetingEndReason reason) {
  switch (reason) {
    case MeetingEndReason::MeetingEnded: return "meeting_ended";
    case MeetingEndReason::Silence: return "silence";
    case MeetingEndReason::CalendarEnd: return "calendar_end";
    case MeetingEndReason::TimeLimit: return "time_limit";
    case MeetingEndReason::MaximumLength: return "maximum_length";
    case MeetingEndReason::CaptureFailure: return "capture_failure";
  }
  return "capture_failure";
}

std::string_view display_name(MeetingEndReason reason) {
  switch (reason) {
    case MeetingEndReason::MeetingEnded: return "MeetingEnded";
    case MeetingEndReason::Silence: return "Silence";
    case MeetingEndReason::CalendarEnd: return "CalendarEnd";
    case MeetingEndReason::TimeLimit: return "TimeLimit";
    case MeetingEndReason::MaximumLength: return "MaximumLength";
    case MeetingEndReason::CaptureFailure: return "CaptureFailure";
  }
  return "CaptureFailure";
}

// The maximum length must have a countdown in each mode, as update_warning dereferences it. The
// time limit, by contrast, gives 30 s in quick mode, none in never mode and 300 s otherwise.
std::optional<std::uint64_t> warning_countdown(MeetingEndReason reason, AutoStopMode mode) {
  switch (reason) {
    case MeetingEndReason::MaximumLength: return 30;
    case MeetingEndReason::CaptureFailure: return std::nullopt;
    case MeetingEndReason::MeetingEnded:
    case MeetingEndReason::Silence:
      if (mode == AutoStopMode::never) return std::nullopt;
      return 30;
    case MeetingEndReason::CalendarEnd:
    case MeetingEndReason::TimeLimit:
      if (mode == AutoStopMode::never) return std::nullopt;
      return mode == AutoStopMode::quick ? 30 : 300;
  }
  return std::nullopt;
}

json to_json(const SafeguardWarning& w) {
  return json{{"session_id", w.session_id},
              {"reason", w.reason ? json(std::string(to_string(*w.reason))) : json(nullptr)},
              {"warning_id", w.warning_id},
              {"countdown_seconds", optional_number(w.countdown_seconds)},
              {"seconds_remaining", optional_number(w.seconds_remaining)}};
}

// Epoch milliseconds, the scale calendar_end_ms is compared on; the other rules measure with the
// clock's instants.
std::int64_t SafeguardsState::wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall_now().time_since_epoch()).count();
}

void SafeguardsState::begin(std::string session_id, std::optional<std::int64_t> calendar_end_ms,
                            std::optional<settings::MeetingApplication> call_app, AutoStopMode mode) {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  // A whole new record drops the old warning and dismissals and restarts the warning id at 0.
  // Speech counts as heard at the start, so silence can't be reported before 600 s.
  record_ = Record{.session_id = std::move(session_id),
                   .calendar_end_ms = calendar_end_ms,
                   .call_app = std::move(call_app),
                   .started_at = now,
                   .last_speech_at = now,
                   .auto_stop_mode = mode};
}

void SafeguardsState::end(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  // The id check keeps a late end for an earlier session from dropping the record that replaced
  // it.
  if (record_ && record_->session_id == session_id) record_.reset();
}

void SafeguardsState::note_speech_activity(std::string_view session_id) {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  if (record_ && record_->session_id == session_id) record_->last_speech_at = now;
}

SafeguardsState::Watched SafeguardsState::watched(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  if (!record_ || record_->session_id != session_id) return {};
  return {.exists = true, .call_app = record_->call_app};
}

SafeguardWarning SafeguardsState::snapshot_of(const Record& r, Clock::Instant now) const {
  SafeguardWarning s{.session_id = r.session_id, .warning_id = r.warning_id};
  if (!r.warning) return s;
  s.reason = r.warning->reason;
  s.countdown_seconds = r.warning->countdown;
  // A countdown not yet started shows its full length. A running one adds one to the whole seconds
  // left, so 29.4 s shows 30 and 0.4 s shows 1 instead of 0.
  if (r.warning->countdown) {
    if (!r.warning->deadline) {
      s.seconds_remaining = r.warning->countdown;
    } else {
      const auto left = capture::whole_seconds(now, *r.warning->deadline);  // 0 once passed
      s.seconds_remaining = static_cast<std::uint64_t>(left) + 1;
    }
  }
  return s;
}

RoundOutcome SafeguardsState::round(std::string_view session_id, const RoundInputs& in) {
  const auto now = clock_.now();
  const auto wall = wall_ms();
  std::lock_guard lock(mutex_);
  // A watchdog whose session was replaced ends here, as does one whose automatic stop has been
  // triggered.
  if (!record_ || record_->session_id != session_id || record_->auto_stop_triggered) return {.end = true};
  auto& r = *record_;
  auto at_least = [&](Clock::Instant since, std::int64_t seconds) { return capture::whole_seconds(since, now) >= seconds; };

  const auto [healthy, failing] = assess_capture(r, session_id, in, now);

  switch (in.mic) {
    case MicUseState::InUse:
      if (!r.mic_in_use_since) r.mic_in_use_since = now;
      // A known application counts as a call at once. Without one, the microphone must be in use
      // for more than 59 whole seconds, so that brief use is not taken for a call.
      if (r.call_app || capture::whole_seconds(*r.mic_in_use_since, now) > kUnknownCallAppSeconds) {
        if (!r.call_mic_seen) {
          log()->info("[safeguards] call is using the microphone (known app: {})", r.call_app.has_value());
        }
        r.call_mic_seen = true;
        // A call back on the microphone lifts the user's dismissal, so its next release can warn
        // again.
        r.meeting_end_dismissed = false;
      }
      r.call_mic_released_at.reset();
      break;
    case MicUseState::NotInUse:
      r.mic_in_use_since.reset();
      // The release is timed while capture is healthy; an unhealthy round clears it and the 20 s
      // start over.
      if (r.call_mic_seen && healthy) {
        if (!r.call_mic_released_at) {
          log()->info("[safeguards] call released the microphone");
          r.call_mic_released_at = now;
        }
      } else {
        r.call_mic_released_at.reset();
      }
      break;
    // An unknown state clears both timers but keeps call_mic_seen, so a later NotInUse starts the
    // release time afresh.
    case MicUseState::Unknown:
      r.mic_in_use_since.reset();
      r.call_mic_released_at.reset();
      break;
  }
  // Remembered for keep, which gets no settings of its own.
  r.auto_stop_mode = in.mode;

  // The order is the priority: the first rule that holds hides those below it. The maximum length,
  // 28,800 s or 8 hours, comes first and so applies even when capture is failing.
  std::optional<MeetingEndReason> candidate;
  if (at_least(r.started_at, kMaximumLengthSeconds)) {
    candidate = MeetingEndReason::MaximumLength;
  } else if (failing) {
    candidate = MeetingEndReason::CaptureFailure;
  } else if (!healthy) {
    // no other rule while capture is unhealthy
  } else if (!r.meeting_end_dismissed && r.call_mic_released_at &&
             at_least(*r.call_mic_released_at, kMeetingEndedAfterSeconds)) {
    candidate = MeetingEndReason::MeetingEnded;
  } else if (at_least(r.last_speech_at, kSilenceSeconds)) {
    candidate = MeetingEndReason::Silence;
  } else if (!r.call_mic_seen && in.mic != MicUseState::InUse && r.calendar_end_ms && wall >= *r.calendar_end_ms) {
    // A call that was seen, or a microphone in use now, rules this reason out, so a meeting
    // running past its slot is not interrupted.
    candidate = MeetingEndReason::CalendarEnd;
  } else if (in.mode != AutoStopMode::never && in.max_recording_hours &&
             at_least(r.started_at, static_cast<std::int64_t>(*in.max_recording_hours) * 3'600) &&
             (!r.time_limit_snoozed_until || now >= *r.time_limit_snoozed_until)) {
    // With a limit of 2 hours this is reached 7,200 s after the start, unless a snooze from keep
    // is still running.
    candidate = MeetingEndReason::TimeLimit;
  }

  RoundOutcome out;
  // Must come before the snapshot, which then carries the new warning and its id.
  update_warning(r, candidate, in.mode, now, out);
  out.snapshot = snapshot_of(r, now);
  return out;
}

SafeguardsState::CaptureAssessment SafeguardsState::assess_capture(Record& r, std::string_view session_id,
                                                                   const RoundInputs& in, Clock::Instant now) {
  // A missing report, or one for another session, makes capture unhealthy but is not a failure in
  // itself.
  const bool ours = in.health && in.health->session_id == session_id;
  const bool healthy = ours && in.health->microphone == capture::CaptureSourceState::Receiving &&
                       source_ok_for_health(in.health->system);
  if (healthy) {
    // Keeps the start of the current healthy stretch; one unhealthy round restarts it.
    if (!r.capture_healthy_since) r.capture_healthy_since = now;
  } else {
    r.capture_healthy_since.reset();
    r.last_speech_at = now;  // silence is not counted while capture is unhealthy
  }
  bool failing = ours && (in.health->microphone == capture::CaptureSourceState::Recovering ||
                          in.health->system == capture::CaptureSourceState::Recovering);
  // A recording whose audio file no longer takes samples fails as surely as a lost source: the
  // user learns it while the meeting runs, not from the stop.
  if (ours && in.health->checkpoint_failed) r.checkpoint_failed = true;
  // Keeping the recording silences the failed file alone; a recovering source still counts as
  // failing.
  failing = failing || (r.checkpoint_failed && !r.checkpoint_failure_kept);
  // A raised failure holds until capture has been healthy for 5 s, so a source that flickers does
  // not clear and raise the warning over and over. Healthy since second 100, it clears at second
  // 105.
  if (r.warning && r.warning->reason == MeetingEndReason::CaptureFailure) {
    failing = failing || !r.capture_healthy_since ||
              capture::whole_seconds(*r.capture_healthy_since, now) < kHealthyAgainSeconds;
  }
  return {.healthy = healthy, .failing = failing};
}

void SafeguardsState::update_warning(Record& r, std::optional<MeetingEndReason> candidate, AutoStopMode mode,
                                     Clock::Instant now, RoundOutcome& out) {
  if (!candidate) {
    if (r.warning) {
      log()->info("[safeguards] warning cleared");
      // Clearing also moves the id on, so a late presented report can't match a warning raised
      // afterwards.
      ++r.warning_id;
      r.warning.reset();
    }
  } else {
    const auto countdown = warning_countdown(*candidate, mode);
    // The same reason and countdown leave the warning and its deadline alone. If the mode turns
    // from ask to quick during a time-limit warning, 300 becomes 30 and the warning is raised
    // anew, without a deadline until it is presented.
    if (!r.warning || r.warning->reason != *candidate || r.warning->countdown != countdown) {
      log()->info("[safeguards] warning {} (countdown: {})", display_name(*candidate), debug_form(countdown));
      ++r.warning_id;
      r.warning = Warning{.reason = *candidate, .countdown = countdown};
      // Starts at once, so the recording stops at its maximum length even if no page reports the
      // warning as shown.
      if (*candidate == MeetingEndReason::MaximumLength) r.warning->deadline = now + std::chrono::seconds(*countdown);
      out.newly_raised = true;
      out.beep = countdown.has_value();
    }
  }
  // Checked after the candidate is applied, so a warning cleared or replaced in this round can't
  // stop the recording on its old deadline.
  if (r.warning && r.warning->deadline && now >= *r.warning->deadline) {
    r.auto_stop_triggered = true;
    log()->info("[safeguards] stopping automatically ({})", debug_form(std::optional(r.warning->reason)));
    out.stop = true;
  }
}

Result<SafeguardWarning> SafeguardsState::keep(std::string_view session_id) {
  const auto now = clock_.now();
  const auto wall = wall_ms();
  std::lock_guard lock(mutex_);
  if (!record_ || record_->session_id != session_id || record_->auto_stop_triggered) {
    return fail(std::string(kRecordingAlreadyStopped));
  }
  auto& r = *record_;
  std::optional<MeetingEndReason> kept;
  if (r.warning) {
    // Refused before anything changes, so the running countdown goes on.
    if (r.warning->reason == MeetingEndReason::MaximumLength) return fail(std::string(kRecordingAtMaximumLength));
    kept = r.warning->reason;
    r.warning.reset();
    switch (*kept) {
      // Each reason is put off in its own way, or the next round would raise it again: this one
      // until the call is seen on the microphone again, silence for another full 600 s.
      case MeetingEndReason::MeetingEnded: r.meeting_end_dismissed = true; break;
      case MeetingEndReason::Silence: r.last_speech_at = now; break;
      case MeetingEndReason::CalendarEnd:
        // In never mode the calendar end is dropped for good; otherwise it moves to 900 s from
        // now, in milliseconds.
        if (r.auto_stop_mode == AutoStopMode::never) {
          r.calendar_end_ms.reset();
        } else {
          r.calendar_end_ms = wall + kKeepPostponeSeconds * 1'000;
        }
        break;
      case MeetingEndReason::TimeLimit: r.time_limit_snoozed_until = now + std::chrono::seconds(kKeepPostponeSeconds); break;
      case MeetingEndReason::CaptureFailure:
        // A lost source leaves no mark here, so the next round warns again if it is still
        // recovering.
        if (r.checkpoint_failed) r.checkpoint_failure_kept = true;
        break;
      case MeetingEndReason::MaximumLength: break;
    }
  }
  // Moves on even when no warning was up, which makes reports about earlier ids stale.
  ++r.warning_id;
  log()->info("[safeguards] recording kept by the user ({})", debug_form(kept));
  return snapshot_of(r, now);
}

std::optional<SafeguardWarning> SafeguardsState::snapshot() {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  if (!record_ || record_->auto_stop_triggered) return std::nullopt;
  return snapshot_of(*record_, now);
}

void SafeguardsState::warning_presented(std::string_view session_id, std::uint64_t warning_id) {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  // A report for a warning since replaced, cleared or kept must not start the countdown of the
  // current one.
  if (!record_ || record_->session_id != session_id || record_->warning_id != warning_id) return;
  if (record_->auto_stop_triggered || !record_->warning) return;
  auto& w = *record_->warning;
  // A second report leaves the deadline as it is, so showing the warning again can't prolong the
  // countdown.
  if (!w.countdown || w.deadline) return;
  w.deadline = now + std::chrono::seconds(*w.countdown);
}

bool SafeguardsState::warning_active() {
  std::lock_guard lock(mutex_);
  return record_ && !record_->auto_stop_triggered && record_->warning.has_value();
}

void run_recording_safeguards(SafeguardsPeers& p, std::string session_id, capture::CaptureFlags flags) {
  // A failed capture sets the stop flag too, yet nothing records any more: keep warning about it
  // until the stop empties the state.
  auto should_end = [&] { return flags.capture_stop_flag->load() && !(flags.capture_failed && flags.capture_failed->load()); };
  std::optional<SafeguardWarning> last_emitted;
  for (;;) {
    if (should_end()) return;
    if (!p.clock.sleep_for(std::chrono::seconds(1), p.shutdown)) return;
    // Checked again because the stop may have come during the sleep, and no round should run after
    // it.
    if (should_end()) return;

    // Read afresh each round, so a changed mode or limit applies to a running recording.
    const auto settings = p.settings.snapshot();
    RoundInputs in{.mode = settings.meeting_auto_stop, .max_recording_hours = settings.meeting_max_recording_hours};
    if (p.capture_health) in.health = p.capture_health();
    const auto watched = p.state.watched(session_id);
    if (watched.exists) {
      if (watched.call_app) {
        // Without a probe the use is unknown, which keeps the meeting-ended rule from firing.
        in.mic = p.mic_use_by_app ? p.mic_use_by_app(*watched.call_app) : MicUseState::Unknown;
      } else {
        in.mic = p.mic_use_state ? p.mic_use_state() : MicUseState::Unknown;
      }
    }
    const auto out = p.state.round(session_id, in);
    if (out.end) return;

    if (out.snapshot != last_emitted && p.emit) {
      // Remembered only once sent, so a failed send is tried again in the next round even if
      // nothing changed.
      if (p.emit(kSafeguardsEvent, to_json(out.snapshot))) last_emitted = out.snapshot;
    }
    if (out.newly_raised && p.show_overlay_in_place) p.show_overlay_in_place();
    if (out.beep && p.beep) p.beep();
    if (out.stop) {
      if (p.spawn_auto_stop) p.spawn_auto_stop(session_id);
      return;
    }
  }
}

// The strings and functions are taken by value so that they live in the coroutine across the wait;
// the store is a reference and must outlive it.
boost::asio::awaitable<void> auto_stop_meeting_recording(store::RecordingStore& store, StopRecordingSession stop,
                                                         std::function<bool(std::string_view, const json&)> emit,
                                                         std::string session_id) {
  // A marker that can't be saved is logged and does not hold up the stop.
  if (auto marked = store.mark_automatic_upload(session_id); !marked) {
    logger(live::kCommandsTarget)->warn("[meeting] could not save automatic recovery marker: {}", marked.error());
  }
  // Starts as failed, so a missing stop function takes the same warning path as a stop that
  // failed.
  Result<void> stopped = fail(std::string("the recording's stop is not in this build"));
  if (stop) stopped = co_await stop(session_id);
  if (!stopped) logger(live::kCommandsTarget)->warn("[meeting] automatic stop needs recording recovery");
  if (emit) (void)emit(kAutoStoppedEvent, json{{"session_id", session_id}});
}

// The handlers hold the peers by reference, so the peers must outlive the bindings.
void register_safeguards_commands(bridge::Dispatcher& d, SafeguardsPeers& p) {
  d.bind("keep_meeting_recording", [&p](const Call& call) -> Result<json> {
    auto kept = p.state.keep(call.string("sessionId"));
    if (!kept) return fail(kept.error());
    // Announced at once, so the windows need not wait for the watchdog's next round.
    if (p.emit) (void)p.emit(kSafeguardsEvent, to_json(*kept));
    return nullptr;
  });
  d.bind("get_recording_safeguards", [&p](const Call&) -> Result<json> {
    auto snapshot = p.state.snapshot();
    return snapshot ? to_json(*snapshot) : json(nullptr);
  });
  d.bind("recording_warning_presented", [&p](const Call& call) -> Result<json> {
    p.state.warning_presented(call.string("sessionId"), call.get("warningId")->get<std::uint64_t>());
    return nullptr;
  });
}

}  // namespace fenlo::meeting::recording
