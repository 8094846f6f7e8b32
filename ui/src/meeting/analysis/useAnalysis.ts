/** The page's hooks onto the analysis loader and the meeting chat, one of each per page. */
import { useEffect, useMemo, useRef, useSyncExternalStore } from 'react';
import { useServices } from '../../app/services';
import { serviceOperations } from '../operations';
import { serviceBaseFor } from '../../session/jwt';
import { selectedInstance } from '../../session/instances';
import { AnalysisLoader, type LoaderOutput, type LoaderRequest } from './loader';
import { MeetingChat } from './chat';
import { frameworkStreamFetch } from './frameworkFetch';
import { useSettings } from '../../settings/store';

export function useAnalysisLoader(request: LoaderRequest): LoaderOutput {
  const { api, clock, tokens } = useServices();
  const loader = useMemo(() => {
    const ops = serviceOperations(api);
    return new AnalysisLoader({ clock, currentScope: () => tokens.accountScope(), notebook: (id) => ops.notebook(id), meeting: (id) => ops.meeting(id) });
  }, [api, clock, tokens]);
  useEffect(() => () => loader.close(), [loader]);
  const scope = tokens.accountScope();
  useEffect(() => loader.setRequest(request), [loader, request.notebookId, request.meetingId, request.enabled, request.poll, scope]);
  return useSyncExternalStore(loader.subscribe, loader.getSnapshot);
}

/** The chat of this page; the transcript and notes are read when a question goes out. */
export function useMeetingChat(transcript: string, notes: string): MeetingChat {
  const services = useServices();
  const { settings } = useSettings();
  const context = useRef({ transcript, notes, language: settings?.language as string | undefined });
  context.current = { transcript, notes, language: settings?.language as string | undefined };
  const chat = useMemo(() => {
    const { bridge, tokens, storage, version, i18n, clock } = services;
    return new MeetingChat({
      fetch: frameworkStreamFetch(bridge),
      endpoint: async () => {
        const token = tokens.token();
        const headers: Record<string, string> = { Version: await version.get(), 'X-Client-Type': 'desktop', 'Content-Type': 'application/json' };
        if (token) headers.Authorization = `Bearer ${token}`;
        return { base: serviceBaseFor(token, selectedInstance(storage).webBase), headers };
      },
      context: () => context.current,
      language: () => context.current.language,
      now: () => clock.now(),
      t: (key) => i18n.t(key),
    });
  }, []);
  useEffect(() => () => chat.close(), [chat]);
  return chat;
}
