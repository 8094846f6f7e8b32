import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { collectPageErrors, screenshotSchemes, servedDistInChromium, stubCalls as calls, stubEmit, usualCoreAnswers } from './harness';
import { settingsReply } from '../src/test/contract';
import { makeToken } from '../src/test/fixtures';
import type { Settings } from '../src/bridge/commands';

// The first run in Chromium, from a fresh profile: nothing in local storage, settings as a new
// install has them; and the permission screen and dictation setup of a signed-in user.

const env = servedDistInChromium();

async function openMain(options: { settings: Partial<Settings>; token?: string; mic?: string }): Promise<{ page: Page; errors: string[] }> {
  const context = await env.browser.newContext({ locale: 'en-US', viewport: { width: 1100, height: 760 } });
  await context.route('**/*', (route) => (route.request().url().startsWith(env.server.url) ? route.continue() : route.abort()));
  const page = await context.newPage();
  const errors = collectPageErrors(page);
  const user = { id: 'u1', email: 'ada@example.test', language: 'en', workspace: { id: 'w1', name: 'Ada', allow_live_transcription: true } };
  await usualCoreAnswers(page);
  await page.addInitScript(
    ({ settings, token, mic, user }) => {
      if (token) localStorage.setItem('fenlo-token', token);
      const w = window as unknown as { __settings: Settings; __mic: string };
      w.__settings = settings;
      w.__mic = mic;
      window.__FENLO_STUB_SETUP__ = (stub) => {
        window.__FENLO_USUAL_CORE__!(stub);
        for (const c of ['open_auth_window', 'clear_user_session_state', 'download_app_update', 'open_microphone_settings', 'cancel_dictation'] as const) {
          stub.handle(c, () => null);
        }
        stub.handle('update_settings', ({ settings: partial }) => {
          w.__settings = { ...w.__settings, ...(partial as Partial<Settings>) };
        });
        stub.handle('update_hotkey', () => null);
        stub.handle('is_app_update_safe', () => true);
        stub.handle('get_user_settings', () => w.__settings);
        stub.handle('check_microphone_permission', () => w.__mic as 'authorized');
        stub.handle('request_microphone_access', () => false);
        stub.handle('get_dictation_history', () => []);
        stub.handle('get_dictation_status', () => ({ state: 'idle' as const, partial_text: null, model_available: true, audio_level: 0, is_speech: false, recording_seconds: 0, intent: null }));
        stub.handle('proxy_api_request', (args) =>
          args.path === '/user/self' ? { status: 200, body: JSON.stringify(user), headers: {} } : { status: 503, body: '', headers: {} },
        );
      };
    },
    { settings: settingsReply({ language: 'en', ...options.settings }), token: options.token ?? null, mic: options.mic ?? 'authorized', user },
  );
  await page.goto(env.server.url);
  return { page, errors };
}

const signedIn = () => makeToken({ user_id: 'u1', workspace_id: 'w1', tenant_id: 't', email: 'ada@example.test', exp: Date.now() / 1000 + 3600 });

describe('the first run', () => {
  it('shows a fresh profile the onboarding, and going through it reaches sign-in', async () => {
    const { page, errors } = await openMain({ settings: { onboarding_completed: false } });
    await page.locator('[data-step="welcome"]').waitFor();
    await expect.poll(() => page.locator('[data-version]').textContent()).toContain('v1.0.0');
    await screenshotSchemes(page, 'onboarding-welcome');
    await page.getByRole('button', { name: 'Get started' }).click();
    await page.locator('[data-step="meeting-info"]').waitFor();
    await screenshotSchemes(page, 'onboarding-meeting-info');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.locator('[data-permission="microphone"][data-state="granted"]').waitFor();
    await screenshotSchemes(page, 'onboarding-permissions');

    // A reload resumes where the user was.
    await page.reload();
    await page.locator('[data-step="permissions"]').waitFor();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.locator('[data-step="ready"]').waitFor();
    await screenshotSchemes(page, 'onboarding-ready');
    await page.getByRole('button', { name: 'Get started' }).click();
    await page.locator('[data-page="sign-in"]').waitFor();
    expect(await page.evaluate(() => localStorage.getItem('fenlo-onboarding-complete'))).toBe('true');
    expect(await calls(page, 'update_settings')).toEqual([{ settings: { onboarding_completed: true } }]);
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('holds a signed-in user with a denied microphone at the permission screen', async () => {
    const { page, errors } = await openMain({ settings: { onboarding_completed: true }, token: signedIn(), mic: 'denied' });
    await page.locator('[data-page="permissions"] [data-permission="microphone"][data-state="manual"]').waitFor();
    await screenshotSchemes(page, 'permissions-screen');
    await page.getByRole('button', { name: 'Open settings' }).click();
    expect(await calls(page, 'open_microphone_settings')).toHaveLength(1);
    await page.evaluate(() => ((window as unknown as { __mic: string }).__mic = 'authorized'));
    await stubEmit(page, 'window://focus');
    await page.locator('[data-permission="microphone"][data-state="granted"]').waitFor();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.locator('[data-page="home"]').waitFor({ state: 'attached' });
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('sets up dictation: a key, the try-it step, done', async () => {
    const { page, errors } = await openMain({ settings: { onboarding_completed: true, hotkey: 'ctrl_win', auto_inject: true }, token: signedIn() });
    await page.locator('[data-page="home"]').waitFor({ state: 'attached' });
    await page.evaluate(() => (window.location.hash = '#/dictaphone/setup'));
    await page.locator('[data-step="hotkey-select"]').waitFor();
    await screenshotSchemes(page, 'dictation-setup-key');
    await page.locator('[data-hotkey="CommandOrControl+Shift+Space"]').click();
    await expect.poll(() => calls(page, 'update_hotkey')).toEqual([{ newHotkey: 'CommandOrControl+Shift+Space' }]);
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.locator('[data-step="try-it"]').waitFor();
    await expect.poll(() => page.locator('[data-step="try-it"] kbd').textContent()).toBe('Ctrl + Shift + Space');
    await screenshotSchemes(page, 'dictation-setup-try-it');
    await page.getByRole('button', { name: 'Skip' }).click();
    await page.locator('[data-step="ready"] [data-part="hotkey-chip"]').waitFor();
    await screenshotSchemes(page, 'dictation-setup-ready');
    await page.getByRole('button', { name: 'Get started' }).click();
    await expect.poll(() => page.evaluate(() => window.location.hash)).toBe('#/dictaphone');
    const updates = (await calls(page, 'update_settings')).map((c) => c.settings);
    expect(updates).toEqual([{ auto_inject: false }, { auto_inject: true }, { dictation_onboarding_completed: true }]);
    expect(errors).toEqual([]);
    await page.context().close();
  });
});
