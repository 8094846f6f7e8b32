import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useServices } from '../app/services';
import { useOnline } from '../common/useOnline';
import { isWindows } from '../common/platform';
import { PageEvents } from './keys';
import { appLinks, availableInstances, chooseInstance, isDeveloperMode, isMakerEmail, selectedInstance, setDeveloperMode } from './instances';
import { useAuth } from './AuthProvider';
import { k } from '../i18n/key';
import { openExternal } from '../common/links';
import { DeveloperPanel, useDeveloperMode } from '../updates/developer';

const SIGN_IN_FAILED = k('Inloggningen lyckades inte. Försök igen.');
const SUCCESS_REPORT_MS = 1_200;

type ScreenState = { kind: 'initial' } | { kind: 'waiting' } | { kind: 'error'; message: string } | { kind: 'success' };

/** Opens a link with the system's handler, or in a new browser window when that fails. */
export function useOpenExternal() {
  const { bridge, win } = useServices();
  return (url: string, failureLog?: string) => openExternal(bridge, win, url, failureLog);
}

export function VersionFooter({ dark = false }: { dark?: boolean }) {
  const { t, i18n } = useTranslation();
  const { bridge, storage, win } = useServices();
  const open = useOpenExternal();
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    bridge.invoke('plugin:app|version', {}).then(
      (v) => live && typeof v === 'string' && setVersion(v),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [bridge]);
  const links = appLinks(storage, i18n.language);
  return (
    <footer className={`version-footer${dark ? ' dark' : ''}`} style={{ position: 'fixed', bottom: 12 }}>
      <span data-version>
        {version !== null && `v${version}`}
        {isWindows() && ` · ${t('Beta')}`}
      </span>
      <button type="button" onClick={() => win.dispatchEvent(new CustomEvent(PageEvents.checkUpdates))}>
        {t('Sök efter uppdateringar')}
      </button>
      <button type="button" onClick={() => void open(links.termsUrl)}>
        {t('Användarvillkor')}
      </button>
      <button type="button" onClick={() => void open(links.privacyUrl)}>
        {t('Integritetspolicy')}
      </button>
    </footer>
  );
}

function InstancePicker() {
  const { t } = useTranslation();
  const { storage } = useServices();
  const [, rerender] = useState(0);
  const [open, setOpen] = useState(false);
  const instances = availableInstances(storage);
  if (instances.length < 2) return null;
  const selected = selectedInstance(storage);
  return (
    <div className="instance-picker">
      <button type="button" aria-label={t('Server')} aria-haspopup="menu" onClick={() => setOpen((v) => !v)}>
        {selected.label}
      </button>
      {open && (
        <ul role="menu">
          {instances.map((i) => (
            <li
              key={i.id}
              role="menuitemradio"
              aria-checked={i.id === selected.id}
              onClick={() => {
                chooseInstance(storage, i.id);
                setOpen(false);
                rerender((n) => n + 1);
              }}
            >
              {i.id === selected.id ? '✓ ' : ''}
              {i.label}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

/** The screen shown while nobody is signed in: sign in through the system browser. */
export function SignInScreen({ onSuccess }: { onSuccess?: () => void }) {
  const { t, i18n } = useTranslation();
  const { storage, tokens, clock, win } = useServices();
  const auth = useAuth();
  const online = useOnline();
  const open = useOpenExternal();
  const [state, setState] = useState<ScreenState>({ kind: 'initial' });
  const logoClicks = useRef(0);

  const start = () => {
    setState({ kind: 'waiting' });
    auth.login().catch((e) => {
      console.warn('Login failed:', e);
      setState({ kind: 'error', message: t(SIGN_IN_FAILED) });
    });
  };

  useEffect(() => {
    if (!auth.isAuthenticated) return;
    setState({ kind: 'success' });
    const timer = clock.setTimeout(() => onSuccess?.(), SUCCESS_REPORT_MS);
    return () => clock.clearTimeout(timer);
  }, [auth.isAuthenticated, clock, onSuccess]);

  useEffect(() => {
    if (auth.loginFailed) setState((s) => (s.kind === 'waiting' ? { kind: 'error', message: t(SIGN_IN_FAILED) } : s));
  }, [auth.loginFailed, t]);

  const developerMode = useDeveloperMode();
  useEffect(() => {
    logoClicks.current = 0;
  }, [developerMode]);
  const onLogo = () => {
    if (isDeveloperMode(storage) || !isMakerEmail(tokens.user()?.email)) return;
    logoClicks.current++;
    if (logoClicks.current < 5) return;
    logoClicks.current = 0;
    setDeveloperMode(storage, true, win);
  };

  return (
    <div className="sign-in" data-page="sign-in" data-state={state.kind} style={{ background: '#212BFA' }}>
      <div className="sign-in-top" style={{ height: 48 }}>
        {!online && <span title={t('Ingen internetanslutning')}>⚠</span>}
        <InstancePicker />
      </div>
      <div className="sign-in-content" style={{ maxWidth: 444 }}>
        {state.kind === 'initial' && (
          <>
            <div className="logo" role="img" aria-label="Fenlo" onClick={onLogo}>
              Fenlo
            </div>
            <h1>{t('Europeisk AI för det viktiga samtalet')}</h1>
            <button type="button" onClick={start}>
              {t('Logga in')}
            </button>
            <button type="button" onClick={() => void open(appLinks(storage, i18n.language).signupUrl, 'Failed to open signup url:')}>
              {t('Skapa konto')}
            </button>
            <DeveloperPanel light />
          </>
        )}
        {state.kind === 'waiting' && (
          <>
            <h2>{t('Vi har öppnat din webbläsare...')}</h2>
            <p>{t('Logga in i webbläsaren så kopplar vi dig automatiskt.')}</p>
            <button type="button" onClick={start}>
              {t('Försök igen')}
            </button>
            <button type="button" onClick={() => setState({ kind: 'initial' })}>
              {t('Avbryt')}
            </button>
          </>
        )}
        {state.kind === 'error' && (
          <>
            <h2>{t('Något gick fel')}</h2>
            <p role="alert">{state.message || t(SIGN_IN_FAILED)}</p>
            <button type="button" onClick={start}>
              {t('Försök igen')}
            </button>
          </>
        )}
        {state.kind === 'success' && <h2>✓ {t('Inloggad!')}</h2>}
      </div>
      <VersionFooter dark />
    </div>
  );
}
