// The records of the bridge contract. The order of a record's fields is its writer's order.
#include "bridge/record_types.hpp"

#include <algorithm>

namespace fenlo::bridge {
namespace {

// An entry is a key and its TypeScript type; a third value `true` marks a key that may be absent.
// That differs from `| null`, where the key is there and holds null.
constexpr FieldSpec kSnippet[] = {{"id", "string"}, {"trigger", "string"}, {"expansion", "string"}};
// Used in two places by name: the elements of `ignored_meeting_apps` in Settings and the optional
// `application` of MeetingDetection. A changed key reaches both.
constexpr FieldSpec kMeetingApplication[] = {{"bundle_id", "string"}, {"name", "string"}};
// Both coordinates are required, so Settings holds either a whole position or null, never just one
// axis.
constexpr FieldSpec kMeetingOverlayPosition[] = {{"x", "number"}, {"y", "number"}};
// `meeting_auto_stop_on_end` and `meeting_auto_stop_on_silence` are only read from old files and
// folded into `meeting_auto_stop`: the interface never receives them.
constexpr FieldSpec kSettings[] = {
    {"auto_stop_enabled", "boolean"},
    {"auto_stop_silence_seconds", "number"},
    {"vad_sensitivity", "number"},
    {"auto_inject", "boolean"},
    {"sound_feedback", "boolean"},
    {"language", "string"},
    {"language_chosen", "boolean | null"},
    {"hotkey", "string"},
    {"push_to_talk", "boolean"},
    {"onboarding_completed", "boolean"},
    {"dictation_onboarding_completed", "boolean | null"},
    {"audio_device", "string | null"},
    {"meeting_record_system_audio", "boolean"},
    {"snippets", "Snippet[]"},
    {"snippets_uploaded", "boolean"},
    {"snippets_account", "string | null"},
    {"vocabulary", "string[]"},
    {"smart_mode_enabled", "boolean"},
    {"default_meeting_folder_prefix", "string | null"},
    {"show_meetings_in_tray", "boolean"},
    {"theme", "string"},
    {"show_meeting_overlay", "boolean"},
    {"show_meeting_prompt", "boolean"},
    {"meeting_auto_stop", "'quick' | 'ask' | 'never'"},
    {"meeting_max_recording_hours", "number | null"},
    {"ignored_meeting_apps", "MeetingApplication[]"},
    {"meeting_overlay_position", "MeetingOverlayPosition | null"},
    {"history_retention_days", "number | null"},
};
constexpr FieldSpec kHotkeyOption[] = {{"value", "string"}, {"label", "string"}};
constexpr FieldSpec kAudioDevice[] = {{"name", "string"}};
// The nullable keys are still present in each entry, with null for no value, so a reader tests for
// null and not for a missing key.
constexpr FieldSpec kHistoryEntry[] = {
    {"id", "string"},
    {"text", "string"},
    {"raw_text", "string | null"},
    {"polished", "boolean"},
    {"polish_context", "string | null"},
    {"duration_seconds", "number"},
    {"injected", "boolean"},
    {"language", "string"},
    {"timestamp", "string"},
    {"target_app", "string | null"},
    {"command_mode", "boolean"},
    {"command_instruction", "string | null"},
    {"command_original_text", "string | null"},
};
constexpr FieldSpec kCumulativeStats[] = {
    {"total_dictations", "number"}, {"total_words", "number"}, {"total_seconds", "number"}};
// `state` is a closed union: a new state has to be added here before the interface's type accepts
// it. `intent` is a plain string, wider than the two literals of SmartModeResult.
constexpr FieldSpec kDictationStatus[] = {
    {"state", "'idle' | 'listening' | 'transcribing' | 'processing' | 'inserting'"},
    {"partial_text", "string | null"},
    {"model_available", "boolean"},
    {"audio_level", "number"},
    {"is_speech", "boolean"},
    {"recording_seconds", "number"},
    {"intent", "string | null"},
};
// These five keys have the same names and types as in HistoryEntry, but the two lists are
// independent: changing one does not change the other.
constexpr FieldSpec kDictationResult[] = {
    {"text", "string"},
    {"raw_text", "string | null"},
    {"polished", "boolean"},
    {"duration_seconds", "number"},
    {"injected", "boolean"},
};
// The silence is in milliseconds here, while the Settings key `auto_stop_silence_seconds` is in
// seconds: a setting of 2 corresponds to 2000 in this record.
constexpr FieldSpec kAudioLevel[] = {
    {"level", "number"}, {"is_speech", "boolean"}, {"silence_duration_ms", "number"}, {"should_auto_stop", "boolean"}};
// Milliseconds throughout, unlike `duration_seconds` in DictationResult: 1.5 there is 1500 here.
// The polish time alone may be null, which a reader must not add up as a number.
constexpr FieldSpec kDictationTimings[] = {
    {"recording_duration_ms", "number"},
    {"transcription_duration_ms", "number"},
    {"polish_duration_ms", "number | null"},
    {"injection_duration_ms", "number"},
    {"total_processing_ms", "number"},
};
constexpr FieldSpec kSmartModeResult[] = {
    {"intent", "'dictate' | 'transform'"}, {"result_text", "string"}, {"original_text", "string | null"}};
constexpr FieldSpec kInjectionErrorNotice[] = {
    {"error", "string"}, {"error_type", "string"}, {"text_saved_to_clipboard", "boolean"}};
// Further keys depend on the code (`has_text`, `reason`, `text_saved_to_clipboard`, ...).
constexpr FieldSpec kDictationError[] = {{"code", "string"}, {"message", "string"}, {"[key: string]", "unknown"}};
// `headers` maps a name to a single string, so a name that occurs more than once cannot appear as
// separate entries.
constexpr FieldSpec kProxyResponse[] = {
    {"status", "number"}, {"body", "string"}, {"headers", "Record<string, string>"}};
constexpr FieldSpec kTodayMeetingInput[] = {
    {"id", "string"}, {"title", "string"}, {"startMs", "number"}, {"endMs", "number"}, {"platform", "string | null"}};
constexpr FieldSpec kRecordingFolder[] = {{"id", "string"}, {"name", "string"}, {"folder_prefix", "string"}};
// The two keys vary independently in the type: `synced` may be true while `folder` is null, so
// neither can be inferred from the other.
constexpr FieldSpec kFolderSelection[] = {{"synced", "boolean"}, {"folder", "RecordingFolder | null"}};
constexpr FieldSpec kUploadedMeeting[] = {{"id", "string"}, {"notebook_id", "string | null"}};
constexpr FieldSpec kMeetingRecordingStart[] = {{"session_id", "string"}, {"meeting_id", "string | null"}};
// Also the payload of the `meeting-audio-sources-changed` event, which refers to it by this
// record's name as text.
constexpr FieldSpec kMeetingSystemAudio[] = {{"session_id", "string"}, {"enabled", "boolean"}};
constexpr FieldSpec kTranscriptSegment[] = {
    {"text", "string"}, {"start", "number"}, {"end", "number"}, {"speaker", "string | null"}};
constexpr FieldSpec kAppUpdate[] = {{"version", "string | null"}, {"ready", "boolean"}};
// `total` may be null, so a percentage needs a check first: 512 of 2048 is 25 %, but 512 of null
// has no percentage.
constexpr FieldSpec kAppUpdateProgress[] = {{"received", "number"}, {"total", "number | null"}};
// Sent by the core with `path` alone; the meeting overlay adds the others.
constexpr FieldSpec kAppNavigation[] = {
    {"path", "string"},
    {"state", "unknown", true},
    {"recordingSessionId", "string | null", true},
    {"accountScope", "string | null", true},
};
// The tray event's payload is `TrayStartRecording | null`, so a listener has to accept three
// shapes: null, an object without `inviteId`, and one with it.
constexpr FieldSpec kTrayStartRecording[] = {{"inviteId", "string", true}};
constexpr FieldSpec kMeetingRecordingStarted[] = {
    {"platform", "string | null"},
    {"title", "string | null"},
    {"session_id", "string"},
    {"meetingUrl", "string | null"},
    {"calendarInviteId", "string | null"},
};
// A stop that found no recording session announces `{}`: every key may be absent.
constexpr FieldSpec kMeetingRecordingStopped[] = {
    {"session_id", "string", true},
    {"calendarInviteId", "string | null", true},
    {"meetingUrl", "string | null", true},
    {"started_at_ms", "number", true},
};
// The link and the invite are spelled `url` and `calendar_invite_id` here, but `meetingUrl` and
// `calendarInviteId` in the started and stopped records. Code reading one of them cannot be reused
// for another without mapping the keys.
constexpr FieldSpec kMeetingRecordingInterrupted[] = {
    {"reason", "'sleep'"},
    {"session_id", "string"},
    {"platform", "string | null"},
    {"title", "string | null"},
    {"url", "string | null"},
    {"calendar_invite_id", "string | null"},
};
constexpr FieldSpec kMeetingAutoStopped[] = {{"session_id", "string"}};
// `committed` and `partial` are separate strings, and `segments` is always an array, so an empty
// transcript needs no null check.
constexpr FieldSpec kMeetingTranscriptState[] = {
    {"session_id", "string"}, {"committed", "string"}, {"partial", "string"}, {"segments", "TranscriptSegment[]"}};
// A call window found by the detector, or (with `source` and `application`) an application using
// the microphone.
constexpr FieldSpec kMeetingDetection[] = {
    {"detectionId", "string"},
    {"title", "string"},
    {"platform", "string"},
    {"url", "string | null", true},
    {"source", "'microphone'", true},
    {"application", "MeetingApplication", true},
};
constexpr FieldSpec kMeetingMicActive[] = {{"active_ms", "number"}, {"reason", "'mic_active'"}};
// The microphone monitor's closing carries no title.
constexpr FieldSpec kMeetingClosed[] = {{"detectionId", "string"}, {"title", "string", true}};

// meta.json as the recording lists carry it. Times are the store's own form; a file written by a
// newer version may carry members this one does not know, which are kept and passed through.
constexpr FieldSpec kStoredTime[] = {{"secs_since_epoch", "number"}, {"nanos_since_epoch", "number"}};
constexpr FieldSpec kRecordingOwner[] = {
    {"user_id", "number"}, {"workspace_id", "number"}, {"tenant_id", "string"}, {"backend_public_url", "string"}};
// `missing_chunks` is an array of number arrays; the type does not fix the length of the inner
// ones, so a reader cannot rely on it at compile time.
constexpr FieldSpec kRealtimeRecording[] = {
    {"session_id", "string"},          {"meeting_id", "string"},        {"api_base", "string"},
    {"notebook_id", "string | null"},  {"audio_complete", "boolean"},   {"stream_complete", "boolean"},
    {"missing_chunks", "number[][]"}, {"chunk_total", "number"}, {"fallback_mode", "boolean"},
};
// The closing index signature has to stay `unknown`: TypeScript requires the named keys to fit its
// type, so `string` there would clash with `format`, a number. Times are StoredTime objects, not
// milliseconds: 5 seconds and 250000000 nanoseconds make 5250 ms, the unit of `started_at_ms`
// elsewhere.
constexpr FieldSpec kRecordingMeta[] = {
    {"format", "number"},
    {"session_id", "string"},
    {"owner", "RecordingOwner | null"},
    {"started_at", "StoredTime"},
    {"duration_seconds", "number"},
    {"platform", "string | null"},
    {"window_title", "string | null"},
    {"meeting_url", "string | null"},
    {"calendar_invite_id", "string | null"},
    {"mic_path", "string | null"},
    {"system_path", "string | null"},
    {"mixed_path", "string | null"},
    {"transcript", "string | null"},
    {"notes", "string | null"},
    {"uploaded_meeting_id", "string | null"},
    {"uploaded_at", "StoredTime | null"},
    {"client_recording_id", "string | null"},
    {"realtime", "RealtimeRecording | null"},
    {"[key: string]", "unknown"},
};
// Null occurs at two levels: the `meeting-safeguards` event may carry null instead of a record,
// and a record may carry a null `reason`. A listener checks the payload before it reads the key.
constexpr FieldSpec kSafeguardWarning[] = {
    {"session_id", "string"},
    {"reason", "'meeting_ended' | 'silence' | 'calendar_end' | 'time_limit' | 'maximum_length' | 'capture_failure' | null"},
    {"warning_id", "number"},
    {"countdown_seconds", "number | null"},
    {"seconds_remaining", "number | null"},
};
// The first six keys snake_case, the last four camelCase: the interface reads exactly these.
constexpr FieldSpec kCurrentMeetingSession[] = {
    {"session_id", "string"},          {"platform", "string | null"},   {"title", "string | null"},
    {"started_at_ms", "number"},       {"notes", "string"},             {"folder", "FolderSelection | null"},
    {"meetingUrl", "string | null"},   {"calendarInviteId", "string | null"},
    {"meetingId", "string | null"},    {"notebookId", "string | null"},
};
// Both sources share the same five states, but the union is written out twice, so a new state has
// to be added to both lines.
constexpr FieldSpec kCaptureHealth[] = {
    {"session_id", "string"},
    {"microphone", "'disabled' | 'starting' | 'ready' | 'receiving' | 'recovering'"},
    {"system", "'disabled' | 'starting' | 'ready' | 'receiving' | 'recovering'"},
    {"interrupted", "boolean"},
    {"quiet", "boolean"},
    {"checkpoint_failed", "boolean"},
};

// A record is found only if it is listed here, whatever other types mention it. Type strings are
// plain text to the C++ compiler, so a misspelled record name inside one still compiles. Names
// must be unique, since a lookup returns the first match.
constexpr RecordSpec kRecords[] = {
    {"Snippet", kSnippet},
    {"MeetingApplication", kMeetingApplication},
    {"MeetingOverlayPosition", kMeetingOverlayPosition},
    {"Settings", kSettings},
    {"HotkeyOption", kHotkeyOption},
    {"AudioDevice", kAudioDevice},
    {"HistoryEntry", kHistoryEntry},
    {"CumulativeStats", kCumulativeStats},
    {"DictationStatus", kDictationStatus},
    {"DictationResult", kDictationResult},
    {"AudioLevel", kAudioLevel},
    {"DictationTimings", kDictationTimings},
    {"SmartModeResult", kSmartModeResult},
    {"InjectionErrorNotice", kInjectionErrorNotice},
    {"DictationError", kDictationError},
    {"ProxyResponse", kProxyResponse},
    {"TodayMeetingInput", kTodayMeetingInput},
    {"RecordingFolder", kRecordingFolder},
    {"FolderSelection", kFolderSelection},
    {"UploadedMeeting", kUploadedMeeting},
    {"MeetingRecordingStart", kMeetingRecordingStart},
    {"MeetingSystemAudio", kMeetingSystemAudio},
    {"SafeguardWarning", kSafeguardWarning},
    {"CurrentMeetingSession", kCurrentMeetingSession},
    {"TranscriptSegment", kTranscriptSegment},
    {"AppUpdate", kAppUpdate},
    {"AppUpdateProgress", kAppUpdateProgress},
    {"AppNavigation", kAppNavigation},
    {"TrayStartRecording", kTrayStartRecording},
    {"MeetingRecordingStarted", kMeetingRecordingStarted},
    {"MeetingRecordingStopped", kMeetingRecordingStopped},
    {"MeetingRecordingInterrupted", kMeetingRecordingInterrupted},
    {"MeetingAutoStopped", kMeetingAutoStopped},
    {"MeetingTranscriptState", kMeetingTranscriptState},
    {"MeetingDetection", kMeetingDetection},
    {"MeetingMicActive", kMeetingMicActive},
    {"MeetingClosed", kMeetingClosed},
    {"StoredTime", kStoredTime},
    {"RecordingOwner", kRecordingOwner},
    {"RealtimeRecording", kRealtimeRecording},
    {"RecordingMeta", kRecordingMeta},
    {"CaptureHealth", kCaptureHealth},
};

}  // namespace

// A view of the static table, in its order; it stays valid for the life of the program.
std::span<const RecordSpec> record_types() { return kRecords; }

// Matches the bare name exactly, case included. `Snippet` is found, but `Snippet[]` or
// `SafeguardWarning | null` gives nullptr, so a caller holding a full type has to extract the
// record name first.
const RecordSpec* find_record(std::string_view name) {
  auto it = std::ranges::find(kRecords, name, &RecordSpec::name);
  return it == std::end(kRecords) ? nullptr : &*it;
}

}  // namespace fenlo::bridge
