/**
 * Texts of the meeting chat, the upcoming-meeting page and dictation into notes. Only English is
 * written yet: the other languages show the English text until their translations are added in
 * the catalogue's column order.
 */
const OTHER_LANGUAGES = 17;

const row = (key: string, english: string): readonly [string, ...(string | null)[]] => [
  key,
  english,
  null,
  ...Array<string>(OTHER_LANGUAGES).fill(english),
];

export const ANALYSIS_ROWS: readonly (readonly [string, ...(string | null)[]])[] = [
  row('Chatt aktiveras när inspelningen börjar', 'Chat becomes available when recording starts'),
  row('Fråga om det som sagts hittills…', 'Ask about what’s been said so far…'),
  row('Fråga vad som helst…', 'Ask anything…'),
  row('Sammanfatta hittills', 'Summarize so far'),
  row('Sammanfatta', 'Summarize'),
  row('Skicka', 'Send'),
  row('Anslut till {{platform}}', 'Join {{platform}}'),
  row('Anslut till mötet', 'Join meeting'),
  row('Avsluta', 'End'),
  row('Avslutar…', 'Stopping…'),
  row('Öppna i Fenlo', 'Open in Fenlo'),
  row('Visa transkript', 'Show transcript'),
  row('Återställ chatt', 'Reset chat'),
  row('Visa senaste', 'Show latest'),
  row('Kopiera svar', 'Copy answer'),
  row('Bra svar', 'Good answer'),
  row('Dåligt svar', 'Bad answer'),
  row('Ge feedback', 'Give feedback'),
  row('Felaktigt eller ofullständigt', 'Incorrect or incomplete'),
  row('Inte vad jag frågade om', 'Not what I asked for'),
  row('Långsamt eller buggigt', 'Slow or buggy'),
  row('Stil eller ton', 'Style or tone'),
  row('Annat', 'Other'),
  row('Dela detaljer (valfritt)', 'Share details (optional)'),
  row('Kunde inte nå AI:n just nu. Försök igen om en stund.', 'Could not reach the AI right now. Try again in a moment.'),
  row('{{minutes}} min kvar', '{{minutes}} min left'),
  row('Pågår', 'In progress'),
  row('om {{hours}} h', 'in {{hours}} hr'),
  row('om {{minutes}} min', 'in {{minutes}} min'),
  row('börjar nu', 'starting now'),
  row('Diktera', 'Dictate'),
  row('Stoppa diktering', 'Stop dictation'),
  row('Ansluter…', 'Connecting…'),
  row('Dikterar…', 'Dictating…'),
  row('Fenlo behöver tillgång till mikrofonen. Tillåt mikrofonen och försök igen.', 'Fenlo needs microphone access. Allow access and try again.'),
  row('Det gick inte att diktera. Din text finns kvar. Kontrollera anslutningen och försök igen.', 'Dictation failed. Your text is still here. Check your connection and try again.'),
];
