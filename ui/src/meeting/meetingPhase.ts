/** The meeting page's phase, from what the page knows about the recording and the meeting. */
export type MeetingPhase = 'loading' | 'idle' | 'prep' | 'live' | 'post';

export function meetingPhase(p: {
  recording: boolean;
  liveRoute: boolean;
  recordingKnown: boolean;
  loaderLoading: boolean;
  hasStatus: boolean;
  known: boolean;
}): MeetingPhase {
  if (p.recording) return 'live';
  if ((p.liveRoute && !p.recordingKnown) || (p.loaderLoading && !p.hasStatus)) return 'loading';
  if (p.known) return 'post';
  return 'idle';
}
