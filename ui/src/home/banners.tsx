/** The meeting banners of the home page and the update-ready banner above them. */
import { useEffect, useState, useSyncExternalStore, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { ActionIcon, Button, Tooltip } from '@mantine/core';
import { Icon } from '../common/Icon';
import { useServices } from '../app/services';
import { useOnline } from '../app/useOnline';

const OFFLINE_TIP = 'Ingen internetanslutning – anslut till internet för att spela in';

export interface BannerAction {
  label: string;
  tooltip?: string;
  run: () => void;
}

/** The common frame: platform, title, status, one or two actions and, when dismissible, "Not now". */
export function MeetingBanner(p: {
  kind: string;
  tone: 'primary' | 'success' | 'error';
  icon?: string;
  caption?: ReactNode;
  title: string;
  status: ReactNode;
  primary: BannerAction;
  secondary?: BannerAction;
  onDismiss?: () => void;
  needsNetwork?: boolean;
  busy?: boolean;
}) {
  const { t } = useTranslation();
  const online = useOnline();
  const offline = p.needsNetwork === true && !online;
  const disabled = offline || p.busy === true;
  const tip = (a: BannerAction) => (offline ? t(OFFLINE_TIP) : a.tooltip);
  const withTip = (a: BannerAction, node: ReactNode) => {
    const label = tip(a);
    return label ? (
      <Tooltip label={label} multiline w={260}>
        <span>{node}</span>
      </Tooltip>
    ) : (
      node
    );
  };
  return (
    <section className={`meeting-banner tone-${p.tone}`} data-banner={p.kind} aria-label={p.title}>
      <div className="meeting-banner-platform">
        <Icon name={p.icon ?? 'videocam'} size={22} />
        {p.caption && <span className="caption">{p.caption}</span>}
      </div>
      <div className="meeting-banner-text">
        <strong className="meeting-banner-title">{p.title}</strong>
        <span className="meeting-banner-status">{p.status}</span>
      </div>
      <div className="meeting-banner-actions">
        {p.secondary &&
          withTip(
            p.secondary,
            <Button variant="subtle" disabled={disabled} onClick={p.secondary.run}>
              {p.secondary.label}
            </Button>,
          )}
        {withTip(
          p.primary,
          <Button variant="filled" color={p.tone === 'error' ? 'red' : p.tone === 'success' ? 'green' : undefined} disabled={disabled} leftSection={offline ? <Icon name="wifi_off" size={18} /> : undefined} onClick={p.primary.run}>
            {p.primary.label}
          </Button>,
        )}
      </div>
      {p.onDismiss && (
        <ActionIcon className="meeting-banner-close" variant="subtle" color="gray" size="sm" aria-label={t('Inte nu')} title={t('Inte nu')} onClick={p.onDismiss}>
          <Icon name="close" size={16} />
        </ActionIcon>
      )}
    </section>
  );
}

/** Shown while a downloaded update waits for a restart. */
export function UpdateReadyBanner() {
  const { t } = useTranslation();
  const { updates } = useServices();
  const snap = useSyncExternalStore(
    (l) => updates.subscribe(l),
    () => updates.snapshot(),
  );
  const [failed, setFailed] = useState(false);
  const [running, setRunning] = useState(false);
  useEffect(() => {
    if (!snap.ready) setFailed(false);
  }, [snap.ready]);
  if (!snap.ready && !snap.installLocked) return null;
  const restart = async () => {
    setFailed(false);
    setRunning(true);
    try {
      await updates.restartForUpdate(false);
    } catch (e) {
      console.warn('[updater] restart failed:', e);
      setFailed(true);
    } finally {
      setRunning(false);
    }
  };
  return (
    <section className={`update-ready-banner${failed ? ' failed' : ''}`} role={failed ? 'alert' : 'status'}>
      <Icon name={failed ? 'error' : 'system_update'} size={20} />
      <span>{failed ? t('Uppdateringen misslyckades. Försök igen från Inställningar.') : t('Version {{version}} är redo. Starta om Fenlo för att uppdatera.', { version: snap.version })}</span>
      <Button size="xs" loading={running} disabled={snap.installLocked} onClick={() => void restart()}>
        {t('Starta om')}
      </Button>
    </section>
  );
}
