/**
 * The commands this interface calls, with their arguments and answers: the core's come from the
 * declarations generated from its command table, the framework's are declared here.
 */
import type { Commands as CoreCommands, Events as CoreEvents } from './commands.generated';

export type { Settings } from './commands.generated';

/** The proxy's answer as the core sends it: the body is the response text. */
export interface ProxyResponse {
  status: number;
  body: string;
  headers: Record<string, string>;
}

export interface PhysicalPoint {
  x: number;
  y: number;
}
export interface PhysicalSize {
  width: number;
  height: number;
}
/** A monitor: its whole rectangle and its work area, in physical pixels. */
export interface MonitorListing {
  name: string | null;
  position: PhysicalPoint;
  size: PhysicalSize;
  workArea: { position: PhysicalPoint; size: PhysicalSize };
  scaleFactor: number;
}

/** The head of an answer of the framework's HTTP exchange (see `coreFetch`). */
export interface HttpHead {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
}

/** The four commands of the framework's HTTP exchange that `coreFetch` drives. */
export interface HttpFrameworkCommands {
  'plugin:http|fetch': {
    args: { clientConfig: { method: string; url: string; headers: [string, string][]; data: number[] | null } };
    result: number;
  };
  'plugin:http|fetch_send': { args: { rid: number }; result: HttpHead };
  'plugin:http|fetch_read_body': { args: { rid: number }; result: number[] };
  'plugin:http|fetch_cancel': { args: { rid: number }; result: null };
  'plugin:http|fetch_cancel_body': { args: { rid: number }; result: null };
}

/** The framework's own commands the interface calls (not in the core's command table). */
export interface FrameworkCommands extends HttpFrameworkCommands {
  'plugin:app|version': { args: Record<string, never>; result: string };
  'plugin:window|set_theme': { args: { value: 'light' | 'dark' | null }; result: null };
  'plugin:window|set_background_color': { args: { value: string }; result: null };
  'plugin:window|start_dragging': { args: Record<string, never>; result: null };
  /** The caller's window, in physical pixels. */
  'plugin:window|outer_position': { args: Record<string, never>; result: PhysicalPoint };
  'plugin:window|outer_size': { args: Record<string, never>; result: PhysicalSize };
  'plugin:window|scale_factor': { args: Record<string, never>; result: number };
  'plugin:window|available_monitors': { args: Record<string, never>; result: MonitorListing[] };
  'plugin:window|set_position': { args: { value: { Physical: PhysicalPoint } | { Logical: PhysicalPoint } }; result: null };
  'plugin:webview|set_webview_background_color': { args: { value: string }; result: null };
  'plugin:clipboard-manager|write_text': { args: { text: string }; result: null };
  /** HTML with the plain text that apps without rich text paste (the HTML itself when none). */
  'plugin:clipboard-manager|write_html': { args: { html: string; altText?: string | null }; result: null };
  /** The file-open dialog: the chosen path (a list with `multiple`), null when cancelled. */
  'plugin:dialog|open': {
    args: {
      options: {
        title?: string;
        filters?: { name: string; extensions: string[] }[];
        multiple?: boolean;
        directory?: boolean;
        defaultPath?: string;
      };
    };
    result: string | string[] | null;
  };
  'plugin:shell|open': { args: { path: string }; result: null };
  'plugin:event|emit': { args: { event: string; payload?: unknown }; result: null };
  'plugin:event|emit_to': { args: { target: string; event: string; payload?: unknown }; result: null };
}

/** Every command this interface may call: the core's generated table plus the framework's. */
export type Commands = CoreCommands & FrameworkCommands;

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandResult<K extends CommandName> = Commands[K]['result'];

/** Events the framework sends to the page about its own window (not core events). */
export const WINDOW_FOCUS_EVENT = 'window://focus';
export const WINDOW_BLUR_EVENT = 'window://blur';

export interface FrameworkEvents {
  [WINDOW_FOCUS_EVENT]: unknown;
  [WINDOW_BLUR_EVENT]: unknown;
}

/**
 * Events the windows send one another through the framework's emit; the core neither sends nor
 * reads them, so they are declared here rather than in its table.
 */
export interface InterfaceEvents {
  'meeting-stop-result': {
    sessionId: string;
    status: 'uploading' | 'idle' | 'stopped' | 'error';
    meetingId: string | null;
    error: { code: string | null; message: string; retryable: boolean } | null;
  };
  'meeting-recording-view-query': { requestId: string; sessionId: string };
  'meeting-recording-view-response': { requestId: string };
  'meeting-notes-query': {
    requestId: string;
    scope: string;
    meeting: { calendarInviteId: string | null; meetingUrl: string | null };
  };
  'meeting-notes-response': { requestId: string; open: boolean };
  'calendar-meeting-active': { platform: string | null; title: string | null; invite: Record<string, unknown> };
}

/** Every event a page may hear or send: the core's generated table plus the framework's. */
export type Events = CoreEvents & FrameworkEvents & InterfaceEvents;

export type EventName = keyof Events;
export type EventPayload<K extends EventName> = Events[K];
