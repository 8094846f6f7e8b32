import { expect, it } from 'vitest';
import { render, screen } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import { createI18n } from '../i18n';
import { App } from './App';

it('renders the window root for its label', () => {
  render(
    <I18nextProvider i18n={createI18n()}>
      <App label="main" />
    </I18nextProvider>,
  );
  expect(screen.getByRole('main').dataset.window).toBe('main');
});
