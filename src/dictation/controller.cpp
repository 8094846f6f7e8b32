/*
 * Turns key events and direct calls into dictation starts, stops, cancels and toggles. Each action
 * is split in two: a short step on the session's sequence reads and changes the dictation state,
 * then the slow part runs elsewhere. For the shortcuts, microphone openings go to the devices
 * strand and completions are spawned on the runtime. A session number links the two parts, so the
 * slow one can check whether its dictation is still the one listening. Because a release or cancel
 * can overtake an opening microphone, the opening goes back to the sequence before it hands the
 * recorder's audio to the feeder.
 */
#include "dictation/controller.hpp"

#include <cassert>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "platform/shell.hpp"

namespace fenlo::dictation {
namespace {

std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::dictation_commands"); }
std::shared_ptr<spdlog::logger> shortcut_log() { return logger("fenlo_lib"); }
std::shared_ptr<spdlog::logger> hotkey_log() { return logger("fenlo_lib::win_hotkey"); }

// A successful but empty result, used where a release has nothing to transcribe: a tap, or no
// dictation listening.
DictationResult no_result() { return empty_result(0.0f); }

}  // namespace

// Being posted, the start does not run inside the caller, even when the caller is already on the
// sequence.
void KeyEventOrder::post(std::function<void()> start) {
  boost::asio::post(sequence_, std::move(start));
}

// The strand and both orders are built from p_, so p_ has to stay declared before them. The two
// key sources are given the session's own sequence, which puts their starts in one line with each
// other and with cancels. Without a separate devices executor, the strand runs on the blocking
// pool.
DictationController::DictationController(ControllerParts parts)
    : p_(std::move(parts)),
      devices_(boost::asio::make_strand(p_.devices ? p_.devices : p_.blocking_pool)),
      shortcut_order_(p_.session.sequence()),
      ctrl_win_order_(p_.session.sequence()) {}

// The strand runs jobs one at a time in the order posted. The cancel relies on this: its recorder
// stop waits for an opening queued earlier.
void DictationController::on_devices(std::function<void()> job) { boost::asio::post(devices_, std::move(job)); }

void DictationController::emit_status(DictationState state) {
  DictationStatus status;
  status.state = state;
  (void)p_.app.emit(kStateChangedEvent, to_json(status));
}

void DictationController::diagnostic(std::string_view line) {
  if (p_.hooks.diagnostic_log) p_.hooks.diagnostic_log(line);
}

void DictationController::spawn(std::function<boost::asio::awaitable<void>()> task) {
  // Posted, not dispatched: started from an ordered start, the task must not run inside it, or
  // the next event of the source would wait for the whole completion.
  boost::asio::post(p_.runtime, [runtime = p_.runtime, task = std::move(task)]() mutable {
    // The callable itself is handed over, not the awaitable it makes, so co_spawn keeps the
    // lambda's captures alive for as long as the coroutine runs. Nobody awaits the task, so an
    // exception that escapes it is reported here or lost.
    boost::asio::co_spawn(runtime, std::move(task), [](std::exception_ptr error) {
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        log()->error("[dictation] dictation task failed: {}", e.what());
      } catch (...) {
        log()->error("[dictation] dictation task failed");
      }
    });
  });
}

// ---- The press

DictationController::PressStart DictationController::press_start() {
  // Callers tell three answers apart. A session in `begin` means the state is already Listening
  // and finish_press must follow off the sequence; no session with a good outcome means the press
  // was ignored; no session with an error means it was refused and already undone.
  assert(p_.session.on_sequence());
  auto& manager = p_.records.manager;
  // A notice parked by an earlier press is dropped unseen.
  p_.notices.drop_pending_notice();
  switch (manager.dictation_state()) {
    case DictationState::Idle: {
      // Checked before a session begins, so there is nothing to undo. The user gets the alert and
      // the caller a good outcome, not an error.
      if (!p_.connectivity_online.load()) {
        log()->info("Dictation start blocked: offline");
        p_.notices.emit_dictation_offline_alert();
        return {std::nullopt, {}};
      }
      const auto session = manager.begin_listening();
      if (!session) return {std::nullopt, {}};
      log()->info("Starting dictation (push-to-talk)...");
      // The refusals are decided here, before the release of this key can be handled: a quick
      // release then finds the refused press's notice instead of ending it as a tap.
      if (auto guarded = guard_start(*session); !guarded) return {std::nullopt, fail(guarded.error())};
      return {*session, {}};
    }
    case DictationState::Listening:
      return {std::nullopt, {}};  // the held key repeating
    case DictationState::Transcribing:
    case DictationState::Processing:
    case DictationState::Inserting:
      // Parked, not shown: the release of this key finds nothing listening in release_start, and
      // that is where the notice appears.
      p_.notices.queue_dictation_busy_notice();
      return {std::nullopt, {}};
  }
  return {std::nullopt, {}};
}

Result<void> DictationController::start_dictation() {
  // Blocks until the sequence has decided, then opens the microphone on the calling thread. It
  // must therefore be called from outside the sequence, which finish_press asserts.
  auto start = p_.session.ask_sequence([this] { return press_start(); });
  if (!start) return fail(std::string(kStoppingMessage));
  // Covers both the ignored press, which reports success, and the refused one, which carries its
  // error.
  if (!start->begin) return start->outcome;
  return finish_press(*start->begin);
}

void DictationController::abort_begin_recording(std::uint64_t session, std::string_view code,
                                                std::string_view message,
                                                const desktop::json& extra) {
  // Undoes a start that has already moved the session to Listening. The session is stopped before
  // the state goes back to Idle, since a press begins a new session only from Idle and should not
  // find the old one half closed.
  auto& manager = p_.records.manager;
  if (p_.session.on_sequence()) {
    // A refusal of the press's start: nothing but the session's records is open yet.
    p_.session.stop_unopened_session(session);
    (void)manager.set_dictation_state_for_session(session, DictationState::Idle);
  } else {
    // Off the sequence the recorder may have been involved, so the full stop is used, and the
    // state change is sent to the sequence, where the other state steps run.
    p_.session.stop_dictation_session(session, true);
    (void)p_.session.ask_sequence(
        [&manager, session] { return manager.set_dictation_state_for_session(session, DictationState::Idle); });
  }
  p_.tray.set_tray_state(app::TrayState::Idle);
  emit_status(DictationState::Idle);
  p_.overlay.hide_dictation_overlay();
  p_.notices.emit_dictation_error(code, message, extra);
}

// On refusal the session has already been aborted and the error shown, so callers just pass the
// error on and must not abort again.
Result<app::RestartReservation::Hold> DictationController::take_restart_hold(std::uint64_t session) {
  auto hold = p_.restart.block_recording_during_restart(p_.app);
  if (!hold) abort_begin_recording(session, "update-blocked", hold.error(), nullptr);
  return hold;
}

Result<app::RestartReservation::Hold> DictationController::guard_start(std::uint64_t session) {
  // Runs the two refusals in order, restart first and then meeting. By the time an error is
  // returned, the session is back to Idle. On success the caller receives the hold, and both
  // starts let it go as soon as they have looked at the answer.
  assert(p_.session.on_sequence());
  auto hold = take_restart_hold(session);
  if (!hold) return hold;
  diagnostic("begin_recording: entered");

  // The meeting's start/stop permit is only probed: dictation never holds it.
  bool meeting = p_.hooks.meeting_recording_active && p_.hooks.meeting_recording_active();
  // A meeting that is just starting or stopping is not active yet, or no longer, but its operation
  // is not free, and that counts as a meeting too. A hook that is not set counts as no meeting.
  if (!meeting && p_.hooks.meeting_operation_free) meeting = !p_.hooks.meeting_operation_free();
  if (meeting) {
    // Same undo as abort_begin_recording, except that the message is parked instead of emitted.
    // The overlay needs no hiding, as it is first posted in open_microphone.
    p_.session.stop_unopened_session(session);
    (void)p_.records.manager.set_dictation_state_for_session(session, DictationState::Idle);
    p_.tray.set_tray_state(app::TrayState::Idle);
    emit_status(DictationState::Idle);
    // Shown when the key comes up (at once when toggled).
    nlohmann::json payload = {{"code", "other"},
                              {"message", kMeetingActiveMessage},
                              {"reason", "meeting-active"}};
    p_.notices.queue_notice({std::string(kDictationErrorEvent), std::move(payload)});
    return fail(std::string(kMeetingActiveMessage));
  }
  return hold;
}

Result<void> DictationController::finish_press(std::uint64_t session) {
  // Opening the recorder blocks, and on the sequence it would hold up the very release or cancel
  // that may end this dictation.
  assert(!p_.session.on_sequence());
  // The press's start passed the same restart guard, but its hold ended with it (a hold is given
  // back on the thread that took it): a restart reserved since is refused here.
  auto hold = take_restart_hold(session);
  if (!hold) return fail(hold.error());
  // `hold` stays in scope until the opening returns, so the reservation block covers the whole of
  // it and not just the check.
  return open_microphone(session);
}

Result<void> DictationController::open_microphone(std::uint64_t session) {
  auto& manager = p_.records.manager;
  // Everything left from the previous dictation is cleared before the recorder starts and, further
  // down, before the selection capture for this session can store anything.
  p_.notices.start_timing_marks();
  manager.reset_dictation_context();
  if (p_.hooks.reset_selection_records) p_.hooks.reset_selection_records();
  // The account is fixed together with the session number at the start; without the hook the
  // session has none.
  p_.session.set_session_account(
      {session, p_.hooks.current_history_account ? p_.hooks.current_history_account()
                                                 : std::nullopt});
  p_.records.overlay_alert_active.store(false);
  p_.overlay.post_dictation_overlay_pill();
  p_.voice_activity.reset_for_dictation();
  p_.tray.set_tray_state(app::TrayState::Recording);
  // Tray, overlay and status announce the recording before the recorder runs, so each failure
  // below has to go through abort_begin_recording to take them back.
  emit_status(DictationState::Listening);

  const auto device = p_.hooks.audio_device ? p_.hooks.audio_device() : std::nullopt;
  diagnostic(fmt::format("begin_recording: starting recorder, custom_device={}", device.has_value()));

  // Asked before the recorder is touched, so a privacy block gets its own message and reason
  // instead of a general microphone failure.
  if (!platform::is_microphone_access_allowed(p_.platform)) {
    log()->warn("Dictation start blocked: {}", kMicrophonePrivacyMessage);
    abort_begin_recording(session, "other", kMicrophonePrivacyMessage,
                          {{"reason", "microphone-privacy"}});
    return fail(std::string(kMicrophonePrivacyMessage));
  }

  Result<void> started;
  {
    // A thrown exception is turned into the same failed result as a returned error. Left to
    // escape, it would skip the abort below and leave the session Listening with the overlay up.
    try {
      started = p_.recorder.start_recording(device);
    } catch (const std::exception& e) {
      started = fail(std::string(e.what()));
    } catch (...) {
      started = fail(std::string(kUnknownRecorderPanic));
    }
  }
  diagnostic("begin_recording: recorder.start() returned");
  if (!started) {
    log()->error("Failed to start recording: {}", started.error());
    abort_begin_recording(session, "other", started.error(), {{"reason", "microphone"}});
    return fail(started.error());
  }
  diagnostic("begin_recording: recording started OK");

  // One step on the sequence: a release or a cancel runs wholly before it (the feeder never
  // starts) or wholly after it (it finds the feeder to stop).
  const auto asked = p_.session.ask_sequence([this, &manager, session] {
    // The state is asked for by session, because the dictation may have moved on while the
    // recorder was starting.
    auto state = manager.state_of(session);
    // The recorder started for this session and nothing ended it: these are its pieces.
    if (state == DictationState::Listening) p_.session.begin_feeder(session, p_.recorder.take_recorded_chunks());
    return state;
  });
  // No answer: the app is quitting, and the dictation counts as ended.
  const std::optional<DictationState> now = asked ? *asked : std::optional<DictationState>(DictationState::Idle);
  // Three cases follow. Listening carries on; another known state, or no answer from the sequence,
  // counts as ended; no state at all for this session is neither, and then the recorder is left as
  // it is.
  const bool still_listening = now == DictationState::Listening;
  // Not only Idle: a tap's release that took the dictation over (Transcribing) may already have
  // run its session stop before the recorder came up, and would leave it open.
  const bool ended = now.has_value() && !still_listening;
  if (still_listening) {
    // Started last, when the feeder is already running, so a dictation that ended during the
    // opening gets neither a capture thread nor a stream.
    if (p_.hooks.start_selection_capture) p_.hooks.start_selection_capture(session);
    if (p_.hooks.spawn_dictation_stream) p_.hooks.spawn_dictation_stream(session);
    return {};
  }
  // Tapped, cancelled or released while the microphone was opening.
  if (ended) {
    // The release or cancel that ended the dictation may have stopped the recorder already, hence
    // the check first.
    if (p_.recorder.is_recording()) (void)p_.recorder.stop_recording();
  }
  log()->info("Dictation ended while the microphone was starting");
  // An early end is not an error: whoever ended the dictation takes care of its tray, status and
  // result.
  return {};
}

// ---- The release

std::optional<std::uint64_t> DictationController::release_start() {
  assert(p_.session.on_sequence());
  // Fails when the press was ignored, refused or cancelled. The key is up now, so this is the
  // moment to show a notice the press parked.
  if (!p_.records.manager.try_stop_listening()) {
    log()->info("stop_dictation: not listening");
    p_.notices.show_pending_dictation_notice();
    return std::nullopt;
  }
  // Read in the same sequence step that stopped the listening, so no other press can begin a
  // session in between and have its number returned here.
  return p_.records.manager.session_id();
}

boost::asio::awaitable<Result<DictationResult>> DictationController::release_finish(
    std::uint64_t session) {
  auto& manager = p_.records.manager;
  log()->info("Stopping dictation (push-to-talk), transcribing...");
  // Stays empty when no start time is known; such a release is treated as a full dictation, not as
  // a tap.
  std::optional<std::int64_t> held_ms;
  if (auto started = manager.recording_started_at()) {
    held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(p_.clock.now() - *started).count();
  }
  // Strictly below the threshold: a key held for exactly that long is transcribed.
  if (held_ms && *held_ms < kTapThreshold.count()) {
    log()->info("Tap detected ({}ms held), showing hint", *held_ms);
    // A tap's audio is dropped. Stopping blocks, so it is awaited on the blocking pool, and the
    // state turns Idle only after it, which keeps a new press from beginning while the recorder is
    // still closing.
    co_await p_.session.stop_dictation_session_on(p_.blocking_pool, session, true);
    auto idling = p_.session.run_on_sequence(
        [&manager, session] { return manager.set_dictation_state_for_session(session, DictationState::Idle); });
    // If the Idle step does not succeed, the tap ends quietly: tray and status are not touched,
    // since they may no longer be this session's to change.
    if (!co_await std::move(idling)) co_return no_result();
    p_.tray.set_tray_state(app::TrayState::Idle);
    emit_status(DictationState::Idle);
    p_.notices.emit_dictation_tap_alert();
    co_return no_result();
  }
  p_.tray.set_tray_state(app::TrayState::Transcribing);
  emit_status(DictationState::Transcribing);
  if (!p_.hooks.complete) co_return fail(std::string("dictation completion is not available"));
  co_return co_await p_.hooks.complete(session);
}

boost::asio::awaitable<Result<DictationResult>> DictationController::stop_dictation() {
  // The same two steps as a key release, but awaited by the caller: the state is decided on the
  // sequence and the rest runs in this coroutine.
  auto releasing = p_.session.run_on_sequence([this] { return release_start(); });
  auto session = co_await std::move(releasing);
  if (!session) co_return no_result();
  co_return co_await release_finish(*session);
}

// ---- The cancel

void DictationController::cancel_dictation() {
  // Can be called from any thread: the work itself is done on the sequence, where it cannot
  // interleave with a press or release step.
  p_.session.run_or_post([this] { cancel_on_sequence(); });
}

void DictationController::cancel_on_sequence() {
  auto& manager = p_.records.manager;
  // Dropped in every state, even Idle, so a refused press that is then cancelled shows nothing
  // when the key comes up.
  p_.notices.drop_pending_notice();
  switch (manager.dictation_state()) {
    case DictationState::Idle:
      return;
    case DictationState::Listening: {
      const std::uint64_t session = manager.session_id();
      // Changes the state only if this session is still Listening; otherwise the cancel has
      // nothing left to end here.
      if (!manager.set_dictation_state_if(session, DictationState::Listening, DictationState::Idle)) return;
      // The records close at once on the sequence and the devices follow later. The state is
      // already Idle, so a new shortcut press may begin meanwhile, but its opening queues behind
      // this job and its Listening status comes after the Idle emitted there.
      p_.session.stop_session_records(session, true);
      // The recorder's stop blocks; it runs after a microphone opening asked for before it.
      on_devices([this] {
        p_.session.stop_session_devices();
        p_.tray.set_tray_state(app::TrayState::Idle);
        emit_status(DictationState::Idle);
        p_.overlay.hide_dictation_overlay();
        log()->info("Dictation cancelled");
      });
      return;
    }
    case DictationState::Transcribing:
    case DictationState::Processing:
    case DictationState::Inserting:
      // Nothing is stopped here and the state stays as it is; the flag only records the request
      // for the dictation that is finishing.
      manager.cancel_while_finishing.exchange(true);
      log()->info("Cancel requested while dictation is finishing");
      return;
  }
}

// ---- The toggle

DictationController::ToggleStart DictationController::toggle_start() {
  // One press means start, stop or cancel depending on the state. At most one of `begin` and
  // `complete` holds a session, and toggle_finish does the slow part for whichever it is; an empty
  // answer means there is nothing more to do.
  assert(p_.session.on_sequence());
  auto& manager = p_.records.manager;
  switch (manager.dictation_state()) {
    case DictationState::Idle: {
      const auto session = manager.begin_listening();
      if (!session) return {};
      log()->info("Starting dictation...");
      // Decided here like a press's: the restart and meeting refusals.
      if (auto guarded = guard_start(*session); !guarded) return {std::nullopt, std::nullopt, fail(guarded.error())};
      return {*session, std::nullopt, {}};
    }
    case DictationState::Listening: {
      if (!manager.try_stop_listening()) return {};
      const std::uint64_t session = manager.session_id();
      log()->info("Stopping dictation, transcribing...");
      return {std::nullopt, session, {}};
    }
    case DictationState::Transcribing:
    case DictationState::Processing:
    case DictationState::Inserting:
      // Unlike a push-to-talk press, which parks a busy notice here, a toggle press during
      // finishing asks for a cancel.
      manager.cancel_while_finishing.exchange(true);
      return {};
  }
  return {};
}

// Success without a value means no text to report: recording has just begun, the press had no
// further effect, or the dictation came out empty.
boost::asio::awaitable<Result<std::optional<DictationResult>>> DictationController::toggle_finish(
    ToggleStart start) {
  using Out = Result<std::optional<DictationResult>>;
  if (!start.outcome) {
    // The meeting refusal's parked notice shows at once here: there is no key release.
    p_.notices.show_pending_dictation_notice();
    co_return Out(fail(start.outcome.error()));
  }
  if (start.begin) {
    // Opening the recorder blocks: on the blocking pool, in order with the other device steps.
    auto opening = [this, session = *start.begin]() -> boost::asio::awaitable<Result<void>> {
      co_return finish_press(session);
    };
    // The coroutine is suspended while the strand opens the microphone, so the thread it ran on
    // stays free.
    auto opened = co_await boost::asio::co_spawn(devices_, std::move(opening), boost::asio::use_awaitable);
    if (!opened) co_return Out(fail(opened.error()));
    co_return Out(std::nullopt);
  }
  if (!start.complete) co_return Out(std::nullopt);
  p_.tray.set_tray_state(app::TrayState::Transcribing);
  emit_status(DictationState::Transcribing);
  if (!p_.hooks.complete) co_return Out(fail(std::string("dictation completion is not available")));
  auto result = co_await p_.hooks.complete(*start.complete);
  if (!result) co_return Out(fail(result.error()));
  // Both conditions are needed: an empty text that was not injected becomes no value, while an
  // empty text marked as injected is still passed on as a result.
  if (result->text.empty() && !result->injected) co_return Out(std::nullopt);
  co_return Out(std::move(*result));
}

boost::asio::awaitable<Result<std::optional<DictationResult>>>
DictationController::toggle_dictation_once() {
  // Same path as the shortcut's toggle, but the caller awaits the outcome instead of having it
  // logged.
  auto starting = p_.session.run_on_sequence([this] { return toggle_start(); });
  auto start = co_await std::move(starting);
  co_return co_await toggle_finish(std::move(start));
}

// ---- Event entry points

void DictationController::on_dictation_shortcut(std::string_view shortcut, KeyState state) {
  // Read anew for each event, so a changed setting applies from the next key event on. Without the
  // hook the shortcut works as push-to-talk.
  const bool push_to_talk = p_.hooks.push_to_talk ? p_.hooks.push_to_talk() : true;
  // Toggle mode acts on presses only.
  if (state == KeyState::Released && !push_to_talk) return;
  shortcut_log()->info("Global shortcut {}: {}", shortcut, log_name(state));
  const bool pressed = state == KeyState::Pressed;
  if (!push_to_talk) {
    // The decision is made on the sequence in the order the keys arrived; the spawned part may
    // take as long as a whole transcription without delaying the next press.
    shortcut_order_.post([this] {
      auto start = toggle_start();
      spawn([this, start]() -> boost::asio::awaitable<void> {
        auto r = co_await toggle_finish(start);
        if (!r) {
          shortcut_log()->error("Dictation error: {}", r.error());
        } else if (*r) {
          shortcut_log()->info("Dictation complete: {} chars, polished: {}, injected: {}", (*r)->text.size(),
                               (*r)->polished, (*r)->injected);
        } else {
          shortcut_log()->info("Dictation toggled");
        }
      });
    });
    return;
  }
  if (pressed) {
    // The state is Listening before the microphone job is even queued, so a release posted right
    // behind this press already finds a dictation to stop.
    shortcut_order_.post([this] {
      auto start = press_start();
      if (!start.begin) {
        if (start.outcome) {
          shortcut_log()->info("Push-to-talk: recording started");
        } else {
          shortcut_log()->error("Failed to start recording: {}", start.outcome.error());
        }
        return;
      }
      const std::uint64_t session = *start.begin;
      // Opening the recorder blocks: on the blocking pool, never on the sequence or the runtime.
      on_devices([this, session] {
        if (auto r = finish_press(session); r) {
          shortcut_log()->info("Push-to-talk: recording started");
        } else {
          shortcut_log()->error("Failed to start recording: {}", r.error());
        }
      });
    });
    return;
  }
  shortcut_order_.post([this] {
    shortcut_log()->info("Push-to-talk: release event received from Carbon");
    // Does not wait for the press's microphone to open. If the release comes first,
    // open_microphone sees that the session is no longer Listening and closes the recorder itself.
    auto session = release_start();
    spawn([this, session]() -> boost::asio::awaitable<void> {
      // Without a session this empty success is what gets logged, as 0 chars.
      Result<DictationResult> r = no_result();
      if (session) r = co_await release_finish(*session);
      if (r) {
        shortcut_log()->info("Push-to-talk complete: {} chars, polished: {}, injected: {}", r->text.size(),
                             r->polished, r->injected);
      } else {
        shortcut_log()->error("Failed to stop recording: {}", r.error());
      }
    });
  });
}

void DictationController::on_ctrl_win_pressed() {
  // Works like the shortcut's push-to-talk press but does not ask for the setting: this key
  // combination is hold-to-talk in either mode.
  ctrl_win_order_.post([this] {
    auto start = press_start();
    if (!start.begin) {
      if (!start.outcome) hotkey_log()->error("Failed to start recording (Ctrl+Win): {}", start.outcome.error());
      return;
    }
    const std::uint64_t session = *start.begin;
    // Uses the same strand as the shortcut, so the two key sources cannot open the microphone at
    // the same time.
    on_devices([this, session] {
      if (auto r = finish_press(session); !r) {
        hotkey_log()->error("Failed to start recording (Ctrl+Win): {}", r.error());
      }
    });
  });
}

void DictationController::on_ctrl_win_released() {
  ctrl_win_order_.post([this] {
    // Taken on the sequence after this key's press step, so even a very short hold is seen as
    // press, then release.
    auto session = release_start();
    spawn([this, session]() -> boost::asio::awaitable<void> {
      Result<DictationResult> r = no_result();
      if (session) r = co_await release_finish(*session);
      if (r) {
        hotkey_log()->info("Ctrl+Win dictation complete: {} chars, injected: {}", r->text.size(), r->injected);
      } else {
        hotkey_log()->error("Failed to stop recording (Ctrl+Win): {}", r.error());
      }
    });
  });
}

// Ends the dictation in progress whichever key started it, because the cancel looks at the shared
// state and not at the source.
void DictationController::on_ctrl_win_cancel() {
  // Its state step joins the sequence behind the starts already there, never behind a microphone
  // still opening.
  cancel_dictation();
}

}  // namespace fenlo::dictation
