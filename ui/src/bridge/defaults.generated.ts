// Generated from the core's new settings record: do not edit by hand.
// Regenerate with `cmake --build --preset dev --target generate_ui_bridge_types`.

import type { Settings } from './commands.generated';

/** A new settings record as the core writes it (the core picks its language from the system's). */
export const DEFAULT_SETTINGS: Readonly<Settings> = {
  auto_stop_enabled: true,
  auto_stop_silence_seconds: 3.0,
  vad_sensitivity: 0.3,
  auto_inject: true,
  sound_feedback: true,
  language: "en",
  language_chosen: false,
  hotkey: "ctrl_win",
  push_to_talk: true,
  onboarding_completed: false,
  dictation_onboarding_completed: null,
  audio_device: null,
  meeting_record_system_audio: true,
  snippets: [],
  snippets_uploaded: false,
  snippets_account: null,
  vocabulary: [],
  smart_mode_enabled: true,
  default_meeting_folder_prefix: null,
  show_meetings_in_tray: true,
  theme: "system",
  show_meeting_overlay: true,
  show_meeting_prompt: true,
  meeting_auto_stop: "ask",
  meeting_max_recording_hours: 3,
  ignored_meeting_apps: [],
  meeting_overlay_position: null,
  history_retention_days: 30,
};
