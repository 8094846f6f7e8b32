import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { I18nextProvider } from 'react-i18next';
import { resolveBridge } from './bridge';
import { BridgeProvider } from './bridge/context';
import { createI18n } from './i18n';
import { App } from './shell/App';

const bridge = resolveBridge();
const queryClient = new QueryClient();
const i18n = createI18n();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <BridgeProvider bridge={bridge}>
      <I18nextProvider i18n={i18n}>
        <QueryClientProvider client={queryClient}>
          <App label={bridge.windowLabel} />
        </QueryClientProvider>
      </I18nextProvider>
    </BridgeProvider>
  </StrictMode>,
);
void bridge.invoke('log_frontend', { level: 'info', message: 'diagnostics installed', source: 'diagnostics' }).catch(() => {});
