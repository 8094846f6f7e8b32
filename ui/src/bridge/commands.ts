/**
 * The core and framework commands this interface calls, with their arguments and answers. The
 * bridge's generated declarations (`commands.generated.ts`) replace this hand-written map once
 * they exist; the names and shapes here are the contract they are checked against.
 */
export type Settings = Record<string, unknown>;

export interface ProxyResponse {
  status: number;
  body: string;
  headers: Record<string, string>;
}

export interface Commands {
  get_user_settings: { args: Record<string, never>; result: Settings };
  update_settings: { args: { settings: Settings }; result: null };
  set_title_bar_colors: { args: { background: string; dark: boolean }; result: null };
  log_frontend: { args: { level: string; message: string; source?: string }; result: null };
  is_latest_stopped_meeting: { args: { sessionId: string }; result: boolean };
  proxy_api_request: {
    args: {
      method: string;
      path: string;
      body?: unknown;
      headers?: Record<string, string>;
      baseUrl?: string;
      freshConnection?: boolean;
    };
    result: ProxyResponse;
  };
  set_fenlo_session_token: { args: { token: string | null }; result: null };
  set_fenlo_api_base: { args: { baseUrl: string | null }; result: null };
  set_fenlo_api_version: { args: { version: string }; result: null };
  open_auth_window: { args: { url: string }; result: null };
  take_crash_reports: { args: Record<string, never>; result: string[] };
  set_connectivity_online: { args: { online: boolean }; result: null };
  'plugin:app|version': { args: Record<string, never>; result: string };
  'plugin:window|set_theme': { args: { value: 'light' | 'dark' | null }; result: null };
  'plugin:window|set_background_color': { args: { value: string }; result: null };
  'plugin:webview|set_webview_background_color': { args: { value: string }; result: null };
  'plugin:clipboard-manager|write_text': { args: { text: string }; result: null };
  'plugin:shell|open': { args: { path: string }; result: null };
  'plugin:event|emit': { args: { event: string; payload?: unknown }; result: null };
  'plugin:event|emit_to': { args: { target: string; event: string; payload?: unknown }; result: null };
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandResult<K extends CommandName> = Commands[K]['result'];

/** Events the framework sends to the page about its own window (not core events). */
export const WINDOW_FOCUS_EVENT = 'window://focus';
export const WINDOW_BLUR_EVENT = 'window://blur';
