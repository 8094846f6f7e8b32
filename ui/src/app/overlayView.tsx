import { DictationOverlay } from '../dictation/DictationOverlay';
import { MeetingOverlay } from '../meeting/MeetingOverlay';
import { TrayPopup } from '../tray/TrayPopup';
import { useSettings } from '../settings/store';
import { useSettingsLanguage } from './languageSync';

/** The view of an overlay window, chosen by the window's label. */
export function OverlayView({ label }: { label: string }) {
  // An overlay's page is loaded once and kept hidden, so it follows the setting rather than
  // what its document detected when it loaded.
  useSettingsLanguage(useSettings().settings);
  return (
    <div data-overlay={label}>
      {label === 'dictation-overlay' && <DictationOverlay />}
      {label === 'meeting-overlay' && <MeetingOverlay />}
      {label === 'tray-popup' && <TrayPopup />}
    </div>
  );
}
