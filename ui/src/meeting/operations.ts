import { ApiError, type ApiClient } from '../session/apiClient';

/** A path segment built from data: encoded once, here, and nowhere else. */
const seg = (value: string | number) => encodeURIComponent(String(value));

export interface Folder {
  id: string | number;
  folder_prefix?: string;
  has_edit_access?: boolean;
  user_fallback?: boolean;
  [key: string]: unknown;
}

export interface Meeting {
  recordingEnded?: unknown;
  status?: unknown;
  [key: string]: unknown;
}

const CALENDAR_BATCH = 200;

export function folderPrefixOf(folder: Folder): string {
  return `${folder.folder_prefix ?? ''}${folder.id}`;
}

export function isMeetingFinished(meeting: Meeting | null | undefined): boolean {
  if (!meeting || !meeting.recordingEnded) return false;
  return !['error', 'failed', 'terminated'].includes(String(meeting.status));
}

/** The service operations other screens call. */
export function serviceOperations(api: ApiClient) {
  const ops = {
    async assetTree(options: { folderId?: string | number; foldersOnly?: boolean } = {}) {
      const query = new URLSearchParams();
      if (options.folderId !== undefined) query.set('folderId', String(options.folderId));
      if (options.foldersOnly) query.set('foldersOnly', '1');
      const q = query.toString();
      return api.apiGet<{ folders?: Folder[] }>(`/asset-tree${q ? `?${q}` : ''}`);
    },
    async findFolder(id: string | number): Promise<Folder | null> {
      const tree = await ops.assetTree({ folderId: id, foldersOnly: true });
      return tree?.folders?.find((f) => String(f.id) === String(id)) ?? null;
    },
    async organisationRootFolder(id: string | number) {
      const answer = await api.apiGet<{ rootFolder?: unknown }>(`/organization/${seg(id)}`);
      return answer?.rootFolder;
    },
    async createFolder(name: string, parentId: unknown, organizationId: unknown) {
      const answer = await api.apiPost<{ folder?: unknown }>('/folders', {
        name,
        parent_id: parentId,
        organization_id: organizationId,
        org_full_access: false,
      });
      return answer?.folder;
    },
    async upcomingCalendarMeetings(): Promise<unknown[]> {
      const answer = await api.apiGet<{ upcomingMeetings?: unknown[] }>('/user/calendar-sync/upcoming-meetings');
      return Array.isArray(answer?.upcomingMeetings) ? answer.upcomingMeetings : [];
    },
    async toggleCalendarAssistant(calendarId: string, recurrenceId: unknown, series = false) {
      await api.apiPost('/user/calendar-sync/toggle-meeting', { calendarId, recurrenceId, series });
    },
    async meetingOfInvite(calendarInviteId: string) {
      try {
        return await api.apiGet(`/meeting/by-url?${new URLSearchParams({ calendarInviteId })}`);
      } catch (e) {
        if (e instanceof ApiError && e.status === 404) return null;
        throw e;
      }
    },
    async meetingsOfInvites(calendarInviteIds: string[]): Promise<unknown[]> {
      const all: unknown[] = [];
      for (let i = 0; i < calendarInviteIds.length; i += CALENDAR_BATCH) {
        const answer = await api.apiPost<{ recordings?: unknown[] }>('/meeting/by-calendar', {
          calendarInviteIds: calendarInviteIds.slice(i, i + CALENDAR_BATCH),
        });
        if (Array.isArray(answer?.recordings)) all.push(...answer.recordings);
      }
      return all;
    },
    async assistantJoins(p: { url: string; title?: string; language?: string; folderPrefix: string; calendarInviteId?: string }) {
      const query = new URLSearchParams({
        url: p.url,
        name: p.title || 'Möte',
        language: p.language || 'auto',
        folder_prefix: p.folderPrefix,
        output_format: 'transcript',
      });
      if (p.calendarInviteId) query.set('calendarInviteId', p.calendarInviteId);
      return api.apiPost<{ notebookId?: string }>(`/upload/transcript?${query}`);
    },
    async meeting(id: string): Promise<Meeting | null> {
      const answer = await api.apiGet<{ meeting?: Meeting }>(`/meeting/${seg(id)}`);
      return answer?.meeting ?? null;
    },
    async speakerNames(id: string): Promise<Record<string, unknown>> {
      const answer = await api.apiGet<Record<string, unknown>>(`/realtime/meetings/${seg(id)}/speaker-names`);
      return answer && typeof answer === 'object' ? answer : {};
    },
    notebook(id: string) {
      return api.apiGet(`/notebooks/${seg(id)}`);
    },
    async updateNotebook(id: string | null | undefined, body: unknown) {
      if (!id) return null;
      return api.apiPut(`/notebooks/${seg(id)}`, body);
    },
    async updateNotebookContextItem(id: string | null | undefined, identifier: string | null | undefined, body: unknown) {
      if (!id || !identifier) return null;
      return api.apiPut(`/notebooks/${seg(id)}/context/${seg(identifier)}`, body);
    },
    async addNotebookContextItem(
      id: string | null | undefined,
      item: { type: string; identifier: string | null | undefined; isOwner?: boolean; metadata?: unknown },
    ) {
      if (!id || !item.identifier) return null;
      return api.apiPost(`/notebooks/${seg(id)}/context`, {
        type: item.type,
        identifier: item.identifier,
        isOwner: item.isOwner ?? true,
        metadata: item.metadata,
      });
    },
    latestNotebooks(limit = 20, offset = 0) {
      return api.apiGet(`/notebooks/latest?${new URLSearchParams({ limit: String(limit), offset: String(offset), v: '2' })}`);
    },
    user() {
      return api.apiGet<Record<string, unknown>>('/user/self');
    },
    /** The folder prefix a new recording is filed under when the user chose none. */
    async defaultRecordingFolder(): Promise<string | null> {
      try {
        const [tree, settings] = await Promise.all([
          ops.assetTree({ foldersOnly: true }),
          api.apiGet<{ calendar_folder?: unknown }>('/calendar-settings').catch(() => null),
        ]);
        const candidates = (tree?.folders ?? []).filter((f) => f.has_edit_access);
        const calendarFolder =
          typeof settings?.calendar_folder === 'string' ? settings.calendar_folder.replace(/\/+$/, '') : null;
        const chosen =
          (calendarFolder !== null ? candidates.find((f) => folderPrefixOf(f) === calendarFolder) : undefined) ??
          candidates.find((f) => f.user_fallback) ??
          candidates.find((f) => (f.folder_prefix ?? '').split('/').filter((s) => s !== '').length === 1) ??
          candidates[0];
        return chosen ? folderPrefixOf(chosen) : null;
      } catch (e) {
        console.warn('[fenlo] default folder resolution failed:', e);
        return null;
      }
    },
  };
  return ops;
}
