/**
 * An AI answer as GitHub-flavoured markdown. Raw HTML inside it is shown as text (the renderer
 * never interprets it), a link keeps its address only for the schemes below, and a pressed link
 * opens in the system browser rather than inside the page.
 */
import Markdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import type { CoreBridge } from '../../bridge/core';

const SAFE_SCHEMES = new Set(['http', 'https', 'irc', 'ircs', 'mailto', 'xmpp']);

/** The address a link keeps: relative ones and the allowed schemes as written, others none. */
export function safeUrl(url: string): string {
  const colon = url.indexOf(':');
  if (colon < 0) return url;
  const slash = url.indexOf('/');
  const question = url.indexOf('?');
  const hash = url.indexOf('#');
  // A colon after the path, query or fragment starts is no scheme.
  if ((slash >= 0 && colon > slash) || (question >= 0 && colon > question) || (hash >= 0 && colon > hash)) return url;
  return SAFE_SCHEMES.has(url.slice(0, colon).toLowerCase()) ? url : '';
}

export function AnswerMarkdown({ text, bridge }: { text: string; bridge: CoreBridge }) {
  const components: Components = {
    a: ({ href, children }) => (
      <a
        href={href || undefined}
        target="_blank"
        rel="noreferrer noopener"
        onClick={(e) => {
          e.preventDefault();
          if (!href) return;
          bridge.invoke('plugin:shell|open', { path: href }).catch((err) => console.warn('[markdown] open link failed:', err));
        }}
      >
        {children}
      </a>
    ),
  };
  return (
    <div className="chat-markdown">
      <Markdown remarkPlugins={[remarkGfm]} urlTransform={safeUrl} components={components}>
        {text}
      </Markdown>
    </div>
  );
}
