import { beforeAll, describe, expect, it } from 'vitest';
import {
  addNotebookContext, collectPageErrors, notesMarkdown, screenshotSchemes, servedDistWithFakeCloud, signedInToFakeCloud, stubCalls } from './harness';
import { settingsReply } from '../src/test/contract';

const env = servedDistWithFakeCloud('ada@example.test');
beforeAll(() => addNotebookContext(env.cloud.url, env.token, 'notebook-demo', { type: 'transcript', identifier: 'meeting-demo' }));

/** The demo notebook's page, signed in, nothing outside the served pages reachable. */
async function openNotebook() {
  const context = await env.browser.newContext({ locale: 'en-US', viewport: { width: 1000, height: 800 } });
  await context.route('**/*', (route) => (route.request().url().startsWith(env.server.url) ? route.continue() : route.abort()));
  const page = await context.newPage();
  const errors = collectPageErrors(page);
  await signedInToFakeCloud(page, env.token, env.cloud.url, settingsReply({ onboarding_completed: true, language: 'en', dictation_onboarding_completed: true }));
  await page.goto(`${env.server.url}#/analysis/notebook-demo`);
  await page.locator('[data-page="meeting"][data-phase="post"]').waitFor();
  return { context, page, errors };
}

const TYPED = '# Title\n- item\n    - nested\n**bold** and plain';

describe('meeting notes editor', () => {
  it('turns typed marks into a heading, a nested list and bold text, saves them as markdown and reads them back', async () => {
    const { context, page, errors } = await openNotebook();

    const notes = page.getByRole('textbox', { name: 'Write your notes here…' });
    const placeholder = page.locator('.notes-editor-placeholder');
    expect(await placeholder.textContent()).toBe('Write your notes here…');
    await screenshotSchemes(page, 'notes-editor-empty');
    await notes.click();
    await expect.poll(() => placeholder.evaluate((el) => getComputedStyle(el).opacity)).toBe('0.4');

    await page.keyboard.type('# Title');
    await page.keyboard.press('Enter');
    await page.keyboard.type('- item');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    await page.keyboard.type('nested');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    await page.keyboard.type('**bold** and plain');
    expect(await placeholder.count()).toBe(0);

    // The marks are gone from the text: they became elements.
    expect(await notes.locator('h1').textContent()).toBe('Title');
    expect(await notes.locator('ul > li').first().textContent()).toBe('item');
    expect(await notes.locator('ul ul > li').textContent()).toBe('nested');
    expect(await notes.locator('strong').textContent()).toBe('bold');
    expect(await notes.textContent()).not.toContain('*');
    expect(await notesMarkdown(notes)).toBe(TYPED);
    await screenshotSchemes(page, 'notes-editor-rich');

    // Saved as markdown in the notebook's notes.
    const saved = async () =>
      (await stubCalls(page, 'proxy_api_request'))
        .filter((c) => c.path.startsWith('/notebooks/notebook-demo/context') && c.method !== 'GET')
        .map((c) => (c.body as { metadata?: { text?: string } }).metadata?.text);
    await expect.poll(saved, { timeout: 10_000 }).toContain(TYPED);

    // Undo takes back the last typing only.
    await page.keyboard.press('Control+z');
    await expect.poll(() => notesMarkdown(notes)).not.toBe(TYPED);
    expect(await notesMarkdown(notes)).toMatch(/^# Title\n- item\n {4}- nested/);
    await page.keyboard.press('Control+Shift+z');
    await expect.poll(() => notesMarkdown(notes)).toBe(TYPED);
    await expect.poll(saved, { timeout: 10_000 }).toContain(TYPED);

    // A reload parses the saved markdown into the same elements.
    await page.reload();
    await page.locator('[data-page="meeting"][data-phase="post"]').waitFor();
    await expect.poll(() => notesMarkdown(notes), { timeout: 10_000 }).toBe(TYPED);
    expect(await notes.locator('h1').textContent()).toBe('Title');
    expect(await notes.locator('ul ul > li').textContent()).toBe('nested');
    expect(await notes.locator('strong').textContent()).toBe('bold');

    // A paste brings plain text only: the clipboard's markup is not taken, lines are read as the notes' markdown.
    await notes.click();
    await page.keyboard.press('Control+End');
    const paste = (plain: string) =>
      notes.evaluate((el, plain) => {
        const data = new DataTransfer();
        data.setData('text/plain', plain);
        data.setData('text/html', '<img src=x onerror="window.__pwned=1"><u>underlined</u>');
        el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
      }, plain);
    await paste(' <img src=x onerror="window.__pwned=1">');
    await paste('\n## Pasted\n- one');
    await expect.poll(() => notesMarkdown(notes)).toBe(`${TYPED} <img src=x onerror="window.__pwned=1">\n## Pasted\n- one`);
    expect(await notes.locator('h2').textContent()).toBe('Pasted');
    expect(await notes.locator('img, u').count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    expect(errors).toEqual([]);
    await context.close();
  });

  // What a drag of formatted text from a web page carries: its HTML and its plain text; the second
  // also claims to come from an editor like the notes', with nodes of its own.
  const RICH_HTML = '<p>Dropped <b>bold</b> <a href="https://example.test/">link</a><img src=x onerror="window.__pwned=1"></p><ul><li><u>one</u></li></ul>';
  const FORGED_NODES = JSON.stringify({
    namespace: 'fenlo-notes',
    nodes: [{ type: 'text', version: 1, text: 'Forged', format: 1, style: 'color: red', mode: 'normal', detail: 0 }],
  });
  it.each([
    { from: 'a web page', data: { 'text/html': RICH_HTML } },
    { from: 'a page claiming to be an editor', data: { 'text/html': RICH_HTML, 'application/x-lexical-editor': FORGED_NODES, 'application/x-lexical-drag': '{"editorKey":"elsewhere"}' } },
  ])('takes a drop of rich text from $from as its plain text, read as the notes\' markdown', async ({ data }) => {
    const { context, page, errors } = await openNotebook();
    const notes = page.getByRole('textbox', { name: 'Write your notes here…' });
    await notes.click();
    await page.keyboard.press('Control+a');
    await page.keyboard.press('Delete');
    await expect.poll(() => notesMarkdown(notes)).toBe('');

    await page.evaluate((data) => {
      const source = document.createElement('div');
      source.id = 'drag-source';
      source.draggable = true;
      source.textContent = 'formatted text';
      Object.assign(source.style, { position: 'fixed', top: '0', left: '0', zIndex: '10000', background: 'white' });
      source.addEventListener('dragstart', (event) => {
        for (const [type, value] of Object.entries(data)) event.dataTransfer!.setData(type, value);
        event.dataTransfer!.setData('text/plain', 'Dropped bold link\n- one');
      });
      document.body.append(source);
    }, data);
    await page.locator('#drag-source').dragTo(notes);

    await expect.poll(() => notesMarkdown(notes)).toBe('Dropped bold link\n- one');
    expect(await notes.locator('ul > li').textContent()).toBe('one');
    expect(await notes.locator('strong, b, a, img, u, [style]').count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    expect(errors).toEqual([]);
    await context.close();
  });

  it('moves text dragged inside the notes with its marks', async () => {
    const { context, page, errors } = await openNotebook();
    const notes = page.getByRole('textbox', { name: 'Write your notes here…' });
    await notes.click();
    await page.keyboard.press('Control+a');
    await page.keyboard.press('Delete');
    await page.keyboard.type('alpha **beta** ');
    await page.keyboard.press('Enter');
    await page.keyboard.type('gamma');
    await expect.poll(() => notesMarkdown(notes)).toBe('alpha **beta** \ngamma');

    const bold = (await notes.locator('strong').boundingBox())!;
    const line = (await notes.getByText('gamma').boundingBox())!;
    await page.mouse.dblclick(bold.x + bold.width / 2, bold.y + bold.height / 2);
    await page.mouse.down();
    await page.mouse.move(line.x + line.width - 1, line.y + line.height / 2, { steps: 10 });
    await page.mouse.up();

    await expect.poll(() => notesMarkdown(notes)).toBe('alpha  \ngamma**beta**');
    expect(errors).toEqual([]);
    await context.close();
  });
});
