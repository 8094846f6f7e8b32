import type { CoreBridge } from '../bridge/core';
import type { ApiClient } from '../session/apiClient';
import type { Snippet } from '../bridge/commands.generated';
import type { EventName } from '../bridge/commands';

export type { Snippet };

interface Deps {
  bridge: CoreBridge;
  api: Pick<ApiClient, 'apiGet' | 'apiPost'>;
  /** The signed-in account's scope right now. */
  scope: () => string | null;
}

function readList(answer: unknown): Snippet[] {
  const list = answer && typeof answer === 'object' ? (answer as { snippets?: unknown }).snippets : undefined;
  if (!Array.isArray(list)) throw new Error('The snippet list is missing from the answer');
  return list.filter((s): s is Record<string, unknown> => !!s && typeof s === 'object')
    .map((s) => ({ id: String(s.id), trigger: String(s.trigger ?? ''), expansion: String(s.expansion ?? '') }));
}

/**
 * Reconciles the core's snippet copy with the account's list on the service. One sync runs per
 * account scope at a time: callers for the same scope share it, so a focus gain during a reload
 * never uploads pending snippets twice.
 */
export class SnippetSync {
  private running: { scope: string | null; operation: Promise<Snippet[]> } | null = null;

  constructor(private readonly deps: Deps) {}

  sync(): Promise<Snippet[]> {
    const scope = this.deps.scope();
    if (this.running && this.running.scope === scope) return this.running.operation;
    const operation = this.run(scope);
    const record = { scope, operation };
    this.running = record;
    const settle = () => {
      if (this.running === record) this.running = null;
    };
    operation.then(settle, settle);
    return operation;
  }

  /** A sync that starts after this call, not one already under way. */
  async refresh(): Promise<Snippet[]> {
    if (this.running) await this.running.operation.catch(() => undefined);
    return this.sync();
  }

  private async run(scope: string | null): Promise<Snippet[]> {
    const { bridge, api } = this.deps;
    const pending = await bridge.invoke('pending_snippet_upload', {});
    const answer = Array.isArray(pending) && pending.length > 0
      ? await api.apiPost('/dictaphone/snippets/merge', { snippets: pending.map((s) => ({ trigger: s.trigger, expansion: s.expansion })) })
      : await api.apiGet('/dictaphone/snippets');
    const list = readList(answer);
    // A list fetched for another account must never reach the core.
    if (this.deps.scope() !== scope) throw new Error('Account changed');
    await bridge.invoke('set_synced_snippets', { snippets: list });
    return list;
  }
}

/**
 * The main window keeps the core's copy current: at sign-in and whenever the window gains the
 * focus. A failure leaves the core expanding from the copy it already has.
 */
export function startSnippetFeed(options: { sync: SnippetSync; bridge: CoreBridge; focusEvent: EventName }): () => void {
  const run = () =>
    void options.sync.sync().catch((e) => console.warn('[snippets] sync failed, keeping the local copy:', e));
  run();
  return options.bridge.subscribeWhileOpen(options.focusEvent, run, '[snippets] focus listen failed:');
}
