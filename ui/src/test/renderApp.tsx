import { render } from '@testing-library/react';
import { createBridgeStub, type BridgeStub, type StubHandlers } from '../bridge/stub';
import type { Settings } from '../bridge/commands';
import { createAppServices, type AppServices } from '../app/services';
import type { SessionParticipants } from '../session/participants';
import { Root } from '../app/App';
import { createI18n } from '../i18n';
import type { Clock } from '../common/clock';
import { settingsReply } from './contract';

/** The whole page of a window against an in-memory core with sensible answers. */
export function renderApp(
  options: {
    label?: string;
    settings?: Partial<Settings>;
    clock?: Clock;
    handlers?: StubHandlers;
    participants?: SessionParticipants;
    win?: Window;
    /** The language the page starts in, before it reads the settings. */
    language?: string;
  } = {},
) {
  const stub: BridgeStub = createBridgeStub(options.label ?? 'main');
  stub.handleAll({
    get_user_settings: () => settingsReply({ onboarding_completed: true, language: 'en', theme: 'light', ...options.settings }),
    update_settings: () => null,
    log_frontend: () => null,
    'plugin:app|version': () => '1.0.0',
    set_fenlo_api_version: () => null,
    set_fenlo_session_token: () => null,
    set_fenlo_api_base: () => null,
    set_connectivity_online: () => null,
    'plugin:window|set_theme': () => null,
    'plugin:window|set_background_color': () => null,
    'plugin:webview|set_webview_background_color': () => null,
    set_title_bar_colors: () => null,
    proxy_api_request: () => ({ status: 200, body: '{}', headers: {} }),
    clear_user_session_state: () => null,
    begin_meeting_account_change: () => null,
    wait_for_meeting_uploads: () => null,
    end_meeting_account_change: () => null,
    get_current_meeting_session: () => null,
    take_crash_reports: () => [],
    get_dictation_history: () => [],
    check_microphone_permission: () => 'authorized',
    check_accessibility_permission: () => true,
    check_screen_capture_permission: () => true,
  });
  stub.handleAll(options.handlers ?? {});
  const services: AppServices = createAppServices(stub, {
    i18n: createI18n({ language: options.language ?? 'en' }),
    ...(options.clock ? { clock: options.clock } : {}),
    ...(options.participants ? { participants: options.participants } : {}),
    ...(options.win ? { win: options.win } : {}),
    createSdk: () => Promise.reject(new Error('no analytics in unit tests')),
  });
  const view = render(<Root services={services} />);
  return { stub, services, ...view };
}
