import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { Button, Loader } from '@mantine/core';
import { Icon } from '../common/Icon';
import { useTranslation } from 'react-i18next';
import { useServices } from '../app/services';
import { useNotify } from '../app/notifier';
import { useAuth } from './AuthProvider';
import { k } from '../i18n/key';

type Phase = 'saving' | 'switching' | 'signing-out' | 'switching-account';

const PHASE_TEXT: Record<Phase, string> = {
  saving: k('Sparar inspelning...'),
  switching: k('Byter arbetsyta…'),
  'signing-out': k('Loggar ut…'),
  'switching-account': k('Byter konto…'),
};

export const ACCOUNT_CHANGE_TEXTS = {
  noteNotSaved: k('Kunde inte spara anteckningen. Öppna Anteckningar och försök igen innan du byter arbetsyta eller loggar ut.'),
  recordingNotSaved: k('Kunde inte spara inspelningen. Försök igen innan du byter arbetsyta eller loggar ut.'),
  switchFailed: k('Kunde inte byta arbetsyta. Försök igen.'),
  changeFailed: k('Kunde inte slutföra kontobytet. Försök igen.'),
};

const AccountChangeContext = createContext<(target?: string | null) => Promise<void>>(async () => {});

/** Reloads the page at the start route (after a workspace or account switch). */
function reloadAtStart(win: Window) {
  win.location.hash = '#/';
  win.location.reload();
}

/**
 * Changes the signed-in account from the account menu: saves notes, stops and saves a running
 * recording, lets uploads finish, then switches workspace or signs out. One change at a time.
 */
export function AccountChangeProvider({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const { bridge, tokens, participants, win } = useServices();
  const auth = useAuth();
  const notify = useNotify();
  const [phase, setPhase] = useState<Phase | null>(null);
  const running = useRef(false);

  const changeAccount = useCallback(
    async (target?: string | null) => {
      if (running.current) return;
      running.current = true;
      const scope = tokens.accountScope();
      setPhase('saving');
      let begun = false;
      let switched = false;
      try {
        try {
          await participants.prepareSessionChange();
        } catch {
          notify(t(ACCOUNT_CHANGE_TEXTS.noteNotSaved), { severity: 'error' });
          return;
        }
        const sessionId = await bridge.invoke('begin_meeting_account_change', { token: tokens.token() ?? '' });
        begun = true;
        if (!(await participants.stopRecording(typeof sessionId === 'string' ? sessionId : null))) {
          notify(t(ACCOUNT_CHANGE_TEXTS.recordingNotSaved), { severity: 'error' });
          return;
        }
        await bridge.invoke('wait_for_meeting_uploads', {});
        if (tokens.accountScope() !== scope) return;
        if (target) {
          setPhase('switching');
          switched = await auth.switchWorkspace(target);
          if (!switched) notify(t(ACCOUNT_CHANGE_TEXTS.switchFailed), { severity: 'error' });
        } else {
          setPhase('signing-out');
          await auth.logout();
        }
      } catch (e) {
        console.warn('[account-change] failed:', e);
        notify(t(ACCOUNT_CHANGE_TEXTS.changeFailed), { severity: 'error' });
      } finally {
        participants.cancelSessionChange();
        if (begun) await bridge.invoke('end_meeting_account_change', {}).catch(() => {});
        running.current = false;
        if (!switched) setPhase(null);
        else reloadAtStart(win);
      }
    },
    [tokens, participants, bridge, auth, notify, t, win],
  );

  return (
    <AccountChangeContext.Provider value={changeAccount}>
      {children}
      {phase && <ProgressCover text={t(PHASE_TEXT[phase])} />}
    </AccountChangeContext.Provider>
  );
}

export const useChangeAccount = () => useContext(AccountChangeContext);

function ProgressCover({ text }: { text: string }) {
  return (
    <div className="progress-cover" role="status" aria-live="polite">
      <Loader size="sm" />
      <p>{text}</p>
    </div>
  );
}

/**
 * In the main window beside the page: the banner of an expired session, and the switch to another
 * account whose sign-in arrived while this one is signed in.
 */
export function SessionBanner() {
  const { t } = useTranslation();
  const auth = useAuth();
  const { bridge, tokens, participants, win } = useServices();
  const notify = useNotify();
  const [waiting, setWaiting] = useState(false);
  const [startFailed, setStartFailed] = useState(false);
  const [dialog, setDialog] = useState(false);
  const [applying, setApplying] = useState(false);
  const switching = useRef(false);

  useEffect(() => {
    if (!auth.sessionExpired || auth.loginFailed || auth.pendingAccountSwitch) setWaiting(false);
    if (!auth.sessionExpired) setStartFailed(false);
  }, [auth.sessionExpired, auth.loginFailed, auth.pendingAccountSwitch]);

  const applySwitch = useCallback(async () => {
    if (switching.current) return;
    switching.current = true;
    setDialog(false);
    setApplying(true);
    let begun = false;
    let applied = false;
    try {
      await participants.prepareSessionChange().catch(() => {});
      const sessionId = await bridge.invoke('begin_meeting_account_change', { token: tokens.token() ?? '' });
      begun = true;
      if (typeof sessionId === 'string' && sessionId !== '') await participants.stopRecording(sessionId);
      await bridge.invoke('wait_for_meeting_uploads', {}).catch(() => {});
      applied = await auth.completeAccountSwitch();
    } catch (e) {
      console.warn('[session] account switch failed:', e);
      notify(t(ACCOUNT_CHANGE_TEXTS.changeFailed), { severity: 'error' });
      auth.cancelAccountSwitch();
    } finally {
      participants.cancelSessionChange();
      if (begun) await bridge.invoke('end_meeting_account_change', {}).catch(() => {});
      setApplying(false);
      switching.current = false;
      if (applied) reloadAtStart(win);
    }
  }, [participants, bridge, tokens, auth, notify, t, win]);

  // A pending switch: ask first only when the previous account is busy.
  const pending = auth.pendingAccountSwitch;
  useEffect(() => {
    if (!pending) return;
    let stale = false;
    void (async () => {
      let busy = participants.notesBusy();
      if (!busy) {
        busy = await bridge
          .invoke('get_current_meeting_session', {})
          .then((session) => session !== null && session !== undefined)
          .catch(() => true);
      }
      if (stale) return;
      if (busy) setDialog(true);
      else void applySwitch();
    })();
    return () => {
      stale = true;
    };
  }, [pending, participants, bridge, applySwitch]);

  const showBanner = auth.sessionExpired && !pending && !applying;
  const failed = auth.loginFailed || startFailed;
  const text = failed
    ? t('Inloggningen lyckades inte. Försök igen.')
    : waiting
      ? t('Slutför inloggningen i webbläsaren.')
      : t('Din inloggning har gått ut. Logga in igen för att fortsätta synka.');
  const button = failed || waiting ? t('Försök igen') : t('Logga in igen');

  return (
    <>
      {showBanner && (
        <div className="session-banner" role="status" data-banner="session-expired">
          <Icon name="warning" size={20} />
          <span>{text}</span>
          <Button
            size="compact-md"
            color="orange"
            variant="filled"
            onClick={() => {
              setWaiting(true);
              setStartFailed(false);
              auth.login().catch((e) => {
                console.warn('[session] could not start login:', e);
                setWaiting(false);
                setStartFailed(true);
              });
            }}
          >
            {button}
          </Button>
        </div>
      )}
      {dialog && (
        <div className="dialog-backdrop">
        <div role="dialog" aria-modal="true" aria-labelledby="switch-account-title" className="dialog">
          <h2 id="switch-account-title">{t('Byta konto?')}</h2>
          <p className="dialog-text">
            {t(
              'Du loggade in med ett annat konto, men det tidigare kontot har en pågående inspelning eller osparade anteckningar. Byter du konto avslutas inspelningen. Inget går förlorat – allt sparas på datorn och synkas när du loggar in med det kontot igen.',
            )}
          </p>
          <div className="dialog-actions">
            <Button
              variant="default"
              onClick={() => {
                setDialog(false);
                auth.cancelAccountSwitch();
              }}
            >
              {t('Avbryt')}
            </Button>
            <Button variant="filled" onClick={() => void applySwitch()}>
              {t('Byt konto')}
            </Button>
          </div>
        </div>
        </div>
      )}
      {applying && <ProgressCover text={t('Byter konto…')} />}
    </>
  );
}
