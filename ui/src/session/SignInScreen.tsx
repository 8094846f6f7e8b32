import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useServices } from '../app/services';
import { useOnline } from '../app/useOnline';
import { isWindows } from '../common/platform';
import { PageEvents } from './keys';
import { appLinks, availableInstances, chooseInstance, isDeveloperMode, isMakerEmail, selectedInstance, setDeveloperMode } from './instances';
import { useAuth } from './AuthProvider';
import { k } from '../i18n/key';
import { openExternal } from '../common/links';
import { DeveloperPanel, useDeveloperMode } from '../updates/developer';
import { Button, Menu, Title, Text, UnstyledButton } from '@mantine/core';
import { BrandMark, Icon } from '../common/Icon';
import './session.css';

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
      <UnstyledButton className="footer-link" onClick={() => win.dispatchEvent(new CustomEvent(PageEvents.checkUpdates))}>
        {t('Sök efter uppdateringar')}
      </UnstyledButton>
      <UnstyledButton className="footer-link" onClick={() => void open(links.termsUrl)}>
        {t('Användarvillkor')}
      </UnstyledButton>
      <UnstyledButton className="footer-link" onClick={() => void open(links.privacyUrl)}>
        {t('Integritetspolicy')}
      </UnstyledButton>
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
      <Menu opened={open} onChange={setOpen} position="bottom-end" width={220}>
        <Menu.Target>
          <Button
            variant="subtle"
            color="white"
            size="compact-sm"
            aria-label={t('Server')}
            leftSection={<Icon name="dns" size={18} />}
            rightSection={<Icon name="expand_more" size={18} />}
          >
            {selected.label}
          </Button>
        </Menu.Target>
        <Menu.Dropdown>
          {instances.map((i) => (
            <Menu.Item
              key={i.id}
              role="menuitemradio"
              aria-checked={i.id === selected.id}
              rightSection={i.id === selected.id ? <Icon name="check" size={18} /> : null}
              onClick={() => {
                chooseInstance(storage, i.id);
                setOpen(false);
                rerender((n) => n + 1);
              }}
            >
              {i.label}
            </Menu.Item>
          ))}
        </Menu.Dropdown>
      </Menu>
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
      <BrandIllustration className="sign-in-art sign-in-art-one" />
      <BrandIllustration className="sign-in-art sign-in-art-two" />
      <div className="sign-in-top" style={{ height: 48 }}>
        {!online && <Icon name="wifi_off" label={t('Ingen internetanslutning')} size={20} />}
        <InstancePicker />
      </div>
      <div className="sign-in-content" style={{ maxWidth: 444 }}>
        {state.kind === 'initial' && (
          <>
            <div className="logo" role="img" aria-label="Fenlo" onClick={onLogo}>
              <BrandMark size={56} inverted />
            </div>
            <Title order={1} className="sign-in-heading">
              {t('Europeisk AI för det viktiga samtalet')}
            </Title>
            <div className="sign-in-actions">
              <Button size="lg" radius="xl" variant="white" className="sign-in-primary" onClick={start} fullWidth>
                {t('Logga in')}
              </Button>
              <Button
                size="lg"
                radius="xl"
                variant="outline"
                color="white"
                fullWidth
                onClick={() => void open(appLinks(storage, i18n.language).signupUrl, 'Failed to open signup url:')}
              >
                {t('Skapa konto')}
              </Button>
            </div>
            <DeveloperPanel light />
          </>
        )}
        {state.kind === 'waiting' && (
          <>
            <Title order={2} className="sign-in-heading small">
              {t('Vi har öppnat din webbläsare...')}
            </Title>
            <Text className="sign-in-text">
              {t('Logga in i webbläsaren så kopplar vi dig automatiskt.')}
            </Text>
            <div className="waiting-dots" aria-hidden="true">
              <span />
              <span />
              <span />
            </div>
            <div className="sign-in-actions">
              <Button size="md" radius="xl" variant="white" className="sign-in-primary" onClick={start} fullWidth>
                {t('Försök igen')}
              </Button>
              <Button size="md" radius="xl" variant="subtle" color="white" onClick={() => setState({ kind: 'initial' })} fullWidth>
                {t('Avbryt')}
              </Button>
            </div>
          </>
        )}
        {state.kind === 'error' && (
          <>
            <Icon name="error" size={40} />
            <Title order={2} className="sign-in-heading small">
              {t('Något gick fel')}
            </Title>
            <Text className="sign-in-text" role="alert">
              {state.message || t(SIGN_IN_FAILED)}
            </Text>
            <div className="sign-in-actions">
              <Button size="md" radius="xl" variant="white" className="sign-in-primary" onClick={start} fullWidth>
                {t('Försök igen')}
              </Button>
            </div>
          </>
        )}
        {state.kind === 'success' && (
          <>
            <Icon name="check_circle" size={48} filled />
            <Title order={2} className="sign-in-heading small">
              {t('Inloggad!')}
            </Title>
          </>
        )}
      </div>
      <VersionFooter dark />
    </div>
  );
}

/** A faint, large copy of the brand shape that turns slowly behind the sign-in content. */
function BrandIllustration({ className }: { className: string }) {
  return (
    <svg className={className} viewBox="0 0 200 200" aria-hidden="true" focusable="false">
      <g fill="none" stroke="#ffffff" strokeWidth="1.2">
        <rect x="30" y="30" width="140" height="140" rx="42" />
        <rect x="45" y="45" width="110" height="110" rx="33" />
        <path d="M78 58h50v16H96v15h28v16H96v37H78z" fill="#ffffff" fillOpacity="0.5" stroke="none" />
      </g>
    </svg>
  );
}
