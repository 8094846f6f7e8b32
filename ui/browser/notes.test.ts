import { describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import {
  collectPageErrors, proxyFromNode, screenshotSchemes, servedDistWithFakeCloud, usualCoreAnswers, type ProxyArgs, notesMarkdown } from './harness';
import { settingsReply } from '../src/test/contract';

const env = servedDistWithFakeCloud('bo@example.test');

interface ServiceNote {
  id: string;
  title: string;
  original_text: string;
  revision: number;
}

/** The account's notes as the service holds them, read as another device would. */
async function service<T>(method: string, path: string, body?: unknown): Promise<T> {
  const response = await fetch(`${env.cloud.url}/api${path}`, {
    method,
    headers: { Authorization: `Bearer ${env.token}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  return (text ? JSON.parse(text) : null) as T;
}

/** One browser profile (its local storage survives reloads) showing the main window. */
async function openProfile(): Promise<{ context: BrowserContext; page: Page; errors: string[] }> {
  const context = await env.browser.newContext({ locale: 'en-US', viewport: { width: 1000, height: 720 } });
  await context.route('**/*', (route) => (route.request().url().startsWith(env.server.url) ? route.continue() : route.abort()));
  const page = await context.newPage();
  const errors = collectPageErrors(page);
  await usualCoreAnswers(page, {
    settings: settingsReply({ onboarding_completed: true, language: 'en' }),
    proxy: (args: ProxyArgs) => proxyFromNode(args, env.cloud.url),
  });
  // "New note" starts dictating into it: here the microphone is refused, so the note is typed.
  await page.addInitScript(() => {
    navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('refused in this test', 'NotAllowedError'));
  });
  await page.addInitScript((token) => {
    // Only the first load of the profile starts signed in; later loads keep what the page stored.
    if (!localStorage.getItem('fenlo-token')) {
      localStorage.setItem('fenlo-onboarding-complete', 'true');
      localStorage.setItem('fenlo-token', token);
    }
    window.__FENLO_STUB_SETUP__ = (stub) => {
      window.__FENLO_USUAL_CORE__!(stub);
      stub.handle('plugin:clipboard-manager|write_text', () => null);
      stub.handle('get_dictation_history', () => []);
      stub.handle('pending_snippet_upload', () => []);
      stub.handle('set_synced_snippets', () => null);
      stub.handle('get_current_meeting_session', () => null);
    };
  }, env.token);
  await page.goto(`${env.server.url}#/`);
  return { context, page, errors };
}

describe('notes', () => {
  it('writes a note that is there after a reload, and recovers from an edit on another device', async () => {
    const { context, page, errors } = await openProfile();
    // The account has the notes flag: the sidebar offers notes, and the list starts empty.
    await page.getByRole('link', { name: 'Notes' }).click();
    await page.getByText('Your notes start here').waitFor();
    await screenshotSchemes(page, 'notes-empty');

    await page.getByRole('button', { name: 'New note' }).click();
    await page.locator('[data-page="note"]').waitFor();
    await page.getByLabel('Note title').fill('Shopping');
    await page.getByLabel('Note text').fill('Milk, eggs and bread');
    await expect
      .poll(async () => (await service<{ data: { title: string }[] }>('GET', '/notes')).data.map((n) => n.title), { timeout: 10_000 })
      .toEqual(['Shopping']);
    const [{ id }] = (await service<{ data: { id: string }[] }>('GET', '/notes')).data as [{ id: string }];
    await expect.poll(async () => (await service<ServiceNote>('GET', `/notes/${id}`)).original_text, { timeout: 10_000 }).toBe('Milk, eggs and bread');
    expect(await page.locator('.ph-no-capture.ph-mask').count()).toBe(1);
    await screenshotSchemes(page, 'notes-editor');

    // A reload reads it back from the service, in the list and in the editor.
    await page.reload();
    await page.goto(`${env.server.url}#/notes`);
    const row = page.locator(`[data-note="${id}"]`);
    await row.waitFor();
    expect(await row.textContent()).toContain('Milk, eggs and bread');
    await screenshotSchemes(page, 'notes-list');
    await row.getByRole('link').click();
    await expect.poll(() => notesMarkdown(page.getByLabel('Note text'))).toBe('Milk, eggs and bread');

    // The service's rewrite opens on its own tab; the original stays on the other.
    await page.getByRole('button', { name: 'Rewrite with AI' }).click();
    await page.getByRole('menuitem', { name: 'Shorten' }).click();
    await expect.poll(() => page.getByRole('tab', { name: 'Rewritten text' }).getAttribute('aria-selected')).toBe('true');
    expect(await notesMarkdown(page.getByLabel('Note text'))).toBe('Rewritten (shorter): Milk, eggs and bread');
    await screenshotSchemes(page, 'notes-rewritten');
    await page.getByRole('tab', { name: 'Original' }).click();
    expect(await notesMarkdown(page.getByLabel('Note text'))).toBe('Milk, eggs and bread');

    // Another device saves the note; our edit meets the revision check and keeps our text.
    const remote = await service<ServiceNote>('GET', `/notes/${id}`);
    await service('PATCH', `/notes/${id}`, { original_text: 'Oat milk', expected_revision: remote.revision });
    await page.getByLabel('Note text').fill('Milk, eggs, bread and honey');
    await page.getByText('This note changed on another device. Your text is still here.').waitFor({ timeout: 10_000 });
    await screenshotSchemes(page, 'notes-conflict');
    await page.getByRole('button', { name: 'Load latest version' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Load latest version' }).click();
    await expect.poll(() => notesMarkdown(page.getByLabel('Note text'))).toBe('Oat milk');
    expect(await page.getByRole('alert').count()).toBe(0);

    expect(errors).toEqual([]);
    await context.close();
  });
});
