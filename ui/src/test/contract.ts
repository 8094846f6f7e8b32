/**
 * Complete replies of the core's contract for stubs: a test states only the fields it is about and
 * gets a value of the declared type, as the core would send it.
 */
import type {
  AudioLevel, CurrentMeetingSession, DictationResult, DictationStatus, HistoryEntry, Settings,
} from '../bridge/commands.generated';
import { DEFAULT_SETTINGS } from '../bridge/defaults.generated';

export function settingsReply(overrides: Partial<Settings> = {}): Settings {
  return { ...structuredClone(DEFAULT_SETTINGS), ...overrides };
}

export function dictationStatus(overrides: Partial<DictationStatus> = {}): DictationStatus {
  return {
    state: 'idle',
    partial_text: null,
    model_available: true,
    audio_level: 0,
    is_speech: false,
    recording_seconds: 0,
    intent: null,
    ...overrides,
  };
}

export function audioLevel(overrides: Partial<AudioLevel> = {}): AudioLevel {
  return { level: 0, is_speech: false, silence_duration_ms: 0, should_auto_stop: false, ...overrides };
}

export function dictationResult(overrides: Partial<DictationResult> = {}): DictationResult {
  return { text: '', raw_text: null, polished: false, duration_seconds: 0, injected: true, ...overrides };
}

export function historyEntry(overrides: Partial<HistoryEntry> = {}): HistoryEntry {
  return {
    id: 'h1',
    text: '',
    raw_text: null,
    polished: false,
    polish_context: null,
    duration_seconds: 0,
    injected: true,
    language: 'en',
    timestamp: new Date(0).toISOString(),
    target_app: null,
    command_mode: false,
    command_instruction: null,
    command_original_text: null,
    ...overrides,
  };
}

export function currentMeetingSession(overrides: Partial<CurrentMeetingSession> = {}): CurrentMeetingSession {
  return {
    session_id: 's1',
    platform: null,
    title: null,
    started_at_ms: 0,
    notes: '',
    folder: null,
    meetingUrl: null,
    calendarInviteId: null,
    meetingId: null,
    notebookId: null,
    ...overrides,
  };
}
