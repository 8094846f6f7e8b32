/**
 * The account change and the quit handshake are wired when the window's services are built,
 * long before a notes store exists; the store of the current account scope joins them here.
 */
import type { SessionParticipants } from '../session/participants';

export interface NotesParticipant {
  prepareSessionChange(): Promise<void>;
  cancelSessionChange(): void;
  busy(): boolean;
}

export class NotesSlot {
  private current: NotesParticipant | null = null;

  /** Answers the detach, which leaves a later store in place. */
  attach(participant: NotesParticipant): () => void {
    this.current = participant;
    return () => {
      if (this.current === participant) this.current = null;
    };
  }

  get participant(): NotesParticipant | null {
    return this.current;
  }
}

/** The notes store first (it stops dictation and saves notes), then what the base does. */
export function withNotes(base: SessionParticipants, slot: NotesSlot): SessionParticipants {
  return {
    ...base,
    prepareSessionChange: async () => {
      await slot.participant?.prepareSessionChange();
      await base.prepareSessionChange();
    },
    cancelSessionChange: () => {
      slot.participant?.cancelSessionChange();
      base.cancelSessionChange();
    },
    notesBusy: () => (slot.participant?.busy() ?? false) || base.notesBusy(),
  };
}
