import { useEffect, useState } from 'react';
import { Alert, Badge, Button, Group, Loader, Progress, Stack, Text, Title } from '@mantine/core';
import { useTranslation } from 'react-i18next';
import { useSearchParams } from 'react-router-dom';
import { useServices } from '../app/services';
import { openExternal } from '../common/links';
import { appLinks } from '../session/instances';
import { DeveloperPanel } from '../updates/developer';
import { useUpdateSnapshot } from '../updates/UpdateDialog';
import { DeveloperGate } from './DeveloperGate';
import { STATUS_TEXT, aboutStatus, progressPercent, type AboutStatus } from './sections';

export const FALLBACK_VERSION = '0.1.0';

const DOT: Partial<Record<AboutStatus, string>> = {
  'install-error': 'is-error',
  error: 'is-error',
  ready: 'is-warning',
  available: 'is-warning',
  'up-to-date': 'is-success',
  idle: 'is-neutral',
};
const SPINNING = new Set<AboutStatus>(['restarting', 'downloading', 'checking']);
const SHOWS_VERSION = new Set<AboutStatus>(['available', 'ready', 'restarting']);

export function AboutSection() {
  const { t, i18n } = useTranslation();
  const { bridge, updates, analytics, storage, win } = useServices();
  const snap = useUpdateSnapshot(updates);
  const [search] = useSearchParams();
  const [version, setVersion] = useState<string | null>(null);
  const [installFailed, setInstallFailed] = useState(false);
  const status = aboutStatus(snap, installFailed);

  useEffect(() => {
    let live = true;
    bridge.invoke('plugin:app|version', {}).then(
      (v) => live && setVersion(typeof v === 'string' && v ? v : FALLBACK_VERSION),
      () => live && setVersion(FALLBACK_VERSION),
    );
    return () => {
      live = false;
    };
  }, [bridge]);

  const check = () => {
    setInstallFailed(false);
    void updates.check();
  };
  const restart = async () => {
    setInstallFailed(false);
    try {
      await updates.restartForUpdate(false);
    } catch (e) {
      console.warn('Update restart failed:', e);
      analytics.reportError(e, { source: 'update_install' });
      setInstallFailed(true);
    }
  };

  // The tray's update entry opens this section with `autocheck`: every such opening checks.
  const autocheck = search.get('autocheck');
  const query = search.toString();
  useEffect(() => {
    if (autocheck === null) return;
    setInstallFailed(false);
    void updates.check();
  }, [autocheck, query, updates]);

  const links = appLinks(storage, i18n.language);
  const percent = progressPercent(snap.progress);
  const checkLabel = status === 'idle' ? t('Sök efter uppdateringar') : status === 'up-to-date' ? t('Kontrollera igen') : t('Försök igen');

  return (
    <Stack gap="md" data-section-content="about" data-update-status={status}>
      <div className="about-card">
        <DeveloperGate size={32} tile={40} />
        <div className="about-card-text">
          <Group gap="xs">
            <Title order={2} size="h4">
              Fenlo Desktop App
            </Title>
            <Badge size="sm" variant="light">
              {t('Beta')}
            </Badge>
          </Group>
          <Text size="sm" c="dimmed" className="about-version">
            {t('Version')} <span data-version>{version ?? ''}</span> ·{' '}
            {SPINNING.has(status) ? <Loader size={10} className="status-spinner" /> : <span className={`status-dot ${DOT[status]}`} aria-hidden />}{' '}
            <span data-status-text>
              {t(STATUS_TEXT[status])}
              {SHOWS_VERSION.has(status) && snap.version ? ` ${snap.version}` : ''}
            </span>
          </Text>
        </div>
        <div className="about-card-action">
          {(status === 'idle' || status === 'up-to-date' || status === 'error') && (
            <Button variant="outline" size="xs" onClick={check}>
              {checkLabel}
            </Button>
          )}
          {(status === 'ready' || status === 'restarting' || status === 'install-error') && (
            <Button size="xs" disabled={status === 'restarting'} onClick={() => void restart()}>
              {status === 'install-error' ? t('Försök igen') : t('Starta om')}
            </Button>
          )}
        </div>
      </div>
      {status === 'available' && (
        <Text size="xs" c="dimmed">
          {t('Laddas ner automatiskt när inget spelas in eller laddas upp.')}
        </Text>
      )}
      {status === 'downloading' &&
        (percent === null ? (
          <Progress value={100} animated striped aria-label={t('Laddar ner uppdatering...')} />
        ) : (
          <Progress value={percent} aria-label={t('Laddar ner uppdatering...')} data-progress={Math.round(percent)} />
        ))}
      {status === 'error' && (
        <Alert color="red" role="alert">
          {t('Kunde inte söka efter uppdateringar')}
        </Alert>
      )}
      {status === 'install-error' && (
        <Alert color="red" role="alert">
          {t('Uppdateringen misslyckades. Försök igen.')}
        </Alert>
      )}
      <Group gap="xs">
        <Button variant="subtle" size="compact-xs" onClick={() => void openExternal(bridge, win, links.termsUrl)}>
          {t('Användarvillkor')}
        </Button>
        <Button variant="subtle" size="compact-xs" onClick={() => void openExternal(bridge, win, links.privacyUrl)}>
          {t('Integritetspolicy')}
        </Button>
      </Group>
      <DeveloperPanel />
    </Stack>
  );
}
