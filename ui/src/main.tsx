import './app/styles';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { resolveBridge } from './bridge';
import { createAppServices, followFrameworkFocus } from './app/services';
import { installDiagnostics } from './app/diagnostics';
import { followSettingsUpdates } from './settings/store';
import { Root } from './app/App';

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
