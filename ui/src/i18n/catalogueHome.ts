/**
 * Texts of the home page, the news and the connectivity notices. Only English is written yet:
 * the other languages show the English text until their translations are added in the
 * catalogue's column order.
 */
const OTHER_LANGUAGES = 17;

const row = (key: string, english: string): readonly [string, ...(string | null)[]] => [
  key,
  english,
  null,
  ...Array<string>(OTHER_LANGUAGES).fill(english),
];

export const HOME_ROWS: readonly (readonly [string, ...(string | null)[]])[] = [
  row('Anslutningen är tillbaka', 'Connection restored'),
  row('Mötesassistenten spelar in', 'The meeting assistant is recording'),
  row('Mikrofon används', 'Microphone in use'),
  row('Möte upptäckt', 'Meeting detected'),
  row('Skicka assistent', 'Send assistant'),
  row('Spela in lokalt', 'Record locally'),
  row('Öppna', 'Open'),
  row('Uppdateringen misslyckades. Försök igen från Inställningar.', 'The update failed. Try again from Settings.'),
  row('Imorgon', 'Tomorrow'),
  row('Alla nyheter', 'All news'),
  row('Nyheter', 'News'),
  row('Läs mer', 'Read more'),
  row('Misslyckades — försök igen', 'Failed. Try again'),
  row('Kunde inte ta bort', 'Could not delete'),
  row('Laddar upp…', 'Uploading…'),
  row('Ladda upp', 'Upload'),
  row('Säker?', 'Are you sure?'),
  row('Mötesassistenten spelar in — tryck för att stänga av', 'The meeting assistant is recording. Click to turn off'),
  row('Tryck för att låta mötesassistenten spela in', 'Click to let the meeting assistant record'),
  row('Assistenten kan bara spela in Google Meet-, Teams- och Zoom-möten', 'The assistant can only record Google Meet, Teams, and Zoom meetings'),
  row('Det här mötet saknar en möteslänk, så assistenten kan inte ansluta och spela in', 'This meeting has no meeting link, so the assistant cannot join and record'),
  row('Sluta spela in med assistent', 'Stop recording with assistant'),
  row('Spela in med assistent', 'Record with assistant'),
  row('Det här mötet', 'This meeting'),
  row('Alla i serien', 'Entire series'),
  row('Koppla kalender', 'Connect calendar'),
  row(
    'Fenlo går med i dina möten i Google Meet, Teams och Zoom, spelar in och levererar transkribering och analys automatiskt efteråt.',
    'Fenlo joins your meetings in Google Meet, Teams, and Zoom, records them, and delivers transcription and analysis automatically afterward.',
  ),
  row('Google Kalender', 'Google Calendar'),
  row('Outlook Kalender', 'Outlook Calendar'),
  row('Dölj', 'Hide'),
  row('Kunde inte hämta kalendern.', 'Could not load the calendar.'),
  row('Inga kommande möten i kalendern.', 'No upcoming meetings in your calendar.'),
  row('{{recording}}/{{total}} spelas in med assistent', '{{recording}}/{{total}} recorded with assistant'),
  row('Kommande', 'Upcoming'),
  row('Föregående', 'Previous'),
  row('Nästa', 'Next'),
  row('Kunde inte hämta filer.', 'Could not load files.'),
  row('Inga filer ännu', 'No files yet'),
  row('Spela in ditt första möte för att komma igång.', 'Record your first meeting to get started.'),
  row('Namnlös', 'Untitled'),
  row('Ny', 'New'),
  row('Öppna i Fenlo på webben', 'Open in Fenlo on the web'),
  row('Senaste filer', 'Recent files'),
  row('Dölj avbrutna filer', 'Hide canceled files'),
  row('Visa avbrutna filer', 'Show canceled files'),
  row('Visa avbrutna', 'Show canceled'),
  row('Ingen internetanslutning – anslut till internet för att spela in', 'No internet connection. Connect to the internet to record'),
];
