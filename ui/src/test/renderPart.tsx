import type { ReactNode } from 'react';
import { render } from '@testing-library/react';
import { MantineProvider } from '@mantine/core';
import { QueryClientProvider } from '@tanstack/react-query';
import { I18nextProvider } from 'react-i18next';
import { createBridgeStub, type StubHandlers } from '../bridge/stub';
import { createAppServices, ServicesProvider, type AppServices } from '../app/services';
import { fenloTheme } from '../app/mantineTheme';
import { createI18n } from '../i18n';
import { settingsReply } from './contract';

/** One part of a page with the services, query cache, language and theme a page gives it. */
export function renderPart(ui: ReactNode, options: { label?: string; handlers?: StubHandlers; token?: string } = {}) {
  const stub = createBridgeStub(options.label ?? 'main');
  stub.handleAll({
    get_user_settings: () => settingsReply({ language: 'en' }),
    update_settings: () => null,
    'plugin:app|version': () => '1.0.0',
    set_fenlo_api_version: () => null,
    proxy_api_request: () => ({ status: 200, body: '{}', headers: {} }),
  });
  stub.handleAll(options.handlers ?? {});
  if (options.token) localStorage.setItem('fenlo-token', options.token);
  const services: AppServices = createAppServices(stub, {
    i18n: createI18n({ language: 'en' }),
    createSdk: () => Promise.reject(new Error('no analytics in unit tests')),
  });
  const view = render(
    <ServicesProvider services={services}>
      <QueryClientProvider client={services.queryClient}>
        <I18nextProvider i18n={services.i18n}>
          <MantineProvider theme={fenloTheme}>{ui}</MantineProvider>
        </I18nextProvider>
      </QueryClientProvider>
    </ServicesProvider>,
  );
  return { stub, services, ...view };
}
