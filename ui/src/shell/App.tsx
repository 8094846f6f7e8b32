import { HashRouter, Route, Routes } from 'react-router-dom';
import { useTranslation } from 'react-i18next';

export function App({ label }: { label: string }) {
  const { t } = useTranslation();
  return (
    <HashRouter>
      <Routes>
        <Route path="*" element={<main data-window={label}>{t('Fenlo')}</main>} />
      </Routes>
    </HashRouter>
  );
}
