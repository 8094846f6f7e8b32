import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { PageEvents, StorageKeys } from '../session/keys';
import { isDeveloperMode } from '../session/instances';
import { useServices } from '../app/services';
import { useUpdateSnapshot } from './UpdateDialog';

/** Developer mode, following changes made in this window and in the others. */
export function useDeveloperMode(): boolean {
  const { storage, win } = useServices();
  const [on, setOn] = useState(() => isDeveloperMode(storage));
  useEffect(() => {
    const reread = () => setOn(isDeveloperMode(storage));
    const onStorage = (e: StorageEvent) => {
      if (e.key === null || e.key === StorageKeys.developerMode) reread();
    };
    reread();
    win.addEventListener(PageEvents.developerModeChanged, reread);
    win.addEventListener('storage', onStorage);
    return () => {
      win.removeEventListener(PageEvents.developerModeChanged, reread);
      win.removeEventListener('storage', onStorage);
    };
  }, [storage, win]);
  return on;
}

/**
 * The developer panel: turn developer mode off and choose the internal update channel. Both are
 * held while an update restart is under way, and the update store has the last word on them.
 */
export function DeveloperPanel({ light = false }: { light?: boolean }) {
  const { t } = useTranslation();
  const { updates } = useServices();
  const on = useDeveloperMode();
  const snap = useUpdateSnapshot(updates);
  if (!on) return null;
  const internal = snap.channel === 'internal';
  return (
    <section className={`developer-panel${light ? ' light' : ''}`} data-developer-panel>
      <p className="caption">{t('Utvecklarläge')}</p>
      <button type="button" disabled={snap.installLocked} onClick={() => updates.turnDeveloperModeOff()}>
        {t('Stäng av utvecklarläge')}
      </button>
      <label>
        <input
          type="checkbox"
          role="switch"
          checked={internal}
          disabled={snap.installLocked}
          onChange={(e) => updates.chooseChannel(e.target.checked ? 'internal' : 'stable')}
        />
        {t('Testa interna versioner')}
      </label>
      <p>
        {internal
          ? t('Du får testversioner innan de släpps till alla. De kan innehålla fel.')
          : t('Du får bara godkända versioner. Har du en nyare testversion behåller du den tills en stabil uppdatering finns.')}
      </p>
    </section>
  );
}
