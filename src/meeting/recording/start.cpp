#include "meeting/recording/start.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"

namespace fenlo::meeting::recording {
namespace {

using bridge::json;

json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// Sets live_setup_done when dropped, however the start ends once its pipeline runs: the
// pipeline's stop waits for the flag without a limit.
struct LiveSetupDone {
  std::shared_ptr<std::atomic<bool>> flag;
  ~LiveSetupDone() { flag->store(true); }
};

// What the local part of the start leaves for its live part.
struct LocalStart {
  std::string session_id;
  capture::CaptureFlags flags;
  std::shared_ptr<capture::CaptureStats> stats;
  // Made as soon as the pipeline exists, so an exception, a cancellation or a failing hook
  // between here and the end of the live setup still lets the pipeline finish.
  std::unique_ptr<LiveSetupDone> live_setup_done;
};

// Refuses a start while a capture or a dictation runs; a transcription stream with neither is
// stale state and is cleared.
Result<void> clear_stale_transcription(StartPeers& p) {
  auto capture_running = [&] {
    std::lock_guard lock(p.active_capture.mutex);
    return p.active_capture.active.has_value();
  };
  auto dictating = [&] { return p.is_dictation_active && p.is_dictation_active(); };
  if (capture_running()) return fail(std::string(kRecordingAlreadyActive));
  if (dictating()) return fail(std::string(kRecordingAlreadyActive));
  if (p.is_transcription_stream_active && p.is_transcription_stream_active()) {
    if (capture_running() || dictating()) return fail(std::string(kTranscriptionAlreadyActive));
    logger(live::kCommandsTarget)
        ->warn("[meeting] cloud_websocket::is_active() true with no pipeline/dictation — clearing stale state");
    if (p.reset_dictation_stream) p.reset_dictation_stream();
    p.live_sessions.clear();
  }
  if (p.reset_transcript_buffers) p.reset_transcript_buffers();
  return {};
}

// The account the token names, which must be the one of the service the app talks to now.
Result<api::RecordingOwner> recording_owner(StartPeers& p, const MeetingRecordingStartArgs& args) {
  if (!args.token) return fail(std::string(kNotSignedIn));
  auto owner = api::decode_recording_owner_from_token(*args.token);
  if (!owner) return fail(owner.error());
  if (p.api.get_api_base_url() != owner->backend_public_url) return fail(std::string(kAccountServerChanging));
  return owner;
}

// The new recording session, its calendar times taken from the tray's meeting when the
// arguments leave them out.
Result<RecordingSession> begin_session(StartPeers& p, const MeetingRecordingStartArgs& args) {
  std::optional<CalendarMeeting> invited;
  if (args.calendar_invite_id && p.find_tray_meeting) invited = p.find_tray_meeting(*args.calendar_invite_id);
  std::optional<std::int64_t> calendar_start = args.calendar_start_ms;
  if (!calendar_start && invited) calendar_start = invited->start_ms;
  std::optional<std::int64_t> calendar_end = args.calendar_end_ms;
  if (!calendar_end && invited) calendar_end = invited->end_ms;

  auto session_id = p.slot.begin_recording_session({.platform = args.platform,
                                                    .title = args.title,
                                                    .meeting_url = args.meeting_url,
                                                    .calendar_invite_id = args.calendar_invite_id,
                                                    .calendar_start_ms = calendar_start,
                                                    .calendar_end_ms = calendar_end,
                                                    .notes = args.initial_notes.value_or("")});
  if (!session_id) return fail(session_id.error());
  auto session = p.slot.read_recording_session();
  if (!session) {
    (void)p.slot.end_recording_session();
    return fail(std::string(kRecordingSessionMissing));
  }
  return std::move(*session);
}

// The recording's folder, mixed.wav and first meta.json; the session ends when they cannot be made.
Result<store::RecordingWriter> create_recording_files(StartPeers& p, const RecordingSession& session,
                                                      const api::RecordingOwner& owner) {
  auto writer = p.store.create_recording({.session_id = session.session_id,
                                          .started_at = session.started_at,
                                          .notes = session.notes,
                                          .platform = session.platform,
                                          .window_title = session.title,
                                          .meeting_url = session.meeting_url,
                                          .calendar_invite_id = session.calendar_invite_id},
                                         owner);
  if (!writer) {
    (void)p.slot.end_recording_session();
    return fail(writer.error());
  }
  return writer;
}

// Starts the capture pipeline writing to `writer` and makes it the active capture; a pipeline
// that cannot start ends the session and its safeguards.
Result<LocalStart> start_capture(StartPeers& p, const MeetingRecordingStartArgs& args, const RecordingSession& session,
                                 store::RecordingWriter writer) {
  p.capture_state.mic_name->set(p.settings.snapshot().audio_device);
  LocalStart local{.session_id = session.session_id};
  local.stats = std::make_shared<capture::CaptureStats>(p.clock.now());
  const bool system_audio = args.record_system_audio.value_or(p.settings.snapshot().meeting_record_system_audio);
  capture::set_system_audio_active(*local.stats, system_audio, p.clock.now());
  auto audio_switch = std::make_shared<capture::SystemAudioSwitch>();
  audio_switch->enabled = system_audio;

  if (p.begin_recording_safeguards) p.begin_recording_safeguards(local.session_id, args, session.calendar_end_ms);

  capture::CaptureEnv env = p.capture_env ? p.capture_env() : capture::CaptureEnv{};
  env.mic_name = p.capture_state.mic_name;
  env.audio_level = p.capture_state.audio_level;
  auto spawn = p.spawn_pipeline ? p.spawn_pipeline : capture::spawn_capture_pipeline;
  auto pipeline = spawn(local.session_id, local.flags, capture::local_recording(p.store, std::move(writer)), local.stats,
                        audio_switch, std::move(env));
  if (!pipeline) {
    (void)p.slot.end_recording_session();
    if (p.end_recording_safeguards) p.end_recording_safeguards(local.session_id);
    return fail(fmt::format("failed to spawn capture thread: {}", pipeline.error()));
  }
  local.live_setup_done = std::make_unique<LiveSetupDone>(local.flags.live_setup_done);
  {
    std::optional<capture::ActiveCapture> previous;
    std::lock_guard lock(p.active_capture.mutex);
    previous = std::move(p.active_capture.active);
    p.active_capture.active = capture::ActiveCapture{.session_id = local.session_id,
                                            .capture = local.stats,
                                            .capture_stop_flag = local.flags.capture_stop_flag,
                                            .capture_finished = local.flags.capture_finished,
                                            .capture_failed = local.flags.capture_failed,
                                            .system_audio = audio_switch,
                                            .pipeline = std::move(*pipeline)};
  }
  return local;
}

// Tells the rest of the app that the recording runs: the flags, the started event, the
// safeguards' watchdog and the overlay.
void announce_start(StartPeers& p, const MeetingRecordingStartArgs& args, const LocalStart& local) {
  p.detection_recording_active.store(true);
  p.meeting_prompt_dismissed.store(true);

  (void)p.app->emit(kRecordingStartedEvent, json{{"platform", args.platform.value_or("adhoc")},
                                                 {"title", optional_text(args.title)},
                                                 {"session_id", local.session_id},
                                                 {"meetingUrl", optional_text(args.meeting_url)},
                                                 {"calendarInviteId", optional_text(args.calendar_invite_id)}});
  if (p.run_recording_safeguards) {
    // Detached: the watchdog ends with capture_stop_flag or the module's shutdown request, and
    // the module counts it and waits for it at stop. The recording already runs, so a refused
    // thread costs the automatic stop, not the recording.
    try {
      NamedThread("meeting-safeguards", nullptr,
                  [run = p.run_recording_safeguards, id = local.session_id, flags = local.flags](std::stop_token) {
                    run(id, flags);
                  })
          .detach();
    } catch (const std::system_error& e) {
      logger(live::kCommandsTarget)->error("[meeting] could not start the recording safeguards: {}", e.code().message());
    }
  }
  if (p.show_recording_overlay) p.show_recording_overlay();
}

// One job on the blocking pool, so the restart hold and the account-change mutex
// are taken and released on one thread and nothing awaits while they are held.
Result<LocalStart> start_locally(StartPeers& p, const MeetingRecordingStartArgs& args) {
  auto restart_hold = p.block_recording_during_restart ? p.block_recording_during_restart(*p.app)
                                                       : Result<app::RestartReservation::Hold>(app::RestartReservation::Hold());
  if (!restart_hold) return fail(restart_hold.error());
  auto account_change = p.account_change.hold();
  if (account_change.label()) return fail(std::string(kAccountChangeInProgress));

  if (auto cleared = clear_stale_transcription(p); !cleared) return fail(cleared.error());
  auto owner = recording_owner(p, args);
  if (!owner) return fail(owner.error());
  auto session = begin_session(p, args);
  if (!session) return fail(session.error());
  auto writer = create_recording_files(p, *session, *owner);
  if (!writer) return fail(writer.error());
  auto local = start_capture(p, args, *session, std::move(*writer));
  if (!local) return fail(local.error());
  announce_start(p, args, *local);
  return local;  // the account-change mutex and the restart hold go back here, on this thread
}

std::string debug_form(const std::optional<std::string>& id) {
  return id ? fmt::format("Some(\"{}\")", *id) : std::string("None");
}

}  // namespace

boost::asio::awaitable<Result<MeetingRecordingStart>> start_meeting_recording(StartPeers& p,
                                                                              MeetingRecordingStartArgs args) {
  auto permit = co_await p.slot.operation_lock().acquire_async(p.clock, std::chrono::duration_cast<Clock::Duration>(kStartLockWait),
                                                               p.runtime.blocking_executor());
  if (!permit) co_return fail(std::string(kOperationUnderWay));
  auto local = co_await p.runtime.run_blocking([&p, &args] { return start_locally(p, args); });
  if (!local) co_return fail(local.error());

  if (p.refresh_tray) p.refresh_tray();
  std::optional<std::string> meeting_id;
  if (p.set_up_live_session) {
    std::string language = args.language.value_or(p.settings.snapshot().language);
    // The recording exists from here on: whatever goes wrong on the live side leaves it local.
    LiveSetupOutcome live = std::optional<std::string>();
    try {
      live = co_await p.set_up_live_session(local->session_id, args, std::move(language), local->stats);
    } catch (const std::exception& e) {
      live = fail(std::string(e.what()));
    } catch (...) {
      live = fail(std::string("unknown failure"));
    }
    if (!live) {
      logger(live::kCommandsTarget)->warn("[meeting] realtime session unavailable: {}", live.error());
    } else {
      meeting_id = *live;
    }
  }
  local->live_setup_done.reset();  // the pipeline's last live feed may go out now
  MeetingRecordingStart result{.session_id = local->session_id, .meeting_id = meeting_id};
  if (local->flags.capture_stop_flag->load()) co_return result;
  if (p.run_transcript_state_emitter) p.run_transcript_state_emitter(local->session_id, local->flags.capture_stop_flag);
  if (p.show_meeting_view) {
    if (auto shown = p.show_meeting_view(); !shown) {
      logger(live::kCommandsTarget)->warn("[meeting] failed to auto-open meeting view: {}", shown.error());
    }
  }
  logger(live::kCommandsTarget)
      ->info("[meeting] meeting recording started: session={} meeting={}", result.session_id, debug_form(meeting_id));
  co_return result;
}

MeetingRecordingStartArgs start_args_from_call(const bridge::Call& call) {
  MeetingRecordingStartArgs a;
  a.platform = call.optional_string("platform");
  a.title = call.optional_string("title");
  a.token = call.optional_string("token");
  a.folder_prefix = call.optional_string("folderPrefix");
  a.api_version = call.optional_string("apiVersion");
  a.language = call.optional_string("language");
  if (const auto* v = call.get("secondaryLanguages")) a.secondary_languages = v->get<std::vector<std::string>>();
  a.meeting_url = call.optional_string("meetingUrl");
  a.calendar_invite_id = call.optional_string("calendarInviteId");
  a.initial_notes = call.optional_string("initialNotes");
  a.detection_id = call.optional_string("detectionId");
  if (const auto* v = call.get("calendarEndMs")) a.calendar_end_ms = v->get<std::int64_t>();
  if (const auto* v = call.get("calendarStartMs")) a.calendar_start_ms = v->get<std::int64_t>();
  if (const auto* v = call.get("recordSystemAudio")) a.record_system_audio = v->get<bool>();
  return a;
}

json to_json(const MeetingRecordingStart& start) {
  return json{{"session_id", start.session_id}, {"meeting_id", optional_text(start.meeting_id)}};
}

}  // namespace fenlo::meeting::recording
