import { describe, expect, it, vi } from 'vitest';
import { fireEvent, screen, waitFor } from '@testing-library/react';
import { renderPart } from '../../test/renderPart';
import { useServices } from '../../app/services';
import { AnswerMarkdown, safeUrl } from './Markdown';
import { ChatPanel } from './ChatPanel';

describe('answers as markdown', () => {
  it('keeps raw HTML as text, drops unsafe link schemes and opens links in the system browser', async () => {
    const hostile = [
      '# Title',
      '<script>window.__pwned = 1</script>',
      '',
      '<img src=x onerror="window.__pwned = 2">',
      '',
      '[bad](javascript:alert(1)) [data](data:text/html,hi) [good](https://example.test/a?b=c) [mail](mailto:a@b.test)',
      '',
      '| a | b |',
      '|---|---|',
      '| 1 | ~~2~~ |',
    ].join('\n');
    const opened: string[] = [];
    function Answer() {
      return <AnswerMarkdown text={hostile} bridge={useServices().bridge} />;
    }
    renderPart(<Answer />, {
      handlers: {
        'plugin:shell|open': (args) => {
          opened.push((args as { path: string }).path);
          return null;
        },
      },
    });
    expect(document.querySelector('script')).toBeNull();
    expect(document.querySelector('img')).toBeNull();
    expect(screen.getByText(/<img src=x onerror/)).toBeTruthy();
    expect(screen.getByText('bad').getAttribute('href')).toBeNull();
    expect(screen.getByText('data').getAttribute('href')).toBeNull();
    expect(screen.getByText('good').getAttribute('href')).toBe('https://example.test/a?b=c');
    expect(document.querySelector('table del')?.textContent).toBe('2');
    fireEvent.click(screen.getByText('good'));
    await waitFor(() => expect(opened).toEqual(['https://example.test/a?b=c']));
    expect((window as { __pwned?: number }).__pwned).toBeUndefined();
  });

  it.each([
    ['https://a.test', 'https://a.test'],
    ['IRC://chat', 'IRC://chat'],
    ['xmpp:me@x', 'xmpp:me@x'],
    ['/relative:path', '/relative:path'],
    ['#frag', '#frag'],
    ['javascript:alert(1)', ''],
    ['vbscript:x', ''],
    ['file:///etc/passwd', ''],
  ])('safeUrl(%s) = %s', (url, out) => expect(safeUrl(url)).toBe(out));
});

describe('ChatPanel', () => {
  const messages = [
    { id: 'q', role: 'user' as const, text: 'What now?' },
    { id: 'a1', role: 'ai' as const, text: 'First **answer**' },
    { id: 'q2', role: 'user' as const, text: 'And?' },
    { id: 'a2', role: 'ai' as const, text: 'Second' },
  ];

  it('rates once per answer, asks why for a bad one, and offers retry only on the last answer', async () => {
    const onRetry = vi.fn();
    const { services, stub } = renderPart(<ChatPanel messages={messages} awaiting={false} streaming={false} onReset={() => {}} onRetry={onRetry} />);
    const track = vi.spyOn(services.analytics, 'track');
    const good = screen.getAllByLabelText('Good answer')[0]!;
    fireEvent.click(good);
    fireEvent.click(good);
    expect(track.mock.calls).toEqual([['chat_feedback', { type: 'up', source: 'desktop' }]]);
    // Unmarked again: both ratings show.
    expect(screen.getAllByLabelText('Bad answer')).toHaveLength(2);

    fireEvent.click(screen.getAllByLabelText('Bad answer')[1]!);
    const send = await screen.findByRole('button', { name: 'Send' });
    expect((send as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByText('Slow or buggy'));
    fireEvent.change(screen.getByLabelText('Share details (optional)'), { target: { value: 'took ages' } });
    fireEvent.click(send);
    expect(track).toHaveBeenLastCalledWith('chat_feedback', { type: 'down', category: 'slow_or_buggy', comment: 'took ages', source: 'desktop' });
    expect(screen.getAllByLabelText('Good answer')).toHaveLength(1);

    expect(screen.getAllByLabelText('Try again')).toHaveLength(1);
    fireEvent.click(screen.getByLabelText('Try again'));
    expect(onRetry).toHaveBeenCalledOnce();

    const copied: unknown[] = [];
    stub.handle('plugin:clipboard-manager|write_html', (args) => {
      copied.push(args);
      return null;
    });
    fireEvent.click(screen.getAllByLabelText('Copy answer')[0]!);
    await waitFor(() => expect(copied).toEqual([{ html: '<div class="chat-markdown"><p>First <strong>answer</strong></p></div>', altText: 'First **answer**' }]));
    expect(await screen.findAllByLabelText('Copied')).toHaveLength(1);
  });
});
