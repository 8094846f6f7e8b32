import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { resolveBridge } from './bridge';
import { createAppServices, followFrameworkFocus } from './shell/services';
import { installDiagnostics } from './shell/diagnostics';
import { followSettingsUpdates } from './shell/settings';
import { Root } from './shell/App';
import './shell/shell.css';

const services = createAppServices(resolveBridge());
installDiagnostics(window, services.bridge, services.analytics);
void services.version.get(true);
followFrameworkFocus(services.bridge);
followSettingsUpdates(services.bridge, services.queryClient);
services.updates.start();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Root services={services} />
  </StrictMode>,
);
