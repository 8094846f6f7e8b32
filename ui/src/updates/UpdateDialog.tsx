import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { Alert, Button, Loader, Progress } from '@mantine/core';
import { Icon } from '../common/Icon';
import { useTranslation } from 'react-i18next';
import { PageEvents } from '../session/keys';
import { useAuth } from '../session/AuthProvider';
import { useServices } from '../app/services';
import { dialogStatus, runUpdateCycle, type UpdateStore } from './store';

const SAFETY_POLL_MS = 1_000;

export function useUpdateSnapshot(store: UpdateStore) {
  return useSyncExternalStore(
    (cb) => store.subscribe(cb),
    () => store.snapshot(),
  );
}

/**
 * The update dialog of the main window and the update cycle behind it: periodic checks, quiet
 * installs when nobody is working, and the forced update after the service refused this version.
 */
export function UpdateDialog() {
  const { t } = useTranslation();
  const { updates, clock, win, bridge, participants } = useServices();
  const { isAuthenticated } = useAuth();
  const snap = useUpdateSnapshot(updates);
  const forced = snap.forced;
  const [askedFor, setAskedFor] = useState(false);
  const [dismissed, setDismissed] = useState<string | null>(null);
  const [restartFailed, setRestartFailed] = useState(false);
  const [safe, setSafe] = useState(false);

  useEffect(() => runUpdateCycle(updates, clock, win, () => participants.notesBusy()), [updates, clock, win, participants]);

  useEffect(() => {
    const onCheck = () => {
      setRestartFailed(false);
      setAskedFor(true);
      void updates.check();
    };
    const onBlocked = () => setAskedFor(true);
    win.addEventListener(PageEvents.checkUpdates, onCheck);
    win.addEventListener(PageEvents.updateBlocked, onBlocked);
    const offBlocked = bridge.subscribeWhileOpen('app-update-blocked', onBlocked, '[updater] listen failed:');
    return () => {
      win.removeEventListener(PageEvents.checkUpdates, onCheck);
      win.removeEventListener(PageEvents.updateBlocked, onBlocked);
      offBlocked();
    };
  }, [win, bridge, updates]);

  const wanted = forced || askedFor || (!isAuthenticated && snap.ready && snap.version !== null && snap.version !== dismissed);

  // Safety poll while wanted: a recording start or a dictation during a question voids its answer.
  const busySince = useRef(0);
  useEffect(() => {
    if (!wanted) {
      setSafe(false);
      return;
    }
    let live = true;
    let timer: unknown = null;
    const markBusy = () => {
      busySince.current++;
      setSafe(false);
    };
    const offStart = bridge.subscribeWhileOpen('meeting-recording-started', markBusy, '[updater] listen failed:');
    const offDictation = bridge.subscribeWhileOpen(
      'dictation-state-changed',
      (p: { state?: unknown } | string | null) => {
        const state = typeof p === 'string' ? p : p?.state;
        if (state !== 'idle') markBusy();
      },
      '[updater] listen failed:',
    );
    const ask = () => {
      const mark = busySince.current;
      bridge
        .invoke('is_app_update_safe', {})
        .then(
          (answer) => live && mark === busySince.current && setSafe(answer === true),
          (e) => {
            console.warn('[updater] safety check failed:', e);
            if (live) setSafe(false);
          },
        )
        .finally(() => {
          if (live) timer = clock.setTimeout(ask, SAFETY_POLL_MS);
        });
    };
    ask();
    return () => {
      live = false;
      if (timer !== null) clock.clearTimeout(timer);
      offStart();
      offDictation();
    };
  }, [wanted, bridge, clock]);

  const restart = useCallback(async () => {
    setRestartFailed(false);
    try {
      await updates.restartForUpdate(false);
    } catch (e) {
      console.warn('[updater] restart failed:', e);
      setRestartFailed(true);
    }
  }, [updates]);

  const canRestart = safe && !snap.recordingBusy && !participants.notesBusy();
  if (!wanted || !canRestart) return null;

  const status = dialogStatus(snap, restartFailed);
  const locked = forced || snap.installLocked;
  const title = forced ? t('Uppdatering krävs') : snap.version ? t('Ny version tillgänglig') : t('Sök efter uppdateringar');
  const description =
    status === 'ready' || status === 'restarting' || status === 'restart-error'
      ? t('Version {{version}} är redo. Starta om Fenlo för att uppdatera.', { version: snap.version })
      : forced
        ? t('Uppdatera Fenlo för att fortsätta.')
        : snap.version
          ? t('Ny version {{version}} tillgänglig.', { version: snap.version })
          : t('Sök efter uppdateringar');
  const close = () => {
    setAskedFor(false);
    setRestartFailed(false);
    setDismissed(snap.version);
  };
  const percent =
    snap.progress && typeof snap.progress.total === 'number' && snap.progress.total > 0
      ? `${Math.min(100, Math.round((100 * snap.progress.received) / snap.progress.total))}%`
      : '…';

  return (
    <div className="dialog-backdrop">
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="update-title"
        className="dialog update-dialog"
        data-update-status={status}
        onKeyDown={(e) => {
          if (e.key === 'Escape' && !locked) close();
        }}
      >
        <div className="update-icon">
          <Icon name={forced ? 'system_update_alt' : status === 'current' ? 'verified' : 'system_update'} size={26} />
        </div>
        <h2 id="update-title">{title}</h2>
        <p className="dialog-text">{description}</p>
        {status === 'checking' && (
          <p className="update-status">
            <Loader size={14} /> {t('Söker efter den senaste versionen…')}
          </p>
        )}
        {status === 'current' && (
          <p className="update-status">{forced ? t('Ingen uppdatering är tillgänglig än. Försök igen om en stund.') : t('Du har den senaste versionen')}</p>
        )}
        {status === 'downloading' && (
          <div className="update-status update-download">
            <span>
              {t('Laddar ner uppdateringen')} {percent}
            </span>
            {percent === '…' ? (
              <Progress value={100} animated striped size="sm" />
            ) : (
              <Progress value={parseInt(percent, 10)} size="sm" />
            )}
          </div>
        )}
        {status === 'available' && <p className="update-status">{t('Laddas ner automatiskt när inget spelas in eller laddas upp.')}</p>}
        {status === 'check-error' && (
          <Alert role="alert" color="red" variant="light" icon={<Icon name="error" size={18} />}>
            {t('Kunde inte söka efter uppdateringar')}
          </Alert>
        )}
        {status === 'restart-error' && (
          <Alert role="alert" color="red" variant="light" icon={<Icon name="error" size={18} />}>
            {t('Uppdateringen misslyckades. Försök igen.')}
          </Alert>
        )}
        <div className="dialog-actions">
          {!locked && (
            <Button variant="default" onClick={close}>
              {snap.version ? t('Inte nu') : t('Stäng')}
            </Button>
          )}
          {(status === 'check-error' || status === 'current') && (
            <Button
              variant="filled"
              onClick={() => {
                if (!forced || status !== 'current') void updates.check();
                else
                  void participants.prepareSessionChange().then(
                    () => win.location.reload(),
                    () => {},
                  );
              }}
            >
              {t('Kontrollera igen')}
            </Button>
          )}
          {(status === 'ready' || status === 'restarting' || status === 'restart-error') && (
            <Button variant="filled" disabled={status === 'restarting'} loading={status === 'restarting'} onClick={() => canRestart && void restart()}>
              {restartFailed ? t('Försök igen') : t('Starta om')}
            </Button>
          )}
        </div>
      </div>
    </div>
  );
}
