// Generated from the core's command, event and record tables: do not edit by hand.
// Regenerate with `cmake --build --preset dev --target generate_ui_bridge_types`.

export type PermissionStatus = 'authorized' | 'denied' | 'restricted' | 'not_determined' | 'unknown';
export type RestartReason = 'restart' | 'update' | 'quiet';
export interface Snippet {
  id: string;
  trigger: string;
  expansion: string;
}
export interface MeetingApplication {
  bundle_id: string;
  name: string;
}
export interface MeetingOverlayPosition {
  x: number;
  y: number;
}
export interface Settings {
  auto_stop_enabled: boolean;
  auto_stop_silence_seconds: number;
  vad_sensitivity: number;
  auto_inject: boolean;
  sound_feedback: boolean;
  language: string;
  language_chosen: boolean | null;
  hotkey: string;
  push_to_talk: boolean;
  onboarding_completed: boolean;
  dictation_onboarding_completed: boolean | null;
  audio_device: string | null;
  meeting_record_system_audio: boolean;
  snippets: Snippet[];
  snippets_uploaded: boolean;
  snippets_account: string | null;
  vocabulary: string[];
  smart_mode_enabled: boolean;
  default_meeting_folder_prefix: string | null;
  show_meetings_in_tray: boolean;
  theme: string;
  show_meeting_overlay: boolean;
  show_meeting_prompt: boolean;
  meeting_auto_stop: 'quick' | 'ask' | 'never';
  meeting_max_recording_hours: number | null;
  ignored_meeting_apps: MeetingApplication[];
  meeting_overlay_position: MeetingOverlayPosition | null;
  history_retention_days: number | null;
}
export interface HotkeyOption {
  value: string;
  label: string;
}
export interface AudioDevice {
  name: string;
}
export interface HistoryEntry {
  id: string;
  text: string;
  raw_text: string | null;
  polished: boolean;
  polish_context: string | null;
  duration_seconds: number;
  injected: boolean;
  language: string;
  timestamp: string;
  target_app: string | null;
  command_mode: boolean;
  command_instruction: string | null;
  command_original_text: string | null;
}
export interface CumulativeStats {
  total_dictations: number;
  total_words: number;
  total_seconds: number;
}
export interface DictationStatus {
  state: 'idle' | 'listening' | 'transcribing' | 'processing' | 'inserting';
  partial_text: string | null;
  model_available: boolean;
  audio_level: number;
  is_speech: boolean;
  recording_seconds: number;
  intent: string | null;
}
export interface DictationResult {
  text: string;
  raw_text: string | null;
  polished: boolean;
  duration_seconds: number;
  injected: boolean;
}
export interface AudioLevel {
  level: number;
  is_speech: boolean;
  silence_duration_ms: number;
  should_auto_stop: boolean;
}
export interface DictationTimings {
  recording_duration_ms: number;
  transcription_duration_ms: number;
  polish_duration_ms: number | null;
  injection_duration_ms: number;
  total_processing_ms: number;
}
export interface SmartModeResult {
  intent: 'dictate' | 'transform';
  result_text: string;
  original_text: string | null;
}
export interface InjectionErrorNotice {
  error: string;
  error_type: string;
  text_saved_to_clipboard: boolean;
}
export interface DictationError {
  code: string;
  message: string;
  [key: string]: unknown;
}
export interface ProxyResponse {
  status: number;
  body: string;
  headers: Record<string, string>;
}
export interface TodayMeetingInput {
  id: string;
  title: string;
  startMs: number;
  endMs: number;
  platform: string | null;
}
export interface RecordingFolder {
  id: string;
  name: string;
  folder_prefix: string;
}
export interface FolderSelection {
  synced: boolean;
  folder: RecordingFolder | null;
}
export interface UploadedMeeting {
  id: string;
  notebook_id: string | null;
}
export interface MeetingRecordingStart {
  session_id: string;
  meeting_id: string | null;
}
export interface MeetingSystemAudio {
  session_id: string;
  enabled: boolean;
}
export interface SafeguardWarning {
  session_id: string;
  reason: 'meeting_ended' | 'silence' | 'calendar_end' | 'time_limit' | 'maximum_length' | 'capture_failure' | null;
  warning_id: number;
  countdown_seconds: number | null;
  seconds_remaining: number | null;
}
export interface CurrentMeetingSession {
  session_id: string;
  platform: string | null;
  title: string | null;
  started_at_ms: number;
  notes: string;
  folder: FolderSelection | null;
  meetingUrl: string | null;
  calendarInviteId: string | null;
  meetingId: string | null;
  notebookId: string | null;
}
export interface TranscriptSegment {
  text: string;
  start: number;
  end: number;
  speaker: string | null;
}
export interface AppUpdate {
  version: string | null;
  ready: boolean;
}
export interface AppUpdateProgress {
  received: number;
  total: number | null;
}
export interface AppNavigation {
  path: string;
  state?: unknown;
  recordingSessionId?: string | null;
  accountScope?: string | null;
}
export interface TrayStartRecording {
  inviteId?: string;
}
export interface MeetingRecordingStarted {
  platform: string | null;
  title: string | null;
  session_id: string;
  meetingUrl: string | null;
  calendarInviteId: string | null;
}
export interface MeetingRecordingStopped {
  session_id?: string;
  calendarInviteId?: string | null;
  meetingUrl?: string | null;
  started_at_ms?: number;
}
export interface MeetingRecordingInterrupted {
  reason: 'sleep';
  session_id: string;
  platform: string | null;
  title: string | null;
  url: string | null;
  calendar_invite_id: string | null;
}
export interface MeetingAutoStopped {
  session_id: string;
}
export interface MeetingTranscriptState {
  session_id: string;
  committed: string;
  partial: string;
  segments: TranscriptSegment[];
}
export interface MeetingDetection {
  detectionId: string;
  title: string;
  platform: string;
  url?: string | null;
  source?: 'microphone';
  application?: MeetingApplication;
}
export interface MeetingMicActive {
  active_ms: number;
  reason: 'mic_active';
}
export interface MeetingClosed {
  detectionId: string;
  title?: string;
}
export interface StoredTime {
  secs_since_epoch: number;
  nanos_since_epoch: number;
}
export interface RecordingOwner {
  user_id: number;
  workspace_id: number;
  tenant_id: string;
  backend_public_url: string;
}
export interface RealtimeRecording {
  session_id: string;
  meeting_id: string;
  api_base: string;
  notebook_id: string | null;
  audio_complete: boolean;
  stream_complete: boolean;
  missing_chunks: number[][];
  chunk_total: number;
  fallback_mode: boolean;
}
export interface RecordingMeta {
  format: number;
  session_id: string;
  owner: RecordingOwner | null;
  started_at: StoredTime;
  duration_seconds: number;
  platform: string | null;
  window_title: string | null;
  meeting_url: string | null;
  calendar_invite_id: string | null;
  mic_path: string | null;
  system_path: string | null;
  mixed_path: string | null;
  transcript: string | null;
  notes: string | null;
  uploaded_meeting_id: string | null;
  uploaded_at: StoredTime | null;
  client_recording_id: string | null;
  realtime: RealtimeRecording | null;
  [key: string]: unknown;
}
export interface CaptureHealth {
  session_id: string;
  microphone: 'disabled' | 'starting' | 'ready' | 'receiving' | 'recovering';
  system: 'disabled' | 'starting' | 'ready' | 'receiving' | 'recovering';
  interrupted: boolean;
  quiet: boolean;
  checkpoint_failed: boolean;
}

export interface Commands {
  log_frontend: { args: { level: string; message: string; source?: string | null }; result: null; async: false };
  take_crash_reports: { args: {}; result: string[]; async: false };
  show_main_window: { args: { route: string }; result: null; async: true };
  focus_main_window: { args: {}; result: null; async: false };
  hide_tray_popup: { args: {}; result: null; async: false };
  set_title_bar_colors: { args: { background: string; dark: boolean }; result: null; async: false };
  set_connectivity_online: { args: { online: boolean }; result: null; async: false };
  get_user_settings: { args: {}; result: Settings; async: false };
  update_settings: { args: { settings: unknown }; result: null; async: false };
  reset_settings: { args: {}; result: Settings; async: false };
  update_hotkey: { args: { newHotkey: string }; result: null; async: false };
  get_hotkey_options: { args: {}; result: HotkeyOption[]; async: false };
  get_vocabulary: { args: {}; result: string[]; async: false };
  set_vocabulary: { args: { words: string[] }; result: null; async: false };
  get_snippets: { args: {}; result: Snippet[]; async: false };
  set_synced_snippets: { args: { snippets: Snippet[] }; result: null; async: false };
  pending_snippet_upload: { args: {}; result: Snippet[]; async: false };
  save_meeting_overlay_position: { args: { x: number; y: number }; result: null; async: false };
  set_fenlo_api_base: { args: { baseUrl?: string | null }; result: null; async: false };
  set_fenlo_api_version: { args: { version?: string | null }; result: null; async: false };
  set_fenlo_session_token: { args: { token?: string | null }; result: null; async: false };
  exchange_auth_code: { args: { code: string; codeVerifier: string; baseUrl?: string | null }; result: { token: string }; async: true };
  open_auth_window: { args: { url: string }; result: null; async: true };
  proxy_api_request: { args: { method: string; path: string; body?: unknown | null; headers?: Record<string, string> | null; baseUrl?: string | null; freshConnection?: boolean | null }; result: ProxyResponse; async: true };
  toggle_dictation: { args: {}; result: DictationResult | null; async: true };
  cancel_dictation: { args: {}; result: null; async: false };
  dismiss_tap_alert: { args: {}; result: null; async: false };
  get_dictation_status: { args: {}; result: DictationStatus; async: false };
  get_dictation_partial: { args: {}; result: string | null; async: true };
  get_audio_level: { args: {}; result: AudioLevel; async: false };
  get_dictation_history: { args: { limit?: number | null }; result: HistoryEntry[]; async: false };
  delete_history_entry: { args: { id: string }; result: null; async: false };
  clear_dictation_history: { args: {}; result: null; async: false };
  get_cumulative_stats: { args: {}; result: CumulativeStats; async: false };
  clear_user_session_state: { args: {}; result: null; async: false };
  list_audio_devices: { args: {}; result: AudioDevice[]; async: false };
  check_microphone_permission: { args: {}; result: PermissionStatus; async: false };
  request_microphone_access: { args: {}; result: boolean; async: true };
  open_microphone_settings: { args: {}; result: null; async: false };
  check_accessibility_permission: { args: {}; result: boolean; async: false };
  open_accessibility_settings: { args: {}; result: null; async: false };
  check_screen_capture_permission: { args: {}; result: boolean; async: false };
  request_screen_capture_access: { args: {}; result: boolean; async: false };
  open_screen_capture_settings: { args: {}; result: null; async: false };
  set_tray_next_meeting: { args: { id?: string | null; title?: string | null; startMs?: number | null; endMs?: number | null; platform?: string | null }; result: null; async: false };
  set_tray_today_meetings: { args: { meetings: TodayMeetingInput[] }; result: null; async: false };
  quit_app: { args: {}; result: null; async: true };
  acknowledge_app_quit: { args: { requestId: number }; result: null; async: false };
  complete_app_quit: { args: { requestId: number; ready: boolean }; result: null; async: false };
  restart_app: { args: { reason?: RestartReason | null }; result: null; async: true };
  is_app_update_safe: { args: {}; result: boolean; async: false };
  download_app_update: { args: { target: string }; result: AppUpdate | null; async: true };
  start_meeting_recording: { args: { platform?: string | null; title?: string | null; token?: string | null; folderPrefix?: string | null; apiVersion?: string | null; language?: string | null; secondaryLanguages?: string[] | null; meetingUrl?: string | null; calendarInviteId?: string | null; initialNotes?: string | null; detectionId?: string | null; calendarEndMs?: number | null; calendarStartMs?: number | null; recordSystemAudio?: boolean | null }; result: MeetingRecordingStart; async: true };
  stop_meeting_recording: { args: { sessionId: string }; result: string | null; async: true };
  is_meeting_recording: { args: {}; result: boolean; async: false };
  get_current_meeting_session: { args: {}; result: CurrentMeetingSession | null; async: false };
  is_latest_stopped_meeting: { args: { sessionId: string }; result: boolean; async: false };
  set_meeting_notes: { args: { sessionId: string; text: string }; result: null; async: false };
  set_meeting_mic: { args: { deviceName?: string | null }; result: null; async: false };
  get_meeting_audio_level: { args: {}; result: number; async: false };
  get_meeting_system_audio: { args: {}; result: MeetingSystemAudio | null; async: false };
  set_meeting_system_audio: { args: { sessionId: string; enabled: boolean }; result: MeetingSystemAudio; async: false };
  get_meeting_capture_health: { args: {}; result: CaptureHealth | null; async: false };
  get_current_transcript: { args: {}; result: string; async: false };
  get_current_partial_transcript: { args: {}; result: string; async: false };
  get_current_committed_segments: { args: {}; result: TranscriptSegment[]; async: false };
  get_current_committed_transcript: { args: {}; result: string; async: false };
  get_recording_safeguards: { args: {}; result: SafeguardWarning | null; async: false };
  keep_meeting_recording: { args: { sessionId: string }; result: null; async: false };
  recording_warning_presented: { args: { sessionId: string; warningId: number }; result: null; async: false };
  show_meeting_overlay: { args: {}; result: boolean; async: false };
  show_meeting_overlay_in_place: { args: {}; result: null; async: false };
  hide_meeting_overlay: { args: {}; result: null; async: false };
  resize_meeting_overlay: { args: { width: number; height: number }; result: null; async: false };
  show_meeting_view: { args: {}; result: null; async: false };
  hide_meeting_view: { args: {}; result: null; async: false };
  dismiss_meeting_prompt: { args: {}; result: null; async: false };
  get_meeting_recordings: { args: { token: string }; result: RecordingMeta[]; async: true };
  upload_meeting_recording: { args: { sessionId: string; token: string; folderPrefix: string; title?: string | null; language?: string | null; apiVersion: string }; result: UploadedMeeting; async: true };
  wait_for_meeting_uploads: { args: {}; result: null; async: true };
  set_meeting_folder: { args: { sessionId: string; token: string; apiVersion: string; folder: RecordingFolder }; result: FolderSelection; async: true };
  delete_meeting_recording: { args: { sessionId: string; token: string }; result: null; async: false };
  reveal_meeting_recording: { args: { sessionId: string; token: string }; result: null; async: false };
  pending_automatic_recordings: { args: { token: string }; result: string[]; async: true };
  complete_automatic_recording: { args: { sessionId: string; token: string }; result: null; async: false };
  begin_meeting_account_change: { args: { token: string }; result: string | null; async: false };
  end_meeting_account_change: { args: {}; result: null; async: false };
  list_meeting_applications: { args: {}; result: MeetingApplication[]; async: true };
  get_meeting_application: { args: { path: string }; result: MeetingApplication; async: true };
  get_app_icon: { args: { appName: string }; result: string | null; async: true };
}

export type CommandName = keyof Commands;

export interface Events {
  'fenlo://main-focus-changed': boolean;
  'app://navigate': AppNavigation;
  'app-quit-requested': number;
  'app-quit-cancelled': number;
  'settings-updated': Settings;
  'meeting-prompt-cleared': null;
  'auth-callback-url': string;
  'dictation-history-changed': null;
  'dictation-state-changed': DictationStatus;
  'dictation-complete': DictationResult;
  'smart-mode-result': SmartModeResult;
  'dictation-injection-error': InjectionErrorNotice;
  'dictation-tap-alert': string;
  'dictation-offline-alert': null;
  'dictation-error': DictationError;
  'dictation-busy': null;
  'dictation-timing': DictationTimings;
  'meeting-view://refresh': null;
  'meeting-recording-started': MeetingRecordingStarted;
  'meeting-recording-stopped': MeetingRecordingStopped;
  'meeting-recording-interrupted': MeetingRecordingInterrupted;
  'meeting-safeguards': SafeguardWarning | null;
  'meeting-auto-stopped': MeetingAutoStopped;
  'meeting-audio-sources-changed': MeetingSystemAudio;
  'meeting-hover': boolean;
  'meeting-transcript-state': MeetingTranscriptState;
  'meeting-detected': MeetingDetection;
  'meeting-mic-active': MeetingMicActive;
  'meeting-mic-inactive': Record<string, never>;
  'meeting-closed': MeetingClosed;
  'tray://start-recording': TrayStartRecording | null;
  'tray://stop-recording': null;
  'app-update-progress': AppUpdateProgress;
  'app-update-blocked': null;
}

export type EventName = keyof Events;
