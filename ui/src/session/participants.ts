/**
 * What other screens contribute to an account change and to the quit handshake. The session code
 * calls these; the notes and recording screens fill them in when the window's services are built.
 */

/** Filled in by the notes and recording screens; the defaults have nothing to save. */
export interface SessionParticipants {
  /** Stops in-note dictation and saves every note; fails when a note cannot be saved. */
  prepareSessionChange(): Promise<void>;
  cancelSessionChange(): void;
  /** An unsaved or saving note, or in-note dictation running. */
  notesBusy(): boolean;
  /** Stops and saves a meeting recording: true when saved or nothing to save. */
  stopRecording(sessionId: string | null): Promise<boolean>;
}

export const noParticipants = (): SessionParticipants => ({
  prepareSessionChange: async () => {},
  cancelSessionChange: () => {},
  notesBusy: () => false,
  stopRecording: async () => true,
});
