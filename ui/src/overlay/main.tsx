// The overlay windows' entry: the same services and sheets as the main page, without the main
// window's views and background work (routes, update checks, calendar feeds), so an overlay's
// page loads, parses and keeps only what it draws.
import '../app/styles';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { resolveBridge } from '../bridge';
import { createAppServices, followFrameworkFocus, isOverlayLabel } from '../app/services';
import { installDiagnostics } from '../app/diagnostics';
import { followSettingsUpdates } from '../settings/store';
import { OverlayRoot } from './OverlayRoot';

const services = createAppServices(resolveBridge());
const { label } = services;
if (label === null || !isOverlayLabel(label)) {
  // Any other window belongs on the main page.
  window.location.replace(`./index.html${window.location.hash}`);
} else {
  installDiagnostics(window, services.bridge, services.analytics);
  void services.version.get(true);
  followFrameworkFocus(services.bridge);
  followSettingsUpdates(services.bridge, services.queryClient);
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <OverlayRoot services={services} label={label} />
    </StrictMode>,
  );
}
