// Every command of the web interface: name, mode, arguments in decoding order and reply type.
#include <algorithm>

#include "bridge/dispatcher.hpp"

namespace fenlo::bridge {
namespace {

using enum ArgType;

// A required argument must be present, and null doesn't count as absent: decode_arguments passes
// it to check_type, so null for a String fails with "invalid type: null, expected a string", while
// an Any argument such as `settings` accepts it. `record` matters only for Record and RecordList,
// where it selects the bound RecordReader and becomes the TypeScript type name; other types leave
// it empty.
ArgSpec req(std::string_view key, ArgType type, std::string_view record = {}) {
  return {key, ArgKind::Required, type, record};
}
// An absent key and an explicit null end up the same: neither enters the decoded values, so a
// command body can't tell them apart. A value that is present is still checked in full: `limit` =
// -1 for get_dictation_history is refused with "invalid value: integer `-1`, expected u64". For a
// Record with no reader bound under its name, only an object or array passes, so the string forms
// of RestartReason depend on a bound reader.
ArgSpec opt(std::string_view key, ArgType type, std::string_view record = {}) {
  return {key, ArgKind::Optional, type, record};
}
// App arguments come from the host, not the payload. decode_arguments skips them before looking at
// the payload, and generate_typescript leaves them out, so the Any type here is a filler that is
// never checked. A command taking nothing else from the caller therefore also accepts a bytes
// payload.
ArgSpec app() { return {"app", ArgKind::App, Any, {}}; }
// Differs from app() only in its key, which neither the decoder nor the type generator reads for
// this kind.
ArgSpec app_handle() { return {"appHandle", ArgKind::App, Any, {}}; }
// Skipped like App, with no check on the window's webviews; the body gets the calling window
// through the label passed in Call.
ArgSpec window() { return {"window", ArgKind::Window, Any, {}}; }
// Adds a precondition to the window argument: decoding fails with kWebviewNotAWindow unless the
// request has single_webview set. Listed first, it is tested before any key, so
// set_title_bar_colors reports this error even if `background` is missing too.
ArgSpec window_with_webview() { return {"window", ArgKind::WindowWithWebview, Any, {}}; }

// Sync bodies run inside dispatch_command on the calling thread, so a slow one holds up the
// caller. The mode is tested before the spawner is used, so binding a Sync command with
// bind_blocking doesn't move it off that thread.
constexpr Mode S = Mode::Sync;
// Async commands are handed to a spawner with the request moved into the task; if the chosen
// spawner is empty, they run inline like Sync ones.
constexpr Mode A = Mode::Async;

// Names must be unique, because lookups stop at the first match and a second entry would never be
// reached. They must also be 8 to 32 bytes long, since dispatch_command turns away other lengths
// before searching; quit_app (8) and get_current_committed_transcript (32) sit exactly on those
// limits.
std::vector<CommandSpec> build_table() {
  // Argument order decides which error is reported, as decoding stops at the first failure. The
  // reply type is copied verbatim into the generated TypeScript and isn't checked against what the
  // body returns, so the two have to be changed together.
  return {
      // Application, windows and diagnostics
      {"log_frontend", S, {req("level", String), req("message", String), opt("source", String)}, "null"},
      {"take_crash_reports", S, {}, "string[]"},
      {"show_main_window", A, {app(), req("route", String)}, "null"},
      {"focus_main_window", S, {app()}, "null"},
      {"hide_tray_popup", S, {window()}, "null"},
      {"set_title_bar_colors", S, {window_with_webview(), req("background", String), req("dark", Boolean)}, "null"},
      {"set_connectivity_online", S, {req("online", Boolean)}, "null"},
      // Settings
      {"get_user_settings", S, {}, "Settings"},
      {"update_settings", S, {app(), req("settings", Any)}, "null"},
      {"reset_settings", S, {}, "Settings"},
      {"update_hotkey", S, {app(), req("newHotkey", String)}, "null"},
      {"get_hotkey_options", S, {}, "HotkeyOption[]"},
      {"get_vocabulary", S, {}, "string[]"},
      {"set_vocabulary", S, {req("words", StringList)}, "null"},
      {"get_snippets", S, {}, "Snippet[]"},
      {"set_synced_snippets", S, {req("snippets", RecordList, "Snippet")}, "null"},
      {"pending_snippet_upload", S, {}, "Snippet[]"},
      {"save_meeting_overlay_position", S, {req("x", Number), req("y", Number)}, "null"},
      // Service connection and sign-in
      {"set_fenlo_api_base", S, {opt("baseUrl", String)}, "null"},
      {"set_fenlo_api_version", S, {opt("version", String)}, "null"},
      {"set_fenlo_session_token", S, {opt("token", String)}, "null"},
      {"exchange_auth_code", A, {req("code", String), req("codeVerifier", String), opt("baseUrl", String)}, "{ token: string }"},
      {"open_auth_window", A, {app(), req("url", String)}, "null"},
      {"proxy_api_request",
       A,
       {req("method", String), req("path", String), opt("body", Any), opt("headers", StringMap), opt("baseUrl", String),
        opt("freshConnection", Boolean)},
       "ProxyResponse"},
      // Dictation
      {"toggle_dictation", A, {app_handle()}, "DictationResult | null"},
      {"cancel_dictation", S, {app_handle()}, "null"},
      {"dismiss_tap_alert", S, {app_handle()}, "null"},
      {"get_dictation_status", S, {}, "DictationStatus"},
      {"get_dictation_partial", A, {}, "string | null"},
      {"get_audio_level", S, {}, "AudioLevel"},
      {"get_dictation_history", S, {opt("limit", Unsigned)}, "HistoryEntry[]"},
      {"delete_history_entry", S, {req("id", String)}, "null"},
      {"clear_dictation_history", S, {}, "null"},
      {"get_cumulative_stats", S, {}, "CumulativeStats"},
      {"clear_user_session_state", S, {}, "null"},
      // Audio devices and permissions
      {"list_audio_devices", S, {}, "AudioDevice[]"},
      {"check_microphone_permission", S, {}, "PermissionStatus"},
      {"request_microphone_access", A, {}, "boolean"},
      {"open_microphone_settings", S, {}, "null"},
      {"check_accessibility_permission", S, {}, "boolean"},
      {"open_accessibility_settings", S, {}, "null"},
      {"check_screen_capture_permission", S, {}, "boolean"},
      {"request_screen_capture_access", S, {}, "boolean"},
      {"open_screen_capture_settings", S, {}, "null"},
      // Desktop shell: tray, quit, restart and update
      {"set_tray_next_meeting",
       S,
       {app(), opt("id", String), opt("title", String), opt("startMs", Signed), opt("endMs", Signed),
        opt("platform", String)},
       "null"},
      {"set_tray_today_meetings", S, {app(), req("meetings", RecordList, "TodayMeetingInput")}, "null"},
      {"quit_app", A, {app()}, "null"},
      {"acknowledge_app_quit", S, {window_with_webview(), req("requestId", Unsigned)}, "null"},
      {"complete_app_quit", S, {window_with_webview(), req("requestId", Unsigned), req("ready", Boolean)}, "null"},
      {"restart_app", A, {app(), opt("reason", Record, "RestartReason")}, "null"},
      {"is_app_update_safe", S, {}, "boolean"},
      {"download_app_update", A, {app(), window(), req("target", String)}, "AppUpdate | null"},
      // Meeting recording and live state
      {"start_meeting_recording",
       A,
       {app(), opt("platform", String), opt("title", String), opt("token", String), opt("folderPrefix", String),
        opt("apiVersion", String), opt("language", String), opt("secondaryLanguages", StringList),
        opt("meetingUrl", String), opt("calendarInviteId", String), opt("initialNotes", String),
        opt("detectionId", String), opt("calendarEndMs", Signed), opt("calendarStartMs", Signed),
        opt("recordSystemAudio", Boolean)},
       "MeetingRecordingStart"},
      {"stop_meeting_recording", A, {app(), req("sessionId", String)}, "string | null"},
      {"is_meeting_recording", S, {}, "boolean"},
      {"get_current_meeting_session", S, {}, "CurrentMeetingSession | null"},
      {"is_latest_stopped_meeting", S, {req("sessionId", String)}, "boolean"},
      {"set_meeting_notes", S, {req("sessionId", String), req("text", String)}, "null"},
      {"set_meeting_mic", S, {opt("deviceName", String)}, "null"},
      {"get_meeting_audio_level", S, {}, "number"},
      {"get_meeting_system_audio", S, {}, "MeetingSystemAudio | null"},
      {"set_meeting_system_audio", S, {app(), req("sessionId", String), req("enabled", Boolean)}, "MeetingSystemAudio"},
      {"get_meeting_capture_health", S, {}, "CaptureHealth | null"},
      // Live transcript
      {"get_current_transcript", S, {}, "string"},
      {"get_current_partial_transcript", S, {}, "string"},
      {"get_current_committed_segments", S, {}, "TranscriptSegment[]"},
      {"get_current_committed_transcript", S, {}, "string"},
      // Recording safeguards
      {"get_recording_safeguards", S, {}, "SafeguardWarning | null"},
      {"keep_meeting_recording", S, {app(), req("sessionId", String)}, "null"},
      {"recording_warning_presented", S, {req("sessionId", String), req("warningId", Unsigned)}, "null"},
      // Meeting overlay and meeting view
      {"show_meeting_overlay", S, {app()}, "boolean"},
      {"show_meeting_overlay_in_place", S, {app()}, "null"},
      {"hide_meeting_overlay", S, {app()}, "null"},
      {"resize_meeting_overlay", S, {app(), req("width", Number), req("height", Number)}, "null"},
      {"show_meeting_view", S, {app()}, "null"},
      {"hide_meeting_view", S, {app()}, "null"},
      {"dismiss_meeting_prompt", S, {}, "null"},
      // Stored recordings, uploads and folders
      {"get_meeting_recordings", A, {req("token", String)}, "RecordingMeta[]"},
      {"upload_meeting_recording",
       A,
       {req("sessionId", String), req("token", String), req("folderPrefix", String), opt("title", String),
        opt("language", String), req("apiVersion", String)},
       "UploadedMeeting"},
      {"wait_for_meeting_uploads", A, {}, "null"},
      {"set_meeting_folder",
       A,
       {app(), req("sessionId", String), req("token", String), req("apiVersion", String),
        req("folder", Record, "RecordingFolder")},
       "FolderSelection"},
      {"delete_meeting_recording", S, {req("sessionId", String), req("token", String)}, "null"},
      {"reveal_meeting_recording", S, {req("sessionId", String), req("token", String)}, "null"},
      {"pending_automatic_recordings", A, {req("token", String)}, "string[]"},
      {"complete_automatic_recording", S, {req("sessionId", String), req("token", String)}, "null"},
      // Account change
      {"begin_meeting_account_change", S, {window(), req("token", String)}, "string | null"},
      {"end_meeting_account_change", S, {window()}, "null"},
      // Applications for the ignore list
      {"list_meeting_applications", A, {}, "MeetingApplication[]"},
      {"get_meeting_application", A, {req("path", String)}, "MeetingApplication"},
      {"get_app_icon", A, {req("appName", String)}, "string | null"},
  };
}

}  // namespace

// Dispatcher keeps pointers to these entries and copies them into queued tasks, so the table must
// stay unchanged and in place once built. Its lookup index is filled in the constructor from this
// same table.
std::span<const CommandSpec> command_table() {
  // Built once on the first call, even if threads race to make it, which also lets static
  // initializers elsewhere call this without depending on initialization order.
  static const std::vector<CommandSpec> kTable = build_table();
  return kTable;
}

// Exact, case-sensitive linear search that gives null for an unknown name. Dispatcher doesn't use
// it; it searches its own entries grouped by name length.
const CommandSpec* find_command(std::string_view name) {
  auto table = command_table();
  auto it = std::ranges::find_if(table, [&](const CommandSpec& c) { return c.name == name; });
  // The pointer refers to the static vector's element, not to the local span, so it stays valid
  // after this function returns.
  return it == table.end() ? nullptr : &*it;
}

}  // namespace fenlo::bridge
