/** Marks a catalogue key looked up later (the catalogue check finds keys by this mark and by `t`). */
export const k = (key: string): string => key;
