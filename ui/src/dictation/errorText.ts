import { k } from '../i18n/key';

export interface DictationErrorPayload {
  code?: unknown;
  has_text?: unknown;
  text_saved_to_clipboard?: unknown;
  reason?: unknown;
}

/** Title and body keys of a failed dictation's alert: the code first, the reason only for other codes. */
export function dictationErrorText(error: DictationErrorPayload): { title: string; body: string } {
  switch (error.code) {
    case 'stream-start-failed':
      return { title: k('Kunde inte starta transkriberingen'), body: k('Kontrollera internetanslutningen och försök igen.') };
    case 'stream-dropped':
      return {
        title: k('Anslutningen bröts'),
        body: error.has_text === true ? k('Texten kan vara ofullständig – den finns i din dikteringshistorik.') : k('Ingen text hann transkriberas. Försök igen.'),
      };
    case 'no-transcript':
      return { title: k('Inget tal uppfattades'), body: k('Prata medan du håller inne tangenten och försök igen.') };
    case 'injection-failed':
      return {
        title: k('Texten kunde inte infogas'),
        body: error.text_saved_to_clipboard === true ? k('Texten finns i urklipp.') : k('Den finns i din dikteringshistorik.'),
      };
    case 'update-blocked':
      return { title: k('Fenlo uppdateras'), body: k('Diktering är pausad medan uppdateringen installeras.') };
  }
  switch (error.reason) {
    case 'meeting-active':
      return { title: k('Diktering är inte tillgänglig under en mötesinspelning'), body: k('Avsluta inspelningen för att diktera.') };
    case 'microphone-privacy':
      return {
        title: k('Mikrofonen kunde inte startas'),
        body: k('Slå på mikrofonåtkomst för skrivbordsappar i Inställningar → Sekretess och säkerhet → Mikrofon'),
      };
    case 'microphone':
      return { title: k('Mikrofonen kunde inte startas'), body: k('Kontrollera mikrofonen i inställningarna och försök igen.') };
  }
  return { title: k('Något gick fel med dikteringen'), body: k('Försök igen') };
}

/** A text cut to 80 characters: a longer one keeps its first 77 followed by "...". */
export function cutText(text: string, max = 80): string {
  return text.length > max ? `${text.slice(0, max - 3)}...` : text;
}
