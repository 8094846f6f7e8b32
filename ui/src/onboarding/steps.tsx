import { Component, useCallback, useEffect, useState, type ErrorInfo, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { Button, Text, Title } from '@mantine/core';
import { WINDOW_FOCUS_EVENT } from '../bridge/commands';
import { Icon, BrandMark } from '../common/Icon';
import { hotkeyLabel } from '../common/platform';
import { translateWithElements } from '../i18n/elements';
import type { Analytics } from '../services/analytics';
import { useServices } from '../app/services';
import { PermissionsHelp } from './PermissionsPanel';
import './onboarding.css';

/** The card every step is drawn in; `wide` for the step with three cards side by side. */
export function StepFrame({ children, wide = false, onClose, closeLabel }: { children: ReactNode; wide?: boolean; onClose?: () => void; closeLabel?: string }) {
  return (
    <div className="onboarding-stage">
      <div className={`onboarding-card${wide ? ' wide' : ''}`}>
        {onClose && (
          <button type="button" className="onboarding-close" aria-label={closeLabel} title={closeLabel} onClick={onClose}>
            <Icon name="close" size={20} />
          </button>
        )}
        {children}
      </div>
    </div>
  );
}

export function StepButton({ children, onClick, disabled = false }: { children: ReactNode; onClick: () => void; disabled?: boolean }) {
  return (
    <Button size="md" radius="xl" className="onboarding-next" disabled={disabled} onClick={onClick} rightSection={<Icon name="arrow_forward" size={18} />}>
      {children}
    </Button>
  );
}

interface BoundaryProps {
  analytics: Analytics;
  renderNotice: (retry: () => void) => ReactNode;
  children: ReactNode;
}

/** A failure while drawing a step is reported and replaced by a notice that can draw it again. */
export class OnboardingErrorBoundary extends Component<BoundaryProps, { failed: boolean; generation: number }> {
  override state = { failed: false, generation: 0 };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  override componentDidCatch(error: Error, _info: ErrorInfo) {
    console.error('Onboarding crash:', error);
    this.props.analytics.reportError(error, { source: 'onboarding_error_boundary' });
  }

  private retry = () => this.setState((s) => ({ failed: false, generation: s.generation + 1 }));

  override render() {
    if (this.state.failed) return this.props.renderNotice(this.retry);
    return <div key={this.state.generation} style={{ display: 'contents' }}>{this.props.children}</div>;
  }
}

export function StepArea({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const { analytics } = useServices();
  return (
    <OnboardingErrorBoundary
      analytics={analytics}
      renderNotice={(retry) => (
        <StepFrame>
          <div className="onboarding-failure" role="alert">
            <Icon name="error" size={36} />
            <Title order={1} size="h3">
              {t('Något gick fel')}
            </Title>
            <Text c="dimmed">{t('Försök igen. Om felet kvarstår, starta om Fenlo.')}</Text>
            <Button radius="xl" onClick={retry}>
              {t('Försök igen')}
            </Button>
          </div>
        </StepFrame>
      )}
    >
      {children}
    </OnboardingErrorBoundary>
  );
}

/** A key cap holding a hotkey's label, inside a catalogue text's `<key>` part. */
export const KeyCap = ({ children }: { children?: ReactNode }) => <kbd className="key-cap onboarding-key">{children}</kbd>;

/** Whether a hotkey is held (a named key such as `ctrl_win`) rather than pressed (an accelerator). */
export const isHeldKey = (hotkey: string) => !hotkey.includes('+');

/** The label a preset shows, else the hotkey label. */
export function chosenKeyLabel(hotkey: string): string {
  return hotkeyLabel(hotkey).label;
}

export function ReadyStep({ hotkey, onDone, onClose }: { hotkey?: string; onDone: () => void; onClose?: () => void }) {
  const { t } = useTranslation();
  return (
    <StepFrame onClose={onClose} closeLabel={t('Stäng')}>
      <div className="onboarding-step" data-step="ready">
        <div className="onboarding-mark">
          <BrandMark size={56} />
        </div>
        <Title order={1} size="h2">
          {t('Du är nu redo!')}
        </Title>
        <Text c="dimmed">{t('Allt är nu inställt. Fenlo finns i aktivitetsfältet (systemfältet) när du behöver den.')}</Text>
        {hotkey && (
          <div className="onboarding-chip" data-part="hotkey-chip">
            {translateWithElements(
              t,
              isHeldKey(hotkey)
                ? '<text>Behöver du diktera? Håll inne</text> <key>{{hotkey}}</key> <text>var som helst.</text>'
                : '<text>Behöver du diktera? Tryck på</text> <key>{{hotkey}}</key> <text>var som helst.</text>',
              { hotkey: chosenKeyLabel(hotkey) },
              { text: <span className="onboarding-chip-text" />, key: <KeyCap /> },
            )}
          </div>
        )}
        <StepButton onClick={onDone}>{t('Sätt igång')}</StepButton>
      </div>
    </StepFrame>
  );
}

type MicStatus = 'unknown' | 'pending' | 'granted' | 'denied';

/** The first-run permission step: the microphone row, checked again whenever the window gains focus. */
export function PermissionStep({ onNext }: { onNext: () => void }) {
  const { t } = useTranslation();
  const { bridge, win } = useServices();
  const [status, setStatus] = useState<MicStatus>('unknown');
  const pending = status === 'pending';

  const check = useCallback(async () => {
    try {
      const answer = String(await bridge.invoke('check_microphone_permission', {})).toLowerCase();
      if (answer === 'authorized') setStatus('granted');
      else if (answer === 'denied') setStatus('denied');
    } catch {
      // The status stays as it was.
    }
  }, [bridge]);

  useEffect(() => {
    void check();
    const onFocus = () => void check();
    win.addEventListener('focus', onFocus);
    const off = bridge.subscribeWhileOpen(WINDOW_FOCUS_EVENT, onFocus, '[onboarding] focus listen failed:');
    return () => {
      win.removeEventListener('focus', onFocus);
      off();
    };
  }, [bridge, win, check]);

  const allow = async () => {
    setStatus('pending');
    const granted = await bridge.invoke('request_microphone_access', {}).then((v) => v === true, () => false);
    setStatus(granted ? 'granted' : 'denied');
  };
  const openSettings = () => void bridge.invoke('open_microphone_settings', {}).catch((e) => console.warn('Failed to open settings:', e));

  const granted = status === 'granted';
  return (
    <div className="onboarding-stage">
      <div className="onboarding-card">
        <div className="onboarding-step" data-step="permissions">
          <Title order={1} size="h2">
            {t('Behörigheter')}
          </Title>
          <Text c="dimmed">{t('Ett snabbt steg så Fenlo kan fånga dina möten.')}</Text>
          <div className="onboarding-permission" data-permission="microphone" data-state={status}>
            <span className="onboarding-permission-icon">
              <Icon name="mic" size={22} />
            </span>
            <div className="onboarding-permission-text">
              <Text fw={600}>{t('Mikrofon')}</Text>
              <Text size="sm" c="dimmed">
                {pending ? t('Väntar på svar...') : t('Spelar in din röst i möten och diktering.')}
              </Text>
            </div>
            {granted ? (
              <span className="permission-granted">
                <Icon name="check" size={18} /> {t('Godkänd')}
              </span>
            ) : (
              <Button size="xs" radius="xl" disabled={pending} onClick={() => void (status === 'denied' ? openSettings() : allow())}>
                {status === 'denied' ? t('Öppna inställningar') : t('Tillåt')}
              </Button>
            )}
          </div>
          <Text size="sm" className="onboarding-privacy">
            <strong>{t('Din integritet är viktig.')}</strong> {t('Allt bearbetas och lagras krypterat inom EU.')}
          </Text>
          <StepButton disabled={!granted} onClick={onNext}>
            {granted ? t('Fortsätt') : t('Godkänn för att fortsätta')}
          </StepButton>
        </div>
      </div>
      {!granted && <PermissionsHelp onRefresh={check} disabled={pending} />}
    </div>
  );
}
