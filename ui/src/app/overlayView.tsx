import { DictationOverlay } from '../dictation/DictationOverlay';
import { MeetingOverlay } from '../meeting/MeetingOverlay';
import { TrayPopup } from '../tray/TrayPopup';

/** The view of an overlay window, chosen by the window's label. */
export function OverlayView({ label }: { label: string }) {
  return (
    <div data-overlay={label}>
      {label === 'dictation-overlay' && <DictationOverlay />}
      {label === 'meeting-overlay' && <MeetingOverlay />}
      {label === 'tray-popup' && <TrayPopup />}
    </div>
  );
}
